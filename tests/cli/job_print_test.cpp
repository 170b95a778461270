/*
 * Checks how a job's state becomes a process exit code and how JSON answers about jobs become
 * lines of text. Rows, prune and remove answers are formatted straight from parsed JSON, while
 * read_job_logs first turns its answer into a typed value and can fail. Missing members are
 * therefore part of what is tested.
 */
#include "cli/job_print.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace vorn {
namespace {

// A parse failure is recorded and a null value returned, so the calling test carries on without
// dereferencing a failed result.
json::Value parse(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A recorded exit code is passed on whether or not the caller waited. Without one, the wait flag
// decides: a waited job gives 124 if still running and 125 if it ended, while a plain status query
// gives 0.
TEST(JobPrint, ExitCodes) {
  struct Case {
    JobState state;
    std::optional<std::int64_t> code;
    bool wait;
    std::int64_t exit;
  };
  const Case cases[] = {
      {JobState::kExited, 3, true, 3},     {JobState::kExited, 3, false, 3},
      {JobState::kRunning, {}, true, 124}, {JobState::kRunning, {}, false, 0},
      {JobState::kKilled, {}, false, 0},   {JobState::kExited, {}, false, 0},
      // A waited job that did not finish its work is not a success.
      {JobState::kKilled, {}, true, 125},  {JobState::kLost, {}, true, 125},
      {JobState::kExited, {}, true, 125},
      // The record keeps 256; the process maps it when it ends.
      {JobState::kExited, 256, true, 256},
  };
  for (const Case& c : cases) {
    JobStatus s;
    s.state = c.state;
    s.exit_code = c.code;
    EXPECT_EQ(job_exit_code(s, c.wait), c.exit) << static_cast<int>(c.state) << " " << c.wait;
  }
}

TEST(JobPrint, Rows) {
  // The limit is 60 characters: 60 are shown whole, while 61 become the first 57 plus three dots,
  // again 60 wide.
  const std::string sixty(60, 'c');
  const std::string sixty_one(61, 'c');
  // The start time is cut after the minutes and not converted, so 10:00:00.123+01:00 shows as
  // 10:00.
  EXPECT_EQ(format_job_row(parse(R"({"id":"j1","host":"web1","command":")" + sixty +
                                 R"(","started_at":"2026-01-05T10:00:00.123+01:00","state":"exited","exit_code":0,"name":"b"})")),
            "j1  exited exit=0  host=web1  started=2026-01-05T10:00  " + sixty + "  name=b\n");
  // An absent state prints as a question mark, absent host and start time leave their labels
  // empty, and a null exit code prints nothing.
  EXPECT_EQ(format_job_row(parse(R"({"id":"j2","command":")" + sixty_one +
                                 R"(","exit_code":null,"error":{"message":"gone"}})")),
            "j2  ?  host=  started=  " + std::string(57, 'c') + "...  [error: gone]\n");
  EXPECT_EQ(format_job_list(parse("[]")), "no jobs\n");
  EXPECT_EQ(format_job_prune(parse(R"({"removed":[],"running_kept":0})")), "removed 0 finished job(s)\n");
  // The part about unfinished jobs appears when the kept count is not zero.
  EXPECT_EQ(format_job_prune(parse(R"({"removed":["a","b"],"running_kept":1})")),
            "removed 2 finished job(s); 1 unfinished kept\n");
  EXPECT_EQ(format_job_rm("j1", parse(R"({"killed":true})")),
            "job j1 removed (it was running: killed first)\n");
  EXPECT_EQ(format_job_rm("j1", parse("{}")), "job j1 removed\n");
  auto logs = read_job_logs(parse(R"({"id":"j1","state":"running","output":"a","next_offset":1,"log_bytes":1})"));
  ASSERT_TRUE(logs.ok());
  // An absent "more" reads as false, but an answer lacking the other members is refused below.
  EXPECT_FALSE(logs->more);
  auto bad = read_job_logs(parse(R"({"id":"j1"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("unexpected response: "));
}

}  // namespace
}  // namespace vorn
