#pragma once
// The copy commands `cp`, `upload` and `download`: their arguments read as the
// two sides of a copy, one `copy` request, and the summary of its result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "core/home.hpp"
#include "core/ipc/copy_records.hpp"
#include "core/ipc/request.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;

/// One `cp` argument: HOST:PATH when the text before the first ':' is longer
/// than one byte, holds no '/' or '\' and names a host the inventory of `home`
/// resolves (an unknown name fails, with a hint to write ./ARG for a local
/// path); otherwise a local path made absolute.
Result<Endpoint> parse_copy_endpoint(const DataHome& home, std::string_view arg);

/// Every argument in order; the first failure is the result.
Result<std::vector<Endpoint>> parse_copy_endpoints(const DataHome& home, std::span<const std::string> args);

/// Local paths made absolute, in order; the first failure is the result.
Result<std::vector<Endpoint>> absolutize_local_paths(std::span<const std::string> paths);

/// The paths as typed, each on `host` as typed.
std::vector<Endpoint> remote_source_endpoints(std::vector<std::string> paths, const std::string& host);

/// The two sides of one copy.
struct CopyEndpoints {
  std::vector<Endpoint> srcs;
  Endpoint dst;
};

/// The sides of `cp PATHS` (the last is the destination), `upload HOST LOCAL...
/// REMOTE` and `download HOST REMOTE... LOCAL`. The host of upload and download
/// is looked up before any path is examined.
Result<CopyEndpoints> cp_endpoints(const DataHome& home, const cli::Cp& cmd);
Result<CopyEndpoints> upload_endpoints(const DataHome& home, const cli::Upload& cmd);
Result<CopyEndpoints> download_endpoints(const DataHome& home, const cli::Download& cmd);

/// Refuses the first remote side (sources, then the destination) whose path
/// Git Bash turned into a Windows path ("C:/..."): USAGE.
Result<void> check_copy_windows_paths(const CopyEndpoints& sides);

/// The `copy` request of the sides and options (-r changes nothing).
Request copy_request(const CopyEndpoints& sides, const cli::CopyOpts& opts);

/// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB".
std::string format_copy_size(std::uint64_t bytes);

/// The summary line, the targets, the change lines, skipped paths and warnings.
std::string copy_result_text(const CopyResult& r);

/// Checks the sides, sends the copy and prints its result; exit code 0. The
/// sides and options are read before the first suspension.
asio::awaitable<Result<std::int64_t>> run_copy_command(ClientContext& ctx, bool json, const CopyEndpoints& sides,
                                                       const cli::CopyOpts& opts);

}  // namespace vorn
