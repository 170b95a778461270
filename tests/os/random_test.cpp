#include "os/random.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::os {
namespace {

TEST(Random, FillsLargeRequestsCompletelyAndDiffersPerDraw) {
  // getrandom may return short above 256 bytes; the tail must still be filled.
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  std::error_code ec;
  random_bytes(a.data(), a.size(), ec);
  ASSERT_FALSE(ec) << ec.message();
  random_bytes(b.data(), b.size(), ec);
  ASSERT_FALSE(ec);
  EXPECT_NE(a, b);
  const auto zero = [](unsigned char c) { return c == 0; };
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), zero));
  random_bytes(nullptr, 0, ec);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace vorn::os
