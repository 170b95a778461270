/*
 * Pins the exact JSON text of request envelopes and responses, and what their readers accept or
 * refuse. Envelopes go out through serialize_json and come back through envelope_from_line, while
 * response_from_line yields a body that holds either Ok or Error. Written lines are compared as
 * whole strings, so key order and the presence of optional keys count as part of the format. The
 * last test covers how two build versions are judged to speak the same protocol.
 */
#include "core/ipc/envelope.hpp"

#include <gtest/gtest.h>

#include "core/version.hpp"

namespace vorn {
namespace {

// Leaves observer at its default, so the first expected text has no such key.
Envelope ping_envelope() {
  Envelope e;
  e.token = "abcdefghijkmnpqrstuvwxyz23456789";
  e.version = "0.3.2+1/2";
  e.client_pid = 4242;
  e.client_cwd = "/work/é";
  e.request.params = req::Ping{};
  return e;
}

TEST(Envelope, WritesItsKeysInOrder) {
  Envelope e = ping_envelope();
  std::string line;
  serialize_json(e, line);
  EXPECT_EQ(line,
            "{\"token\":\"abcdefghijkmnpqrstuvwxyz23456789\",\"version\":\"0.3.2+1/2\","
            "\"client_pid\":4242,\"client_cwd\":\"/work/é\",\"request\":{\"method\":\"ping\"}}");
  // The prefix has to be the literal start of the line, which holds only while the token is the
  // first key written.
  EXPECT_TRUE(line.starts_with(envelope_prefix(e.token)));

  // The two optional values are written differently: observer appears only when true, while an
  // empty client_cwd stays in the line as null.
  e.observer = true;
  e.client_cwd.reset();
  line.clear();
  serialize_json(e, line);
  EXPECT_EQ(line,
            "{\"token\":\"abcdefghijkmnpqrstuvwxyz23456789\",\"version\":\"0.3.2+1/2\","
            "\"client_pid\":4242,\"client_cwd\":null,\"observer\":true,"
            "\"request\":{\"method\":\"ping\"}}");
  auto back = envelope_from_line(line);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->token, e.token);
  EXPECT_TRUE(back->observer);
  EXPECT_FALSE(back->client_cwd.has_value());
  EXPECT_EQ(back->request.method_name(), "ping");
}

TEST(Envelope, ReadingRules) {
  // Key order, outer spaces and an unknown key with nested values do not matter. The absent
  // observer reads as false and the absent client_cwd as empty.
  auto ok = envelope_from_line(
      " {\"request\":{\"method\":\"daemon_status\"},\"extra\":[1,{\"a\":2}],\"client_pid\":7,"
      "\"version\":\"v\",\"token\":\"t\"} ");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->client_pid, 7u);
  EXPECT_FALSE(ok->observer);
  EXPECT_FALSE(ok->client_cwd.has_value());

  struct Bad {
    const char* line;
    const char* message;
  };
  // Each line breaks one rule. 4294967296 is 2^32, one more than a u32 holds.
  const Bad bad[] = {
      {R"({"token":"t","version":"v","request":{"method":"ping"}})", "missing field `client_pid`"},
      {R"({"token":"t","token":"u","version":"v","client_pid":1,"request":{"method":"ping"}})",
       "duplicate field `token`"},
      {R"({"token":"t","version":"v","client_pid":4294967296,"request":{"method":"ping"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"token":"t","version":"v","client_pid":1,"request":{"method":"ping"}} x)",
       "trailing characters"},
      {R"({"token":"t","version":"v","client_pid":1,"request":{"method":"nope"}})", "unknown variant `nope`"},
  };
  for (const auto& b : bad) {
    auto r = envelope_from_line(b.line);
    ASSERT_FALSE(r.ok()) << b.line;
    // Only the start is compared, so a message may go on after it, for example with a position.
    EXPECT_TRUE(r.error().message().starts_with(b.message)) << r.error().text();
  }
}

TEST(Response, ReadsBothShapesAndNothingElse) {
  auto ok = response_from_line(R"({"result":null})");
  ASSERT_TRUE(ok.ok());
  const auto& body = std::get<Response::Ok>(ok->body);
  EXPECT_TRUE(body.result.is_null());
  EXPECT_FALSE(body.daemon.has_value());

  // A null daemon reads the same as one left out.
  auto null_daemon = response_from_line(R"({"result":{"a":1},"daemon":null})");
  ASSERT_TRUE(null_daemon.ok());
  EXPECT_FALSE(std::get<Response::Ok>(null_daemon->body).daemon.has_value());

  auto marked = response_from_line(R"({"result":1,"daemon":"0.3.2+9/2"})");
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(std::get<Response::Ok>(marked->body).daemon, "0.3.2+9/2");

  auto err = response_from_line(R"({"error":{"code":"NOT_FOUND","message":"x"}})");
  ASSERT_TRUE(err.ok());
  const auto& e = std::get<Error>(err->body);
  EXPECT_EQ(e.code, ErrorCode::kNotFound);
  EXPECT_EQ(e.message, "x");
  EXPECT_FALSE(e.hint.has_value());

  // All four are valid JSON of the wrong shape and share one message, even where only the error
  // code is unknown.
  for (const char* line : {"{}", R"({"error":{"code":"NOPE","message":"x"}})", "[1]",
                           R"({"error":null})"}) {
    auto r = response_from_line(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum Response");
  }
  // Text that is not JSON keeps the parser's own message instead.
  auto not_json = response_from_line("{x");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().message(), "key must be a string");

  // The writer and the reader agree.
  std::string line;
  serialize_json(Response{Error(ErrorCode::kBusy, "m", "h")}, line);
  EXPECT_EQ(line, R"({"error":{"code":"BUSY","message":"m","hint":"h"}})");
  auto back = response_from_line(line);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<Error>(back->body), Error(ErrorCode::kBusy, "m", "h"));
}

TEST(BuildVersion, ProtocolPartsAndTheUnsetCell) {
  // The test program never fills the cell.
  EXPECT_EQ(build_version(), "0.3.2+0/2");
  EXPECT_EQ(build_stamp(), "0");
  // What follows the slash decides: 2 equals 2 although release and stamp differ. Without a slash,
  // "0.3.1" does not match a version that has one, but "a" and "b" match each other. The part is
  // compared whole, so 2 is not 22.
  EXPECT_TRUE(same_protocol_version("0.3.2+1/2", "0.4.0+9/2"));
  EXPECT_FALSE(same_protocol_version("0.3.2+1/2", "0.3.2+1/3"));
  EXPECT_FALSE(same_protocol_version("0.3.2+1/2", "0.3.1"));
  EXPECT_TRUE(same_protocol_version("a", "b"));
  EXPECT_FALSE(same_protocol_version("0.3.2+1/2", "0.3.2+1/22"));
}

}  // namespace
}  // namespace vorn
