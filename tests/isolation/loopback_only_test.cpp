// The tests run in a network namespace of their own in which only loopback is up
// (`make test` starts ctest through scripts/loopback-only): whatever a test makes the
// code under test do, no packet can leave this machine. Outside such a namespace this
// test fails, and says how to run the tests.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

constexpr const char* kHow = "run the tests through `make test` or scripts/loopback-only";

// Whether the kernel has a route to the address. A UDP connect only chooses the route
// and the source address: nothing is sent.
bool routable(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr), 1) << address;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &a->sin_addr), 1) << address;
    length = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  const int why = errno;
  ::close(fd);
  if (!connected) {
    EXPECT_EQ(why, ENETUNREACH) << address << ": " << std::strerror(why);
  }
  return connected;
}

TEST(Isolation, OnlyLoopbackIsReachable) {
  std::vector<std::string> interfaces;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
      interfaces.emplace_back(n->if_name);
    }
    ::if_freenameindex(names);
  }
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"}) << kHow;
  // Loopback is up, in both families; documentation addresses, which a routed
  // network would carry elsewhere, have no route at all.
  struct Case {
    const char* address;
    bool reachable;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.0.0.3", true}, Case{"::1", true},
        Case{"192.0.2.1", false}, Case{"198.51.100.7", false}, Case{"2001:db8::1", false}}) {
    EXPECT_EQ(routable(c.address), c.reachable) << c.address << "; " << kHow;
  }
}

}  // namespace
}  // namespace vorn
