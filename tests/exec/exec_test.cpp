// Commands on channels of a real sshd: streams, status and signals, input, the
// in-memory cap, deadlines with the kill, cancellation, capture, a cut connection and a
// silent one.

#include "engine/exec/exec.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/deadline_impl.hpp"
#include "engine/exec/operation_live.hpp"
#include "env/exec_env.hpp"
#include "harness/relay.hpp"
#include "os/random.hpp"
#include "support/login_gate.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// A number no other test process uses, to find this test's processes on the host.
std::string unique_number() {
  unsigned char b[4];
  std::error_code ec;
  os::random_bytes(b, 4, ec);
  return std::to_string(100000000u + (b[0] << 16 | b[1] << 8 | b[2]));
}

CaptureSpec capture_for(const ExecEnv& env, std::shared_ptr<OperationLive> live = nullptr,
                        std::uint64_t inline_limit = 16000, std::uint64_t file_limit = 1 << 30) {
  return CaptureSpec{env.home(), "web1",         {}, std::nullopt, inline_limit,
                     file_limit, std::move(live)};
}

TEST(RunOnChannel, StatusSignalsAndStreams) {
  for (SshdBinary binary : kOpenSshAndDropbear) {
    SshdOptions o;
    o.binary = binary;
    VORN_START_SSHD(sshd, o);
    ExecEnv env;
    struct Case {
      std::string command, input, out, err;
      std::optional<std::uint32_t> status;
      std::optional<std::string> signal;
    } cases[] = {
        {"echo hello", "", "hello\n", "", 0, {}},
        {"echo oops >&2; exit 3", "", "", "oops\n", 3, {}},
        {"kill -TERM $$", "", "", "", {}, "TERM"},
        {"kill -USR2 $$", "", "", "", {}, "Custom(\"USR2\")"},
        {"cat", "abc\x01\n", "abc\x01\n", "", 0, {}},
        {"cat; echo done", "", "done\n", "", 0, {}},  // empty input: end-of-file at once
    };
    env.run([&]() -> asio::awaitable<int> {
      auto conn = co_await env.connect(*sshd, sshd->user());
      EXPECT_TRUE(conn.ok()) << conn.error().message;
      if (!conn.ok()) co_return 0;
      for (const Case& c : cases) {
        auto r = co_await run_on_channel(*conn, c.command, c.input, 30s, std::nullopt,
                                         SudoMode::none(), false);
        EXPECT_TRUE(r.ok()) << sshd_name(binary) << ": " << c.command << ": " << r.error().message;
        if (!r.ok()) continue;
        EXPECT_EQ(r->stdout, c.out) << sshd_name(binary) << ": " << c.command;
        EXPECT_EQ(r->stderr, c.err) << sshd_name(binary) << ": " << c.command;
        EXPECT_EQ(r->exit_status, c.status) << sshd_name(binary) << ": " << c.command;
        EXPECT_EQ(r->signal, c.signal) << sshd_name(binary) << ": " << c.command;
        EXPECT_FALSE(r->timed_out || r->cancelled || r->killed || r->captured || r->error);
      }
      co_return 0;
    }());
  }
}

// A command that writes a lot before it has read all its input must not stall the run.
TEST(RunOnChannel, InputIsWrittenWhileOutputIsRead) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  std::string input;
  for (int i = 0; input.size() < (8u << 20); ++i) input += std::to_string(i) + "\n";
  auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
    auto conn = co_await env.connect(*sshd, TestSshd::login_user());
    if (!conn.ok()) co_return conn.error();
    co_return co_await run_on_channel(*conn, "cat", input, 120s, std::nullopt, SudoMode::none(),
                                      false);
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout.size(), input.size());
  EXPECT_TRUE(r->stdout == input);
  EXPECT_EQ(r->exit_status, 0u);
}

// Input far larger than the channel's window to a command that ends without reading
// it: the run ends with the command's own status, and its channel goes on the server
// (with MaxSessions 1 the next command, sent at once, gets the place: a channel left
// open would refuse it for good, and one whose close the server has not handled yet
// refuses it for a moment).
TEST(RunOnChannel, ACommandThatEndsWithoutReadingItsInputEndsTheRun) {
  const std::string input(6u << 20, 'x');
  for (SshdBinary binary : {SshdBinary::kOpenSsh10, SshdBinary::kDebian, SshdBinary::kDropbear}) {
    SshdOptions o;
    o.binary = binary;
    o.max_sessions = 1;
    VORN_START_SSHD(sshd, o);
    ExecEnv env;
    struct Case {
      std::string command, out;
      std::uint32_t status;
    } cases[] = {
        {"exit 3", "", 3},
        {"true", "", 0},
        {"head -c 10; exit 4", "xxxxxxxxxx", 4},
        {"exec 0<&-; echo closed; sleep 1; exit 5", "closed\n", 5},
    };
    env.run([&]() -> asio::awaitable<int> {
      auto conn = co_await env.connect(*sshd, sshd->user());
      EXPECT_TRUE(conn.ok()) << conn.error().message;
      if (!conn.ok()) co_return 0;
      for (const Case& c : cases) {
        const std::string what = std::string(sshd_name(binary)) + ": " + c.command;
        auto run =
            run_on_channel(*conn, c.command, input, 600s, std::nullopt, SudoMode::none(), false);
        auto r = co_await with_deadline(std::move(run), std::chrono::steady_clock::now() + 120s);
        EXPECT_TRUE(r) << what << ": the run did not end";
        if (!r) co_return 0;
        EXPECT_TRUE(r->ok()) << what << ": " << r->error().message;
        if (!r->ok()) continue;
        EXPECT_EQ((*r)->stdout, c.out) << what;
        EXPECT_EQ((*r)->exit_status, c.status) << what;
        EXPECT_FALSE((*r)->timed_out || (*r)->cancelled || (*r)->killed || (*r)->error) << what;
        Result<RunOutcome> next = co_await run_on_channel(*conn, "echo next", "", 30s, std::nullopt,
                                                          SudoMode::none(), false);
        EXPECT_TRUE(next.ok() && next->stdout == "next\n")
            << what << ": " << (next.ok() ? next->stdout : next.error().message);
      }
      co_return 0;
    }());
  }
}

// After the input's end-of-file the connection's thread woke hundreds of
// times on a writable socket until the first reply arrived. A quiet command now costs
// a few wake-ups per packet, however long it stays quiet.
TEST(RunOnChannel, AQuietCommandLeavesTheConnectionAsleep) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  env.run([&]() -> asio::awaitable<int> {
    auto conn = co_await env.connect(*sshd, TestSshd::login_user());
    EXPECT_TRUE(conn.ok()) << conn.error().message;
    if (!conn.ok()) co_return 0;
    for (bool captured : {false, true}) {
      std::optional<CaptureSpec> capture;
      if (captured) capture = capture_for(env);
      const std::uint64_t before = (*conn)->loop_wakeups();
      auto r = co_await run_on_channel(*conn, "cat >/dev/null; sleep 0.5; echo done", "input\n",
                                       30s, capture, SudoMode::none(), false);
      const std::uint64_t wakeups = (*conn)->loop_wakeups() - before;
      EXPECT_TRUE(r.ok() && r->exit_status == 0u) << (r.ok() ? "" : r.error().message);
      // About 10 packets each way; the busy loop made thousands in half a second.
      EXPECT_LT(wakeups, 60u) << (captured ? "captured" : "in memory");
      std::printf("wake-ups during one exec (%s): %llu\n", captured ? "captured" : "in memory",
                  static_cast<unsigned long long>(wakeups));
    }
    co_return 0;
  }());
}

TEST(RunOnChannel, InMemoryOutputIsCappedAtSixtyFourMebibytes) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  // The cap is the command's own output: the pid line is cut before it counts.
  const std::string exact = "head -c 67108864 /dev/zero";
  const std::string one_more = "head -c 67108865 /dev/zero";
  auto results =
      env.run([&]() -> asio::awaitable<std::pair<Result<RunOutcome>, Result<RunOutcome>>> {
        auto conn = co_await env.connect(*sshd, TestSshd::login_user());
        if (!conn.ok())
          co_return std::make_pair(Result<RunOutcome>(conn.error()),
                                   Result<RunOutcome>(conn.error()));
        auto a = co_await run_remote_command(*conn, exact, "", 120s);
        auto b = co_await run_remote_command(*conn, one_more, "", 120s);
        co_return std::make_pair(std::move(a), std::move(b));
      }());
  ASSERT_TRUE(results.first.ok()) << results.first.error().message;
  EXPECT_EQ(results.first->stdout.size(), 67108864u);
  EXPECT_EQ(results.first->exit_status, 0u);
  ASSERT_FALSE(results.second.ok());
  EXPECT_EQ(results.second.error(),
            Error(ErrorCode::kRemote,
                  "command output exceeded the internal 64 MiB buffer; output is incomplete",
                  "use `exec` with captured output, or transfer large files with `cp`"));
}

TEST(RunOnChannel, DeadlineKillsTheWholeProcessGroup) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  struct Case {
    const char* user;
    SudoMode sudo;
  } cases[] = {{kNoSudoUser, SudoMode::none()}, {kNoPasswordUser, SudoMode::without_password()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string n = unique_number();
    // A background child in the same group must go too.
    auto wrapped = wrap_shell_command("sleep " + n + " & sleep " + n + "; wait", std::nullopt, {},
                                      {}, c.sudo, "", {});
    ASSERT_TRUE(wrapped.ok());
    auto [run, left] =
        env.run([&]() -> asio::awaitable<std::pair<Result<RunOutcome>, std::string>> {
          auto conn = co_await env.connect(*sshd, c.user);
          if (!conn.ok()) co_return std::make_pair(Result<RunOutcome>(conn.error()), std::string());
          auto r = co_await run_on_channel(*conn, wrapped->command, wrapped->stdin, 1s,
                                           std::nullopt, c.sudo, false);
          auto check =
              co_await run_remote_command(*conn, "pgrep -f 'slee[p] " + n + "' || true", "", 30s);
          co_return std::make_pair(std::move(r), check.ok() ? check->stdout : "check failed");
        }());
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->cancelled);
    EXPECT_TRUE(run->killed);
    EXPECT_FALSE(run->exit_status);
    EXPECT_LT(run->duration, 20s);
    EXPECT_EQ(left, "") << "processes left behind";
  }
}

// A deadline that comes before the pid line (here the host's login shell is held
// before it runs anything until the run's time limit has passed) still kills the
// command once the line arrives, instead of leaving it to run on.
TEST(RunOnChannel, DeadlineBeforeThePidLineStillKills) {
  LoginGate gate;
  SshdOptions o;
  o.extra_config = {gate.force_command()};
  VORN_START_SSHD(sshd, o);
  ExecEnv env;
  constexpr auto kLimit = 2s;
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured ? "captured" : "in memory");
    const std::string n = unique_number();
    gate.close();
    const int arrived = gate.arrivals();
    // The run began before its command reached the gate, so its time limit has run out
    // by the time the gate opens, however late this thread sees the command come.
    std::thread opener([&] {
      if (gate.wait_arrivals(arrived + 1)) std::this_thread::sleep_for(kLimit);
      gate.open();
    });
    auto [run, left] =
        env.run([&]() -> asio::awaitable<std::pair<Result<RunOutcome>, std::string>> {
          auto conn = co_await env.connect(*sshd, TestSshd::login_user());
          if (!conn.ok()) co_return std::make_pair(Result<RunOutcome>(conn.error()), std::string());
          // Named: g++ 12 destroys such temporaries of a co_await expression twice.
          std::optional<CaptureSpec> capture;
          if (captured) capture = capture_for(env);
          auto r = co_await run_on_channel(*conn, "sleep " + n + " & sleep " + n + "; wait", "",
                                           kLimit, std::move(capture), SudoMode::none(), false);
          auto check =
              co_await run_remote_command(*conn, "pgrep -f 'slee[p] " + n + "' || true", "", 30s);
          co_return std::make_pair(std::move(r), check.ok() ? check->stdout : "check failed");
        }());
    opener.join();
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_TRUE(run->timed_out);
    EXPECT_TRUE(run->killed);
    EXPECT_EQ(left, "") << "processes left behind";
    if (captured) {
      ASSERT_TRUE(run->captured);
      EXPECT_EQ(run->captured->first.text, "");  // the pid line is not output
    } else {
      EXPECT_EQ(run->stdout, "");
    }
  }
}

TEST(RunOnChannel, CancelBeforeSendingAndWhileRunning) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  auto early = std::make_shared<OperationLive>();
  early->cancel();
  auto live = std::make_shared<OperationLive>();
  const std::string n = unique_number();
  struct Out {
    Result<RunOutcome> before = Error();
    Result<RunOutcome> during = Error();
    std::map<std::string, Progress> progress_at_cancel;
    std::string left;
  };
  Out out = env.run([&]() -> asio::awaitable<Out> {
    Out o;
    auto conn = co_await env.connect(*sshd, TestSshd::login_user());
    if (!conn.ok()) co_return o;
    o.before = co_await run_on_channel(*conn, "echo never", "", 30s, capture_for(env, early),
                                       SudoMode::none(), false);
    auto run = run_on_channel(*conn, "echo started; sleep " + n, "", 60s, capture_for(env, live),
                              SudoMode::none(), false);
    auto canceller = [&]() -> asio::awaitable<void> {
      // Cancel once the first output has reached the capture file.
      for (int i = 0; i < 1500; ++i) {
        auto progress = live->progress();
        if (!progress.empty() && read_file(*progress["web1"].stdout_path).size() >= 4) break;
        co_await sleep_ms(20);
      }
      o.progress_at_cancel = live->progress();
      live->cancel();
    };
    auto cancel_task = canceller();
    auto both = std::move(run) && std::move(cancel_task);
    o.during = co_await std::move(both);
    auto check =
        co_await run_remote_command(*conn, "pgrep -f 'slee[p] " + n + "' || true", "", 30s);
    o.left = check.ok() ? check->stdout : "check failed";
    co_return o;
  }());
  ASSERT_FALSE(out.before.ok());
  EXPECT_EQ(out.before.error(), Error::usage("cancelled before the command was sent"));

  ASSERT_TRUE(out.during.ok()) << out.during.error().message;
  const RunOutcome& r = *out.during;
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(out.left, "");
  ASSERT_TRUE(r.captured);
  EXPECT_EQ(r.captured->first.text, "started\n");
  ASSERT_EQ(out.progress_at_cancel.count("web1"), 1u);
  const Progress& p = out.progress_at_cancel["web1"];
  EXPECT_EQ(p.state, "sent");
  EXPECT_EQ(p.stdout_path, r.captured->first.full_output_path);
  EXPECT_EQ(p.stderr_path, r.captured->second.full_output_path);
}

TEST(RunOnChannel, CapturedStreamsLoseThePidLineAndKeepEverythingElse) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  struct Case {
    std::string command;
    std::uint64_t inline_limit, file_limit;
    std::string file;  // what the stdout file must hold
    bool truncated;
    std::optional<std::string> capture_error;
  } cases[] = {
      {"echo one; echo two >&2", 16000, 1 << 30, "one\n", false, {}},
      // No line feed for a long while: the first 4096+ bytes are judged without one.
      {"printf '%05000d' 0; echo; echo tail",
       100,
       1 << 30,
       std::string(5000, '0') + "\ntail\n",
       true,
       {}},
      {"seq 1 1000", 64, 100, "", true, "output file quota reached (100 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
      auto conn = co_await env.connect(*sshd, TestSshd::login_user());
      if (!conn.ok()) co_return conn.error();
      co_return co_await run_on_channel(*conn, c.command, "", 30s,
                                        capture_for(env, nullptr, c.inline_limit, c.file_limit),
                                        SudoMode::none(), false);
    }());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->captured);
    EXPECT_TRUE(r->stdout.empty() && r->stderr.empty());
    const Truncated& out = r->captured->first;
    EXPECT_EQ(out.truncated, c.truncated);
    EXPECT_EQ(out.capture_error, c.capture_error);
    const std::string path = out.full_output_path.value_or(out.partial_output_path.value_or(""));
    const std::string file = read_file(path);
    if (c.capture_error) {
      EXPECT_EQ(file.size(), 100u);
      EXPECT_TRUE(std::string("1\n2\n3\n").starts_with(file.substr(0, 6)));
    } else {
      EXPECT_EQ(file, c.file);
    }
    EXPECT_EQ(file.find("VORN_PID"), std::string::npos);
    EXPECT_EQ(out.text.find("VORN_PID"), std::string::npos);
    EXPECT_EQ(r->exit_status, 0u);
  }
}

TEST(RunOnChannel, CutConnectionAfterSending) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  // The cause is the connection's own account of its end: the relay's close.
  const Error lost(ErrorCode::kRemote,
                   "connection lost after the command was sent (ssh: Socket error: "
                   "disconnected); it may have run, fully or partly",
                   "check its effects before running it again (vorn does not retry commands "
                   "that were already sent)");
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured ? "captured" : "in memory");
    Relay relay(sshd->address(), sshd->port());
    const std::string n = unique_number();
    auto live = std::make_shared<OperationLive>();
    auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
      auto conn = co_await env.connect(relay.address(), relay.port(), TestSshd::login_user());
      auto watcher = co_await env.connect(*sshd, TestSshd::login_user());  // not relayed
      if (!conn.ok()) co_return conn.error();
      if (!watcher.ok()) co_return watcher.error();
      // The input's end goes out only once the exec request's answer has come, so a
      // sleep running on the host means the run is past that answer.
      auto run = run_on_channel(*conn, "cat >/dev/null; echo before; sleep " + n, "", 60s,
                                captured ? std::optional(capture_for(env, live)) : std::nullopt,
                                SudoMode::none(), false);
      // Cut once the command runs on the host and, when captured, once its first line has
      // come: the capture file holds all but the last 4 bytes of what came, so 3 bytes
      // of it stand for the whole "before\n".
      auto cut = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1500; ++i) {
          auto seen =
              co_await run_remote_command(*watcher, "pgrep -f 'slee[p] " + n + "'", "", 30s);
          if (seen.ok() && seen->exit_status == 0u) break;
          co_await sleep_ms(20);
        }
        for (int i = 0; captured && i < 3000; ++i) {
          auto progress = live->progress();
          if (!progress.empty() && read_file(*progress["web1"].stdout_path).size() >= 3) break;
          co_await sleep_ms(20);
        }
        relay.cut();
      };
      auto cutter = cut();
      auto both = std::move(run) && std::move(cutter);
      auto result = co_await std::move(both);
      (void)co_await run_remote_command(*watcher, "pkill -f 'slee[p] " + n + "'", "", 30s);
      co_return result;
    }());
    if (!captured) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), lost) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->error, lost) << r->error->message;
    EXPECT_FALSE(r->exit_status);
    EXPECT_EQ(r->captured->first.text, "before\n");
  }
}

// The server never sees the exec request (it is held back on its way), so its
// answer never comes: the run's deadline and its cancel still end the run.
TEST(RunOnChannel, AnUnansweredExecRequestEndsAtTheDeadlineOrTheCancel) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    Relay relay(sshd->address(), sshd->port());
    auto live = std::make_shared<OperationLive>();
    auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
      auto conn = co_await env.connect(relay.address(), relay.port(), TestSshd::login_user());
      if (!conn.ok()) co_return conn.error();
      relay.hold_upstream_after(1);  // the channel open goes through, the exec request not
      auto run = run_on_channel(*conn, "echo never", "", cancel ? 600s : 1s, capture_for(env, live),
                                SudoMode::none(), false);
      auto canceller = [&]() -> asio::awaitable<void> {
        if (!cancel) co_return;
        while (!relay.holding()) co_await sleep_ms(10);
        live->cancel();
      };
      auto both = std::move(run) && canceller();
      auto ended = co_await with_deadline(std::move(both), std::chrono::steady_clock::now() + 60s);
      if (!ended) co_return Error::internal("the run did not end");
      co_return std::move(*ended);
    }());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->timed_out, !cancel);
    EXPECT_EQ(r->cancelled, cancel);
    EXPECT_FALSE(r->killed);
    EXPECT_FALSE(r->exit_status);
    EXPECT_TRUE(relay.holding());
  }
}

// The connection goes silent before the run (no reset, no close), so the channel open
// is never answered: the time limit, which counts from the call, ends the run as a
// TIMEOUT that sends nothing, whose hint names a longer time limit only where the user
// sets it (exec) and not for vorn's own commands; with an answer limit shorter than
// that, the connection is given up and the run fails with CONNECT, for the caller to
// take a fresh one.
TEST(RunOnChannel, AnUnansweredChannelOpenSendsNothing) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  enum class Limit { kUsers, kEngines, kAnswer };
  for (Limit limit : {Limit::kUsers, Limit::kEngines, Limit::kAnswer}) {
    SCOPED_TRACE(static_cast<int>(limit));
    Relay relay(sshd->address(), sshd->port());
    bool given_up = false;
    auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
      auto conn = co_await env.connect(relay.address(), relay.port(), TestSshd::login_user());
      if (!conn.ok()) co_return conn.error();
      relay.stall_current();
      std::optional<std::chrono::nanoseconds> answer_limit;
      if (limit == Limit::kAnswer) answer_limit = 1s;
      auto run = limit == Limit::kEngines
                     ? run_remote_command(*conn, "echo never", "", 3s)
                     : run_on_channel(*conn, "echo never", "", 3s, std::nullopt, SudoMode::none(),
                                      false, answer_limit);
      auto ended = co_await with_deadline(std::move(run), std::chrono::steady_clock::now() + 60s);
      given_up = (*conn)->given_up();
      if (!ended) co_return Error::internal("the run did not end");
      co_return std::move(*ended);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(given_up, limit == Limit::kAnswer);
    const std::string alias = TestSshd::login_user() + "-host";
    if (limit == Limit::kAnswer) {
      EXPECT_EQ(r.error(), Error(ErrorCode::kConnect,
                                 "open channel on '" + alias + "': no answer within 1000ms"));
    } else {
      EXPECT_EQ(r.error().code, ErrorCode::kTimeout) << r.error().message;
      EXPECT_EQ(r.error().message, "the connection to '" + alias +
                                       "' did not open a channel before the time limit ran out; "
                                       "the command was not sent");
      EXPECT_EQ(r.error().hint,
                limit == Limit::kUsers
                    ? "the host or the network path to it is stalled or slow; retry, or raise the "
                      "time limit"
                    : "the host or the network path to it is stalled or slow; retry, or see what "
                      "the connection does with `vorn host test " +
                          alias + "`");
    }
  }
}

TEST(RunOnChannel, RefusedPtyIsAConnectFailure) {
  SshdOptions o;
  o.extra_config.push_back("PermitTTY no");
  VORN_START_SSHD(sshd, o);
  ExecEnv env;
  auto r = env.run([&]() -> asio::awaitable<Result<RunOutcome>> {
    auto conn = co_await env.connect(*sshd, TestSshd::login_user());
    if (!conn.ok()) co_return conn.error();
    co_return co_await run_on_channel(*conn, "true", "", 30s, std::nullopt, SudoMode::none(), true);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kConnect);
  EXPECT_TRUE(r.error().message.starts_with("request pty: ")) << r.error().message;
}

TEST(RunRemoteCommandChecked, Outcomes) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  struct Case {
    std::string command;
    std::chrono::nanoseconds timeout;
    Result<std::string> want;
  } cases[] = {
      {"echo out; echo err >&2", 30s, std::string("out\n")},
      {"printf 'a\\377b'", 30s,
       std::string("a\xEF\xBF\xBD"
                   "b")},
      {"exit 1", 30s, Error(ErrorCode::kRemote, "remote command failed (exit Some(1)): ")},
      {"echo '  why  ' >&2; exit 2", 30s,
       Error(ErrorCode::kRemote, "remote command failed (exit Some(2)): why")},
      {"kill -KILL $$", 30s, Error(ErrorCode::kRemote, "remote command failed (exit None): ")},
      {"sleep 30", 2500ms, Error(ErrorCode::kTimeout, "remote command timed out after 2s")},
  };
  env.run([&]() -> asio::awaitable<int> {
    auto conn = co_await env.connect(*sshd, TestSshd::login_user());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return 0;
    for (const Case& c : cases) {
      auto r = co_await run_remote_command_checked(*conn, c.command, c.timeout);
      EXPECT_EQ(r.ok(), c.want.ok()) << c.command;
      if (r.ok() && c.want.ok()) {
        EXPECT_EQ(*r, *c.want) << c.command;
      } else if (!r.ok() && !c.want.ok()) {
        EXPECT_EQ(r.error(), c.want.error()) << c.command;
      }
    }
    co_return 0;
  }());
}

}  // namespace
}  // namespace vorn::test
