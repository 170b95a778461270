// Requests whose own time limit runs out while the path to their host is silent: a
// relay stops forwarding without a reset or a close, and the keepalive is off, so
// nothing finds the silence before the limit does. When nothing at all has come from
// the server for the connect limit by then, the connection stalled: it is given up
// (`conn_drop` "stalled"), the answer says so and what became of what was sent, and
// the host's next request goes to a fresh connection, which also removes a write's
// temporary file.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "engine/silenced_requests.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "env/exec_env.hpp"
#include "env/files_env.hpp"
#include "env/tmux_dir.hpp"
#include "harness/relay.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vorntest";
constexpr std::uint64_t kMiB = 1024 * 1024;
// The connect limit: how long a server may say nothing before its connection stalled.
constexpr std::uint64_t kLimitSecs = 3;
// The time limit of the commands and session waits below: the stall comes early in it,
// and the connect limit passes well before its end.
constexpr std::uint64_t kOwnLimitMs = 10'000;

// An engine without keepalive whose hosts are the test server, each through a relay
// of its own: web1 and web3 log in as the test user, web2 as the sudo user whose
// password is stored. A folder of the test user's there.
struct Silent {
  EventTail events;
  EngineEnv env{[](Config& c) {
    c.keepalive_secs = 0;
    c.connect_timeout_secs = kLimitSecs;
  }};
  std::vector<std::unique_ptr<Relay>> relays;  // web1, web2, web3
  UserDir there{kUser};

  // The relays listen off the engine's local-proxy probe address (127.0.0.1).
  explicit Silent(const TestSshd& sshd) {
    std::vector<Host> hosts;
    for (const auto& [alias, user] :
         {std::pair{"web1", kUser}, std::pair{"web2", kSudoUser}, std::pair{"web3", kUser}}) {
      relays.push_back(std::make_unique<Relay>(sshd.address(), sshd.port(), "127.0.0.2"));
      Host h = host_of(alias, sshd, user);
      h.host = relays.back()->address();
      h.port = relays.back()->port();
      hosts.push_back(std::move(h));
    }
    env.save_hosts(hosts);
    env.set_secret("host/web2/sudo", sudo_password());
  }
  // Sessions are detached and their readers ended before the engine goes.
  ~Silent() { (void)env.call(Request{req::Shutdown{}}); }

  Relay& relay(int web) { return *relays[static_cast<std::size_t>(web - 1)]; }

  // The `conn_drop` events since the last skip, as "host reason" lines.
  std::vector<std::string> drops() const {
    std::vector<std::string> out;
    for (const json::Value& e : events.named("conn_drop")) {
      out.push_back(e.find("host")->as_string() + " " + e.find("reason")->as_string());
    }
    return out;
  }
};

// The seconds of "nothing came from WHO for Ns" in `text`, when they are there.
std::optional<std::uint64_t> silence_in(std::string_view text, std::string_view who) {
  const std::string lead = fmt::format("nothing came from {} for ", who);
  const std::size_t at = text.find(lead);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + lead.size();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  if (ec != std::errc() || end == first || *end != 's') return std::nullopt;
  return n;
}

// The stall's seconds in `text`, failing the test when they are missing or shorter than
// the connect limit.
std::uint64_t stall_in(std::string_view text, std::string_view who) {
  const std::optional<std::uint64_t> n = silence_in(text, who);
  EXPECT_TRUE(n && *n >= kLimitSecs) << text;
  return n.value_or(0);
}

// An answer, or a test failure when none comes within `guard`: a guard against a
// request that waits on, not a bound on its time.
Answer answered(std::future<Answer>& pending, std::chrono::seconds guard) {
  if (pending.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << guard.count() << "s of the stall";
    return Error::internal("no answer");
  }
  return pending.get();
}

// A request under way on web1, and a check of its answer.
struct Waiting {
  std::future<Answer> answer;
  std::function<void(const Answer&)> check;
  std::shared_ptr<Blocker> blocker;  // let go at the end
  std::string session;               // a persistent session: reattached by the next call
};

struct Kind {
  const char* name;
  // Sends the request and returns once its command runs (or it waits on the server).
  std::function<Waiting(Silent&)> start;
};

// A session's answer: ended as disconnected, and the loss among its events: "the
// connection to web1 was lost (CAUSE)" and `then`.
std::function<void(const Answer&)> session_lost(std::string then) {
  return [then](const Answer& a) {
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->find("state")->as_string(), "disconnected") << json::to_compact(*a);
    const std::string events = events_of(*a);
    const std::uint64_t n = stall_in(events, "the server");
    const std::string event = fmt::format(
        "the connection to web1 was lost (ssh: the connection stalled: nothing came from the "
        "server for {}s){}",
        n, then);
    EXPECT_NE(events.find(json::to_compact(json::Value(event))), std::string::npos) << events;
  };
}

std::vector<Kind> waiting_kinds() {
  const std::string may_have_run = " while the command ran: it may have run, fully or partly";
  return {
      {"exec with a time limit",
       [](Silent& s) {
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "exec");
         ExecParams p = exec_on("web1", w.blocker->command());
         p.timeout_ms = kOwnLimitMs;
         w.answer = s.env.spawn(Request{p});
         EXPECT_TRUE(eventually([&] { return w.blocker->started(); }));
         w.check = [](const Answer& a) {
           ASSERT_TRUE(a.ok()) << a.error().message;
           const json::Value& r = a->as_array()[0];
           EXPECT_TRUE(r.find("timed_out")->as_bool()) << json::to_compact(r);
           const json::Value* error = r.find("error");
           ASSERT_TRUE(error) << json::to_compact(r);
           EXPECT_EQ(error->find("code")->as_string(), error_code_name(ErrorCode::kTimeout));
           const std::string message = error->find("message")->as_string();
           EXPECT_EQ(message, fmt::format("remote command timed out after 10s: nothing came from "
                                          "web1 for {}s; the connection to it stalled and is "
                                          "given up",
                                          stall_in(message, "web1")));
           const std::string hint = r.find("hint")->as_string();
           EXPECT_TRUE(hint.starts_with("stopped after 10s; ")) << hint;
           EXPECT_TRUE(hint.ends_with(
               ". Check the host with `vorn host test web1` before running it again"))
               << hint;
         };
         return w;
       }},
      {"session run",
       [may_have_run](Silent& s) {
         const std::string id = open_session_at_prompt(s.env, "web1", false);
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "run");
         w.answer =
             s.env.spawn(Request{req::SessionRun{id, w.blocker->command(), kOwnLimitMs, {}}});
         EXPECT_TRUE(eventually([&] { return w.blocker->started(); }));
         w.check = session_lost(may_have_run);
         return w;
       }},
      {"session run in a persistent session",
       [](Silent& s) {
         const std::string id = open_session_at_prompt(s.env, "web1", true);
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "persist");
         w.session = id;
         w.answer =
             s.env.spawn(Request{req::SessionRun{id, w.blocker->command(), kOwnLimitMs, {}}});
         EXPECT_TRUE(eventually([&] { return w.blocker->started(); }));
         const auto lost =
             session_lost(" while the command ran: it may still be running in tmux on the host");
         w.check = [lost, id](const Answer& a) {
           lost(a);
           if (!a.ok()) return;
           EXPECT_EQ(a->find("hint")->as_string(),
                     fmt::format("its shell keeps running in tmux on the host; the next `vorn "
                                 "session` call on {} reattaches",
                                 id));
         };
         return w;
       }},
      {"session wait",
       [may_have_run](Silent& s) {
         const std::string id = open_session_at_prompt(s.env, "web1", false);
         Waiting w;
         w.blocker = std::make_shared<Blocker>(s.env, "wait");
         w.answer = wait_for_run_end(s.env, id, *w.blocker, kOwnLimitMs);
         w.check = session_lost(may_have_run);
         return w;
       }},
      {"session expect",
       [](Silent& s) {
         const std::string id = open_session_at_prompt(s.env, "web1", false);
         Waiting w;
         // Typed, not run: no command of `session run` is cut off.
         w.blocker = std::make_shared<Blocker>(s.env, "expect");
         w.answer = expect_never_shown(s.env, id, *w.blocker, kOwnLimitMs);
         w.check = session_lost("");
         return w;
       }},
  };
}

// A command or a session's wait whose time limit runs out on a stalled connection: the
// answer names the stall (the command's as TIMEOUT, a session's as "disconnected" with
// the loss and what became of its command among its events), the connection is given
// up once, and the next request, a persistent session's reattach among them, goes to
// one fresh connection.
TEST(SilentLimit, ARequestWhoseLimitRunsOutOnAStalledConnectionSaysSo) {
  VORN_REQUIRE_ROOT();
  TmuxDir tmux;
  VORN_START_SSHD(sshd, tmux.options());
  Silent s(*sshd);
  const TmuxServerEnd end_tmux{tmux, kUser};
  Relay& relay = s.relay(1);
  for (const Kind& kind : waiting_kinds()) {
    SCOPED_TRACE(kind.name);
    Waiting w = kind.start(s);
    s.events.skip();
    const int connections = relay.connections();
    relay.stall_current();
    const Answer a = answered(w.answer, 60s);
    w.check(a);
    EXPECT_EQ(s.drops(), std::vector<std::string>{"web1 stalled"});

    const Answer next = s.env.call(Request{exec_on("web1", "echo next")});
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next->as_array()[0].find("stdout")->find("text")->as_string(), "next\n");
    if (!w.session.empty()) {
      const Answer back = s.env.call(Request{req::SessionRead{w.session, 0, 10'000, {}, {}}});
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_NE(events_of(*back).find("reattached to persistent session"), std::string::npos)
          << json::to_compact(*back);
    }
    EXPECT_EQ(relay.connections(), connections + 1);
    w.blocker->release();
  }
}

// A command that only runs quietly on a live connection until the time limit runs out:
// nothing comes from the server for longer than the connect limit, yet it answers when
// asked, so the limit's own answer stands and the connection stays in the pool.
TEST(SilentLimit, AQuietCommandOnALiveConnectionIsNoStall) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  Silent s(*sshd);
  Relay& relay = s.relay(1);
  const Answer warm = s.env.call(Request{exec_on("web1", "true")});
  ASSERT_TRUE(warm.ok()) << warm.error().message;
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "session run" : "exec");
    const std::string id = session ? open_session_at_prompt(s.env, "web1", false) : "";
    Blocker quiet(s.env, session ? "quiet-run" : "quiet-exec");
    s.events.skip();
    const int connections = relay.connections();
    Answer a = Error::internal("not run");
    if (session) {
      a = s.env.call(Request{req::SessionRun{id, quiet.command(), kOwnLimitMs, {}}});
    } else {
      ExecParams p = exec_on("web1", quiet.command());
      p.timeout_ms = kOwnLimitMs;
      a = s.env.call(Request{p});
    }
    quiet.release();
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(quiet.started());
    const json::Value& r = session ? *a : a->as_array()[0];
    EXPECT_TRUE(r.find("timed_out")->as_bool()) << json::to_compact(r);
    EXPECT_EQ(r.find("error"), nullptr) << json::to_compact(r);
    if (session) {
      EXPECT_TRUE(r.find("unfinished")->as_bool()) << json::to_compact(r);
      EXPECT_NE(r.find("state")->as_string(), "disconnected") << json::to_compact(r);
    } else {
      EXPECT_TRUE(
          r.find("hint")->as_string().starts_with("stopped after 10s; the remote process "
                                                  "group was killed (verified)"))
          << json::to_compact(r);
    }
    EXPECT_EQ(s.drops(), std::vector<std::string>{});
    EXPECT_EQ(relay.connections(), connections);
  }
}

// File requests whose fixed time limit runs out on a stalled connection, all at once
// on hosts of their own whose paths let no new connection through either until the
// answers came: no kill reaches the scripts. Each names the stall as part of its
// TIMEOUT; a write also says that nothing was written and what becomes of its temporary
// file, which the host's next connection removes, or, under a sudo that needs the
// stored password, names. That next request meets no stalled connection.
TEST(SilentLimit, AFileRequestWhoseLimitRunsOutOnAStalledConnectionSaysWhatBecameOfIt) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  Silent s(*sshd);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(3000, 'r') + "\n";
  s.there.put("big.txt", text);
  struct Case {
    const char* host;
    int web;
    bool write;
    bool removed;  // a write's temporary file goes with the next connection
    std::string path{};
    std::string tmp{};
    std::future<Answer> answer{};
  };
  Case cases[] = {
      {"web1", 1, true, true},
      {"web2", 2, true, false},
      {"web3", 3, false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.host);
    Relay& relay = s.relay(c.web);
    if (c.write) {
      const std::string name = fmt::format("target-{}", c.web);
      s.there.put(name, "original\n");
      req::FileWrite r;
      r.host = c.host;
      r.path = c.path = s.there / name;
      r.sudo = c.web == 2;
      r.content_b64 = base64_encode(std::string(8 * kMiB, 'w'));
      c.answer = s.env.spawn(Request{r});
      ASSERT_TRUE(relay.advance_until(Relay::Way::kUp, 256 * 1024, [&] {
        return !temporary_holding(s.there, name, kMiB).empty();
      }));
      c.tmp = s.there / temporary_holding(s.there, name, 0);
    } else {
      c.path = s.there / "big.txt";
      c.answer = s.env.spawn(Request{req::FileRead{c.host, c.path}});
      ASSERT_TRUE(relay.advance_until(Relay::Way::kDown, 256 * 1024,
                                      [&] { return relay.relayed_down() >= kMiB; }));
    }
    relay.stall_current();
    relay.pause();
  }
  s.events.skip();
  for (Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Answer a = answered(c.answer, 200s);
    ASSERT_FALSE(a.ok()) << "the request was over before the stall";
    EXPECT_EQ(a.error().code, ErrorCode::kTimeout);
    const std::string& message = a.error().message;
    std::string expected = fmt::format(
        "remote file operation timed out after {}s: nothing came from {} for {}s; the "
        "connection to it stalled and is given up",
        c.write ? 128 : 120, c.host, stall_in(message, c.host));
    std::string next_step = "run the request again";
    if (c.write) {
      expected += fmt::format(
          "; nothing was written, and the temporary file {} {}", c.tmp,
          c.removed ? "is removed on the host's next connection" : "may be left on the host");
      next_step = c.removed ? "write again" : "remove that file and write again";
    }
    EXPECT_EQ(message, expected);
    EXPECT_EQ(a.error().hint,
              fmt::format("check the host with `vorn host test {}`, then {}", c.host, next_step));
  }
  std::vector<std::string> drops = s.drops();
  std::sort(drops.begin(), drops.end());
  EXPECT_EQ(drops, (std::vector<std::string>{"web1 stalled", "web2 stalled", "web3 stalled"}));

  s.events.skip();
  for (Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The script on the host still holds its file, cut off from the content.
    if (c.write) {
      EXPECT_TRUE(file_exists(c.tmp));
    }
    s.relay(c.web).resume();  // new connections get through; the stalled one stays so
    const Answer next = s.env.call(Request{req::FileStat{c.host, c.path}});
    ASSERT_TRUE(next.ok()) << next.error().message;
    if (!c.write) continue;
    EXPECT_EQ(file_exists(c.tmp), !c.removed);
    EXPECT_EQ(read_file(c.path), "original\n");
  }
  EXPECT_EQ(s.drops(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::test
