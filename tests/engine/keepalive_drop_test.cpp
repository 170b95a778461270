// Requests already waiting on a connection when its path goes silent: a relay stops
// forwarding without a reset or a close. Nothing but the keepalive watches such a wait
// (a second apart here; the connect limit lies far beyond the test). Once it gives the
// connection up, each request ends at once and names the lost connection: a file
// request with CONNECT, a session's answer with its state "disconnected" and an event;
// each says what became of what it had sent, and a write's temporary file is removed
// on the host's next connection or named.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "engine/silenced_requests.hpp"
#include "env/engine_env.hpp"
#include "env/exec_env.hpp"
#include "env/files_env.hpp"
#include "env/tmux_dir.hpp"
#include "harness/relay.hpp"
#include "support/process_list.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
constexpr std::uint64_t kMiB = 1024 * 1024;
// What the connection says of itself once the keepalive has given it up.
constexpr const char* kCause = "ssh: keepalive timeout: the server did not answer 3 keepalives";

// An engine whose host web1 (the login user) and web2 (the sudo user, its password
// stored) are the test server through a relay, and a folder of the login user's there.
struct Silenced {
  EngineEnv env{[](Config& c) {
    c.keepalive_secs = 1;
    c.connect_timeout_secs = 600;
  }};
  Relay relay;
  UserDir there{kUser};

  // The relay listens off the engine's local-proxy probe address (127.0.0.1).
  explicit Silenced(const TestSshd& sshd) : relay(sshd.address(), sshd.port(), "127.0.0.2") {
    std::vector<Host> hosts;
    for (const auto& [alias, user] : {std::pair{"web1", kUser}, std::pair{"web2", kSudoUser}}) {
      Host h = host_of(alias, sshd, user);
      h.host = relay.address();
      h.port = relay.port();
      hosts.push_back(std::move(h));
    }
    env.save_hosts(hosts);
    env.set_secret("host/web2/sudo", sudo_password());
  }
  // Sessions are detached and their readers ended before the engine goes.
  ~Silenced() { (void)env.call(Request{req::Shutdown{}}); }

  std::string open_session(bool persist = false) {
    return open_session_at_prompt(env, "web1", persist);
  }
};

// An answer, or a test failure when none comes within a minute: a guard against a
// request that waits on, not a bound on its time.
Answer within_a_minute(std::future<Answer>& pending) {
  if (pending.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within a minute of the stall";
    return Error::internal("no answer");
  }
  return pending.get();
}

// A request under way on web1, and what its answer must say of the loss.
struct Waiting {
  std::future<Answer> answer;
  std::string error;  // a file request: its whole message; an exec: its host's
  std::string hint;
  bool exec = false;                 // the error and hint are in the exec's result for web1
  std::string event;                 // a session's answer: one of its events
  std::shared_ptr<Blocker> blocker;  // let go at the end
};

struct Kind {
  const char* name;
  // Sends the request and returns once it waits on the connection.
  std::function<Waiting(Silenced&)> start;
};

std::vector<Kind> waiting_kinds() {
  const std::string again = "check the host with `vorn host test web1`, then ";
  const std::string lost = fmt::format("the connection to web1 was lost ({})", kCause);
  return {
      {"file read mid-output",
       [=](Silenced& s) {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += std::string(3000, 'r') + "\n";
         s.there.put("big.txt", text);
         Waiting w;
         w.answer = s.env.spawn(Request{req::FileRead{"web1", s.there / "big.txt"}});
         EXPECT_TRUE(s.relay.advance_until(Relay::Way::kDown, 256 * 1024,
                                           [&] { return s.relay.relayed_down() >= kMiB; }));
         w.error = fmt::format("read {}: {}", s.there / "big.txt", lost);
         w.hint = again + "run the request again";
         return w;
       }},
      {"file write mid-content",
       [=](Silenced& s) {
         req::FileWrite r;
         r.host = "web1";
         r.path = s.there / "written";
         r.content_b64 = base64_encode(std::string(24 * kMiB, 'w'));
         Waiting w;
         w.answer = s.env.spawn(Request{r});
         EXPECT_TRUE(s.relay.advance_until(Relay::Way::kUp, 256 * 1024, [&] {
           return !temporary_holding(s.there, "written", 2 * kMiB).empty();
         }));
         w.error = fmt::format(
             "write {}: {}; nothing was written, and the temporary file {} is removed on the "
             "host's next connection",
             r.path, lost, s.there / temporary_holding(s.there, "written", 0));
         w.hint = again + "write again";
         return w;
       }},
      {"exec",
       [=](Silenced& s) {
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "exec");
         w.answer = s.env.spawn(w.blocker->exec("web1"));
         EXPECT_TRUE(eventually([&] { return w.blocker->started(); }));
         w.exec = true;
         w.error = fmt::format(
             "connection lost after the command was sent ({}); it may have run, fully or partly",
             kCause);
         w.hint =
             "check on web1 what the command did before running it again (vorn does not retry "
             "commands that were already sent); `vorn host test web1` checks the connection";
         return w;
       }},
      {"session run",
       [=](Silenced& s) {
         const std::string id = s.open_session();
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "run");
         w.answer = s.env.spawn(Request{req::SessionRun{id, w.blocker->command(), 60'000, {}}});
         EXPECT_TRUE(eventually([&] { return w.blocker->started(); }));
         w.event = lost + " while the command ran: it may have run, fully or partly";
         return w;
       }},
      {"session wait",
       [=](Silenced& s) {
         const std::string id = s.open_session();
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "wait");
         w.answer = wait_for_run_end(s.env, id, *w.blocker, 60'000);
         w.event = lost + " while the command ran: it may have run, fully or partly";
         return w;
       }},
      {"session expect",
       [=](Silenced& s) {
         const std::string id = s.open_session();
         Waiting w;
         // Typed, not run: no command of `session run` is cut off.
         w.blocker = std::make_shared<Blocker>(s.env, "expect");
         w.answer = expect_never_shown(s.env, id, *w.blocker, 60'000);
         w.event = lost;
         return w;
       }},
  };
}

// Each request that waits on a connection when its path goes silent ends once the
// keepalive gives the connection up, naming it and its cause: a file request with
// CONNECT (exit 69) rather than REMOTE's "connection lost after the command was sent",
// an exec with that REMOTE (exit 125), its cause the connection's own and a hint to
// check the host, a session's answer as "disconnected" (exit 69) with the loss among
// its events.
TEST(KeepaliveDrop, ARequestWaitingOnTheConnectionEndsNamingTheLoss) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  Silenced s(*sshd);
  for (const Kind& kind : waiting_kinds()) {
    SCOPED_TRACE(kind.name);
    Waiting w = kind.start(s);
    s.relay.stall_current();
    s.relay.resume();  // ends the hold of advance_until: the stalled connections stay so
    const Answer a = within_a_minute(w.answer);
    if (w.blocker) w.blocker->release();
    if (w.exec) {
      // The command was sent: REMOTE (exit 125), with the connection's own account.
      ASSERT_TRUE(a.ok()) << a.error().message;
      const json::Value& r = a->as_array()[0];
      EXPECT_EQ(r.find("execution_state")->as_string(), "unknown") << json::to_compact(r);
      const json::Value* e = r.find("error");
      ASSERT_NE(e, nullptr) << json::to_compact(r);
      EXPECT_EQ(e->find("code")->as_string(), "REMOTE");
      EXPECT_EQ(e->find("message")->as_string(), w.error);
      // The error's own hint shows where several hosts are listed, the result's
      // where one is.
      for (const json::Value* hint : {e->find("hint"), r.find("hint")}) {
        EXPECT_EQ(hint ? hint->as_string() : "(none)", w.hint) << json::to_compact(r);
      }
      continue;
    }
    if (!w.error.empty()) {
      ASSERT_FALSE(a.ok()) << "the request was over before the stall";
      EXPECT_EQ(a.error().code, ErrorCode::kConnect);
      EXPECT_EQ(a.error().message, w.error);
      EXPECT_EQ(a.error().hint, w.hint);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->find("state")->as_string(), "disconnected") << json::to_compact(*a);
    EXPECT_NE(events_of(*a).find(json::to_compact(json::Value(w.event))), std::string::npos)
        << json::to_compact(*a);
  }
}

// A write cut off by the loss says what became of its content: none of it was written
// while some was still to go; once it had all gone out the file may have been written.
// Its temporary file, which the host's script holds until the host notices the loss,
// goes with the host's next request; under a sudo that needs the stored password it can
// only be named.
TEST(KeepaliveDrop, AWriteCutOffSaysWhatBecameOfItsContentAndTemporaryFile) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  Silenced s(*sshd);
  struct Case {
    const char* name;
    const char* host;
    bool held_before_content;  // the script waits before it reads any content
    bool removed;
  };
  const Case cases[] = {
      {"mid-content", "web1", false, true},
      {"all content sent", "web1", true, true},
      {"sudo with a password", "web2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("target-{}", c.host[3]);
    const std::string target = s.there / name;
    const std::string fifo = s.there / "fifo";
    if (c.held_before_content) {
      // The script copies the target before it reads the content: a fifo holds it there
      // while the little content it is sent waits in the channel.
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
      s.there.give(fifo);
    } else {
      s.there.put(name, "original\n");
    }
    req::FileWrite r;
    r.host = c.host;
    r.path = c.held_before_content ? fifo : target;
    r.sudo = std::string(c.host) == "web2";
    r.content_b64 =
        base64_encode(c.held_before_content ? std::string("new\n") : std::string(24 * kMiB, 'w'));
    std::future<Answer> pending = s.env.spawn(Request{r});
    std::string tmp;
    if (c.held_before_content) {
      // The content went out with the command, before the script (which has printed its
      // temporary file's name by then) came to the fifo.
      ASSERT_TRUE(eventually([&] {
        return processes_with(command_words({"cp", "-p", "--", fifo})) > 0;
      }));
      tmp = fifo + ".vorn-tmp-";
    } else {
      ASSERT_TRUE(s.relay.advance_until(Relay::Way::kUp, 256 * 1024, [&] {
        return !temporary_holding(s.there, name, 2 * kMiB).empty();
      }));
      tmp = s.there / temporary_holding(s.there, name, 0);
    }
    s.relay.stall_current();
    s.relay.resume();  // ends the hold of advance_until: the stalled connections stay so
    const Answer a = within_a_minute(pending);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().code, ErrorCode::kConnect);
    const std::string lost =
        fmt::format("write {}: the connection to {} was lost ({})", r.path, c.host, kCause);
    const std::string check = fmt::format("check the host with `vorn host test {}`, then ", c.host);
    if (c.held_before_content) {
      EXPECT_TRUE(a.error().message.starts_with(
          fmt::format("{} after all the content was sent; {} may have been written, and the "
                      "temporary file {}",
                      lost, r.path, tmp)))
          << a.error().message;
      EXPECT_EQ(a.error().hint, check + "read the file to see whether it was written");
    } else if (c.removed) {
      EXPECT_EQ(a.error().message,
                fmt::format("{}; nothing was written, and the temporary file {} is removed on "
                            "the host's next connection",
                            lost, tmp));
      EXPECT_EQ(a.error().hint, check + "write again");
    } else {
      EXPECT_EQ(a.error().message,
                fmt::format("{}; nothing was written, and the temporary file {} may be left on "
                            "the host",
                            lost, tmp));
      EXPECT_EQ(a.error().hint, check + "remove that file and write again");
    }
    if (c.held_before_content) {
      // Let the held script go: no process of the test's stays waiting on the fifo.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The script on the host still holds its file, cut off from the content.
    EXPECT_TRUE(file_exists(tmp));
    const Answer next = s.env.call(Request{req::FileStat{c.host, target}});
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(file_exists(tmp), !c.removed);
    EXPECT_EQ(read_file(target), "original\n");
  }
}

// A persistent session's connection given up while `session run` waits: the answer says
// the command may still run in tmux there, which it does, and the session's next call
// reattaches to it.
TEST(KeepaliveDrop, APersistentSessionsCommandRunsOnInTmux) {
  VORN_REQUIRE_ROOT();
  TmuxDir tmux;
  VORN_START_SSHD(sshd, tmux.options());
  Silenced s(*sshd);
  // The tmux server the session starts on the host is the test's own; it goes with it.
  const TmuxServerEnd end_tmux{tmux, kUser};
  const std::string id = s.open_session(true);
  ASSERT_FALSE(id.empty());

  Blocker blocker(s.env, "persist");
  const std::string finished = s.env.shared_dir() / "finished";
  std::future<Answer> running = s.env.spawn(
      Request{req::SessionRun{id, blocker.command() + "; touch " + finished, 60'000, {}}});
  ASSERT_TRUE(eventually([&] { return blocker.started(); }));
  s.relay.stall_current();
  const Answer a = within_a_minute(running);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->find("state")->as_string(), "disconnected") << json::to_compact(*a);
  EXPECT_TRUE(a->find("unfinished")->as_bool());
  const std::string event = fmt::format(
      "the connection to web1 was lost ({}) while the command ran: it may still be running in "
      "tmux on the host",
      kCause);
  EXPECT_NE(events_of(*a).find(json::to_compact(json::Value(event))), std::string::npos)
      << json::to_compact(*a);
  EXPECT_EQ(a->find("hint")->as_string(),
            fmt::format("its shell keeps running in tmux on the host; the next `vorn session` call "
                        "on {} reattaches",
                        id));

  // Still running there: it goes on to its end once let go.
  blocker.release();
  EXPECT_TRUE(eventually([&] { return file_exists(finished); }));
  const Answer back = s.env.call(Request{req::SessionRead{id, 0, 10'000, {}, {}}});
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_NE(events_of(*back).find("reattached to persistent session"), std::string::npos)
      << json::to_compact(*back);
}

}  // namespace
}  // namespace vorn::test
