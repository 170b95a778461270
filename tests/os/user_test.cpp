#include "os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vorn::os {
namespace {

TEST(User, NameComesFromThePasswordDatabaseNotTheEnvironment) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_name;
  EXPECT_EQ(current_uid(), ::getuid());

  {
    test::ScopedEnv user("USER", "somebody-else");
    EXPECT_EQ(current_user_name(), expected);
  }
  test::ScopedEnv no_user("USER", nullptr);
  EXPECT_EQ(current_user_name(), expected);
}

TEST(User, HomeComesFromThePasswordDatabaseNotTheEnvironment) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::optional<std::string> expected;
  if (pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') expected = pw->pw_dir;
  test::ScopedEnv home("HOME", "/elsewhere");
  EXPECT_EQ(current_user_home(), expected);
}

}  // namespace
}  // namespace vorn::os
