#include "engine/ssh/local_context.hpp"

#include "core/event_log.hpp"
#include "store/settings.hpp"

namespace vorn {

Result<LocalContext> open_local_context(DataHome home) {
  VORN_ASSIGN(Config config, load_config(home));
  init_event_log(home, event_log_bytes(config.event_log_max_mb), config.event_log_keep,
                 config.event_log);
  VORN_ASSIGN(SecretStore secrets, SecretStore::open(home));
  KnownHosts known_hosts(home.known_hosts_path(), {}, config.use_system_known_hosts);
  return LocalContext{std::move(home), std::move(config), std::move(secrets),
                      std::move(known_hosts)};
}

}  // namespace vorn
