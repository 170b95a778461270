#pragma once
// Rules about hosts that need no file: the alias rule, host-key policy names,
// expiry and duration arguments, jump cycles, shared endpoints, status notes
// and the refusal of hosts whose OpenSSH configuration is unsupported.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace vorn {

/// 1 to 64 of ASCII letters, digits, "-", "_", "."; not starting with "-".
/// USAGE "invalid alias '{}': use letters, digits, '-', '_', '.' (max 64 chars)".
Result<void> validate_alias(std::string_view name);

/// For a one-character alias, which `vorn cp` reads before ':' as a drive letter, the note
/// `host add` prints once the host is saved; none for longer aliases.
std::optional<std::string> drive_letter_alias_note(std::string_view name);

/// Exactly "tofu" or "strict". USAGE "invalid host_key_policy '{}': use tofu or strict".
Result<void> parse_host_key_policy(std::string_view policy);

/// A human-readable duration ("4h", "7d", "30d"), trimmed. USAGE "invalid
/// duration '{}': use e.g. 4h, 7d, 30d" quoting the argument as given.
Result<HumanDuration> parse_duration_arg(std::string_view arg);

/// The `--expires` argument as an RFC 3339 time with whole seconds and a
/// numeric offset: an RFC 3339 time (its own offset), a date (local midnight)
/// or a duration from `now`. USAGE "invalid --expires '{}': use a duration
/// (4h, 7d), a date (2026-10-10) or an RFC 3339 time".
Result<std::string> parse_expires(std::string_view arg);
Result<std::string> parse_expires_at(std::string_view arg, Instant now);

/// The parts of a comma-separated list (a jump list, a host selector) without the
/// white space around them; empty parts are dropped.
std::vector<std::string_view> comma_parts(std::string_view text);

/// Looks up the `jump` text of a name; none when the name has none (or is unknown).
using JumpLookup = std::function<std::optional<std::string>(std::string_view)>;

/// A cycle among jump hosts reachable from `name` (the path from the first
/// visit of the repeated name to its repetition), or none. Gives up without a
/// report once the path holds more than 16 names. `path` is restored on return.
std::optional<std::vector<std::string>> find_jump_cycle(std::string_view name,
                                                        const JumpLookup& lookup,
                                                        std::vector<std::string>& path);

/// Whether two hosts reach the same endpoint (user, host ignoring ASCII case,
/// port, jump and proxy command).
bool same_target(const Host& a, const Host& b);

/// "expired {expires}" when now is at or after `expires`; else "last ok
/// {last_ok}" when more than `max_age` has passed since the last successful
/// connection; else none.
std::optional<std::string> status_note(const Host& host, std::optional<HumanDuration> max_age,
                                       Instant now);

/// USAGE "host '{}': unsupported SSH configuration: {}" with a hint when the
/// host carries configuration errors.
Result<void> ensure_supported_config(const Host& host);

}  // namespace vorn
