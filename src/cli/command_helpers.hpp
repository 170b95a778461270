#pragma once
// Small helpers the command handlers share.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/connection_records.hpp"
#include "core/ipc/copy_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/result.hpp"

namespace vorn {

/// The agent identity of session requests: a given name that is not blank,
/// else "claude-" and the first 8 characters of `claude_session_id` (the
/// CLAUDE_CODE_SESSION_ID variable) when it is set and not empty, else none.
std::optional<std::string> resolve_agent_identity(const std::optional<std::string>& given,
                                                  const std::optional<std::string>& claude_session_id);

/// A local path argument made absolute against `cwd` without touching the disk
/// ("." and ".." resolved). A trailing "/" keeps its meaning of "into this
/// folder", a trailing "/." of "the contents of this folder". Paths stay the
/// bytes they are, so a path that is not UTF-8 is refused (a replacement
/// character would name another file): USAGE. An empty path: USAGE "empty path".
Result<Endpoint> absolutize_local_path(std::string_view path, std::string_view cwd);
/// The same against the current folder.
Result<Endpoint> absolutize_local_path(std::string_view path);

/// "key:NAME" or "keyfile:FILE", "password", "sudo" joined by "+", or
/// "agent/default-keys" when none applies.
std::string host_auth_modes(const Host& host, std::span<const std::string> secret_names);

/// Per host "alias: user@host:port", its algorithm lines, errors and warnings.
std::string format_config_diagnostics(std::span<const Host> hosts);

/// "\n" and the host-key notice of a connection test, or nothing.
std::string format_host_test_summary(const HostTestResult& result);

}  // namespace vorn
