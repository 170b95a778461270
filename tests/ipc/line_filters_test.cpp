#include "core/ipc/line_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

using Lines = std::vector<std::string>;

template <class Next>
Lines collect(std::string_view text, Next next) {
  LineSplitter lines(text);
  Lines out;
  while (auto line = next(lines)) out.emplace_back(*line);
  EXPECT_EQ(next(lines), std::nullopt);  // stays exhausted
  return out;
}

Lines plain(std::string_view text) {
  return collect(text, [](LineSplitter& s) { return s.next(); });
}

TEST(LineSplitter, Rules) {
  EXPECT_EQ(plain(""), Lines{});
  EXPECT_EQ(plain("a\n"), Lines{"a"});
  EXPECT_EQ(plain("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(plain("a\r\nb\r"), (Lines{"a", "b\r"}));
  EXPECT_EQ(plain("\n"), Lines{""});
}

TEST(LineFilters, FactsAndLoginOutput) {
  auto facts = [](std::string_view t) { return collect(t, facts_lines_next); };
  EXPECT_EQ(
      facts("Linux\r\n6.1\r\nx86_64\r\nweb1\r\nDebian 12\r\nCHARMAP=UTF-8\r\nUTF8LOC=C.UTF-8\r\n"),
      (Lines{"Linux", "6.1", "x86_64", "web1", "Debian 12"}));
  EXPECT_EQ(facts("a\n\ncharmap=x\n CHARMAP=y\nUTF8LOC\nshort\nCHARMAP=\nz"),
            (Lines{"a", "", "charmap=x", " CHARMAP=y", "UTF8LOC", "short", "z"}));

  auto login = [](std::string_view t) { return collect(t, split_lines_next); };
  EXPECT_EQ(login("\n  \t \nWelcome\n__vorn_p() { :; }\nx __vorn_prompt y\n  indented\n"
                  "\xc2\xa0\xe3\x80\x80\nlast"),
            (Lines{"Welcome", "  indented", "last"}));
  // Overlong spellings of a space and stray bytes are no UTF-8, so no white space.
  EXPECT_EQ(login("\xc0\xa0\n\xe0\x80\xa0\n\xf8\x80\x80\xa0\n\xa0\n"),
            (Lines{"\xc0\xa0", "\xe0\x80\xa0", "\xf8\x80\x80\xa0", "\xa0"}));
}

TEST(LineFilters, UnlistedCopyEntries) {
  const std::vector<CopyPlanEntry> entries{{"", "a"}, {"", "b"}, {"", "c"}, {"", "D"}};
  const PathTable none;
  TransferCursor all{entries, &none, &none, 1, 4};
  std::vector<std::size_t> got;
  while (auto i = transfer_next_unlisted_entry(all)) got.push_back(*i);
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(transfer_next_unlisted_entry(all), std::nullopt);

  const PathTable second{{"b", ""}, {"d", ""}};
  TransferCursor skip{entries, &none, &second, 0, 4};
  got.clear();
  while (auto i = transfer_next_unlisted_entry(skip)) got.push_back(*i);
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 2, 3}));  // "D" differs from "d" in case

  TransferCursor done{entries, &none, &none, 4, 4};
  EXPECT_EQ(transfer_next_unlisted_entry(done), std::nullopt);
}

}  // namespace
}  // namespace vorn
