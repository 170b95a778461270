#include "store/config_toml.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

constexpr const char* kPlainKeys =
    "max_output_bytes = 16000\n"
    "output_file_max_bytes = 1073741824\n"
    "exec_concurrency = 32\n"
    "exec_queue_limit = 128\n"
    "exec_per_host = 8\n"
    "exec_queue_timeout_secs = 30\n"
    "operation_limit = 128\n"
    "exec_timeout_secs = 100\n"
    "connect_timeout_secs = 15\n"
    "keepalive_secs = 30\n"
    "daemon_idle_exit_secs = 3600\n"
    "session_idle_close_secs = 3600\n"
    "connection_idle_secs = 900\n"
    "session_cols = 200\n"
    "session_rows = 50\n"
    "host_key_policy = \"tofu\"\n"
    "use_system_known_hosts = true\n"
    "use_agent = true\n"
    "use_default_keys = true\n"
    "compression = false\n";
constexpr const char* kTailKeys =
    "outputs_retention_hours = 48\n"
    "busy_patterns = ['(?i)\\besc to (interrupt|cancel)\\b', "
    "'(?i)\\bctrl\\+c to (interrupt|cancel|stop)\\b']\n"
    "backup_keep = 20\n"
    "backup_retention_days = 30\n"
    "job_retention_days = 30\n"
    "event_log = true\n"
    "event_log_max_mb = 32\n"
    "event_log_keep = 10\n";

TEST(ConfigToml, ResponderRulesFollowThePlainKeys) {
  // No rule: the empty array stands at its place among the plain keys.
  EXPECT_EQ(config_to_toml(Config{}), std::string(kPlainKeys) + "responders = []\n" + kTailKeys);

  Config two;
  two.responders = {{R"(password:\s*$)", "{password}", true}, {"[y/N]", "y", false}};
  two.busy_patterns.clear();
  std::string tail = kTailKeys;
  tail.replace(tail.find("busy_patterns = ["),
               tail.find("\nbackup_keep") - tail.find("busy_patterns"), "busy_patterns = []");
  EXPECT_EQ(config_to_toml(two), std::string(kPlainKeys) + tail +
                                     "\n[[responders]]\n"
                                     "pattern = 'password:\\s*$'\n"
                                     "reply = \"{password}\"\n"
                                     "enter = true\n"
                                     "\n[[responders]]\n"
                                     "pattern = \"[y/N]\"\n"
                                     "reply = \"y\"\n"
                                     "enter = false\n");
}

}  // namespace
}  // namespace vorn
