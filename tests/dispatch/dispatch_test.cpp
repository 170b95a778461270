// The dispatcher's table: every one of the 45 methods either reaches its arm or, for
// the subsystems this build does not have, answers the not-available refusal.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "dispatch/engine_env.hpp"

namespace vorn::test {
namespace {

// The methods this build serves. A subsystem that lands adds its methods here.
const std::set<std::string_view> kServed{
    "ping",
    "shutdown",
    "daemon_status",
    "host_test",
    "host_trust",
    "host_disconnect",
    "key_deploy",
    "exec",
    "exec_start",
    "operation_status",
    "operation_wait",
    "operation_read",
    "operation_cancel",
    "operation_list",
    "status",
    "perf",
    "diag",
    "logs",
    "session_open",
    "session_run",
    "session_send",
    "session_read",
    "session_expect",
    "session_screen",
    "session_peek",
    "session_resize",
    "session_close",
    "session_list",
    "job_start",
    "job_status",
    "job_logs",
    "job_wait",
    "job_kill",
    "job_rm",
    "job_list",
    "job_prune",
    "file_read",
    "file_write",
    "file_edit",
    "file_ls",
    "file_stat",
    "copy",
    "forward_add",
    "forward_list",
    "forward_stop",
};

TEST(Dispatcher, EveryMethodAnswersOrIsNotAvailable) {
  EngineEnv env;
  const std::size_t shutdown = *request_method_index("shutdown");
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (i == shutdown) continue;
    const std::string_view name = kRequestMethodNames[i];
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(method_is_served(i), kServed.contains(name));
    Answer a = env.call(default_request(i));
    const Error refusal =
        Error::usage(fmt::format("'{}' is not available in this build yet", name));
    if (kServed.contains(name)) {
      EXPECT_TRUE(a.ok() || a.error() != refusal);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), refusal);  // code, message and no hint
    }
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
