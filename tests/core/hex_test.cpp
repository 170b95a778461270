#include "core/hex.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff10");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}

}  // namespace
}  // namespace vorn
