#pragma once
// config.toml: the settings of a home. vorn only reads it; every key may be
// missing and keeps its default, unknown keys are skipped, and a few values
// are range-checked before the record is handed out.

#include <string>
#include <string_view>

#include "core/home.hpp"
#include "core/ipc/config_record.hpp"
#include "core/result.hpp"

namespace vorn {

/// Loads and checks the settings. A missing file gives the defaults (nothing
/// is created). Errors: IO with the system's text; IO "toml parse: {}"; USAGE
/// for a count of zero or a limit exceeded; USAGE "{path}: invalid
/// host_key_policy '{}': use tofu or strict".
Result<Config> load_config(const DataHome& home);

/// Reads a settings text without the range checks; the error text is what
/// follows "toml parse: ".
Result<Config, std::string> parse_config(std::string_view text);

/// The range checks, first failing one only.
Result<void> check_config_limits(const Config& config);

/// Durations longer than 100 years are as good as none and would overflow the clocks
/// they are added to: each duration setting is held to 100 years in its own unit, and
/// `backup_keep` to a million backups (a larger count would wrap in the pruning script's
/// arithmetic). load_config applies it.
void hold_config_ranges(Config& config);

}  // namespace vorn
