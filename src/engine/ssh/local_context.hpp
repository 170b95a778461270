#pragma once
// What the engine opens of its data home before serving requests: the
// settings, the secret store and the known_hosts set, opened together once.

#include <functional>
#include <string>

#include "core/home.hpp"
#include "core/ipc/config_record.hpp"
#include "core/result.hpp"
#include "engine/ssh/known_hosts.hpp"
#include "store/secret_store.hpp"

namespace vorn {

struct LocalContext {
  DataHome home;
  Config config;
  SecretStore secrets;
  KnownHosts known_hosts;  // the home's own file (plus ~/.ssh/known_hosts when enabled)
  /// Where the local-proxy probe connects after a silent server (a documentation
  /// address only an intercepting proxy accepts; tests point it at a listener).
  std::string proxy_probe_address = "192.0.2.1";
  /// Runs on the connection's strand before each libssh call of a direct
  /// connection's key exchange, once what the server had sent was taken in.
  /// None in use: tests hold the order of a server's bytes and libssh's reads with it.
  std::function<void()> before_handshake_step = nullptr;
  /// Runs once a direct TCP connect is under way and the socket is writable, just
  /// before its outcome is read. None in use: tests hold a server's reset there.
  std::function<void()> before_connect_check = nullptr;
};

/// Loads config.toml, sets up the process's event log from it (the first call
/// in a process only), opens the secret store and builds the known_hosts set.
/// Errors of the settings and the secret store come back unchanged.
Result<LocalContext> open_local_context(DataHome home);

}  // namespace vorn
