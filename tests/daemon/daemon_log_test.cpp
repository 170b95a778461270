/*
 * Checks what daemon_log leaves in a home's log file and in the event stream. The tests call it
 * directly, without a daemon process, each in a temporary home of its own, and read the files
 * back. Where events matter, the EventTail is made before the first call.
 */
#include "engine/daemon/daemon_log.hpp"

#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "env/event_tail.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

TEST(DaemonLog, LineHoldsLocalTimePidAndMessageAndMirrorsTheEvent) {
  EventTail events;
  TempDir dir;
  // daemon_log does not make this folder itself, as the last test shows.
  fs::create_directories(dir / "run");
  const DataHome home{dir.str()};
  daemon_log(home, "daemon stopped");
  daemon_log(home, "two\nlines");
  const std::string text = read_file(home.daemon_log_path());
  const std::string pid = std::to_string(::getpid());
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[)" + pid +
      R"(\] daemon stopped\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[)" + pid +
      R"(\] two\nlines\n)");
  // regex_match must cover the whole text, so anything beyond the two entries fails. The second
  // message keeps its raw newline and spans two lines.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  const auto daemon_events = events.named("daemon");
  ASSERT_EQ(daemon_events.size(), 2u);
  EXPECT_EQ(daemon_events[0].find("message")->as_string(), "daemon stopped");
  EXPECT_EQ(daemon_events[1].find("message")->as_string(), "two\nlines");
}

TEST(DaemonLog, RotatesOnlyPastFiveMebibytesReplacingTheOlderGeneration) {
  TempDir dir;
  fs::create_directories(dir / "run");
  const DataHome home{dir.str()};
  const std::string log = home.daemon_log_path();
  const std::string old = log + ".1";

  write_file(log, std::string(kDaemonLogRotateBytes, 'x'));
  daemon_log(home, "at the limit");
  // A file of exactly the limit is not rotated; the new line is appended and takes it past the
  // limit, which makes the next call rotate.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(log), kDaemonLogRotateBytes);

  // Placed where the rotated log will go, to show that it is overwritten.
  write_file(old, "older generation");
  daemon_log(home, "past the limit");
  const std::string rotated = read_file(old);
  EXPECT_EQ(rotated.find("older generation"), std::string::npos);
  EXPECT_TRUE(rotated.starts_with("xxxx") && rotated.ends_with(" at the limit\n"));
  const std::string fresh = read_file(log);
  EXPECT_TRUE(fresh.ends_with(" past the limit\n"));
  // The first newline being the last byte means exactly one line.
  EXPECT_EQ(fresh.find('\n'), fresh.size() - 1) << "the new log holds only the new line";
}

TEST(DaemonLog, MissingRunFolderLosesTheLineButKeepsTheEvent) {
  EventTail events;
  TempDir dir;
  const DataHome home{dir.str()};
  daemon_log(home, "no run folder");
  EXPECT_FALSE(fs::exists(dir / "run"));
  const auto daemon_events = events.named("daemon");
  ASSERT_EQ(daemon_events.size(), 1u);
  EXPECT_EQ(daemon_events[0].find("message")->as_string(), "no run folder");
}

}  // namespace
}  // namespace vorn::test
