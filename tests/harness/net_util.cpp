#include "harness/net_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "support/eventually.hpp"

namespace vorn::test {
namespace {

bool make_addr(const std::string& address, std::uint16_t port, sockaddr_in* sa) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr) == 1;
}

struct TcpRow {
  std::string local, remote, state, queues, inode;
};

// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
std::vector<TcpRow> tcp_rows(const char* table) {
  std::vector<TcpRow> rows;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, timer, retransmits, uid, timeout;
    TcpRow row;
    fields >> slot >> row.local >> row.remote >> row.state >> row.queues >> timer >> retransmits >>
        uid >> timeout >> row.inode;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The port of an "ADDRESS:PORT" column, both in hex; -1 when there is none.
long port_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::strtol(address.c_str() + colon + 1, nullptr, 16);
}

// What the descriptors of the process (`pid`, or "self") link to; nothing when they
// cannot be read.
std::optional<std::set<std::string>> fd_links(const std::string& pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator fd("/proc/" + pid + "/fd", ec);
  if (ec) return std::nullopt;
  std::set<std::string> links;
  for (; !ec && fd != fs::directory_iterator(); fd.increment(ec)) {
    std::error_code link_ec;
    links.insert(fs::read_symlink(fd->path(), link_ec).string());
  }
  return links;
}

}  // namespace

std::set<std::string> tcp_socket_links(std::uint16_t port, PortSide side) {
  std::set<std::string> links;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const TcpRow& row : tcp_rows(table)) {
      const bool listening = row.state == "0A";
      if (listening != (side == PortSide::kListening)) continue;
      if (port_of(listening ? row.local : row.remote) == port) {
        links.insert("socket:[" + row.inode + "]");
      }
    }
  }
  return links;
}

int links_held(const std::string& pid, const std::set<std::string>& links) {
  const auto held = fd_links(pid);
  if (!held) return -1;
  int n = 0;
  for (const std::string& link : *held) n += static_cast<int>(links.count(link));
  return n;
}

std::set<std::string> listen_addresses(std::uint16_t port, const std::vector<std::string>& pids) {
  std::set<std::string> held;
  for (const std::string& pid : pids) {
    if (auto links = fd_links(pid)) held.merge(*links);
  }
  std::set<std::string> addresses;
  for (const TcpRow& row : tcp_rows("/proc/net/tcp")) {
    if (row.state != "0A" || port_of(row.local) != port) continue;
    if (held.count("socket:[" + row.inode + "]") == 0) continue;
    // The table prints the address as the 32-bit word it is in memory.
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::strtoul(row.local.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    addresses.insert(text);
  }
  return addresses;
}

std::set<std::string> listen6_addresses(std::uint16_t port, const std::vector<std::string>& pids) {
  std::set<std::string> held;
  for (const std::string& pid : pids) {
    if (auto links = fd_links(pid)) held.merge(*links);
  }
  std::set<std::string> addresses;
  for (const TcpRow& row : tcp_rows("/proc/net/tcp6")) {
    if (row.state != "0A" || port_of(row.local) != port) continue;
    if (held.count("socket:[" + row.inode + "]") == 0) continue;
    // Four 32-bit words, each as it is in memory.
    in6_addr a{};
    for (int word = 0; word < 4 && row.local.size() >= 32; ++word) {
      const auto w = static_cast<std::uint32_t>(std::strtoul(
          row.local.substr(static_cast<std::size_t>(word) * 8, 8).c_str(), nullptr, 16));
      std::memcpy(&a.s6_addr[word * 4], &w, sizeof w);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    addresses.insert(text);
  }
  return addresses;
}

std::vector<std::string> process_tree(int pid) {
  namespace fs = std::filesystem;
  std::multimap<int, int> children;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec); !ec && p != fs::directory_iterator();
       p.increment(ec)) {
    std::ifstream stat(p->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid: the name may hold spaces and parentheses.
    const auto end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(text.substr(end + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, std::atoi(text.c_str()));
  }
  std::vector<std::string> tree;
  std::vector<int> next{pid};
  while (!next.empty()) {
    const int at = next.back();
    next.pop_back();
    tree.push_back(std::to_string(at));
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) next.push_back(it->second);
  }
  return tree;
}

std::size_t sockets_to(std::uint16_t port) {
  const int n = links_held("self", tcp_socket_links(port, PortSide::kConnectedTo));
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::optional<ArrivedState> arrived_from(std::uint16_t port) {
  const auto held = fd_links("self");
  if (!held) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const TcpRow& row : tcp_rows(table)) {
      if (row.state == "0A" || port_of(row.remote) != port) continue;
      if (held->count("socket:[" + row.inode + "]") == 0) continue;
      // "tx_queue:rx_queue", both in hex.
      const auto colon = row.queues.find(':');
      ArrivedState s;
      if (colon != std::string::npos) s.unread = std::strtoul(&row.queues[colon + 1], nullptr, 16);
      s.peer_closed = row.state == "08";
      return s;
    }
  }
  return std::nullopt;
}

std::size_t unix_sockets_at(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  std::size_t n = 0;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode, then the path when there is one.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    std::string rest;
    std::getline(fields >> std::ws, rest);
    if (rest.starts_with(path)) ++n;
  }
  return n;
}

int listen_tcp(const std::string& address, std::uint16_t port, std::uint16_t* bound_port) {
  sockaddr_in sa;
  if (!make_addr(address, port, &sa)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (bound_port) *bound_port = ntohs(sa.sin_port);
  return fd;
}

std::uint16_t free_tcp_port(const std::string& address) {
  std::uint16_t port = 0;
  int fd = listen_tcp(address, 0, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

RefusingPort::RefusingPort(const std::string& address, std::uint16_t port) {
  sockaddr_in sa;
  if (!make_addr(address, port, &sa)) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // No SO_REUSEADDR: with it on both sockets, Linux would let a server bind and
  // listen on this port while it is held here without a listen.
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool tcp_accepts(const std::string& address, std::uint16_t port) {
  sockaddr_in sa;
  if (!make_addr(address, port, &sa)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool unix_accepts(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_accepting(const std::string& path, const std::function<bool()>& starting) {
  bool gone = false;
  const bool ended = eventually([&] {
    gone = !starting();
    return gone || unix_accepts(path);
  });
  return ended && !gone;
}

}  // namespace vorn::test
