/*
 * Checks the shell command built for reading logs on Linux, macOS and FreeBSD or from a named
 * file, the refusal of bad filters, and the note about filters that were dropped. Tables of inputs
 * go through build_logs_command and the whole command text is compared, so spacing, quoting and
 * the order of pipe stages are all fixed here. Nothing is executed; a change to any command has to
 * be made in these strings too.
 */
#include "engine/probe/logs_command.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Opt = std::optional<std::string>;

// Filters not set here keep their defaults, so a case names just the ones it is about.
LogsCommandInput input(std::string os, std::uint64_t tail = 50) {
  LogsCommandInput in;
  in.os = std::move(os);
  in.tail = tail;
  return in;
}

TEST(LogsCommand, BuildsThePlatformsCommands) {
  struct Case {
    const char* what;
    LogsCommandInput in;
    std::string want;
  };
  // Takes the input by value and returns the edited copy, which lets a table row build its input
  // in one expression.
  auto with = [](LogsCommandInput in, auto&& edit) {
    edit(in);
    return in;
  };
  // Windows shorter than a second, 500ms and 0 alike, are raised to 1 s. Values the shell would
  // split or interpret are put in single quotes; a quote inside closes the string, adds an escaped
  // quote and reopens it, so can't becomes 'can'\''t'. Plain words such as nginx stay bare.
  const Case cases[] = {
      {"linux, every filter",
       with(input("linux"),
            [](auto& i) {
              // 2h becomes 7200 s. With a pattern the line limit moves from journalctl's -n to a
              // tail after grep; limiting first would search just the last 50 lines instead of
              // returning the last 50 matches.
              i.unit = "nginx";
              i.since = "2h";
              i.priority = "err";
              i.grep = "timeout";
            }),
       "journalctl --no-pager -q -o short-iso -u nginx --since=-7200s -p err 2>&1 | grep -Ei -- "
       "timeout | tail -n 50"},
      {"linux, nothing else", input("linux", 100),
       "journalctl --no-pager -q -o short-iso -n 100 2>&1"},
      {"darwin, error priority", with(input("darwin"), [](auto& i) { i.priority = "err"; }),
       "log show --style compact --last 600s --predicate 'messageType == error OR messageType == "
       "fault' | tail -n 50"},
      {"darwin, unit, window and pattern",
       with(input("darwin"),
            [](auto& i) {
              // 30m becomes 1800 s; the cases without a window get 600 s.
              i.unit = "sshd";
              i.since = "30m";
              i.grep = "fail";
            }),
       "log show --style compact --last 1800s --predicate 'process == \"sshd\"' | grep -Ei -- fail "
       "| tail -n 50"},
      {"darwin, unit and error priority joined",
       with(input("darwin"),
            [](auto& i) {
              i.unit = "sshd";
              i.priority = "crit";
            }),
       "log show --style compact --last 600s --predicate 'process == \"sshd\" AND messageType == "
       "error OR messageType == fault' | tail -n 50"},
      {"darwin, warning adds no predicate",
       with(input("darwin"), [](auto& i) { i.priority = "warning"; }),
       "log show --style compact --last 600s | tail -n 50"},
      {"freebsd, the caller's 24h window is not applied",
       with(input("freebsd"),
            [](auto& i) {
              i.grep = "error";
              i.since = "24h";
            }),
       "cat /var/log/messages | grep -Ei -- error | tail -n 50"},
      {"file in the home with a pattern",
       with(input("linux"),
            [](auto& i) {
              // A tilde inside quotes would not expand, so the home prefix turns into a
              // double-quoted $HOME that the remote shell fills in.
              i.file = "~/app.log";
              i.grep = "a b";
            }),
       "grep -Ei -- 'a b' \"$HOME\"/app.log | tail -n 50"},
      {"file without a pattern",
       with(input("darwin"), [](auto& i) { i.file = "/var/log/app.log"; }),
       "tail -n 50 -- /var/log/app.log"},
      // A file named like an option stays a file name: without "--", tail -n 50 -f
      // would follow the file until the command's time limit.
      {"file named -f", with(input("linux"), [](auto& i) { i.file = "-f"; }), "tail -n 50 -- -f"},
      {"file named -f with a pattern",
       with(input("linux"),
            [](auto& i) {
              // The double dash stands before the pattern and ends the options for the file as
              // well, so -f is read as an operand.
              i.file = "-f";
              i.grep = "x";
            }),
       "grep -Ei -- x -f | tail -n 50"},
      {"unit with file reads the file",
       with(input("freebsd"),
            [](auto& i) {
              // Without a file this unit would be refused on freebsd, as the next test shows. With
              // one, the unit is ignored and no error is raised.
              i.unit = "nginx";
              i.file = "/var/log/nginx.log";
            }),
       "tail -n 50 -- /var/log/nginx.log"},
      {"500ms counts as one second on linux",
       with(input("linux"), [](auto& i) { i.since = "500ms"; }),
       "journalctl --no-pager -q -o short-iso --since=-1s -n 50 2>&1"},
      {"0 counts as one second on darwin", with(input("darwin"), [](auto& i) { i.since = "0"; }),
       "log show --style compact --last 1s | tail -n 50"},
      {"a pattern with a single quote", with(input("linux"), [](auto& i) { i.grep = "can't"; }),
       "journalctl --no-pager -q -o short-iso 2>&1 | grep -Ei -- 'can'\\''t' | tail -n 50"},
      {"a unit that needs quoting", with(input("linux", 5), [](auto& i) { i.unit = "a b;c"; }),
       "journalctl --no-pager -q -o short-iso -u 'a b;c' -n 5 2>&1"},
      {"tail 0", input("freebsd", 0), "cat /var/log/messages | tail -n 0"},
  };
  for (const auto& c : cases) {
    auto got = build_logs_command(c.in);
    // The result holds a command only on success, so the check must stop the test before the value
    // is read.
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(LogsCommand, RefusesBadFiltersBeforeAnythingRuns) {
  struct Case {
    const char* what;
    LogsCommandInput in;
    std::string message;
    Opt hint;
  };
  auto with = [](LogsCommandInput in, auto&& edit) {
    edit(in);
    return in;
  };
  // Names are accepted in lower case only, and numbers are not taken as levels.
  const std::string bad_priority = " (emerg|alert|crit|err|warning|notice|info|debug)";
  const Case cases[] = {
      {"upper-case priority", with(input("linux"), [](auto& i) { i.priority = "ERR"; }),
       "invalid --priority 'ERR'" + bad_priority, std::nullopt},
      {"numeric priority", with(input("darwin"), [](auto& i) { i.priority = "3"; }),
       "invalid --priority '3'" + bad_priority, std::nullopt},
      {"priority is checked with a file too",
       with(input("linux"),
            [](auto& i) {
              // The priority would play no part in reading a file, yet a bad one is still refused.
              i.priority = "loud";
              i.file = "/x";
            }),
       "invalid --priority 'loud'" + bad_priority, std::nullopt},
      {"unit on freebsd", with(input("freebsd"), [](auto& i) { i.unit = "nginx"; }),
       "--unit is only supported on Linux (journald) and macOS", Opt("use --file /var/log/<name>")},
      {"unreadable window", with(input("linux"), [](auto& i) { i.since = "soon"; }),
       "invalid duration 'soon': expected number at 0", std::nullopt},
      {"window over 7 days", with(input("linux"), [](auto& i) { i.since = "8d"; }),
       "duration '8d' is longer than 7 days", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = build_logs_command(c.in);
    // The streamed value is evaluated only when the assertion fails, which is when a command
    // exists to print.
    ASSERT_FALSE(got.ok()) << c.what << ": built " << *got;
    EXPECT_EQ(got.error().code, ErrorCode::kUsage) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    // Comparing the optional itself also catches a hint that appears where none is expected.
    EXPECT_EQ(got.error().hint, c.hint) << c.what;
  }
}

TEST(LogsCommand, NoteOnlyWhereTheWindowOrPriorityIsDropped) {
  const std::string note =
      "--since/--priority are not supported on freebsd (/var/log/messages is read as is)";
  // Either filter alone is enough for the note, and the text names both whichever was given.
  EXPECT_EQ(logs_filter_note(true, Opt("1h"), std::nullopt, "freebsd"), note);
  EXPECT_EQ(logs_filter_note(true, std::nullopt, Opt("err"), "freebsd"), note);
  EXPECT_EQ(logs_filter_note(true, std::nullopt, std::nullopt, "freebsd"), std::nullopt);
  // With false as the first argument there is no note, even with both filters set.
  EXPECT_EQ(logs_filter_note(false, Opt("1h"), Opt("err"), "linux"), std::nullopt);
}

}  // namespace
}  // namespace vorn
