// Housekeeping's passes with a stand-in engine and a clock the test moves.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/async/notifier.hpp"
#include "engine/daemon/daemon_engine.hpp"
#include "engine/daemon/daemon_state.hpp"
#include "engine/daemon/housekeeping.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::test {
namespace {

// Reports whatever counts the test sets and does no work of its own. Its one live part is the
// shutdown: try_idle_shutdown notifies stopped, and wait_shutdown returns once that has happened.
class FakeEngine final : public DaemonEngine {
 public:
  asio::awaitable<Result<json::Value>> handle(Request, std::optional<std::uint32_t>,
                                              std::optional<std::string>,
                                              std::shared_ptr<OperationLive>) override {
    co_return json::Value();
  }
  asio::awaitable<Result<void>> wait_shutdown() override { co_return co_await stopped.wait(); }
  std::uint64_t live_sessions() override { return sessions; }
  std::uint64_t held_forwards() override { return forwards; }
  std::uint64_t active_operations() override { return operations; }
  asio::awaitable<void> cancel_operations() override { co_return; }
  void leave_operations_running() override {}
  void cut_shutdown_grace() override {}
  void cut_off_requests() override {}
  asio::awaitable<void> close_unsent_operations() override { co_return; }
  std::size_t write_unsaved_records() override { return unwritten; }
  Pool* pool() override { return nullptr; }
  bool capture_in_use(const std::string& path) override { return path == captured; }
  asio::awaitable<void> sweep_sessions(std::chrono::seconds) override { co_return; }
  asio::awaitable<bool> try_idle_shutdown() override {
    // Counted before the refusal, so refused tries show up in the total too.
    ++shutdown_tries;
    if (refuse_shutdown) co_return false;
    stopped.notify();
    co_return true;
  }

  std::atomic<std::uint64_t> sessions{0}, forwards{0}, operations{0}, unwritten{0};
  std::atomic<int> shutdown_tries{0};
  bool refuse_shutdown = false;
  std::string captured;
  Notifier stopped;
};

// Sets both access and modification time to now minus age; a negative age gives a time in the
// future. The time is split into whole seconds and the remaining nanoseconds, as timespec wants
// them.
void set_age(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Only what vorn named goes, by age: captures and spill files (and a spill file's
// temporary name a crash left), never a file of the user's, also when `outputs` is a
// link to a folder of theirs. Before, every old file there went, whatever its name.
TEST(Housekeeping, OutputsSweepTakesOnlyOldFilesVornNamed) {
  TempDir dir;
  DataHome home{dir.str()};
  std::filesystem::create_directories(dir / "mine");
  // The outputs folder is a link here, so the files land in "mine", and the checks below look for
  // them there.
  std::filesystem::create_directory_symlink(dir / "mine", home.outputs_dir());
  // The age is set after the write, since writing would make the file new again.
  auto file = [&](const std::string& name, std::chrono::seconds age) {
    std::string p = home.outputs_dir() + "/" + name;
    write_file(p, std::string(10, 'x'));
    set_age(p, age);
    return p;
  };
  constexpr auto h48 = std::chrono::hours(48);
  // Two seconds past the 48 hour limit given to the sweep.
  const auto old = h48 + std::chrono::seconds(2);
  // Both name shapes are covered, each also with an empty label: label, 16 hex digits and .log, or
  // date, time, label and a short ending. The temporary name has two numbers after .tmp.
  const std::vector<std::string> taken = {
      "web1-stdout-0123456789abcdef.log",         "-0123456789abcdef.log",
      "20240501-101112-exec_web1-ab23.txt",       "20240501-101112--ab23.txt",
      "20240501-101112-exec_web1-ab23.tmp4242-7",
  };
  // Mostly near misses of the names above: upper case hex, a dot or a space in the label, 15 hex
  // digits instead of 16, a further ending, a date one digit short, or a .tmp part without its two
  // numbers.
  const std::vector<std::string> not_ours = {
      "my-notes.txt",
      "old",
      "web1-stdout-0123456789ABCDEF.log",
      "web1.stdout-0123456789abcdef.log",
      "web1-stdout-0123456789abcde.log",
      "web1-stdout-0123456789abcdef.log.bak",
      "20240501-101112-exec_web1-ab10.txt",
      "20240501-101112-exec web1-ab23.txt",
      "2024050-101112-exec_web1-ab23.txt",
      "20240501-101112-exec_web1-ab23.tmp4242",
      "20240501-101112-exec_web1-ab23.tmpx-1",
  };
  for (const std::string& name : taken) file(name, old);
  // Ten times the limit, so only the name can be what keeps these files.
  for (const std::string& name : not_ours) file(name, h48 * 10);
  // One second short of the limit, under a name the sweep would otherwise take.
  std::string exact = file("exact-0123456789abcdef.log", h48 - std::chrono::seconds(1));
  std::string captured = file("captured-0123456789abcdef.log", h48 * 10);
  // Dated an hour ahead, so its age is negative and it has to stay.
  std::string future = file("future-0123456789abcdef.log", -std::chrono::seconds(3600));
  std::filesystem::create_directories(home.outputs_dir() + "/folder-0123456789abcdef.log");
  // The predicate compares full paths, so the sweep must ask with the path through outputs_dir(),
  // not with the resolved target of the link. Otherwise the captured file would not be recognised
  // and would go.
  sweep_outputs(home, 48, [&](const std::string& p) { return p == captured; });
  for (const std::string& name : taken) {
    EXPECT_FALSE(std::filesystem::exists(dir / "mine" / name)) << name;
  }
  for (const std::string& name : not_ours) {
    EXPECT_TRUE(std::filesystem::exists(dir / "mine" / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(exact));
  EXPECT_TRUE(std::filesystem::exists(captured));
  EXPECT_TRUE(std::filesystem::exists(future));
  EXPECT_TRUE(std::filesystem::exists(home.outputs_dir() + "/folder-0123456789abcdef.log"));
}

// One housekeeping run with its own engine, activity and clock. The clock function keeps a pointer
// to this object, so the activity must not ask for the time once the object is gone.
struct IdleRun {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<DaemonActivity> activity = std::make_shared<DaemonActivity>();
  std::atomic<std::int64_t> clock_ms{0};
  TempDir dir;
  HousekeepingParams params;

  IdleRun() {
    // The base is read once and only clock_ms moves the time from there, so real delays do not
    // count as idle time.
    auto base = std::chrono::steady_clock::now();
    activity->now = [this, base] { return base + std::chrono::milliseconds(clock_ms.load()); };
    // Read through the replaced clock, so the start matches clock value 0 exactly.
    activity->started = activity->now();
    params.home = DataHome{dir.str()};
    params.idle_exit = std::chrono::seconds(60);
    // A short tick lets minutes of test time pass quickly in real time.
    params.tick = std::chrono::milliseconds(1);
  }
  // Runs housekeeping while `step` moves the clock each tick; returns the clock when it ended.
  std::int64_t run_until_exit(std::int64_t step_ms, std::int64_t stop_ms) {
    auto task = [&]() -> asio::awaitable<std::int64_t> {
      // Creating the awaitable does not start it. Housekeeping begins at the co_await below, after
      // the coroutine that moves the clock has been spawned.
      auto hk = daemon_housekeeping(params, engine, activity);
      // The clock moves from another coroutine between ticks.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            // Ends when the engine has stopped or the clock reaches stop_ms, whichever comes
            // first.
            while (!engine->stopped.notified() && clock_ms.load() < stop_ms) {
              t.expires_after(std::chrono::milliseconds(1));
              co_await t.async_wait(asio::use_awaitable);
              clock_ms += step_ms;
            }
            // Also reached when no idle exit happened. It then wakes wait_shutdown, and that ends
            // the run.
            engine->stopped.notify();
          },
          asio::detached);
      using namespace asio::experimental::awaitable_operators;
      // Housekeeping ends by itself only through the idle exit; otherwise it is cancelled
      // once the clock has run out.
      co_await (std::move(hk) || engine->wait_shutdown());
      co_return clock_ms.load();
    };
    return run_async(task(), 1);
  }
};

TEST(Housekeeping, IdleExitAfterTheLimitUnlessSomethingIsOpen) {
  {
    IdleRun run;
    // Counted in whole seconds since the start, unlike clock_ms.
    run.activity->last_activity = 5;  // a request ended 5 s after the start
    // Idle time counts from second 5, so the 60 second limit is reached at 65,000 ms, after 130
    // steps of 500 ms. The far larger stop value only ends a run that never exits.
    std::int64_t ended = run.run_until_exit(500, 10'000'000);
    EXPECT_EQ(run.engine->shutdown_tries.load(), 1);
    // More than 60 whole seconds after the last request.
    EXPECT_GT(ended, 65'000);
  }
  // A record the daemon holds unwritten counts as open work: the exit would lose it.
  for (int open = 0; open < 5; ++open) {
    // A new run for each case, so exactly one kind of open work is set at a time.
    IdleRun run;
    if (open == 0) run.engine->sessions = 1;
    if (open == 1) run.engine->forwards = 1;
    if (open == 2) run.engine->operations = 1;
    if (open == 3) run.activity->active_requests = 1;
    if (open == 4) run.engine->unwritten = 1;
    // Five times the idle limit, so the exit had ample time to come. No tries at all means that
    // open work keeps housekeeping from even asking the engine.
    run.run_until_exit(1000, 300'000);
    EXPECT_EQ(run.engine->shutdown_tries.load(), 0) << open;
  }
}

TEST(Housekeeping, RefusedShutdownKeepsTicking) {
  IdleRun run;
  run.engine->refuse_shutdown = true;
  // The refusal leaves stopped unset, so the run goes on until the clock reaches 200 s. That is
  // well past the 60 s limit and leaves room for further tries.
  run.run_until_exit(1000, 200'000);
  EXPECT_GT(run.engine->shutdown_tries.load(), 1);
}

}  // namespace
}  // namespace vorn::test
