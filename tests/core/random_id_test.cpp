#include "core/random_id.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(RandomId, LengthAndAlphabet) {
  EXPECT_EQ(random_id(0), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id(32);
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
      ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
      seen.insert(c);
    }
  }
  // 6400 draws reach every one of the 32 characters, and never l, o, 0 or 1.
  EXPECT_EQ(seen.size(), 32u);
  for (char c : {'l', 'o', '0', '1'}) EXPECT_EQ(seen.count(c), 0u);
}

TEST(RandomId, ThreadsDrawDifferentIds) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] { ids[i] = random_id(32); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace vorn
