// Dynamic forwards: every SOCKS reply byte for byte from raw sockets, the failure
// texts, and real clients (curl) through each SOCKS version.

#include <gtest/gtest.h>

#include "forward/forward_env.hpp"
#include "forward/tcp_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/process_run.hpp"

namespace vorn::test {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string be16(std::uint16_t p) { return bytes({p >> 8, p & 0xFF}); }

const std::string kS5Success = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kS5Refused = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kS5NoCommand = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kS4Granted = bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
const std::string kS4Rejected = bytes({0, 0x5B, 0, 0, 0, 0, 0, 0});

TEST(DynamicForward, RepliesAndFailureTexts) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget target(TcpTarget::Kind::kEchoAfterEof);
  const RefusingPort refusing;
  const std::uint16_t refused = refusing.port();
  ForwardInfo info = info_of(forward_add(env, "t1", std::nullopt, std::nullopt, "0"));
  const std::uint16_t port = info.spec.bind_port;
  const std::string tp = be16(target.port());
  const std::string loopback = bytes({127, 0, 0, 1});

  struct Case {
    const char* name;
    std::string send;   // all of it at once, then the client's end
    std::string reply;  // everything the client reads back
    std::string error;  // last_error after the case ("{}" is the client); empty: success
  };
  const std::string long_field(300, 'u');
  const Case cases[] = {
      {"socks5 ipv4, data before the reply", bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + loopback +
           tp + "data",
       bytes({5, 0}) + kS5Success + "got:data", ""},
      {"socks5 offers 00 among others", bytes({5, 3, 2, 1, 0}) + bytes({5, 1, 0, 3, 9}) +
           "127.0.0.1" + tp + "x",
       bytes({5, 0}) + kS5Success + "got:x", ""},
      {"socks5 ipv6 destination unreachable",
       bytes({5, 1, 0}) + bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1}) + tp,
       bytes({5, 0}) + kS5Refused, "t1 could not connect to ::1:" + std::to_string(target.port())},
      {"socks5 username/password only", bytes({5, 1, 2}), bytes({5, 0xFF}),
       "socks client {} offered no 'no authentication' method"},
      {"socks5 BIND", bytes({5, 1, 0}) + bytes({5, 2, 0, 1}) + loopback + tp,
       bytes({5, 0}) + kS5NoCommand, "socks client {}: only CONNECT is supported"},
      {"socks5 UDP ASSOCIATE", bytes({5, 1, 0}) + bytes({5, 3, 0, 1}) + loopback + tp,
       bytes({5, 0}) + kS5NoCommand, "socks client {}: only CONNECT is supported"},
      {"socks5 address type 5", bytes({5, 1, 0}) + bytes({5, 1, 0, 5}) + loopback + tp,
       bytes({5, 0}), "socks client {}: bad address type 5"},
      {"socks5 refused destination", bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + loopback +
           be16(refused),
       bytes({5, 0}) + kS5Refused, "t1 could not connect to 127.0.0.1:" + std::to_string(refused)},
      {"socks5 name with a NUL", bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 14}) +
           std::string("127.0.0.1\0evil", 14) + tp,
       bytes({5, 0}) + kS5Refused, "socks client {}: host name holds a NUL byte"},
      {"socks5 early eof in the methods", bytes({5, 2, 0}), "", "socks client {}: early eof"},
      {"socks4", bytes({4, 1}) + tp + loopback + "user" + bytes({0}) + "four",
       kS4Granted + "got:four", ""},
      {"socks4a", bytes({4, 1}) + tp + bytes({0, 0, 0, 1}) + "u" + bytes({0}) + "127.0.0.1" +
           bytes({0}) + "4a",
       kS4Granted + "got:4a", ""},
      {"socks4 BIND after the user id", bytes({4, 2}) + tp + loopback + "user" + bytes({0}),
       kS4Rejected, "socks client {}: only CONNECT is supported"},
      {"socks4 refused destination", bytes({4, 1}) + be16(refused) + loopback + bytes({0}),
       kS4Rejected, "t1 could not connect to 127.0.0.1:" + std::to_string(refused)},
      {"socks4 user id of 300 bytes", bytes({4, 1}) + tp + loopback + long_field + bytes({0}),
       kS4Rejected, "socks client {}: user id longer than 256 bytes"},
      {"socks4a host name of 300 bytes", bytes({4, 1}) + tp + bytes({0, 0, 0, 1}) + bytes({0}) +
           long_field + bytes({0}),
       kS4Rejected, "socks client {}: host name longer than 256 bytes"},
      {"a web request", "GET / HTTP/1.1\r\n\r\n", "", "socks client {}: unsupported SOCKS version 71"},
      {"closed at once", "", "", "socks client {}: unexpected end of file"},
  };
  std::uint64_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    const std::string me = "127.0.0.1:" + std::to_string(client.local_port());
    client.send(c.send);
    client.shutdown_send();
    EXPECT_EQ(client.read_to_end(), c.reply);
    if (c.error.empty()) {
      EXPECT_EQ(listed(env, info.id).failures, failures);
      continue;
    }
    ++failures;
    ForwardInfo now;
    ASSERT_TRUE(eventually([&] { return (now = listed(env, info.id)).failures == failures; }));
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, me);
    ASSERT_TRUE(now.last_error.has_value());
    EXPECT_EQ(now.last_error->substr(0, expected.size()), expected) << *now.last_error;
  }
  EXPECT_EQ(listed(env, info.id).connections, std::size(cases));
}

TEST(DynamicForward, CurlThroughEachSocksVersion) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("t1", *sshd)});
  TcpTarget web(TcpTarget::Kind::kHttp);
  ForwardInfo info = info_of(forward_add(env, "t1", std::nullopt, std::nullopt, "0"));
  const std::string proxy = "127.0.0.1:" + std::to_string(info.spec.bind_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  for (const char* flag : {"--socks5-hostname", "--socks5", "--socks4a", "--socks4"}) {
    SCOPED_TRACE(flag);
    ProgramRun r = run_program({"curl", "-sS", "--max-time", "60", flag, proxy, url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
  }
  ForwardInfo now = listed(env, info.id);
  EXPECT_EQ(now.connections, 4u);
  EXPECT_EQ(now.failures, 0u);
}

}  // namespace
}  // namespace vorn::test
