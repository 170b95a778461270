#pragma once
// Running probe scripts on a connected host, and the probes built on them: OS
// detection, the status snapshot and the perf sample. The pure steps (cutting
// sections, judging a run, assembling the record) are separate functions so they
// are tested without a host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/ipc/perf_records.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/result.hpp"
#include "engine/exec/run_outcome.hpp"
#include "engine/probe/linux_status.hpp"

namespace vorn {

struct SshConn;

/// How a probe script runs: through sudo or not, with the host's stored password.
struct ProbeSudo {
  bool enabled = false;
  std::optional<std::string> password;  // secret: never logged, never on a command line
};

/// The script under `sh -c`, wrapped for sudo when asked, run to its end or
/// `limit`. A run cut by its limit is no error: the record carries what came.
/// Standard error is masked of the password.
asio::awaitable<Result<RunOutcome>> run_probe_script(std::shared_ptr<SshConn> conn,
                                                     std::string_view script,
                                                     std::chrono::nanoseconds limit,
                                                     const ProbeSudo* sudo);

/// `uname -s` of the host, lowered ("linux", "darwin", "freebsd").
asio::awaitable<Result<std::string>> detect_remote_os(std::shared_ptr<SshConn> conn);
/// The OS kind in `uname -s` output: its last non-empty line (a login banner may
/// come first), trimmed, ASCII letters lowered; REMOTE when there is none.
Result<std::string> os_kind_from_uname(std::string_view output);

/// The output cut at its "@@name" marker lines; lines before the first dropped,
/// a repeated name keeps its last section.
Sections split_sections(std::string_view output);

/// The status script for the OS kind with "__TOP1__" filled; none for a kind
/// without one.
std::optional<std::string> status_script_for(std::string_view kind, std::uint64_t top);

/// Steps after the run: the sudo and completeness checks, parsing, the notes, the
/// shortened process lists and the findings. `host` and the stamps are the caller's.
Result<Status> assemble_status(std::string_view kind, const RunOutcome& run, bool sudo_enabled,
                               std::uint64_t top);

/// The status script's time limit.
inline constexpr std::chrono::seconds kStatusScriptLimit{60};

/// One snapshot of one host: OS detection, one script run, the record. `limit` is
/// the script's (tests shorten it to cut a run).
asio::awaitable<Result<Status>> probe_host_status(
    std::shared_ptr<SshConn> conn, std::string host, std::uint64_t top, const ProbeSudo* sudo,
    std::chrono::nanoseconds limit = kStatusScriptLimit);

/// `perf` on one host: the planned samples over the duration, summary and findings.
asio::awaitable<Result<PerfResult>> sample_host_perf(std::chrono::nanoseconds duration,
                                                     std::chrono::nanoseconds interval,
                                                     std::shared_ptr<SshConn> conn,
                                                     std::string host, bool series);

}  // namespace vorn
