// A recoverable operation on a real host: its progress while the command runs, its
// output read from the capture file as it grows, a cancel that kills it, and the
// record the task leaves.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/json/writer.hpp"
#include "engine/exec/exec.hpp"
#include "engine/exec/exec_result.hpp"
#include "engine/operations/operation_registry.hpp"
#include "env/exec_env.hpp"
#include "store/host_store.hpp"
#include "support/endless_sleep.hpp"
#include "support/eventually.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The one-host fan-out the engine does, reduced to what this test needs.
class OneHostFanOut : public OperationExecutor {
 public:
  OneHostFanOut(ExecEnv& env, const TestSshd& sshd) : env_(env), sshd_(sshd) {}
  asio::awaitable<Result<std::vector<ExecResult>>> exec_hosts_for_operation(
      ExecParams params, std::shared_ptr<OperationLive> live) override {
    auto conn = co_await env_.connect(sshd_, TestSshd::login_user());
    if (!conn.ok()) co_return conn.error();
    auto w =
        wrap_shell_command(params.command, params.cwd, params.env, {}, SudoMode::none(), "", {});
    if (!w.ok()) co_return w.error();
    CaptureSpec capture{env_.home(), params.host, w->secrets, std::nullopt, 16000, 1 << 30, live};
    auto run =
        co_await run_on_channel(*conn, w->command, w->stdin, 60s, capture, SudoMode::none(), false);
    if (!run.ok()) co_return run.error();
    ExecResult r = finish_exec_result(params.host, std::move(run).value(), w->secrets, std::nullopt,
                                      16000, env_.home(), 60s);
    live->record_host_state(params.host, r.execution_state);
    co_return std::vector<ExecResult>{std::move(r)};
  }

 private:
  ExecEnv& env_;
  const TestSshd& sshd_;
};

TEST(OperationOnAHost, ProgressOutputCancelAndTheFinalRecord) {
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  Host web1;
  web1.alias = "web1";
  web1.host = sshd->address();
  web1.port = sshd->port();
  web1.user = TestSshd::login_user();
  ASSERT_TRUE(HostStore::write(env.home().hosts_path(), {web1}).ok());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto registry = std::make_shared<OperationRegistry>(env.home(), 8, io.get_executor());
  ExecParams params;
  params.host = "web1";
  EndlessSleeps sleeps;  // the command must still run when it is cancelled
  params.command = "echo first; echo second; " + sleeps.next();
  ASSERT_TRUE(registry->start(std::make_shared<OneHostFanOut>(env, *sshd), "op-1", params).ok());

  Record running;
  eventually([&] {
    running = registry->status("op-1").value_or(Record{});
    return running.hosts["web1"].state == "sent";
  });
  ASSERT_EQ(running.state, "running");
  ASSERT_EQ(running.hosts["web1"].state, "sent");
  std::string text;
  // The capture holds its last few bytes back until more come (a secret could be cut
  // in two there): the file has the first line while the command still runs.
  eventually([&] {
    auto piece = registry->read_output("op-1", std::nullopt, "stdout", 0, 100);
    EXPECT_TRUE(piece.ok()) << piece.error().message;
    if (piece.ok()) text = piece->as_object().find("text")->as_string();
    return !piece.ok() || text.starts_with("first\n");
  });
  EXPECT_TRUE(text.starts_with("first\n")) << text;

  // On the io thread, as a request cancels it.
  auto cancelled = std::make_shared<std::promise<Result<Record>>>();
  auto cancel_answer = cancelled->get_future();
  auto cancel = [](std::shared_ptr<OperationRegistry> r,
                   std::shared_ptr<std::promise<Result<Record>>> out) -> asio::awaitable<void> {
    out->set_value(co_await r->cancel("op-1"));
  };
  asio::co_spawn(io, cancel(registry, cancelled), asio::detached);
  ASSERT_TRUE(cancel_answer.get().ok());
  Record done;
  eventually([&] {
    done = registry->status("op-1").value_or(Record{});
    return !is_active_state(done.state);
  });
  EXPECT_EQ(done.state, "cancelled");
  ASSERT_TRUE(done.result && done.result->size() == 1);
  const ExecResult& r = done.result->front();
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.execution_state, "completed");
  EXPECT_TRUE(r.hint && r.hint->ends_with("; the remote process group was killed (verified)"))
      << r.hint.value_or("");
  EXPECT_EQ(r.stdout.text, "first\nsecond\n");
  EXPECT_EQ(done.hosts["web1"].state, "completed");
  EXPECT_EQ(done.hosts["web1"].stdout_path, r.stdout.full_output_path);
  EXPECT_EQ(OperationRegistry::load_record(env.home(), "op-1").value_or(Record{}), done);

  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace vorn::test
