#include "os/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace vorn::os {
namespace {

TEST(User, NameComesFromThePasswordDatabaseNotTheEnvironment) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_name;
  EXPECT_EQ(current_uid(), ::getuid());

  const char* old_user = std::getenv("USER");
  const std::string saved = old_user ? old_user : "";
  ::setenv("USER", "somebody-else", 1);
  EXPECT_EQ(current_user_name(), expected);
  ::unsetenv("USER");
  EXPECT_EQ(current_user_name(), expected);
  if (old_user) ::setenv("USER", saved.c_str(), 1);
}

TEST(User, HomeComesFromThePasswordDatabaseNotTheEnvironment) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::optional<std::string> expected;
  if (pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') expected = pw->pw_dir;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(current_user_home(), expected);
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace vorn::os
