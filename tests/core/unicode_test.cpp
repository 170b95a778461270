#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(SshTokens, CapitalizeFirst) {
  EXPECT_EQ(capitalize_first("password"), "Password");
  EXPECT_EQ(capitalize_first("Sudo password"), "Sudo password");
  EXPECT_EQ(capitalize_first("1st"), "1st");
  EXPECT_EQ(capitalize_first("\xC3\x9F"
                             "e"),
            "SSe");
  EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace vorn
