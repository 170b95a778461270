#pragma once
// The commands that run in this process without the engine: config, guide,
// path, audit, daemon logs and the key store.

#include <cstdint>

#include "cli/command.hpp"
#include "core/home.hpp"
#include "core/result.hpp"

namespace vorn {

/// `{ts19} {action} {host or -}[ [target]][ $ command][ => exit N][ !! error]\n`.
struct AuditRecord;
std::string format_audit_line(const AuditRecord& record);

Result<std::int64_t> run_config_command(const DataHome& home, bool json);
Result<std::int64_t> run_guide_command(const cli::Guide& guide, bool json);
Result<std::int64_t> run_path_action(const std::string& action, bool json);
Result<std::int64_t> run_audit_command(const DataHome& home, const cli::Audit& audit, bool json);
Result<std::int64_t> run_daemon_logs(const DataHome& home, std::uint64_t tail, bool json);
/// key gen, list, show and rm (deploy goes to the engine).
Result<std::int64_t> run_local_key_command(const DataHome& home, const cli::KeyCommand& cmd,
                                           bool json);

}  // namespace vorn
