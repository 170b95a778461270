#include "core/shell_quote.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ShellQuote, QuotesAllButSafeWords) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"ls", "ls"},
      {"aZ09-_./=:@%+,", "aZ09-_./=:@%+,"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"$HOME", "'$HOME'"},
      {"a;rm", "'a;rm'"},
      {"~", "'~'"},
      {"a=b", "a=b"},
      // zsh expands a word beginning with "=" to a command's path.
      {"=ls", "'=ls'"},
      {"=", "'='"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, RemotePathArgExpandsOnlyOurOwnHome) {
  struct Case {
    std::string path;
    std::string arg;
  };
  const Case cases[] = {
      {"~", "\"$HOME\""},
      {"~/my dir", "\"$HOME\"/'my dir'"},
      {"~/", "\"$HOME\"/''"},
      {"~/x", "\"$HOME\"/x"},
      {"/tmp/x", "/tmp/x"},
      {"~root/x", "'~root/x'"},
      {"", "''"},
      {"rel/it's", "'rel/it'\\''s'"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_path_arg(c.path), c.arg) << c.path;
}

}  // namespace
}  // namespace vorn
