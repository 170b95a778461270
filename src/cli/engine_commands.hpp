#pragma once
// The commands that are one request each to the engine (through the daemon,
// or in process under --no-daemon): exec, operation, the probes, logs,
// forwards, the daemon's own commands and key deploy.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;

/// Prints exec results (text: stdout and stderr as they came, notes on stderr;
/// JSON: one object, or an array for any other count) and gives the exit code.
std::int64_t print_exec_results(bool json, std::span<const ExecResult> results);

/// All of standard input as bytes, or its first bytes once more than `limit` have come
/// (the rest stays unread); IO with the system's text on a read failure.
Result<std::string> read_all_stdin(std::uint64_t limit = UINT64_MAX);

/// A duration option in whole milliseconds; USAGE with the reader's message.
Result<std::uint64_t> parse_cli_duration(std::string_view text);

asio::awaitable<Result<std::int64_t>> run_exec(ClientContext& ctx, bool json, cli::ExecArgs args);
asio::awaitable<Result<std::int64_t>> run_operation(ClientContext& ctx, bool json,
                                                    const cli::OperationCommand& cmd);
asio::awaitable<Result<std::int64_t>> run_status(ClientContext& ctx, bool json, const cli::Status& s);
asio::awaitable<Result<std::int64_t>> run_perf(ClientContext& ctx, bool json, const cli::Perf& p);
asio::awaitable<Result<std::int64_t>> run_diag(ClientContext& ctx, bool json, const cli::Diag& d);
asio::awaitable<Result<std::int64_t>> run_logs(ClientContext& ctx, bool json, const cli::Logs& l);
asio::awaitable<Result<std::int64_t>> run_forward(ClientContext& ctx, bool json,
                                                  const cli::ForwardCommand& cmd);
asio::awaitable<Result<std::int64_t>> run_daemon_command(ClientContext& ctx, bool json,
                                                         const cli::DaemonCommand& cmd);
asio::awaitable<Result<std::int64_t>> run_job_command(ClientContext& ctx, bool json,
                                                      const cli::JobCommand& cmd);
asio::awaitable<Result<std::int64_t>> run_key_deploy(ClientContext& ctx, bool json,
                                                     const cli::KeyDeploy& d);

}  // namespace vorn
