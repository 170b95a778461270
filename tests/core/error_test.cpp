#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/result.hpp"

namespace vorn {
namespace {

TEST(Error, CodesRoundTripByExactName) {
  EXPECT_EQ(error_code_name(ErrorCode::kUsage), "USAGE");
  EXPECT_EQ(error_code_name(ErrorCode::kInternal), "INTERNAL");
  EXPECT_EQ(error_code_from_name("SESSION_CLOSED"), ErrorCode::kSessionClosed);
  EXPECT_EQ(static_cast<int>(*error_code_from_name("SESSION_CLOSED")), 9);
  for (const char* bad : {"usage", "Usage", "", "USAGE "}) {
    EXPECT_FALSE(error_code_from_name(bad).has_value()) << bad;
  }
  EXPECT_EQ(unknown_error_code_message("usage"),
            "unknown variant `usage`, expected one of `USAGE`, `NOT_FOUND`, `ALREADY_EXISTS`, "
            "`CONNECT`, `AUTH`, `HOST_KEY_MISMATCH`, `TIMEOUT`, `SECRET`, `REMOTE`, "
            "`SESSION_CLOSED`, `BUSY`, `DAEMON`, `IO`, `INTERNAL`");
}

TEST(Error, DisplayText) {
  EXPECT_EQ(error_display_text(Error::io("write x: full")), "Io: write x: full");
  EXPECT_EQ(error_display_text(Error(ErrorCode::kHostKeyMismatch, "m", "h")),
            "HostKeyMismatch: m (hint: h)");
  EXPECT_EQ(error_display_text(Error(ErrorCode::kNotFound, "m", "")), "NotFound: m (hint: )");
  EXPECT_EQ(error_code_display_name(ErrorCode::kSessionClosed), "SessionClosed");
}

TEST(Error, ConstructorsAndHints) {
  Error e = Error::usage("bad");
  EXPECT_EQ(e.code, ErrorCode::kUsage);
  EXPECT_FALSE(e.hint.has_value());
  e = std::move(e).with_hint("first").with_hint("");
  ASSERT_TRUE(e.hint.has_value());
  EXPECT_EQ(*e.hint, "");  // an empty hint is present, and the second replaced the first

  Error refused = exec_refused_error();
  EXPECT_EQ(refused.code, ErrorCode::kRemote);
  EXPECT_EQ(refused.message, "server refused to execute the command");
  EXPECT_FALSE(refused.hint.has_value());
}

TEST(Error, Conversions) {
  Error io = Error::from_io(ENOENT);
  EXPECT_EQ(io.code, ErrorCode::kIo);
  EXPECT_EQ(io.message, "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_json("x at line 1 column 2").message, "json: x at line 1 column 2");
  EXPECT_EQ(Error::from_json("x").code, ErrorCode::kInternal);
  EXPECT_EQ(Error::from_toml_ser("y").message, "toml serialize: y");
  Error re = Error::from_regex("z");
  EXPECT_EQ(re.code, ErrorCode::kUsage);
  EXPECT_EQ(re.message, "invalid regex: z");
  EXPECT_EQ(make_error(ErrorCode::kIo, "write {}: {}", "a", 3).message, "write a: 3");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::usage("not positive");
  return v;
}

Result<int> doubled(int v) {
  VORN_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  VORN_TRY(parse_positive(v));
  return {};
}

TEST(Result, PropagatesErrorsAndValues) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().message, "not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(0).ok());
  Result<std::string> s = std::string("v");
  EXPECT_EQ(s->size(), 1u);
}

}  // namespace
}  // namespace vorn
