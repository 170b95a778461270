#pragma once
// Small socket helpers for test hosts and fake peers (loopback only).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::test {

/// A port that was free on the address a moment ago (0 when none was found), for a
/// server that binds it itself. Anyone may take it meanwhile: a port that must refuse
/// connections is a RefusingPort.
std::uint16_t free_tcp_port(const std::string& address);
/// Whether a TCP connect to the address succeeds right now.
bool tcp_accepts(const std::string& address, std::uint16_t port);
/// Whether a connect to the Unix socket at `path` succeeds right now.
bool unix_accepts(const std::string& path);
/// Waits until the server that binds the Unix socket at `path` is ready: until a
/// connect to it succeeds. The name is there from the bind on, and until the listen a
/// connect is refused: neither the file nor a line the server prints is taken for
/// readiness. `starting` is asked before each try whether the server may still
/// come up (it has not exited). True once a connect succeeded; false once `starting`
/// said no, or after a minute.
bool wait_accepting(const std::string& path, const std::function<bool()>& starting);
/// A listening socket on the address (port 0: any free port); -1 on failure.
int listen_tcp(const std::string& address, std::uint16_t port, std::uint16_t* bound_port);
/// The TCP sockets on `port` as a process's descriptors link to them ("socket:[inode]"):
/// those listening on it, or those connected to it (in any state, CLOSE-WAIT too).
enum class PortSide { kListening, kConnectedTo };
std::set<std::string> tcp_socket_links(std::uint16_t port, PortSide side);
/// How many of `links` a descriptor of the process (`pid`, or "self") holds; -1 when
/// its descriptors cannot be read.
int links_held(const std::string& pid, const std::set<std::string>& links);
/// The IPv4 addresses on which one of the processes `pids` ("self" or a number)
/// holds a socket listening on `port`. Unlike a connect, it does not see another test's server that
/// happens to listen on the same port of another address.
std::set<std::string> listen_addresses(std::uint16_t port, const std::vector<std::string>& pids);
/// The same for IPv6 ("::", "::1").
std::set<std::string> listen6_addresses(std::uint16_t port, const std::vector<std::string>& pids);
/// `pid` and every process forked from it that is still there (a server and the
/// children that serve its connections).
std::vector<std::string> process_tree(int pid);
/// This process's TCP sockets connected to `port` that a descriptor still holds (one
/// however many descriptors share it): what connections to a test server leave open.
std::size_t sockets_to(std::uint16_t port);
/// This process's socket connected to `port` as the TCP table shows it: what has
/// arrived and is not read yet (a close counts as one byte), and whether the peer's
/// close has come (CLOSE-WAIT: every byte sent before it has arrived). None when the
/// process holds no such socket.
struct ArrivedState {
  std::size_t unread = 0;
  bool peer_closed = false;
};
std::optional<ArrivedState> arrived_from(std::uint16_t port);
/// The Unix sockets bound under a name that begins with `path` (a server may bind
/// another name and move the socket to `path`), as this network namespace lists them:
/// the listener, the connections it accepted and those still waiting to be accepted
/// (a connect to a stopped server counts at once).
std::size_t unix_sockets_at(const std::string& path);

/// A port on the address that refuses connections for as long as this lives: it is
/// bound, not listening, and without SO_REUSEADDR, so no server a test starts
/// meanwhile can take it.
class RefusingPort {
 public:
  /// `port` 0 picks a free one; port() is 0 when the port could not be bound.
  explicit RefusingPort(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::test
