#include "core/secure_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {
namespace {

// The bytes an object is made of, copied out while it lives: where a short
// string keeps its text, and so where a wipe that stops at the size or a move
// leaves a secret behind.
template <class T>
std::string representation(const T& object) {
  std::string out(sizeof object, '\0');
  std::memcpy(out.data(), &object, sizeof object);
  return out;
}

// Whether the object still holds the end of `secret`. The first bytes do not
// count: emptying a string writes its terminator over them, wiped or not.
template <class T>
bool holds_end_of(const T& object, std::string_view secret) {
  return representation(object).find(secret.substr(secret.size() - 4)) != std::string::npos;
}

TEST(SecureMemory, WipesExactlyTheBytesNamed) {
  struct Case {
    std::size_t at, n;
  };
  const Case cases[] = {{0, 0}, {8, 0}, {0, 8}, {2, 4}, {7, 1}};
  for (const auto& [at, n] : cases) {
    std::array<char, 8> buf;
    buf.fill('x');
    secure_wipe(buf.data() + at, n);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], i >= at && i < at + n ? '\0' : 'x')
          << "at " << at << " n " << n << ": " << i;
    }
  }
  secure_wipe(nullptr, 0);  // nothing to wipe, nothing touched
}

TEST(SecureMemory, StringWipeReachesBeyondTheText) {
  // Each secret fits a short string's own buffer, where a shorter text after it
  // leaves its tail beyond the size, and emptying leaves all but its first byte.
  const std::pair<std::string, std::string> cases[] = {
      {"hunter2-hunter", "ab"},
      {"hunter2-hunter", ""},
      {"hunter2", "hunter2"},
  };
  for (const auto& [secret, later] : cases) {
    std::string s = secret;
    s = later;
    secure_wipe(s);
    EXPECT_TRUE(s.empty()) << secret;
    EXPECT_FALSE(holds_end_of(s, secret)) << secret << " then " << later;
  }
}

TEST(SecureMemory, TakeSecretEmptiesTheSourceAndLeavesNothingBehind) {
  const std::optional<std::string> cases[] = {
      std::nullopt,
      std::string("hunter2"),        // kept in the string object itself
      std::string(64, 's') + "end",  // kept on the heap
  };
  for (const auto& secret : cases) {
    std::optional<std::string> from = secret;
    const std::optional<std::string> out = take_secret(from);
    EXPECT_EQ(out, secret);
    EXPECT_FALSE(from.has_value());
    if (secret) {
      EXPECT_FALSE(holds_end_of(from, *secret)) << *secret;
    }
  }
}

}  // namespace
}  // namespace vorn
