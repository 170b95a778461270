/*
 * Pins the exact text of the listings for durations, findings, jobs, screens, directory entries,
 * forwards and the daemon's status. Most inputs are structs filled in by hand and then altered, so
 * a second check shows what one changed field does to the line. Names get a table of their own,
 * because control characters in them must come out as visible escapes. The daemon status is
 * formatted from JSON and has to cope with absent members.
 */
#include "cli/list_text.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace vorn {
namespace {

// The two largest units are shown and the rest is dropped, not rounded: 90061 is 86400 + 3600 +
// 61, which gives 1d1h.
TEST(ListText, DurationShort) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},       {59, "59s"},       {60, "1m0s"},      {3599, "59m59s"},
      {3600, "1h0m"},  {86399, "23h59m"}, {86400, "1d0h"},   {90061, "1d1h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(format_duration_short(s), text);
}

TEST(ListText, FindingsAndJobs) {
  // A critical finding has its label in capitals, and the "try" line appears just for a finding
  // that carries a fix.
  std::vector<Finding> f{{Severity::kInfo, "a", std::nullopt},
                         {Severity::kCritical, "b", std::string("do x")}};
  EXPECT_EQ(format_findings(f), "  [info] a\n  [CRITICAL] b\n      try: do x\n");

  JobStatus s;
  s.id = "j1";
  s.host = "web1";
  s.command = "make";
  s.state = JobState::kExited;
  s.exit_code = 0;
  s.log_bytes = 10;
  // A tail of nothing but white space is left out together with its heading.
  s.tail = "  \n \n";
  EXPECT_EQ(format_job_header(s, true),
            "command: make\n[vorn job=j1 host=web1 state=exited exit=0 next_offset=10]\n");
  // Trailing newlines are reduced to one, so the bracketed line follows directly. Passing false
  // drops the command line.
  s.tail = "line\n\n";
  s.hint = "h";
  EXPECT_EQ(format_job_header(s, false),
            "--- log tail ---\nline\n[vorn job=j1 host=web1 state=exited exit=0 next_offset=10]\n"
            "[hint] h\n");

  JobLogs l;
  l.id = "j1";
  // Output that does not end in a newline gets one, which keeps the bracketed line on its own;
  // empty output adds no blank line.
  l.output = "a\nb";
  l.next_offset = 4;
  l.log_bytes = 4;
  EXPECT_EQ(format_job_logs(l), "a\nb\n[vorn job=j1 state=running next_offset=4 log_bytes=4]\n");
  l.output.clear();
  l.more = true;
  l.state = JobState::kExited;
  l.exit_code = 0;
  EXPECT_EQ(format_job_logs(l),
            "[vorn job=j1 state=exited exit=0 next_offset=4 log_bytes=4 more]\n");
}

TEST(ListText, ScreenListingForward) {
  ScreenSnapshot s;
  s.cols = 80;
  s.rows = 24;
  // The cursor is printed as row, then column, whereas the size is columns by rows.
  s.cursor_row = 3;
  s.cursor_col = 5;
  s.alt_screen = true;
  s.screen = "x";
  EXPECT_EQ(format_screen(s), "[screen 80x24 cursor=3,5 tui]\nx");

  std::vector<Entry> e(1);
  // A directory's name gets a slash at the end, also when the name had to be escaped.
  e[0].name = "src";
  e[0].type = "dir";
  e[0].mode = "755";
  e[0].size = 4096;
  EXPECT_EQ(format_ls_entries(e), "dir       755       4096                     src/\n");
  e[0].name = "a\nb";  // one line, escaped
  EXPECT_EQ(format_ls_entries(e), "dir       755       4096                     a\\nb/\n");

  ForwardInfo f;
  f.id = "f1";
  f.description = "L 8080 -> web:80";
  f.connections = 2;
  f.alive = true;
  EXPECT_EQ(format_forward_line(f), "f1  L 8080 -> web:80  connections=2\n");
  // The failure count, the down mark and the last error show up once their fields call for them;
  // the live forward above prints none of them.
  f.alive = false;
  f.failures = 1;
  f.last_error = "refused";
  EXPECT_EQ(format_forward_line(f),
            "f1  L 8080 -> web:80  connections=2 failures=1  [down]  last_error: refused\n");

  // A stop answers the record as added; a `last_error` in it says what became of the
  // listener, and the line says it too.
  EXPECT_EQ(format_forward_stopped("f1", json::Value(json::Object())), "forward f1 stopped\n");
  json::Object stopped;
  stopped.insert("id", json::Value("f1"));
  stopped.insert("last_error", json::Value("the listener goes with that connection"));
  EXPECT_EQ(format_forward_stopped("f1", json::Value(std::move(stopped))),
            "forward f1 stopped; the listener goes with that connection\n");
}

// A name is one line of text, and nothing in it acts on the terminal.
TEST(ListText, NamesWithControlCharactersAreEscaped) {
  // Backslashes are doubled so that an escape cannot be confused with the same characters in a
  // real name. Valid UTF-8 letters pass unchanged, a byte that is not valid UTF-8 is escaped, and
  // a C1 control is escaped byte by byte although its encoding is valid. The NUL is appended as a
  // string of length one, since a literal converted to std::string would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"two\nlines", "two\\nlines"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f nul" + std::string(1, '\0'), "del\\x7f nul\\x00"},
      {"c1\xc2\x9b", "c1\\xc2\\x9b"},  // U+009B, the one-byte CSI
      {"caf\xc3\xa9 \xe5\xaf\x86", "caf\xc3\xa9 \xe5\xaf\x86"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escape_name_controls(name), shown) << shown;
}

TEST(ListText, DaemonStatus) {
  // An uptime of 3725 seconds is 1h2m with 5 seconds dropped. The multiplier is shown for 3
  // connections but not for 1 or for an absent count.
  auto v = json::parse_value(
      R"({"pid":42,"uptime_secs":3725,"version":"0.3.2","secret_backend":"file",)"
      R"("connections":[{"alias":"web1","conns":3},{"alias":"db1"},{"alias":"x","conns":1}],)"
      R"("sessions":[{}],"forwards":[]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(format_daemon_status(*v),
            "daemon pid 42 up 1h2m (0.3.2), secret backend file\n"
            "connections: web1(x3), db1, x\nsessions: 1\nforwards: 0\n");
  // A value that is not an object still gives the full layout, with zero counts, empty texts and a
  // null pid.
  EXPECT_EQ(format_daemon_status(json::Value(1)),
            "daemon pid null up 0s (), secret backend \nconnections: \nsessions: 0\nforwards: 0\n");
}

}  // namespace
}  // namespace vorn
