// Program entry: the command-line tool, the daemon (`vorn daemon run`) and the
// MCP server (`vorn mcp`) all start here.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "cli/cli_parse.hpp"
#include "cli/console.hpp"
#include "cli/exit_codes.hpp"
#include "cli/linked_build.hpp"
#include "cli/runner.hpp"
#include "core/error_json.hpp"
#include "core/event_log.hpp"
#include "core/json/writer.hpp"
#include "core/version.hpp"
#include "os/memory.hpp"
#include "os/thread.hpp"
#include "store/secret_store.hpp"

namespace {

constexpr std::size_t kWorkerThreads = 4;
constexpr std::size_t kWorkerStack = 8u << 20;
constexpr std::size_t kRunStack = 16u << 20;

[[noreturn]] void finish(int code) {
  // Output went out with write(2); nothing is buffered. Threads still running
  // are not waited for.
  ::_exit(code);
}

void print_error(const vorn::Error& e, bool json) {
  if (json) {
    vorn::json::Object o;
    o.insert("error", vorn::to_value(e));
    vorn::print_console(
        vorn::json_escape_for_console(vorn::json::to_compact(vorn::json::Value(std::move(o)))) + "\n");
    return;
  }
  std::string text = fmt::format("error[{}]: {}\n", vorn::error_code_name(e.code), e.message);
  if (e.hint) text += fmt::format("hint: {}\n", *e.hint);
  vorn::eprint_console(text);
}

// An answer that could not be written is no success: say so on standard error, and
// turn an exit code of 0 into IO's. A reader that went away (`| head -1`) gets no
// message, as a tool ended by SIGPIPE leaves none; its exit code says it all the same.
int checked_output(int exit_code) {
  const int error = vorn::stdout_write_error();
  if (error == 0) return exit_code;
  if (error != EPIPE) {
    vorn::eprint_console(
        fmt::format("error[IO]: could not write the answer to standard output: {}\n",
                    vorn::os_error_text(error)));
  }
  return exit_code != 0 ? exit_code : vorn::error_exit_code(vorn::ErrorCode::kIo);
}

bool is_daemon_run(const vorn::cli::CliCommand& command) {
  const auto* d = std::get_if<vorn::cli::DaemonCommand>(&command);
  return d != nullptr && std::holds_alternative<vorn::cli::DaemonRun>(*d);
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  // Before any thread or child process: VORN_MASTER_KEY is read once and
  // leaves the environment, so nothing we start inherits it.
  vorn::take_master_passphrase();
  vorn::set_build_identity(vorn::linked_build().stamp, vorn::linked_build().protocol);
  // A reader that went away (`vorn ... | head -1`, a closed MCP client) ends
  // our writes with EPIPE instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = vorn::cli::parse_command_line(args, vorn::cli::process_env);
  if (auto* exit = std::get_if<vorn::cli::ParseExit>(&parsed)) {
    if (!exit->out.empty()) vorn::print_console(exit->out);
    if (!exit->err.empty()) vorn::eprint_console(exit->err);
    finish(checked_output(exit->code));
  }
  vorn::cli::Cli cli = std::move(std::get<vorn::cli::Cli>(parsed));
  // The MCP server's standard output carries protocol lines only: its
  // fatal error goes to standard error even under --json.
  const bool json = cli.json && !std::holds_alternative<vorn::cli::Mcp>(cli.command);
  const std::string command_path = cli.command_path;
  const bool is_mcp = std::holds_alternative<vorn::cli::Mcp>(cli.command);

  // Before the runtime's threads: they share two heaps, not one each that keeps
  // what was freed in it for the life of a daemon or MCP server.
  vorn::os::limit_heap_arenas(2);
  // The daemon, the MCP server and an engine run in this process (--no-daemon)
  // serve many tasks at once on a pool of threads. Any other command is one round
  // trip over the daemon's pipe: it runs on a single thread, which starts no pool
  // and hands nothing between threads while the answer comes back.
  const bool pool = cli.no_daemon || std::holds_alternative<vorn::cli::Mcp>(cli.command) ||
                    is_daemon_run(cli.command);
  asio::io_context io(pool ? ASIO_CONCURRENCY_HINT_DEFAULT : 1);
  auto work = asio::make_work_guard(io);
  std::optional<vorn::Result<std::int64_t>> result;
  auto body = [&]() -> asio::awaitable<void> { result = co_await vorn::run_cli(std::move(cli)); };
  bool ran = false;
  if (pool) {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) {
      if (!vorn::os::start_detached_thread(kWorkerStack, [&io] { io.run(); })) {
        vorn::eprint_console("error[INTERNAL]: cannot start the runtime's threads\n");
        finish(125);
      }
    }
    ran = vorn::os::run_on_thread(kRunStack, [&] { asio::co_spawn(io, body(), asio::use_future).get(); });
  } else {
    ran = vorn::os::run_on_thread(kRunStack, [&] {
      asio::co_spawn(io, body(), [&io](const std::exception_ptr&) { io.stop(); });
      io.run();
    });
  }
  if (!ran || !result) {
    vorn::eprint_console("error[INTERNAL]: the command did not run to its end\n");
    finish(125);
  }

  std::int64_t code = 0;
  vorn::json::Value error_code(nullptr);
  if (result->ok()) {
    code = result->value();
  } else {
    const vorn::Error& e = result->error();
    code = vorn::error_exit_code(e.code);
    error_code = vorn::json::Value(std::string(vorn::error_code_name(e.code)));
    print_error(e, json);
  }
  // The MCP server's standard output is its protocol; its own end says what became of it.
  const int exit_code =
      is_mcp ? vorn::process_exit_code(code) : checked_output(vorn::process_exit_code(code));
  if (exit_code != vorn::process_exit_code(code) && error_code.is_null()) {
    error_code = vorn::json::Value(std::string(vorn::error_code_name(vorn::ErrorCode::kIo)));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  vorn::json::Object fields;
  fields.insert("command", command_path);
  fields.insert("exit_code", exit_code);
  fields.insert("error_code", std::move(error_code));
  fields.insert("ms",
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  vorn::begin_last_words();
  vorn::append_event("cli", vorn::json::Value(std::move(fields)));
  io.stop();
  finish(exit_code);
}
