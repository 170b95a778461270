#include "core/log_tail.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::TempDir;
using test::write_file;

TEST(LogTail, LastLinesOfSmallFiles) {
  struct Case {
    std::string content;
    std::uint64_t lines;
    std::string expected;
  };
  const Case cases[] = {
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\r\nb\r\nc\r\n", 2, "b\nc"},
      {"a\nb\nc\n", 1, "c"},
      {"a\nb\nc\n", 3, "a\nb\nc"},
      {"a\nb\nc\n", 10, "a\nb\nc"},
      {"a\nb\n\n", 1, ""},  // the last line is empty
      {"a\nb\n\n", 2, "b\n"},
      {"", 5, ""},
      {"\n", 1, ""},
      {"only", 1, "only"},
      {"x\rx\nlast\r", 2, "x\rx\nlast\r"},  // a CR not before an LF stays
      {"ok\n\xFF\xFEz\n", 1, "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"a\nb\nc\nd\ne\nf\ng\nh\n", 3, "f\ng\nh"},  // fewer lines than bytes: scanned
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "log", c.content);
    Result<std::string> tail = read_file_tail((dir / "log").string(), c.lines);
    ASSERT_TRUE(tail.ok()) << tail.error().message;
    EXPECT_EQ(*tail, c.expected) << c.content << " / " << c.lines;
  }
}

TEST(LogTail, ZeroLinesNeedsNoFileAndMissingFileFails) {
  TempDir dir;
  Result<std::string> none = read_file_tail((dir / "missing").string(), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  Result<std::string> missing = read_file_tail((dir / "missing").string(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kIo);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(LogTail, FindsTheTailAcrossBlocks) {
  TempDir dir;
  // 3000 lines of 100 bytes: the last 1000 lines start 100,000 bytes before the end,
  // beyond the first 64 KiB block.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i);
    content += line + std::string(99 - line.size(), '.') + "\n";
  }
  write_file(dir / "log", content);
  Result<std::string> tail = read_file_tail((dir / "log").string(), 1000);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, content.substr(200'000, 100'000 - 1));

  // One line longer than a block comes back whole.
  const std::string long_line(200'000, 'L');
  write_file(dir / "long", "first\n" + long_line + "\nlast\n");
  tail = read_file_tail((dir / "long").string(), 2);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, long_line + "\nlast");
}

}  // namespace
}  // namespace vorn
