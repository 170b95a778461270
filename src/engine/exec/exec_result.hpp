#pragma once
// Turning the raw outcome of one run into the host's ExecResult: streams, exit
// status or signal, flags, one hint naming the next step, and the execution state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/exec_records.hpp"
#include "engine/exec/run_outcome.hpp"

namespace vorn {

/// In-memory streams are decoded (`encoding`, else UTF-8 with the GBK fallback),
/// cleaned of terminal controls, masked and cut to `limit` (the whole text saved in
/// `outputs` when cut); captured streams are taken as they are. The sudo and decoding
/// hints read standard error's text: the in-memory text, or the capture's preview.
/// Never fails.
ExecResult finish_exec_result(std::string_view host, RunOutcome run,
                              std::span<const std::string> secrets,
                              const std::optional<std::string>& encoding, std::uint64_t limit,
                              const DataHome& home, std::chrono::nanoseconds timeout);

}  // namespace vorn
