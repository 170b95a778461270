#include "store/ssh_tokens.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vorn {
namespace {

using Names = std::vector<std::string>;

TEST(SshTokens, Expansion) {
  test::ScopedEnv home("HOME", "/home/tester");
  test::ScopedEnv user("USER", "local");
  const TokenValues v{"192.0.2.10", 2222, "", "web"};
  struct Case {
    std::string text, expanded;
  };
  const Case cases[] = {
      {"nc %h %p", "nc 192.0.2.10 2222"},
      {"%r/%n", "/web"},
      {"%%h", "%h"},
      {"100%", "100%"},
      {"%x%", "%x%"},
      {"%C %i", "%C %i"},
      {"%d/.ssh/id_ed25519", "/home/tester/.ssh/id_ed25519"},
      {"~/%u", "~/local"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_ssh_tokens(c.text, v), c.expanded) << c.text;
  // Values are copied, never expanded again.
  EXPECT_EQ(expand_ssh_tokens("%h", TokenValues{"%p", 1, "", ""}), "%p");
  EXPECT_EQ(expand_ssh_tokens("%p", TokenValues{"", 0, "", ""}), "0");
  EXPECT_EQ(expand_ssh_tokens("%p", TokenValues{"", 65535, "", ""}), "65535");
  EXPECT_EQ(expand_ssh_tokens("%r", TokenValues{"", 22, "me", ""}), "me");
}

TEST(SshTokens, AlgorithmExpressions) {
  const Names defaults = {"a", "b", "c"};
  const Names supported = {"a", "b", "c", "d", "a+b"};
  struct Case {
    std::string expr;
    std::variant<Names, std::string> result;  // the list, or the error message
  };
  const Case cases[] = {
      {"+d", Names{"a", "b", "c", "d"}},
      {"+a", Names{"a", "b", "c"}},
      {"-b", Names{"a", "c"}},
      {"-*", std::string("algorithm expression leaves no usable algorithms")},
      {"-x", Names{"a", "b", "c"}},
      {"-?", std::string("algorithm expression leaves no usable algorithms")},
      {"^c,d", Names{"c", "d", "a", "b"}},
      {"d,a,d", Names{"d", "a"}},
      {"a+b", Names{"a+b"}},
      {"e", std::string("unsupported algorithm 'e'")},
      {"+a*", std::string("unsupported algorithm 'a*'")},
      {"a, b", std::string("invalid algorithm expression 'a, b'")},
      {"a,,b", std::string("invalid algorithm expression 'a,,b'")},
      {"a,", std::string("invalid algorithm expression 'a,'")},
      {"+", std::string("invalid algorithm expression '+'")},
      {"", std::string("invalid algorithm expression ''")},
      {"-a b", std::string("invalid algorithm expression '-a b'")},
      {"a\xE3\x80\x80"
       "b",
       std::string("invalid algorithm expression 'a\xE3\x80\x80"
                   "b'")},
  };
  for (const Case& c : cases) {
    auto r = apply_algorithm_expression(defaults, c.expr, supported);
    if (const Names* names = std::get_if<Names>(&c.result)) {
      ASSERT_TRUE(r.ok()) << c.expr << ": " << r.error().message;
      EXPECT_EQ(*r, *names) << c.expr;
    } else {
      ASSERT_FALSE(r.ok()) << c.expr;
      EXPECT_EQ(r.error(), Error::usage(std::get<std::string>(c.result))) << c.expr;
    }
  }
}

TEST(SshTokens, PathComparisons) {
  EXPECT_TRUE(path_entry_matches(" \"/opt/vorn/\" ", "/opt/vorn"));
  // Folders differing in case or by a trailing backslash are other folders here.
  EXPECT_FALSE(path_entry_matches("/Opt/Vorn/", "/opt/vorn"));
  EXPECT_FALSE(path_entry_matches("/opt/vorn\\", "/opt/vorn"));
  EXPECT_FALSE(path_entry_matches("/opt/vorn", "/opt/vorn2"));
  EXPECT_FALSE(path_entry_matches(" / ", ""));  // empty after normalising matches nothing
  EXPECT_TRUE(optional_path_equals("/opt/vorn/vorn", "/opt/vorn/"));
  EXPECT_FALSE(optional_path_equals(std::nullopt, "/opt/vorn"));
  EXPECT_FALSE(optional_path_equals("/", "/"));
  EXPECT_FALSE(optional_path_equals("vorn", ""));
}

}  // namespace
}  // namespace vorn
