#pragma once
// Small socket helpers for test hosts and fake peers (loopback only).

#include <cstdint>
#include <string>

namespace vorn::test {

/// A port that was free on the address a moment ago (0 when none was found).
std::uint16_t free_tcp_port(const std::string& address);
/// Whether a TCP connect to the address succeeds right now.
bool tcp_accepts(const std::string& address, std::uint16_t port);
/// A listening socket on the address (port 0: any free port); -1 on failure.
int listen_tcp(const std::string& address, std::uint16_t port, std::uint16_t* bound_port);

}  // namespace vorn::test
