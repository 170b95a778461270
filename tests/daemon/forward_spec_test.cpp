/*
 * Checks how the text of a port forward is split into a bind address, a bind port and a target,
 * and which error a bad text gives. One table holds accepted forms with their parsed fields,
 * another holds texts refused for a port, and two single cases have the wrong number of fields.
 * The last test covers how an endpoint is shown.
 */
#include "core/ipc/forward_spec.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// A dynamic forward has no fixed target, so its rows expect an empty host and port 0.
struct SpecCase {
  ForwardKind kind;
  const char* text;
  const char* bind_addr;
  int bind_port;
  const char* target_host;
  int target_port;
};

TEST(ForwardSpec, ParsesTheForms) {
  const SpecCase cases[] = {
      {ForwardKind::kDynamic, "1080", "127.0.0.1", 1080, "", 0},
      {ForwardKind::kDynamic, "0.0.0.0:1080", "0.0.0.0", 1080, "", 0},
      {ForwardKind::kDynamic, "[::1]:1080", "::1", 1080, "", 0},
      {ForwardKind::kDynamic, ":1080", "", 1080, "", 0},
      {ForwardKind::kLocal, "8080:[fe80::1]:80", "127.0.0.1", 8080, "fe80::1", 80},
      {ForwardKind::kLocal, "[::]:8080:db:5432", "::", 8080, "db", 5432},
      {ForwardKind::kRemote, "0.0.0.0:9000:localhost:3000", "0.0.0.0", 9000, "localhost", 3000},
      {ForwardKind::kLocal, "+80:db:+22", "127.0.0.1", 80, "db", 22},
      {ForwardKind::kLocal, "0:db:22", "127.0.0.1", 0, "db", 22},
      {ForwardKind::kRemote, "0:localhost:3000", "127.0.0.1", 0, "localhost", 3000},
      {ForwardKind::kLocal, "1::2", "127.0.0.1", 1, "", 2},
  };
  for (const auto& c : cases) {
    auto spec = parse_forward_spec(c.kind, c.text);
    ASSERT_TRUE(spec.ok()) << c.text << ": " << spec.error().message;
    EXPECT_EQ(spec->kind, c.kind) << c.text;
    EXPECT_EQ(spec->bind_addr, c.bind_addr) << c.text;
    EXPECT_EQ(spec->bind_port, c.bind_port) << c.text;
    EXPECT_EQ(spec->target_host, c.target_host) << c.text;
    EXPECT_EQ(spec->target_port, c.target_port) << c.text;
  }
}

TEST(ForwardSpec, RefusesWithTheWholeText) {
  // 65536 is one above the highest port. In ":db:80" the three fields make the empty first one the
  // port, not a bind address.
  const std::pair<ForwardKind, std::string> bad_port[] = {
      {ForwardKind::kLocal, "-80:db:80"},
      {ForwardKind::kLocal, "80a:db:80"},
      {ForwardKind::kLocal, "65536:db:80"},
      {ForwardKind::kLocal, ":db:80"},
      {ForwardKind::kLocal, " 80:db:80"},
      {ForwardKind::kLocal, "80:db:99999"},
      {ForwardKind::kDynamic, "a]:1080"},
      {ForwardKind::kDynamic, "+"},
      // A target port 0 can only be refused by the host: every connection would fail.
      {ForwardKind::kLocal, "80:db:0"},
      {ForwardKind::kLocal, "80:db:+0"},
      {ForwardKind::kRemote, "9000:localhost:00"},
  };
  for (const auto& [kind, text] : bad_port) {
    auto spec = parse_forward_spec(kind, text);
    ASSERT_FALSE(spec.ok()) << text;
    EXPECT_EQ(spec.error().code, ErrorCode::kUsage);
    EXPECT_EQ(spec.error().message, "bad port in '" + text + "'");
    EXPECT_FALSE(spec.error().hint.has_value());
  }
  // A wrong number of fields is reported with the expected form, before any complaint about a
  // port: "a:b:c" has no number at all and still gets this message.
  auto two = parse_forward_spec(ForwardKind::kLocal, "8080:db");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message, "bad forward spec '8080:db' (expected [bind:]port:host:hostport)");
  auto three = parse_forward_spec(ForwardKind::kDynamic, "a:b:c");
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message, "bad dynamic forward spec 'a:b:c' (expected [bind:]port)");
}

TEST(ForwardSpec, EndpointDisplay) {
  EXPECT_EQ(endpoint_display(Endpoint{"web1", "/etc/hosts"}), "web1:/etc/hosts");
  // Without a host the path stands alone; the colon here belongs to the path.
  EXPECT_EQ(endpoint_display(Endpoint{std::nullopt, "C:\\tmp\\x"}), "C:\\tmp\\x");
}

}  // namespace
}  // namespace vorn
