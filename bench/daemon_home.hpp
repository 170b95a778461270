#pragma once
// What the benchmarks that start the built vorn as a daemon share: sockets in a
// folder of the benchmark's own, a home whose pooled connection and daemon stay
// up for the whole run, the daemon's process id, and a stop that waits for it.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/client_round_trip.hpp"
#include "core/home.hpp"
#include "support/run_async.hpp"

namespace vorn::bench {

/// Daemon sockets go under `dir`/sockets, not the user's socket folder.
inline void use_socket_base(const std::filesystem::path& dir) {
  const std::string base = (dir / "sockets").string();
  ::mkdir(base.c_str(), 0755);
  ::setenv("VORN_TEST_SOCKET_BASE", base.c_str(), 1);
}

/// A config for `home` that keeps the pooled connection and the daemon for the run.
inline void write_long_idle_config(const DataHome& home) {
  std::ofstream cfg(home.config_path());
  cfg << "use_system_known_hosts = false\nconnection_idle_secs = 3600\n"
         "daemon_idle_exit_secs = 3600\n";
}

/// The pid in the home's daemon pid file; 0 when there is none.
inline long daemon_pid(const DataHome& home) {
  std::string text;
  std::ifstream(home.daemon_pid_path()) >> text;
  return text.empty() ? 0 : std::stol(text);
}

inline bool alive(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

/// Asks the home's daemon to shut down and waits until its process is gone.
inline void stop_daemon(const DataHome& home) {
  const long pid = daemon_pid(home);
  Request bye;
  bye.params = req::Shutdown{};
  (void)test::run_async(ipc_round_trip(home, bye, false), 1);
  while (alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace vorn::bench
