// The host handlers' arms, through the engine's gate and dispatcher.

#include <gtest/gtest.h>

#include "env/engine_env.hpp"

namespace vorn::test {
namespace {

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_object()) out.push_back(e.key);
  return out;
}

TEST(HostArms, AnswerThroughTheEngine) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web", *sshd)});

  Answer tested = env.call(Request{req::HostTest{"web"}});
  ASSERT_TRUE(tested.ok()) << tested.error().message;
  EXPECT_EQ(keys_of(*tested),
            (std::vector<std::string>{"host", "ok", "auth", "connect_ms", "facts", "host_key"}));
  EXPECT_EQ(*tested->find("ok"), json::Value(true));
  const json::Value* os = tested->find("facts")->find("os");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(*os, json::Value("linux"));

  // The key was trusted on first use by the test above.
  Answer trust = env.call(Request{req::HostTrust{"web", std::nullopt}});
  ASSERT_TRUE(trust.ok()) << trust.error().message;
  EXPECT_EQ(*trust->find("status"), json::Value("known"));

  Answer deploy = env.call(Request{req::KeyDeploy{"web", "missing"}});
  ASSERT_FALSE(deploy.ok());
  EXPECT_EQ(deploy.error().message, "key 'missing' not found");
}

}  // namespace
}  // namespace vorn::test
