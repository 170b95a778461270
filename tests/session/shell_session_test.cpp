// Interactive sessions through the engine's arms against the harness's sshd, as the
// test users scripts/setup made (bash, dash, zsh; vornsudo for the sudo auto-fill).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/random_id.hpp"
#include "core/regex.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/session_table.hpp"
#include "engine/session/shell_session.hpp"
#include "env/engine_env.hpp"
#include "env/tmux_dir.hpp"
#include "harness/process_run.hpp"
#include "support/endless_sleep.hpp"
#include "support/eventually.hpp"
#include "support/process_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_users.hpp"

namespace vorn::test {
namespace {

// These tests log in as the test users: sshd must run as root.
#define VORN_REQUIRE_ROOT()                                                                \
  if (::geteuid() != 0) {                                                                  \
    if (::vorn::test::in_ci()) FAIL() << "these tests log in as other users: run as root"; \
    GTEST_SKIP() << "these tests log in as other users: run as root";                      \
  }

struct SessionHost {
  std::unique_ptr<TestSshd> sshd;
  std::unique_ptr<EngineEnv> env;

  explicit SessionHost(const std::string& user, const std::function<void(Config&)>& tune = {},
                       const SshdOptions& options = {}) {
    std::string why;
    sshd = TestSshd::start(options, &why);
    if (!sshd) {
      ADD_FAILURE() << why;
      return;
    }
    env = std::make_unique<EngineEnv>(tune);
    Host h = host_of("web1", *sshd);
    h.user = user;
    env->save_hosts({h});
  }

  ~SessionHost() {
    // Detaches every session and waits for its reader, so no task outlives the engine.
    if (env) (void)call_params(req::Shutdown{});
  }

  Answer call_params(Request::Params p) {
    Request r;
    r.params = std::move(p);
    return env->call(std::move(r));
  }
  json::Value ok(Request::Params p) {
    Answer a = call_params(std::move(p));
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
    return a.ok() ? std::move(*a) : json::Value(nullptr);
  }
  std::string open(std::optional<std::string> name = std::nullopt, bool persist = false) {
    OpenParams p;
    p.host = "web1";
    p.name = std::move(name);
    p.persist = persist;
    p.cols = 100;
    p.rows = 30;
    json::Value v = ok(p);
    const json::Value* id = v.find("id");
    return id && id->is_string() ? id->as_string() : std::string();
  }
  Observation run(const std::string& id, const std::string& command,
                  std::uint64_t timeout_ms = 20'000,
                  std::optional<std::string> agent = std::nullopt) {
    json::Value v = ok(req::SessionRun{id, command, timeout_ms, std::move(agent)});
    auto o = from_value<Observation>(std::move(v));
    return o.ok() ? std::move(*o) : Observation{};
  }
  Observation send(req::SessionSend s) {
    json::Value v = ok(std::move(s));
    auto o = from_value<Observation>(std::move(v));
    return o.ok() ? std::move(*o) : Observation{};
  }
  void close(const std::string& id) { (void)call_params(req::SessionClose{id}); }
  // A run asked for until the session takes it: a refused run sends nothing, so asking
  // again is safe (a loaded machine can take seconds to end a program after its keys).
  Observation run_when_taken(const std::string& id, const std::string& command) {
    std::optional<Answer> back;
    EXPECT_TRUE(eventually([&] {
      back = call_params(req::SessionRun{id, command, 20'000, std::nullopt});
      return back->ok() || back->error().code != ErrorCode::kBusy;
    })) << back->error().message;
    if (!back->ok()) {
      ADD_FAILURE() << back->error().message;
      return {};
    }
    auto o = from_value<Observation>(std::move(**back));
    return o.ok() ? std::move(*o) : Observation{};
  }
};

// A login shell that holds its echo of the first line vorn types (the prompt hook): it
// prints `held` for it and, once the test lets it go, `rest`; then it starts bash with
// that line as its start-up file, so that the hook is in place as if bash had run it.
// Commands run as they would without it.
class HeldEcho {
 public:
  HeldEcho(const std::string& held, const std::string& rest) {
    ::chmod(dir_.str().c_str(), 0777);
    write_file(dir_ / "held", held);
    write_file(dir_ / "rest", rest);
    // It stops waiting once the folder is gone too, so that a failed test leaves no
    // loop behind on the host.
    write_file(dir_ / "login.sh", R"(d=$(dirname "$0")
if [ -n "${SSH_ORIGINAL_COMMAND+set}" ]; then exec /bin/bash -c "$SSH_ORIGINAL_COMMAND"; fi
stty raw -echo
IFS= read -r line
cat "$d/held"
until [ -e "$d/go" ] || [ ! -d "$d" ]; do sleep 0.02; done
cat "$d/rest"
stty sane
printf '%s\n' "$line" > "$d/rc"
exec /bin/bash --rcfile "$d/rc" -i
)");
  }
  /// The sshd_config line that gives every login this shell (SshdOptions::extra_config).
  std::string force_command() const { return "ForceCommand /bin/bash " + dir_.str() + "/login.sh"; }
  void release() const { write_file(dir_ / "go", ""); }

 private:
  TempDir dir_;
};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::any_of(v.begin(), v.end(),
                     [&](const std::string& e) { return e.find(s) != std::string::npos; });
}

TEST(ShellSession, RunReportsExitCodesFromMarkersInEveryShell) {
  VORN_REQUIRE_ROOT();
  for (const char* user : {"vorntest", "vorndash", "vornzsh"}) {
    SCOPED_TRACE(user);
    SessionHost h(user);
    ASSERT_TRUE(h.env);
    const std::string id = h.open();
    ASSERT_FALSE(id.empty());
    Observation o = h.run(id, "echo hello; (exit 7)");
    EXPECT_EQ(o.output, "hello\n");
    EXPECT_EQ(o.exit_code, 7);
    EXPECT_TRUE(o.completion_verified);
    EXPECT_EQ(o.state_basis, "exit_status_or_shell_marker");
    o = h.run(id, "echo one\necho 'two!'\n");
    EXPECT_EQ(o.output, "one\ntwo!\n");
    EXPECT_EQ(o.exit_code, 0);
    o = h.run(id, "true");
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_FALSE(o.unfinished);
    h.close(id);
  }
}

// Run after run, as an agent drives a session: once a command has finished, the answer
// says the shell waits at its prompt, and no answer shows anything of vorn's own (its
// markers, the echo of the lines it types) in any field, the current line and the screen
// included; the screen shows a run as its command after the prompt, also where the line
// vorn typed for it wraps. The end marker and the prompt come in reads of their own at
// random, so the loop is long enough to meet every order.
TEST(ShellSession, RunAnswersSayTheShellWaitsAndShowNothingOfVorns) {
  VORN_REQUIRE_ROOT();
  auto own = [](const json::Value& answer) {
    const std::string text = json::to_compact(answer);
    for (std::string_view word : {"__VORN", "__vorn_p", "6973", "printf '%s"}) {
      if (text.find(word) != std::string::npos) return text;
    }
    return std::string();
  };
  const std::string long_command = "echo " + std::string(90, 'w');
  for (const char* user : {"vorntest", "vorndash", "vornzsh"}) {
    SCOPED_TRACE(user);
    SessionHost h(user);
    ASSERT_TRUE(h.env);
    OpenParams p;
    p.host = "web1";
    p.cols = 60;
    p.rows = 40;
    json::Value opened = h.ok(p);
    EXPECT_EQ(own(opened), "");
    const std::string id = opened.find("id") ? opened.find("id")->as_string() : "";
    ASSERT_FALSE(id.empty());
    const char* commands[] = {"ls / | head -1", "echo hi", "printf 'no line break'", "true"};
    int running = 0;
    for (int i = 0; i < 30; ++i) {
      const std::string command = i == 27 ? long_command : commands[i % 4];
      json::Value v = h.ok(req::SessionRun{id, command, 20'000, std::nullopt});
      EXPECT_EQ(own(v), "") << command;
      EXPECT_TRUE(v.find("completed") && v.find("completed")->as_bool()) << json::to_compact(v);
      if (v.find("state")->as_string() != "waiting_input") ++running;
    }
    EXPECT_EQ(running, 0) << "answers of finished commands that did not say waiting_input";
    // Still running when its time limit ends, however slow the machine: it waits for
    // a file the test writes once the run has answered.
    const std::filesystem::path go = h.env->shared_dir() / user;
    const std::string held = "until [ -e " + go.string() + " ]; do sleep 0.05; done; echo done";
    json::Value timed = h.ok(req::SessionRun{id, held, 1000, std::nullopt});
    EXPECT_EQ(own(timed), "");
    EXPECT_TRUE(timed.find("timed_out") && timed.find("timed_out")->as_bool())
        << json::to_compact(timed);
    write_file(go, "");
    json::Value waited = h.ok(req::SessionRead{
        .id = id, .wait_ms = 0, .timeout_ms = 20'000, .wait = WaitSpec{.run_end = true}});
    EXPECT_EQ(own(waited), "");
    EXPECT_EQ(waited.find("state")->as_string(), "waiting_input") << json::to_compact(waited);
    EXPECT_EQ(waited.find("output")->as_string(), "done\n");
    json::Value screen = h.ok(req::SessionScreen{id});
    EXPECT_EQ(own(screen), "");
    const std::string text = screen.find("screen")->as_string();
    EXPECT_NE(text.find(long_command + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(held + "\ndone\n"), std::string::npos) << text;
    json::Value list = h.ok(req::SessionList{});
    EXPECT_EQ(own(list), "");
    h.close(id);
  }
}

TEST(ShellSession, NestedShellThenExitEndsWithItsStatus) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  Observation o = h.run(id, "bash --norc");
  EXPECT_FALSE(o.completed);
  EXPECT_TRUE(o.unfinished);
  EXPECT_TRUE(contains(o.events, "the command started a shell")) << json::to_compact(to_value(o));
  o = h.run(id, "exit 3");
  EXPECT_TRUE(o.completed) << json::to_compact(to_value(o));
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_TRUE(contains(o.events, "the nested shell exited (status 3)"));
  o = h.run(id, "echo back");
  EXPECT_EQ(o.output, "back\n");
  h.close(id);
}

TEST(ShellSession, GuardRefusesRunsThatWouldBeLost) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  struct Case {
    std::string command;
    std::string refusal;
    std::string leave_keys;
  };
  // vim -n: without a swap file, test programs running at once don't meet vim's
  // "swap file exists" question on the shared path, which takes the keys meant
  // to quit it.
  const Case cases[] = {
      {"less /etc/passwd", "a full-screen program is running, not the shell", "q"},
      {"vim -u NONE -n /tmp/vorn-session-test", "a full-screen program is running, not the shell",
       "escape"},
      {"python3 -q", "the session is at a REPL prompt, not the shell", "ctrl-d"},
      {"read -s -p 'Password: ' x", "the session is waiting for input (prompt=password)", "ctrl-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Observation o = h.run(id, c.command);
    EXPECT_FALSE(o.completed);
    Answer refused = h.call_params(req::SessionRun{id, "echo lost", 3000, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::kBusy);
    EXPECT_EQ(refused.error().message, c.refusal);
    req::SessionSend keys{.id = id, .keys = c.leave_keys, .wait_ms = 500, .timeout_ms = 5000};
    (void)h.send(keys);
    if (c.leave_keys == "escape") {
      (void)h.send(req::SessionSend{
          .id = id, .text = ":q!", .enter = true, .wait_ms = 500, .timeout_ms = 5000});
    }
    EXPECT_EQ(h.run_when_taken(id, "echo ok").output, "ok\n");
  }
  h.close(id);
}

TEST(ShellSession, SecondAgentIsBusyAndItsCtrlCEndsTheRun) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  EndlessSleeps sleeps;  // the run must still go on when the second agent comes
  const std::string sleep = sleeps.next();
  Request first;
  first.params = req::SessionRun{id, sleep, 60'000, std::string("alice")};
  std::future<Answer> running = h.env->spawn(std::move(first));
  ASSERT_TRUE(eventually([&] {
    Answer peek = h.call_params(req::SessionList{});
    return peek.ok() && json::to_compact(*peek).find("\"pending_run\"") != std::string::npos;
  }));
  Answer busy = h.call_params(req::SessionRun{id, "true", 500, std::string("bob")});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, ErrorCode::kBusy);
  EXPECT_NE(busy.error().message.find("agent 'alice' is running `" + sleep + "`"),
            std::string::npos)
      << busy.error().message;
  (void)h.send(req::SessionSend{
      .id = id, .keys = "ctrl-c", .wait_ms = 300, .timeout_ms = 5000, .agent = std::string("bob")});
  Answer done = running.get();
  ASSERT_TRUE(done.ok()) << done.error().message;
  auto o = from_value<Observation>(std::move(*done));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->exit_code, 130);
  EXPECT_TRUE(o->completed);
  EXPECT_TRUE(contains(o->events, "command interrupted; the shell prompt is back"));
  h.close(id);
}

TEST(ShellSession, SendReadExpectAndResize) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open("work");
  // The waits below end on what they wait for; their limits only keep a failure short.
  Observation o = h.send(req::SessionSend{.id = "work",
                                          .text = "sleep 1; echo ready-$((40+2))",
                                          .enter = true,
                                          .wait_ms = 300,
                                          .timeout_ms = 30'000,
                                          .wait = WaitSpec{.until = "ready-42"}});
  EXPECT_FALSE(o.timed_out);
  EXPECT_NE(o.output.find("ready-42"), std::string::npos) << o.output;
  (void)h.send(req::SessionSend{.id = id,
                                .text = "printf 'v=%s\\n' 42; printf 'a\\rb\\n'",
                                .enter = true,
                                .wait_ms = 500,
                                .timeout_ms = 5000});
  json::Value e = h.ok(req::SessionExpect{id, R"(v=(\d+)|(never))", 30'000, std::nullopt});
  EXPECT_EQ(json::to_compact(*e.find("groups")), R"(["v=42","42",null])");
  json::Value timed = h.ok(req::SessionRead{
      .id = id, .wait_ms = 100, .timeout_ms = 600, .wait = WaitSpec{.until = "not-there"}});
  EXPECT_EQ(timed.find("timed_out")->as_bool(), true);
  json::Value snap = h.ok(req::SessionResize{id, 120, 40});
  EXPECT_EQ(snap.find("cols")->as_u64(), 120u);
  o = h.run(id, "stty size");
  EXPECT_EQ(o.output, "40 120\n");
  h.close(id);
  Answer gone = h.call_params(req::SessionRun{id, "true", 1000, std::nullopt});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ErrorCode::kNotFound);
}

TEST(ShellSession, ExpectSearchesARunsOutputNotTheLinesVornAdds) {
  VORN_REQUIRE_ROOT();
  // The echo of the prompt hook's installation that the open typed is vorn's too, also
  // while it is still coming. A shell that edits its line redraws a row it wraps: it
  // returns to the row's start with a CR, which the output's line edits take for the
  // line's start. The echo is held where the redraw of its second row has just written
  // over the first character of the hook's name in the first: what has come of the line
  // then renders with the pattern's words and without the name.
  const std::string pattern = "PROMPT_COMMAND|precmd_functions";
  // What the shell prints: its prompt, then the echo.
  std::string line = "user@web1:~$ " + install_prompt_hook();
  line.pop_back();
  const std::size_t cols = 100;  // as SessionHost::open asks
  // How far the redraw of the second row has come: one past the column of the name.
  const std::size_t over = line.find("__vorn_p") + 1;
  ASSERT_LT(over, cols);
  const std::string held = line.substr(0, cols) + line[cols] + '\r' + line.substr(cols, over);
  const std::string rendered = apply_terminal_line_edits(held);
  ASSERT_TRUE(Regex::compile(pattern)->is_match(rendered)) << rendered;
  ASSERT_EQ(rendered.find("__vorn_p"), std::string::npos) << rendered;
  HeldEcho echo(held, line.substr(cols + over) + "\r\n");
  SshdOptions options;
  options.extra_config = {echo.force_command()};
  SessionHost h("vorntest", {}, options);
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  auto expect = [&](const std::string& pattern, std::uint64_t timeout_ms) {
    return h.ok(req::SessionExpect{id, pattern, timeout_ms, std::nullopt});
  };
  Answer list = h.call_params(req::SessionList{});
  ASSERT_TRUE(list.ok() && list->is_array() && !list->as_array().empty());
  const std::string transcript = list->as_array()[0].find("transcript")->as_string();
  const std::string redrawn = held.substr(held.rfind('\r'));
  ASSERT_TRUE(eventually([&] { return read_file(transcript).find(redrawn) != std::string::npos; }));
  json::Value while_held = expect(pattern, 1000);
  EXPECT_FALSE(while_held.find("matched")->as_bool()) << json::to_compact(while_held);
  echo.release();
  json::Value hook = expect(pattern, 30'000);
  EXPECT_FALSE(hook.find("matched")->as_bool()) << json::to_compact(hook);
  EXPECT_EQ(hook.find("output")->as_string().find("__vorn_p"), std::string::npos)
      << json::to_compact(hook);
  // Left running in the background by its one-second budget: it waits for a file the
  // test writes. It pauses longer than the expect's idle judgement, and the words it
  // prints are in the typed line's echo too.
  const std::filesystem::path go = h.env->shared_dir() / "go";
  (void)h.run(
      id,
      "echo first-mark; until [ -e " + go.string() + " ]; do sleep 0.05; done; echo second-mark",
      1000);
  json::Value first = expect("first-mark", 30'000);
  Request waiting;
  waiting.params = req::SessionExpect{id, "second-mark", 30'000, std::nullopt};
  std::future<Answer> pending = h.env->spawn(std::move(waiting));
  // Once the expect holds the session, another agent's call is turned away; the pause
  // then goes on past the expect's idle judgement (1.5 s) before the last line comes.
  ASSERT_TRUE(eventually([&] {
    Answer other = h.call_params(req::SessionExpect{id, "(?!)", 1, std::string("probe")});
    return !other.ok() && other.error().message.find("`expect second-mark`") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  write_file(go, "");
  Answer second_answer = pending.get();
  ASSERT_TRUE(second_answer.ok()) << second_answer.error().message;
  json::Value second = std::move(*second_answer);
  for (const json::Value* v : {&first, &second}) {
    ASSERT_TRUE(v->find("matched")) << json::to_compact(*v);
    EXPECT_TRUE(v->find("matched")->as_bool()) << json::to_compact(*v);
  }
  EXPECT_EQ(json::to_compact(*second.find("groups")), R"(["second-mark"])");
  EXPECT_EQ(second.find("output")->as_string(), "second-mark") << json::to_compact(second);
  // The match can come before the run's end marker has been read; the next run needs it.
  json::Value ended = h.ok(req::SessionRead{
      .id = id, .wait_ms = 100, .timeout_ms = 30'000, .wait = WaitSpec{.run_end = true}});
  EXPECT_FALSE(ended.find("timed_out")) << json::to_compact(ended);

  // A finished run: nothing of the line typed for it is found, and the shell is idle.
  (void)h.run(id, "echo done-mark");
  json::Value typed = expect("eval|printf", 30'000);
  EXPECT_FALSE(typed.find("matched")->as_bool()) << json::to_compact(typed);
  EXPECT_EQ(
      typed.find("hint")->as_string(),
      R"(pattern "eval|printf" not found since the last input, and the shell is idle at its prompt)");
  // Nor the end marker vorn prints after the command: patterns that only its line holds
  // find nothing, and one reaching past the output runs on into the prompt without it.
  (void)h.run(id, "echo end-mark");
  for (const std::string pattern : {"VORN", "E_[a-z0-9]{8}_[0-9]+"}) {
    json::Value marker = expect(pattern, 30'000);
    EXPECT_FALSE(marker.find("matched")->as_bool()) << json::to_compact(marker);
  }
  (void)h.run(id, "echo tail-mark");
  json::Value tail = expect("(?s)tail-mark.*", 30'000);
  ASSERT_TRUE(tail.find("matched")->as_bool()) << json::to_compact(tail);
  const std::string whole = tail.find("groups")->as_array()[0].as_string();
  EXPECT_TRUE(whole.starts_with("tail-mark\n")) << whole;
  EXPECT_EQ(whole.find("VORN"), std::string::npos) << whole;
  EXPECT_EQ(tail.find("output")->as_string().find("VORN"), std::string::npos)
      << json::to_compact(tail);
  h.close(id);
}

TEST(ShellSession, SudoAutoFillAndSecretsNeverShown) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vornsudo");
  ASSERT_TRUE(h.env);
  const std::string password = test_user_password("sudo-password");
  h.env->set_secret("host/web1/sudo", password);
  const std::string id = h.open();
  Observation o = h.run(id, "sudo -k; sudo -p '[sudo] password for vornsudo: ' id -u");
  EXPECT_EQ(o.exit_code, 0) << json::to_compact(to_value(o));
  EXPECT_TRUE(contains(o.events, "sudo password auto-filled"));
  o = h.run(id, "echo '" + password + "'");
  EXPECT_EQ(o.output.find(password), std::string::npos);
  json::Value screen = h.ok(req::SessionScreen{id});
  EXPECT_EQ(json::to_compact(screen).find(password), std::string::npos);
  const std::string transcript = h.ok(req::SessionClose{id}).find("transcript")->as_string();
  std::ifstream in(transcript);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(password), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(transcript.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ShellSession, WrongStoredSudoPasswordIsFilledOnce) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vornsudo");
  ASSERT_TRUE(h.env);
  h.env->set_secret("host/web1/sudo", "not-the-password");
  const std::string id = h.open();
  Observation o = h.run(id, "sudo -k; sudo -p '[sudo] password for vornsudo: ' true", 8000);
  std::vector<std::string> events = o.events;
  std::string seen = json::to_compact(to_value(o));
  // sudo ends the hidden line at once but says "Sorry, try again." only after its failure
  // delay; the run may answer in between, with the shell waiting for a password.
  if (!contains(events, "rejected")) {
    json::Value e = h.ok(req::SessionExpect{id, "try again", 30'000, std::nullopt});
    seen += "\n" + json::to_compact(e);
    if (const json::Value* more = e.find("events"); more && more->is_array()) {
      for (const json::Value& ev : more->as_array()) {
        if (ev.is_string()) events.push_back(ev.as_string());
      }
    }
  }
  EXPECT_TRUE(
      contains(events, "stored sudo password was rejected; auto-fill disabled for this session"))
      << seen;
  EXPECT_EQ(std::count(events.begin(), events.end(), "sudo password auto-filled"), 1) << seen;
  (void)h.send(req::SessionSend{.id = id, .keys = "ctrl-c", .wait_ms = 300, .timeout_ms = 3000});
  h.close(id);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

std::string load_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TmuxHost {
  TmuxDir tmux;
  SessionHost host;
  pid_t tmux_pid = 0;

  explicit TmuxHost(const std::string& user, SshdOptions (*options)(const TmuxDir&) = nullptr,
                    const std::function<void(Config&)>& tune = {})
      : host(user, tune, options ? options(tmux) : tmux.options()) {}
  ~TmuxHost() {
    if (host.env) (void)host.call_params(req::Shutdown{});
    host.env.reset();
    if (tmux_pid > 0) ::kill(tmux_pid, SIGTERM);
  }
  // A command beside the session (an exec on the same host); the answer as JSON text.
  std::string exec(const std::string& command) {
    Answer a = host.call_params(exec_on("web1", command));
    return a.ok() ? json::to_compact(*a) : "error: " + a.error().message;
  }
};

TEST(PersistentSession, DetachedOutsideThenReattachedKillAndClose) {
  VORN_REQUIRE_ROOT();
  TmuxHost t("vorntest");
  SessionHost& h = t.host;
  ASSERT_TRUE(h.env);
  const std::string id = h.open("keep", true);
  ASSERT_FALSE(id.empty());
  Observation o = h.run("keep", "tmux display -p '#{pid}'");
  t.tmux_pid = static_cast<pid_t>(std::atoi(o.output.c_str()));
  EXPECT_GT(t.tmux_pid, 0) << o.output;
  o = h.run("keep", "echo first; X=kept");
  EXPECT_EQ(o.output, "first\n");
  ASSERT_NE(load_text(h.env->home().sessions_dir() + "/persistent.json").find("vorn-keep"),
            std::string::npos);

  // Someone detaches the control client on the host: tmux keeps the session.
  t.exec("tmux detach-client -s =vorn-keep");
  ASSERT_TRUE(eventually([&] {
    Answer l = h.call_params(req::SessionList{});
    return l.ok() && json::to_compact(*l).find("\"disconnected\"") != std::string::npos;
  }));
  o = h.run("keep", "echo $X");
  EXPECT_EQ(o.output, "kept\n") << json::to_compact(to_value(o));
  EXPECT_TRUE(contains(o.events, "reattached to persistent session (tmux vorn-keep)"));

  // The shell's own exit ends the tmux session: never a verified 0.
  o = h.run("keep", "exit 7", 10'000);
  EXPECT_FALSE(o.completion_verified && o.exit_code == 0) << json::to_compact(to_value(o));
  ASSERT_TRUE(eventually([&] {
    return load_text(h.env->home().sessions_dir() + "/persistent.json").find("vorn-keep") ==
           std::string::npos;
  }));

  // A second session, killed on the host while detached: NOT_FOUND and the record goes.
  const std::string id2 = h.open("gone", true);
  ASSERT_FALSE(id2.empty());
  t.exec("tmux detach-client -s =vorn-gone; sleep 1; tmux kill-session -t =vorn-gone");
  ASSERT_TRUE(eventually([&] {
    Answer l = h.call_params(req::SessionList{});
    return l.ok() && json::to_compact(*l).find("\"gone\"") != std::string::npos &&
           json::to_compact(*l).find("\"running\"") == std::string::npos &&
           json::to_compact(*l).find("waiting_input") == std::string::npos;
  }));

  // Close kills the tmux session and its record.
  const std::string id3 = h.open("closing", true);
  ASSERT_FALSE(id3.empty());
  ASSERT_TRUE(h.call_params(req::SessionClose{"closing"}).ok());
  EXPECT_NE(t.exec("tmux has-session -t =vorn-closing 2>&1; echo rc=$?").find("rc=1"),
            std::string::npos);
  EXPECT_EQ(load_text(h.env->home().sessions_dir() + "/persistent.json").find("vorn-closing"),
            std::string::npos);
}

// The housekeeping pass detaches an idle persistent session and then forgets it; a call
// that comes while the detach still waits for the control client reattaches the session
// under the same id. The pass must forget only the session it detached, not the one the
// call just attached, whose control client would otherwise run on unseen. The stopped
// control client holds the detach (up to its 5 s wait for the reader) while the call
// reattaches.
TEST(PersistentSession, SweepForgetsOnlyTheSessionItDetached) {
  VORN_REQUIRE_ROOT();
  TmuxHost t("vorntest");
  SessionHost& h = t.host;
  ASSERT_TRUE(h.env);
  const std::string id = h.open("swept", true);
  ASSERT_FALSE(id.empty());
  Observation o =
      h.run("swept", "tmux display -p '#{pid}'; tmux list-clients -F '#{client_pid}'; X=kept");
  std::istringstream pids(o.output);
  pid_t client = 0;
  pids >> t.tmux_pid >> client;
  ASSERT_GT(t.tmux_pid, 0) << o.output;
  ASSERT_GT(client, 0) << o.output;
  auto detached = h.env->engine().sessions().get(id);
  ASSERT_TRUE(detached.ok());

  ASSERT_EQ(::kill(client, SIGSTOP), 0);
  std::future<void> sweep = asio::co_spawn(
      h.env->io(), h.env->engine().sweep_sessions(std::chrono::seconds(0)), asio::use_future);
  const bool gone = eventually([&] { return (*detached)->is_gone(); });
  o = h.run("swept", "echo $X");
  ::kill(client, SIGCONT);
  sweep.wait();
  ASSERT_TRUE(gone);
  EXPECT_EQ(o.output, "kept\n") << json::to_compact(to_value(o));
  EXPECT_TRUE(contains(o.events, "reattached to persistent session (tmux vorn-swept)"));

  auto now = h.env->engine().sessions().get(id);
  ASSERT_TRUE(now.ok()) << now.error().message;
  EXPECT_NE(now->get(), detached->get());
  EXPECT_FALSE((*now)->is_gone());
  o = h.run("swept", "echo $X");
  EXPECT_EQ(o.output, "kept\n") << json::to_compact(to_value(o));
  EXPECT_FALSE(contains(o.events, "reattached")) << json::to_compact(to_value(o));
  h.close("swept");
}

// A process's parent, from the field after the command name in /proc/PID/stat (the
// name, in parentheses, may hold blanks); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = load_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A process this test leaves behind only when the code under test fails: killed at the
// test's end while its command line still holds `command` (its pid is not someone else's).
struct Reaped {
  pid_t pid = 0;
  std::string command;
  ~Reaped() {
    if (pid > 1 &&
        load_text("/proc/" + std::to_string(pid) + "/cmdline").find(command) != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
};

// A stopped process that is let go on every way out of the test.
struct Stopped {
  pid_t pid;
  explicit Stopped(pid_t p) : pid(p > 1 ? p : 0) {
    if (pid > 0) ::kill(pid, SIGSTOP);
  }
  ~Stopped() { go(); }
  void go() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = 0;
  }
};

// Fills a pipe to its last byte with empty lines (which a control-mode reader skips),
// through `link`, a /proc/PID/fd/N link to the pipe: its next writer must wait.
bool fill_pipe(const std::string& link) {
  const int fd = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string lines(4096, '\n');
  while (::write(fd, lines.data(), lines.size()) > 0) {
  }
  while (::write(fd, lines.data(), 1) > 0) {
  }
  const bool full = errno == EAGAIN;
  ::close(fd);
  return full;
}

// tmux ends a control client only once it has written the client the pane output it
// holds for it, so a stop's detach reads on until the server closes the channel. The
// sshd process of the engine's connection is stopped, the control client's pipe to it
// is full, and the pane prints: tmux holds that output for the client. sshd goes on
// once the detach has sent what it sends before waiting. The detach used to close the
// channel at once, and sshd then closed the pipe unread: the client stayed on the host
// for good (and each stop waited 5 s for it).
TEST(PersistentSession, AStopEndsTheControlClientThatTmuxStillHoldsOutputFor) {
  VORN_REQUIRE_ROOT();
  TmuxHost t("vorntest");
  SessionHost& h = t.host;
  ASSERT_TRUE(h.env);
  const std::string name = "held" + random_id(6);
  const std::string target = "=vorn-" + name + ":";
  const std::string id = h.open(name, true);
  ASSERT_FALSE(id.empty());
  Observation o =
      h.run(name, "tmux display -p '#{pid} #{socket_path}'; tmux list-clients -F '#{client_pid}'");
  std::istringstream pids(o.output);
  std::string socket;
  pid_t client = 0;
  pids >> t.tmux_pid >> socket >> client;
  ASSERT_GT(client, 0) << o.output;
  const std::string clients = command_words({"tmux", "-C", "attach", "-t", "=vorn-" + name});
  const Reaped left{client, clients};
  ASSERT_EQ(processes_with(clients), 1);
  const auto pane_shows = [&](const std::string& text) {
    return run_program({"tmux", "-S", socket, "capture-pane", "-p", "-t", target}).out.find(text) !=
           std::string::npos;
  };
  const std::filesystem::path gate = h.env->shared_dir() / "gate";
  (void)h.send(req::SessionSend{.id = name,
                                .text = "printf '%s-%s\\n' at gate; until [ -e " + gate.string() +
                                        " ]; do sleep 0.1; done; printf '%s-%s\\n' held output",
                                .enter = true,
                                .wait_ms = 100,
                                .timeout_ms = 5000});
  ASSERT_TRUE(eventually([&] { return pane_shows("at-gate"); }));

  Stopped sshd_session(parent_of(client));
  ASSERT_GT(sshd_session.pid, 1);
  ASSERT_TRUE(fill_pipe("/proc/" + std::to_string(client) + "/fd/1"));
  write_file(gate, "");
  // tmux has read the line from the pane (its grid shows it) and holds it for the client.
  ASSERT_TRUE(eventually([&] { return pane_shows("held-output"); }));
  auto session = h.env->engine().sessions().get(id);
  ASSERT_TRUE(session.ok());
  (*session)->set_detach_sent_hook([&] { sshd_session.go(); });
  const bool stopped = h.call_params(req::Shutdown{}).ok();
  (*session)->set_detach_sent_hook({});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return processes_with(clients) == 0; }));
  // The shell lives on in tmux (asked as root over the server's socket: the engine stopped).
  EXPECT_EQ(run_program({"tmux", "-S", socket, "has-session", "-t", "=vorn-" + name}).exit_code, 0);
}

// Commands on the host find `tmux` in a folder of the tmux directory first: a stand-in
// that runs the real tmux until the test creates "tmux-off", and then answers as a
// shell does for a program missing from PATH.
SshdOptions with_tmux_switch(const TmuxDir& tmux) {
  const std::filesystem::path bin = tmux.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "tmux", "#!/bin/sh\n[ -e " + (tmux.dir.path() / "tmux-off").string() +
                               " ] && { echo 'sh: 1: tmux: not found' >&2; exit 127; }\n"
                               "exec /usr/bin/tmux \"$@\"\n");
  std::filesystem::permissions(
      bin, std::filesystem::perms::all &
               ~(std::filesystem::perms::group_write | std::filesystem::perms::others_write));
  std::filesystem::permissions(
      bin / "tmux", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  SshdOptions o = tmux.options();
  o.extra_config = {"SetEnv TMUX_TMPDIR=" + tmux.dir.path().string() + " PATH=" + bin.string() +
                    ":/usr/local/bin:/usr/bin:/bin"};
  return o;
}

TEST(PersistentSession, AFailedReattachKeepsTheRecordAndALaterOneSucceeds) {
  VORN_REQUIRE_ROOT();
  TmuxHost t("vorntest", with_tmux_switch);
  SessionHost& h = t.host;
  ASSERT_TRUE(h.env);
  ASSERT_FALSE(h.open("flaky", true).empty());
  Observation o = h.run("flaky", "tmux display -p '#{pid}'; X=still-here");
  t.tmux_pid = static_cast<pid_t>(std::atoi(o.output.c_str()));
  EXPECT_GT(t.tmux_pid, 0) << o.output;
  t.exec("tmux detach-client -s =vorn-flaky");
  ASSERT_TRUE(eventually([&] {
    Answer l = h.call_params(req::SessionList{});
    return l.ok() && json::to_compact(*l).find("\"disconnected\"") != std::string::npos;
  }));

  // tmux cannot be run on the host for now: the reattach fails as REMOTE with tmux's
  // answer, and the record stays, since the tmux session may well be alive.
  write_file(t.tmux.dir.path() / "tmux-off", "");
  Answer failed = h.call_params(req::SessionRun{"flaky", "echo $X", 10'000, std::nullopt});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::kRemote) << failed.error().message;
  EXPECT_NE(failed.error().message.find("tmux: not found"), std::string::npos)
      << failed.error().message;
  const std::string records = h.env->home().sessions_dir() + "/persistent.json";
  EXPECT_NE(load_text(records).find("vorn-flaky"), std::string::npos);

  // Back on PATH: the next call reattaches to the same shell.
  std::filesystem::remove(t.tmux.dir.path() / "tmux-off");
  o = h.run("flaky", "echo $X");
  EXPECT_EQ(o.output, "still-here\n") << json::to_compact(to_value(o));
  EXPECT_TRUE(contains(o.events, "reattached to persistent session (tmux vorn-flaky)"));
  ASSERT_TRUE(h.call_params(req::SessionClose{"flaky"}).ok());
  EXPECT_EQ(load_text(records).find("vorn-flaky"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST(ShellSession, ReadWaitsForGoneStableAndTheSentCommandsEnd) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  (void)h.run(id, "echo marker-x");
  // The waits end on what they wait for; their limits only keep a failure short.
  json::Value gone = h.ok(req::SessionSend{.id = id,
                                           .text = "clear",
                                           .enter = true,
                                           .wait_ms = 100,
                                           .timeout_ms = 30'000,
                                           .wait = WaitSpec{.gone = "marker-x"}});
  EXPECT_FALSE(gone.find("timed_out")) << json::to_compact(gone);
  json::Value stable = h.ok(req::SessionRead{
      .id = id, .wait_ms = 100, .timeout_ms = 30'000, .wait = WaitSpec{.stable_ms = 300}});
  EXPECT_FALSE(stable.find("timed_out")) << json::to_compact(stable);

  // The command's output comes only once the send has answered (it waits for a file the
  // test writes then), so that the read below is the one that sees it, however slow the
  // send's answer.
  const std::filesystem::path go = h.env->shared_dir() / "go";
  (void)h.send(req::SessionSend{.id = id,
                                .text = "until [ -e " + go.string() +
                                        " ]; do sleep 0.05; done; printf 'step 1\\rstep 2\\n'; "
                                        "(exit 4)",
                                .enter = true,
                                .wait_ms = 100,
                                .timeout_ms = 2000});
  write_file(go, "");
  json::Value end = h.ok(req::SessionRead{
      .id = id, .wait_ms = 100, .timeout_ms = 30'000, .wait = WaitSpec{.run_end = true}});
  auto o = from_value<Observation>(std::move(end));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->exit_code, 4) << json::to_compact(to_value(*o));
  EXPECT_EQ(o->state_basis, "shell_marker");
  EXPECT_NE(o->output.find("step 2"), std::string::npos);
  EXPECT_EQ(o->output.find("step 1"), std::string::npos)
      << "the \\r line shows as the terminal does";

  // A sent command that has ended, its prompt back, before the read begins: the read
  // still gives its status.
  const std::filesystem::path go2 = h.env->shared_dir() / "go2";
  (void)h.send(req::SessionSend{
      .id = id,
      .text = "until [ -e " + go2.string() + " ]; do sleep 0.05; done; echo step 3; (exit 5)",
      .enter = true,
      .wait_ms = 100,
      .timeout_ms = 2000});
  write_file(go2, "");
  ASSERT_TRUE(eventually([&] {
    auto session = h.env->engine().sessions().get(id);
    if (!session.ok()) return false;
    auto guard = (*session)->lock();
    const SessionCore& c = (*session)->core();
    return c.idle_at_mark() && c.prompt_mark && c.prompt_mark->status == 5;
  }));
  end = h.ok(req::SessionRead{
      .id = id, .wait_ms = 100, .timeout_ms = 30'000, .wait = WaitSpec{.run_end = true}});
  o = from_value<Observation>(std::move(end));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->exit_code, 5) << json::to_compact(to_value(*o));
  EXPECT_NE(o->output.find("step 3"), std::string::npos);
  h.close(id);
}

// The transcript file of a session, as the list names it.
std::string transcript_of(SessionHost& h, const std::string& id) {
  json::Value list = h.ok(req::SessionList{});
  if (!list.is_array()) return {};
  for (const json::Value& row : list.as_array()) {
    const json::Value* rid = row.find("id");
    const json::Value* path = row.find("transcript");
    if (rid && rid->is_string() && rid->as_string() == id && path && path->is_string()) {
      return load_text(path->as_string());
    }
  }
  return {};
}

// Input the host did not echo (a passphrase at OpenSSL's prompt, a value read
// with `read -s` after any prompt or none) is a secret whatever the prompt says: it is in
// no record of the session nor any answer, only the count of its characters, marked
// withheld; the prompt's words still name the kinds they know. Input the shell echoes is
// recorded as typed, before the output it made. Text typed at a password prompt whose
// program echoes it (`read` without -s) is withheld too, and masked wherever the
// session's output shows it: the echo, the program printing it back, a later command
// printing it or a value read hidden, a value split between two reads, the pane a
// reattach reads back. Plain and persistent sessions alike.
TEST(PersistentSession, InputTheHostDidNotEchoIsWithheldWhateverThePromptSays) {
  VORN_REQUIRE_ROOT();
  const std::vector<std::string> secrets = {"0sslPhr4se77", "T0kenValue99", "ApiT0ken5ecret",
                                            "OsslPhr4se77", "Echoed4Pw9x2"};
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistent" : "plain");
    TmuxHost t("vorntest");
    SessionHost& h = t.host;
    ASSERT_TRUE(h.env);
    const std::string id = h.open(std::nullopt, persist);
    ASSERT_FALSE(id.empty());
    std::string answers;
    auto send = [&](std::string text, std::optional<std::string> until = std::nullopt) {
      json::Value v = h.ok(req::SessionSend{.id = id,
                                            .text = std::move(text),
                                            .enter = true,
                                            .wait_ms = 300,
                                            .timeout_ms = 20'000,
                                            .wait = WaitSpec{.until = std::move(until)}});
      EXPECT_FALSE(v.find("timed_out")) << json::to_compact(v);
      answers += json::to_compact(v);
      return v;
    };
    auto output_of = [](const json::Value& v) {
      const json::Value* out = v.find("output");
      return out && out->is_string() ? out->as_string() : std::string();
    };
    const std::string key = (h.env->shared_dir() / ("k58-" + random_id(6) + ".pem")).string();
    // Each prompt's words are made by the shell, so that the wait for them is not met by
    // the typed line's echo; the pause before the token's prompt shows that the secret
    // goes only once the prompt stands (its kind is judged from it).
    send("read -s -p \"Key $(echo material)> \" v; echo \"got ${#v}\"", "Key material>");
    send(secrets[0], "got 12");
    send("read -s t; echo \"got ${#t}\"");
    send(secrets[1], "got 12");
    send("sleep 0.5; read -s -p \"API $(echo token): \" a; echo \"got ${#a}\"", "API token:");
    send(secrets[2], "got 14");
    send("openssl genpkey -algorithm ed25519 -aes256 -out " + key, "Enter PEM pass phrase:");
    send(secrets[3], "Verifying");
    send(secrets[3]);
    send("echo shown-$((50+8))", "shown-58");
    ASSERT_TRUE(eventually([&] { return file_exists(key); }));
    send("read -p \"Pass$(echo word): \" pw; echo \"you typed: $pw\"", "Password:");
    const std::string stars(secrets[4].size(), '*');
    EXPECT_NE(output_of(send(secrets[4], "you typed")).find("you typed: " + stars),
              std::string::npos)
        << answers;
    answers +=
        json::to_compact(h.ok(req::SessionExpect{id, "typed: (\\S+)", 10'000, std::nullopt}));
    Observation o = h.run(id, "echo \"later $pw and $t\"");
    answers += json::to_compact(to_value(o));
    EXPECT_EQ(o.output, "later " + stars + " and " + std::string(secrets[1].size(), '*') + "\n");
    // The first half comes alone, the rest once the test lets it: neither the answer of
    // the send that waited for the first nor an expect meanwhile shows it, nor the read
    // of the rest.
    const std::filesystem::path go = h.env->shared_dir() / ("go-" + random_id(6));
    send("printf '%s: %s' half \"${pw:0:6}\"; until [ -e " + go.string() +
             " ]; do sleep 0.1; done; printf '%s\\n' \"${pw:6}\"",
         "half: ");
    json::Value early = h.ok(req::SessionExpect{id, "half: (\\S+)", 1000, std::nullopt});
    answers += json::to_compact(early);
    EXPECT_FALSE(early.find("matched")->as_bool()) << json::to_compact(early);
    write_file(go, "");
    answers += json::to_compact(h.ok(req::SessionRead{
        .id = id, .wait_ms = 300, .timeout_ms = 10'000, .wait = WaitSpec{.run_end = true}}));
    if (persist) {
      // Detached on the host, then reattached by the next call: the pane's read-back
      // shows the values as the session saw them.
      t.exec("tmux detach-client -s =vorn-" + id);
      ASSERT_TRUE(eventually([&] {
        Answer l = h.call_params(req::SessionList{});
        return l.ok() && json::to_compact(*l).find("\"disconnected\"") != std::string::npos;
      }));
      json::Value back = h.ok(req::SessionRead{.id = id, .wait_ms = 300, .timeout_ms = 10'000});
      answers += json::to_compact(back);
      EXPECT_NE(json::to_compact(back).find("reattached"), std::string::npos)
          << json::to_compact(back);
    }
    answers += json::to_compact(h.ok(req::SessionList{}));
    const std::string screen = json::to_compact(h.ok(req::SessionScreen{id}));
    answers += screen;
    EXPECT_NE(screen.find("later " + std::string(kSecretMask)), std::string::npos) << screen;
    const std::string log = transcript_of(h, id);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(answers.find(secret), std::string::npos) << secret << " in " << answers;
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the transcript:\n" << log;
      for (const std::string& half : {secret.substr(0, 6), secret.substr(6)}) {
        EXPECT_EQ(answers.find(half), std::string::npos) << half << " in " << answers;
        EXPECT_EQ(log.find(half), std::string::npos) << half << " in the transcript:\n" << log;
      }
    }
    const std::string mark(kRecordMark);
    auto count = [&](const std::string& text) {
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(mark + "input [12 chars withheld: not echoed] [enter]"), 2u) << log;
    EXPECT_EQ(count(mark + "input [14 chars withheld: password prompt] [enter]"), 1u) << log;
    EXPECT_EQ(count(mark + "input [12 chars withheld: password prompt] [enter]"), 3u) << log;
    const std::size_t typed = log.find(mark + "input echo shown-$((50+8)) [enter]");
    ASSERT_NE(typed, std::string::npos) << log;
    EXPECT_LT(typed, log.rfind("shown-58")) << log;
    h.close(id);
  }
}

// Text typed with `session send` and never entered does not join the next
// `session run`, which answers for its own command; a send whose time runs out stops
// typing, and what it typed does not join the next run either.
TEST(PersistentSession, TypingLeftOnTheLineNeverRunsWithTheNextRun) {
  VORN_REQUIRE_ROOT();
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistent" : "plain");
    TmuxHost t("vorntest");
    SessionHost& h = t.host;
    ASSERT_TRUE(h.env);
    const std::string id = h.open(std::nullopt, persist);
    ASSERT_FALSE(id.empty());
    const std::filesystem::path made = h.env->shared_dir() / ("pending-" + random_id(6));
    (void)h.send(req::SessionSend{
        .id = id, .text = "touch " + made.string(), .wait_ms = 300, .timeout_ms = 10'000});
    Observation o = h.run(id, "echo safe", 10'000);
    EXPECT_EQ(o.output, "safe\n") << json::to_compact(to_value(o));
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_TRUE(contains(o.events, "was still on the command line; it was cleared"))
        << json::to_compact(to_value(o));
    EXPECT_FALSE(file_exists(made));

    json::Value cut =
        h.ok(req::SessionSend{.id = id, .keys = "x*40", .wait_ms = 100, .timeout_ms = 1000});
    ASSERT_TRUE(cut.find("timed_out") && cut.find("timed_out")->as_bool()) << json::to_compact(cut);
    const json::Value* hint = cut.find("hint");
    ASSERT_TRUE(hint && hint->is_string()) << json::to_compact(cut);
    EXPECT_TRUE(hint->as_string().starts_with("typing stopped at the time limit (1s): "))
        << hint->as_string();
    EXPECT_NE(hint->as_string().find(" of 40 inputs went out, the rest was not typed"),
              std::string::npos)
        << hint->as_string();
    o = h.run(id, "echo after", 10'000);
    EXPECT_EQ(o.output, "after\n") << json::to_compact(to_value(o));
    EXPECT_EQ(o.exit_code, 0);
    const std::string screen = h.ok(req::SessionScreen{id}).find("screen")->as_string();
    EXPECT_EQ(screen.find("xx"), std::string::npos) << screen;
    h.close(id);
  }
}

// A full-screen program that ended without leaving the alternate screen (vim
// killed, a stray escape) holds the session no longer once the shell is back: the next
// run goes in. The refusal while a program still holds the screen says what resets it.
TEST(ShellSession, AFullScreenProgramThatDiedLetsTheNextRunIn) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  Observation o = h.run(id, "printf '\\033[?1049hleft on'");
  EXPECT_EQ(o.exit_code, 0) << json::to_compact(to_value(o));
  o = h.run(id, "echo one");
  EXPECT_EQ(o.output, "one\n") << json::to_compact(to_value(o));

  const std::string file = "/tmp/vorn-58-" + random_id(8);
  o = h.run(id, "vim -u NONE -n " + file);
  EXPECT_FALSE(o.completed);
  Answer refused = h.call_params(req::SessionRun{id, "echo lost", 3000, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "a full-screen program is running, not the shell");
  EXPECT_NE(refused.error().hint.value_or("").find("`session send " + id + " reset --enter`"),
            std::string::npos)
      << refused.error().hint.value_or("");
  // "[v]im" matches vim's command line, not the one of the shell that runs pkill.
  Answer killed = h.call_params(exec_on("web1", "pkill -KILL -f '[v]im -u NONE -n " + file + "'"));
  ASSERT_TRUE(killed.ok()) << killed.error().message;
  // The shell prints its prompt a moment after vim is gone.
  EXPECT_EQ(h.run_when_taken(id, "echo two").output, "two\n");
  h.close(id);
}

// In a shell that a sent line started (it prints no prompt mark of its own), a
// sent line that has finished reads as waiting at the shell's prompt, not as running.
TEST(ShellSession, AFinishedLineInANestedShellReadsWaiting) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  auto send = [&](const std::string& text) {
    return h.send(req::SessionSend{
        .id = id, .text = text, .enter = true, .wait_ms = 300, .timeout_ms = 10'000});
  };
  Observation o = send("bash");
  for (int i = 0; i < 3; ++i) {
    o = send("echo x58-" + std::to_string(i));
    EXPECT_NE(o.output.find("x58-" + std::to_string(i)), std::string::npos) << o.output;
    EXPECT_EQ(o.state, SessionState::kWaitingInput) << json::to_compact(to_value(o));
    EXPECT_EQ(o.prompt, PromptKind::kShell) << json::to_compact(to_value(o));
  }
  o = send("sleep 5");
  EXPECT_EQ(o.state, SessionState::kRunning) << json::to_compact(to_value(o));
  (void)h.send(req::SessionSend{.id = id, .keys = "ctrl-c", .wait_ms = 300, .timeout_ms = 5000});
  (void)send("exit");
  o = h.run(id, "echo outer");
  EXPECT_EQ(o.output, "outer\n");
  h.close(id);
}

// After a resize the screen shows nothing of vorn's own (its set-up line, run
// lines, markers), at the new size and back at the old one, in plain and persistent
// sessions.
TEST(PersistentSession, AResizeShowsNothingOfVornsOwnLines) {
  VORN_REQUIRE_ROOT();
  for (bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persistent" : "plain");
    TmuxHost t("vorntest");
    SessionHost& h = t.host;
    ASSERT_TRUE(h.env);
    const std::string id = h.open(std::nullopt, persist);
    ASSERT_FALSE(id.empty());
    auto own = [](const std::string& text) {
      for (std::string_view word : {"__VORN", "__vorn_p", "6973", "printf '", "BASH_VERSION"}) {
        if (text.find(word) != std::string::npos) return text;
      }
      return std::string();
    };
    json::Value snap = h.ok(req::SessionResize{id, 40, 8});
    EXPECT_EQ(own(json::to_compact(snap)), "");
    Observation o = h.run(id, "echo hello");
    EXPECT_EQ(o.output, "hello\n");
    snap = h.ok(req::SessionScreen{id});
    EXPECT_EQ(own(json::to_compact(snap)), "");
    EXPECT_NE(snap.find("screen")->as_string().find("hello"), std::string::npos);
    snap = h.ok(req::SessionResize{id, 100, 30});
    EXPECT_EQ(own(json::to_compact(snap)), "");
    o = h.run(id, "echo again");
    snap = h.ok(req::SessionScreen{id});
    EXPECT_EQ(own(json::to_compact(snap)), "");
    // tmux keeps the pane at the smaller size, so its lines wrap where ours do not: the
    // run shows as its command after the prompt where both wrap alike.
    if (!persist) {
      EXPECT_NE(snap.find("screen")->as_string().find("echo again"), std::string::npos)
          << json::to_compact(snap);
    }
    h.close(id);
  }
}

// A transcript stops taking a session's output at its limit, saying so once,
// while the notes of what is done in the session go on: one session left printing does
// not fill the home's disk.
TEST(ShellSession, ATranscriptStopsAtItsLimit) {
  VORN_REQUIRE_ROOT();
  SessionHost h("vorntest");
  ASSERT_TRUE(h.env);
  const std::string id = h.open();
  {
    auto session = h.env->engine().sessions().get(id);
    ASSERT_TRUE(session.ok());
    auto guard = (*session)->lock();
    (*session)->core().transcript_limit = 16 * 1024;
  }
  Observation o = h.run(id, "yes | head -c 100000");
  EXPECT_EQ(o.exit_code, 0);
  o = h.run(id, "echo after-limit");
  EXPECT_EQ(o.exit_code, 0);
  const std::string log = transcript_of(h, id);
  // Output stops at the limit whatever the size of the read that reaches it; only the
  // short notes of what was done come after it.
  EXPECT_LT(log.size(), 16u * 1024 + 1024u)
      << log.substr(log.size() > 2048 ? log.size() - 2048 : 0);
  const std::string mark(kRecordMark);
  const std::string cut = mark +
                          "transcript limit of 16 KiB reached: the session's output is no "
                          "longer written here, notes still are";
  ASSERT_NE(log.find(cut), std::string::npos);
  EXPECT_EQ(log.find(cut), log.rfind(cut));
  EXPECT_NE(log.find(mark + "run echo after-limit"), std::string::npos);
  h.close(id);
}

// Opening on login shells of other kinds: under tcsh, whose history
// expansion took the "!" of vorn's tmux probe, a persistent session runs `bash -l` as
// the plain one does; a shell that refuses commands is an error with its words, and so
// is one whose ~/.profile ends it as it starts (`echo bye; exit 0`), which used to open
// as a session that had exited, with exit code 0 and no word of why.
TEST(PersistentSession, OpensUnderTcshAndRefusingShellsSayWhy) {
  VORN_REQUIRE_ROOT();
  {
    TmuxHost t("vorntcsh");
    SessionHost& h = t.host;
    ASSERT_TRUE(h.env);
    const std::string id = h.open("tcsh", true);
    ASSERT_FALSE(id.empty());
    Observation o = h.run(id, "tmux display -p '#{pid}'; echo $0");
    t.tmux_pid = static_cast<pid_t>(std::atoi(o.output.c_str()));
    EXPECT_NE(o.output.find("\nbash\n"), std::string::npos) << o.output;
    h.close(id);
  }
  SessionHost h("vornnologin");
  ASSERT_TRUE(h.env);
  OpenParams p;
  p.host = "web1";
  const Answer a = h.call_params(p);
  EXPECT_EQ(a.ok() ? Error(ErrorCode::kInternal, "opened") : a.error(),
            login_shell_ran_nothing("web1", 1, "This account is currently not available."));

  TmuxHost exits("vornexit0");
  SessionHost& ends = exits.host;
  ASSERT_TRUE(ends.env);
  // Held until the shell has ended, so the first line vorn types (the locale switch)
  // meets a closed channel: the answer is still how the shell ended.
  ends.env->engine().set_before_first_line([](ShellSession& s) -> asio::awaitable<void> {
    for (;;) {
      const std::uint64_t seen = s.changed().generation();
      if (auto guard = s.lock(); s.core().closed) co_return;
      (void)co_await s.changed().wait_change(seen);
    }
  });
  const Answer ended = ends.call_params(p);
  ends.env->engine().set_before_first_line(nullptr);
  const Error e = ended.ok() ? Error(ErrorCode::kInternal, "opened") : ended.error();
  EXPECT_EQ(e.code, ErrorCode::kRemote);
  EXPECT_TRUE(e.message.starts_with(
      "the login shell on web1 ended as the session opened (exit 0); its last words: \""))
      << e.message;
  EXPECT_TRUE(e.message.ends_with(" bye\"") || e.message.ends_with("\"bye\"")) << e.message;
  EXPECT_EQ(e.hint,
            "the account's start-up files end an interactive shell (an `exit` in ~/.profile, "
            "~/.bash_profile, ~/.bashrc or ~/.zshrc): take it out there; commands still run "
            "with `vorn exec web1 -- CMD`");
  // In tmux, the session is gone before it can be attached.
  p.persist = true;
  const Answer gone = ends.call_params(p);
  EXPECT_TRUE(!gone.ok() && gone.error().message.starts_with(
                                "the login shell on web1 ended as the session opened: tmux "
                                "session vorn-"))
      << (gone.ok() ? "opened" : gone.error().message);
  EXPECT_EQ(gone.ok() ? std::nullopt : gone.error().hint, e.hint);
  // Nothing of them stays to be listed.
  const json::Value listed = ends.ok(req::SessionList{});
  EXPECT_EQ(json::to_compact(listed), "[]");
}

}  // namespace
}  // namespace vorn::test
