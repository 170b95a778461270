#pragma once
// Cutting long command output down to the inline limit, keeping its beginning and
// end, with the whole output saved in the home's `outputs` folder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/exec_records.hpp"

namespace vorn {

struct DataHome;

/// Masks the secret values in `text` (mask_secret_values) and then, when the masked
/// text is longer than `limit` bytes (0: no limit), saves it whole to a new owner-only
/// file in `outputs` (when `home` is given) and keeps about 40 % of the limit from its
/// beginning and 60 % from its end around the marker
/// "\n\n... [vorn: N bytes omitted; full output saved to PATH] ...\n\n" (without the
/// path part when nothing was saved). No character is split.
///
/// The secrets are a required argument, so that nothing is ever cut or spilled before
/// it is masked: a secret cannot reach the file in clear, nor escape the mask by being
/// cut in two. Pass an empty list when there are none.
///
/// Fills `text`, `truncated`, `total_bytes` (bytes of the masked text, which is what is
/// shown and saved) and `full_output_path`. A failed save is ignored.
Truncated truncate_output(std::string_view text, std::uint64_t limit, const DataHome* home,
                          std::string_view label, std::span<const std::string> secrets);

/// The spill file's name: "%Y%m%d-%H%M%S" local time, "-", the label's first 40
/// characters with each one that is not an ASCII letter, digit or "-" made "_", "-",
/// the 4-character random id and ".txt".
std::string spill_file_name(std::string_view local_time, std::string_view label,
                            std::string_view id);

/// Whether `name` is one spill_file_name gives, or the temporary name of its atomic
/// write (".tmp{pid}-{seq}" in place of ".txt"), which a crash may leave.
bool is_spill_file_name(std::string_view name);

}  // namespace vorn
