#include "core/transcript.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "core/terminal_text.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

const std::string kMark(kRecordMark);

class TranscriptFiles : public testing::Test {
 protected:
  TranscriptFiles() {
    home_.root = dir_.str();
    fs::create_directory(home_.sessions_dir());
  }

  // Writes a file in `sessions` with a last-write time `age_secs` seconds in the past.
  std::string put(const std::string& name, int age_secs) {
    const fs::path p = fs::path(home_.sessions_dir()) / name;
    test::write_file(p, "x");
    fs::last_write_time(p, base_ - std::chrono::seconds(age_secs));
    return p.string();
  }

  test::TempDir dir_;
  DataHome home_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(TranscriptFiles, FindsTheNewestFileOfTheSession) {
  put("s1.log", 30);
  const std::string named = put("s1-build.log", 10);
  put("x-s1.log", 20);
  put("s10.log", 1);  // another session
  put("s1.txt", 1);   // not a transcript
  EXPECT_EQ(*transcript_find_latest(home_, "s1"), named);

  const std::string prefixed = put("x-s1.log", 5);
  EXPECT_EQ(*transcript_find_latest(home_, "s1"), prefixed);
  EXPECT_EQ(*transcript_find_latest(home_, "s10"),
            (fs::path(home_.sessions_dir()) / "s10.log").string());
  EXPECT_EQ(*transcript_find_latest(home_, "s2"), std::nullopt);
  EXPECT_EQ(*transcript_find_latest(home_, ""), std::nullopt);
}

TEST_F(TranscriptFiles, EqualTimesPickTheGreatestPath) {
  put("a-s7.log", 3);
  const std::string last = put("s7-zz.log", 3);
  put("s7-aa.log", 3);
  EXPECT_EQ(*transcript_find_latest(home_, "s7"), last);
}

// A folder that is not there holds no transcript; one that cannot be listed is no empty
// one: its error names it (here a file in the folder's place, which root meets too).
TEST(Transcript, AMissingSessionsFolderHasNoneAndAnUnlistableOneIsAnError) {
  test::TempDir dir;
  DataHome home;
  home.root = (dir / "nothing").string();
  EXPECT_EQ(*transcript_find_latest(home, "s1"), std::nullopt);
  home.root = dir.str();
  test::write_file(dir / "sessions", "not a folder");
  auto found = transcript_find_latest(home, "s1");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().code, ErrorCode::kIo);
  EXPECT_EQ(found.error().message,
            "read " + home.sessions_dir() + ": Not a directory (os error 20)");
}

// The wrapper as the remote shell echoes a typed command.
std::string echoed_wrapper(const std::string& quoted_command) {
  return "$  printf '%s_%s\\n' __VORN_B abcd1234; eval " + quoted_command +
         "; printf '\\n%s_%s_%s\\n' __VORN_E abcd1234 \"$?\"\n";
}

TEST(Transcript, WrapperBecomesTheCommandWithoutRunRecords) {
  const std::string raw = echoed_wrapper("'echo '\\''hi'\\'''") +
                          "__VORN_B_abcd1234\nhi\n__VORN_E_abcd1234_0\n" + echoed_wrapper("ls") +
                          "file\n__VORN_E_abcd1234_2\n";
  EXPECT_EQ(render_transcript(raw), (std::vector<std::string>{"$ echo 'hi'", "hi", "[exit 0]",
                                                              "$ ls", "file", "[exit 2]"}));
}

TEST(Transcript, RunRecordsCarryTheCommands) {
  const std::string raw = kMark + "run echo 'hi'\n" + echoed_wrapper("'echo '\\''hi'\\'''") +
                          "__VORN_B_abcd1234\nhi\n__VORN_E_abcd1234_127\n" + kMark + "input y\n" +
                          kMark + "detach\n" + kMark + "run\n" + kMark + "input\n";
  EXPECT_EQ(render_transcript(raw),
            (std::vector<std::string>{"$ echo 'hi'", "hi", "[exit 127]", "[input] y", "[detach]",
                                      "[run]", "[input]"}));
}

TEST(Transcript, FullScreenProgramsKeepOnlyScreensRecordsAndExits) {
  const std::string raw = "before\n" + kMark + "tui-begin\nraw noise\n\x1b[2Jmore noise\n" + kMark +
                          "screen\n top  \n" + kMark + "screen-end\nnoise again\n" +
                          "__VORN_E_abcd1234_0\n" + kMark + "tui-end\nafter\n";
  EXPECT_EQ(render_transcript(raw),
            (std::vector<std::string>{
                "before", "[full-screen program started; screens below are what was returned]",
                "--- screen ---", " top", "--- end screen ---", "[exit 0]",
                "[full-screen program ended]", "after"}));
}

TEST(Transcript, DropsHookLinesAndFoldsRepeats) {
  const std::string raw =
      "\n\n__vorn_p() { printf '\\033]6973;P\\007'; }\nx\n\033]6973;P\033\\\n"
      "a\na\na\na\nb\nb\n\n\n\nc\nprogress 10%\rprogress 100%\n\n";
  EXPECT_EQ(render_transcript(raw),
            (std::vector<std::string>{"x", "a", "[x 3 identical lines]", "b", "b", "", "c",
                                      "progress 100%", ""}));
}

}  // namespace
}  // namespace vorn
