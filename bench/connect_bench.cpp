// Connect and exec latency of vorn against OpenSSH's client on the same test
// host, with the same algorithms: a cold connect (connect, authenticate, exec
// `true`) and an exec of `true` on a kept connection (for ssh: a ControlMaster).
// Prints the median of each and vorn's time as a ratio of ssh's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "engine/ssh/connect.hpp"
#include "engine/ssh/local_context.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kKex = "curve25519-sha256";
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double time_ms(const std::function<bool()>& f) {
  auto start = Clock::now();
  if (!f()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Runner {
 public:
  Runner() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    auto wrapper = [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(task)); };
    asio::co_spawn(io_, wrapper, asio::detached);
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

asio::awaitable<bool> exec_true(SshConn& conn) {
  auto ch = co_await conn.open_channel();
  if (!ch.ok()) co_return false;
  if (!(co_await ch->request_exec("true")).ok()) co_return false;
  char buf[64];
  while (true) {
    auto r = co_await ch->read(std::span<char>(buf, sizeof buf));
    if (!r.ok() || *r == 0) break;
  }
  auto exit = co_await ch->wait_exit();
  co_return exit.ok() && exit->exit_status == 0u;
}

std::vector<std::string> ssh_args(const test::TestSshd& sshd) {
  return {"ssh",
          "-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-o",
          std::string("KexAlgorithms=") + kKex,
          "-o",
          "HostKeyAlgorithms=ssh-ed25519",
          "-c",
          kCipher,
          "-i",
          test::TestSshd::client_key().string(),
          "-p",
          std::to_string(sshd.port())};
}

int run(int iterations) {
  std::string why;
  auto sshd = test::TestSshd::start(test::SshdOptions{}, &why);
  if (!sshd) {
    std::fprintf(stderr, "test sshd did not start: %s\n", why.c_str());
    return 1;
  }
  test::TempDir home;
  ::setenv("VORN_SECRET_BACKEND", "file", 1);
  auto context = open_local_context(DataHome{home.str()});
  if (!context.ok()) {
    std::fprintf(stderr, "local context: %s\n", context.error().message.c_str());
    return 1;
  }
  context->config.use_system_known_hosts = false;
  Host host;
  host.alias = "bench";
  host.host = sshd->address();
  host.port = sshd->port();
  host.user = test::TestSshd::login_user();
  host.key = test::TestSshd::client_key().string();
  host.algorithms = {{"kexalgorithms", kKex}, {"ciphers", kCipher}};
  const std::string target = host.user + "@" + host.host;

  Runner runner;
  std::vector<double> vorn_cold, vorn_warm, ssh_cold, ssh_warm;
  for (int i = 0; i < iterations; ++i) {
    vorn_cold.push_back(time_ms([&] {
      return runner.run([&]() -> asio::awaitable<bool> {
        auto c = co_await connect_host(*context, host, nullptr);
        if (!c.ok()) co_return false;
        co_return co_await exec_true(**c);
      }());
    }));
    ssh_cold.push_back(time_ms([&] {
      auto args = ssh_args(*sshd);
      args.insert(args.end(), {target, "true"});
      return test::run_program(args).exit_code == 0;
    }));
  }

  auto kept = runner.run(connect_host(*context, host, nullptr));
  if (!kept.ok()) return 1;
  test::TempDir sockets;
  std::string control = (sockets / "master").string();
  auto master = ssh_args(*sshd);
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-o",
                               "ControlPath=" + control, "-N", "-f", target});
  if (test::run_program(master).exit_code != 0) {
    std::fprintf(stderr, "ssh ControlMaster did not start\n");
    return 1;
  }
  for (int i = 0; i < iterations; ++i) {
    vorn_warm.push_back(time_ms([&] { return runner.run(exec_true(**kept)); }));
    ssh_warm.push_back(time_ms([&] {
      auto args = ssh_args(*sshd);
      args.insert(args.end(),
                  {"-o", "ControlMaster=no", "-o", "ControlPath=" + control, target, "true"});
      return test::run_program(args).exit_code == 0;
    }));
  }
  auto stop = ssh_args(*sshd);
  stop.insert(stop.end(), {"-o", "ControlPath=" + control, "-O", "exit", target});
  test::run_program(stop);

  double vc = median_ms(vorn_cold), sc = median_ms(ssh_cold);
  double vw = median_ms(vorn_warm), sw = median_ms(ssh_warm);
  std::printf("median of %d runs, %s / %s / ssh-ed25519, loopback\n", iterations, kKex, kCipher);
  std::printf("cold connect+auth+exec true: vorn %.2f ms, ssh %.2f ms, ratio %.2f\n", vc, sc,
              vc / sc);
  std::printf(
      "exec true on a kept connection: vorn %.2f ms, ssh ControlMaster %.2f ms, ratio "
      "%.2f\n",
      vw, sw, vw / sw);
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  return vorn::run(std::max(iterations, 1));
}
