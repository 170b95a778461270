// The dispatcher's table: every one of the 45 methods reaches its arm; none answers the
// not-available refusal.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "env/engine_env.hpp"

namespace vorn::test {
namespace {

TEST(Dispatcher, EveryMethodReachesItsArm) {
  EngineEnv env;
  const std::size_t shutdown = *request_method_index("shutdown");
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (i == shutdown) continue;
    const std::string_view name = kRequestMethodNames[i];
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(method_is_served(i));
    Answer a = env.call(default_request(i));
    const Error refusal =
        Error::usage(fmt::format("'{}' is not available in this build yet", name));
    EXPECT_TRUE(a.ok() || a.error() != refusal);
  }
  // The arms that answer from the engine's own tables, with default params.
  Answer disconnect = env.call(default_request(*request_method_index("host_disconnect")));
  ASSERT_TRUE(disconnect.ok());
  EXPECT_EQ(json::to_compact(*disconnect), R"({"host":"","disconnected":true})");
  Answer list = env.call(default_request(*request_method_index("operation_list")));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(json::to_compact(*list), "[]");
  Answer exec = env.call(default_request(*request_method_index("exec")));
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message, "empty host selector");

  // Last: the shutdown, after which the gate refuses every other method.
  Answer stop = env.call(default_request(shutdown));
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(json::to_compact(*stop), R"({"stopping":true})");
  Answer late = env.call(default_request(*request_method_index("session_list")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(),
            Error(ErrorCode::kBusy, "daemon is stopping; request was not dispatched"));
}

}  // namespace
}  // namespace vorn::test
