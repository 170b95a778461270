#pragma once
// The settings of config.toml as plain data, 29 fields in their fixed order,
// each initialised to its default (a default-constructed Config is the
// built-in settings). Loading and range checks live in store/.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

/// An automatic answer to a prompt in an interactive session.
struct ResponderRule {
  std::string pattern;  // regular expression, checked where it is used
  std::string reply;    // may hold {password}, {sudo_password}, {secret:NAME}
  bool enter = true;    // press Enter after the reply

  bool operator==(const ResponderRule&) const = default;
};

/// The two screen texts by which busy programs show they are still working.
inline constexpr const char* kDefaultBusyPatterns[2] = {
    R"((?i)\besc to (interrupt|cancel)\b)",
    R"((?i)\bctrl\+c to (interrupt|cancel|stop)\b)",
};

struct Config {
  std::uint64_t max_output_bytes = 16000;
  std::uint64_t output_file_max_bytes = 1073741824;
  std::uint64_t exec_concurrency = 32;
  std::uint64_t exec_queue_limit = 128;
  std::uint64_t exec_per_host = 8;
  std::uint64_t exec_queue_timeout_secs = 30;
  std::uint64_t operation_limit = 128;
  std::uint64_t exec_timeout_secs = 100;
  std::uint64_t connect_timeout_secs = 15;
  std::uint64_t keepalive_secs = 30;
  std::uint64_t daemon_idle_exit_secs = 3600;
  std::uint64_t session_idle_close_secs = 3600;
  std::uint64_t connection_idle_secs = 900;
  std::uint16_t session_cols = 200;
  std::uint16_t session_rows = 50;
  std::string host_key_policy = "tofu";  // "tofu" or "strict" once loaded
  bool use_system_known_hosts = true;
  bool use_agent = true;
  bool use_default_keys = true;
  bool compression = false;
  std::vector<ResponderRule> responders;
  std::uint64_t outputs_retention_hours = 48;
  std::vector<std::string> busy_patterns{kDefaultBusyPatterns[0], kDefaultBusyPatterns[1]};
  std::uint64_t backup_keep = 20;
  std::uint64_t backup_retention_days = 30;
  std::uint64_t job_retention_days = 30;
  bool event_log = true;
  std::uint64_t event_log_max_mb = 32;
  std::uint64_t event_log_keep = 10;

  bool operator==(const Config&) const = default;
};

}  // namespace vorn
