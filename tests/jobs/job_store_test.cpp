// Local job records, the parser of the host's state answer and the small texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "core/shell_quote.hpp"
#include "core/time.hpp"
#include "engine/jobs/jobs.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

JobRecord sample() {
  JobRecord r;
  r.id = "jabc234";
  r.host = "web1";
  r.command = "sleep 5";
  r.started_at = "2024-05-01T09:03:07.042+02:00";
  r.remote_dir = "/home/u/.vorn/jobs";
  return r;
}

TEST(JobRecords, FileText) {
  JobRecord r = sample();
  EXPECT_EQ(r.serialize(),
            "{\n  \"id\": \"jabc234\",\n  \"host\": \"web1\",\n  \"command\": \"sleep 5\",\n"
            "  \"started_at\": \"2024-05-01T09:03:07.042+02:00\",\n  \"remote_dir\": "
            "\"/home/u/.vorn/jobs\",\n  \"pid\": null,\n  \"sudo\": false\n}");
  r.pid = 42;
  r.exit_code = -3;
  r.last_state = "exited";
  auto back = JobRecord::deserialize(r.serialize());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // The names of the secrets the job was given come last; their values never appear.
  r.secrets = {"tok", "db pass"};
  EXPECT_TRUE(r.serialize().ends_with(
      "  \"exit_code\": -3,\n  \"secrets\": [\n    \"tok\",\n    \"db pass\"\n  ]\n}"))
      << r.serialize();
  back = JobRecord::deserialize(r.serialize());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);

  const std::string base =
      R"({"id":"jabc234","host":"h","command":"c","started_at":"s","remote_dir":"d")";
  struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {base + R"(,"note":1})", ""},
      {base + R"(,"pid":null,"exit_code":null})", ""},
      {base + R"(,"secrets":null})", ""},
      {base + R"(,"secrets":[]})", ""},
      {base + R"(,"secrets":"tok"})", "invalid type for `secrets`"},
      {base + R"(,"secrets":["tok",1]})", "invalid type for `secrets`"},
      {base + R"(,"secrets":[],"secrets":[]})", "duplicate field `secrets`"},
      {base + R"(,"sudo":null})", "invalid type for `sudo`"},
      {base + R"(,"pid":1.5})", "invalid value for `pid`"},
      {base + R"(,"pid":4294967296})", "invalid value for `pid`"},
      {base + R"(,"host":"x"})", "duplicate field `host`"},
      {R"({"host":"h"})", "missing field `id`"},
      {base + "} {}", "trailing characters"},
      {base + ",}", "trailing comma"},
  };
  for (const auto& c : cases) {
    auto got = JobRecord::deserialize(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << (got.ok() ? "" : got.error());
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.ok() ? std::string::npos : got.error().find(c.error), std::string::npos)
          << (got.ok() ? "" : got.error());
    }
  }
}

TEST(JobRecords, FolderOperations) {
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  DataHome home{dir.str()};
  JobRecord a = sample();
  a.started_at = "2024-05-01T10:00:00.000+02:00";
  JobRecord b = sample();
  b.id = "jbbbbbb";
  b.started_at = "2024-05-01T11:00:00.000+05:00";  // earlier instant, later text
  ASSERT_TRUE(write_job_record(home, a).ok());
  ASSERT_TRUE(write_job_record(home, b).ok());
  EXPECT_EQ(std::filesystem::status(dir / "jobs/jabc234.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Not records: other names, and a record under another id's name.
  write_file(dir / "jobs/notes.txt", "x");
  write_file(dir / "jobs/x.JSON", a.serialize());
  write_file(dir / "jobs/.json", a.serialize());
  write_file(dir / "jobs/jcccccc.json", a.serialize());
  write_file(dir / "jobs/jdddddd.json", "{");
  auto all = load_job_records(home);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->records.size(), 2u);
  EXPECT_EQ(all->records[0].id, "jabc234");  // by text, not by instant
  // Files under a job's name that are no record of it are listed as such, not left out
  // (they were, without a word); names vorn never gives are none of its business.
  ASSERT_EQ(all->unreadable.size(), 2u);
  EXPECT_EQ(all->unreadable[0].first, "jcccccc");
  EXPECT_EQ(all->unreadable[0].second.message, "the record of job 'jcccccc' (" +
                                                   (dir / "jobs/jcccccc.json").string() +
                                                   ") is damaged: it holds job 'jabc234'");
  EXPECT_EQ(all->unreadable[1].first, "jdddddd");

  auto missing = find_job_record(home, "jzzzzzz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "unknown job 'jzzzzzz'");
  EXPECT_EQ(missing.error().hint, "run `vorn job list --all`");
  for (const char* bad : {"../x", "../operations/x", "jabc23", "Jabc234", "jabc23l"}) {
    auto r = find_job_record(home, bad);
    EXPECT_EQ(r.ok() ? ErrorCode::kInternal : r.error().code, ErrorCode::kNotFound) << bad;
  }
  // A damaged record is named, with the way to remove it, and only such a file counts
  // as damaged. Before, it was INTERNAL "json: ..." naming neither.
  auto broken = find_job_record(home, "jdddddd");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, ErrorCode::kIo);
  EXPECT_TRUE(broken.error().message.starts_with(
      "the record of job 'jdddddd' (" + (dir / "jobs/jdddddd.json").string() + ") is damaged: "))
      << broken.error().message;
  EXPECT_EQ(broken.error().hint,
            "what the job does on its host is unknown; `vorn job rm jdddddd` removes the record");
  EXPECT_TRUE(job_record_damaged(home, "jdddddd"));
  for (const char* id : {"jabc234", "jzzzzzz", "../x"})
    EXPECT_FALSE(job_record_damaged(home, id)) << id;
  // What cannot be read at all is no unknown job either.
  std::filesystem::create_directory(dir / "jobs/jeeeee2.json");
  auto unreadable = find_job_record(home, "jeeeee2");
  ASSERT_FALSE(unreadable.ok());
  const std::string folder = (dir / "jobs/jeeeee2.json").string();
  EXPECT_EQ(unreadable.error(),
            Error(ErrorCode::kIo, "read " + folder + ": a folder, not a regular file",
                  "move " + folder +
                      " away: vorn keeps only regular files of its own there, and makes the "
                      "file again when it needs it"));
  std::filesystem::remove(dir / "jobs/jeeeee2.json");
  delete_job_record(home, "jqqqqqq");  // no file: fine

  // Pruning: only ended records older than the retention.
  auto at_age = [&](const char* id, std::int64_t secs, std::optional<std::string> state) {
    JobRecord r = sample();
    r.id = id;
    r.started_at = local_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(secs));
    r.last_state = std::move(state);
    EXPECT_TRUE(write_job_record(home, r).ok());
  };
  at_age("jeeeeee", 86400 - 60, "exited");
  at_age("jfffff2", 86460, "exited");
  at_age("jggggg2", 86460 * 3, "running");
  at_age("jhhhhh2", 86460 * 3, std::nullopt);
  prune_job_records(home, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs/jfffff2.json"));
  prune_job_records(home, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs/jeeeeee.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs/jfffff2.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs/jggggg2.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs/jhhhhh2.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "jobs/jabc234.json"));  // no state: kept
}

TEST(JobRecords, TimesAndAges) {
  EXPECT_TRUE(std::regex_match(
      now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
  JobRecord r = sample();
  r.started_at = local_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(r.age_secs(), 0u);
  r.started_at = "yesterday";
  EXPECT_EQ(r.age_secs(), 0u);
  r.started_at = local_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(100));
  EXPECT_GE(r.age_secs(), 99u);
}

TEST(JobState, ParserTable) {
  const JobRecord r = sample();
  struct {
    const char* reply;
    JobState state;
    std::optional<std::int64_t> exit;
    bool reused_hint;
    std::uint64_t size;
  } cases[] = {
      {"EXIT:0\nRUNNING\nSIZE:12\n--TAIL--\n", JobState::kExited, 0, false, 12},
      {"EXIT:\nRUNNING\nSIZE:\n--TAIL--\n", JobState::kRunning, std::nullopt, false, 0},
      {"EXIT:x\nKILLED\nSIZE: 7\n--TAIL--\n", JobState::kKilled, std::nullopt, false, 7},
      {"KILLED\nREUSED\nSIZE:1\n--TAIL--\n", JobState::kKilled, std::nullopt, false, 1},
      {"REUSED\nSIZE:1\n--TAIL--\n", JobState::kLost, std::nullopt, true, 1},
      {"SIZE:+5\n", JobState::kLost, std::nullopt, false, 5},
      {"EXIT:-2\n", JobState::kExited, -2, false, 0},
  };
  for (const auto& c : cases) {
    JobStatus s = parse_job_state_reply(r, c.reply, 0);
    EXPECT_EQ(s.state, c.state) << c.reply;
    EXPECT_EQ(s.exit_code, c.exit) << c.reply;
    EXPECT_EQ(s.hint.has_value(), c.reused_hint) << c.reply;
    EXPECT_EQ(s.log_bytes, c.size) << c.reply;
    EXPECT_EQ(s.tail, std::nullopt);
  }
  JobStatus t = parse_job_state_reply(r, "RUNNING\n--TAIL--\n\x1b[31mred\x1b[0m\n", 20);
  EXPECT_EQ(t.tail, "red\n");
  EXPECT_EQ(t.log_path, "/home/u/.vorn/jobs/jabc234.log");
}

// The host's state query run by a local sh over a job folder, with `alive` and `st`
// standing in for the process table, so the moment a job ends can be placed exactly.
TEST(JobState, QueryOnTheHostSeesTheEndOfAJob) {
  TempDir dir;
  JobRecord r = sample();
  r.remote_dir = dir.str();
  r.pid_start = "T1";
  const std::string exit_file = job_file_path(r, "exit");
  struct {
    const char* name;
    std::string alive;  // body of alive()
    const char* start;  // what st() prints
    bool exit_written;  // the exit file exists before the query
    JobState state;
    std::optional<std::int64_t> exit;
  } cases[] = {
      {"running", "return 0", "T1", false, JobState::kRunning, std::nullopt},
      {"ended before", "return 1", "T1", true, JobState::kExited, 3},
      // The wrapper writes the exit file and ends just as the query looks at the pid.
      {"ends while asked", "echo 3 > '" + exit_file + "'; return 1", "T1", false, JobState::kExited,
       3},
      {"pid reused", "return 0", "T2", false, JobState::kLost, std::nullopt},
      {"gone without exit", "return 1", "T1", false, JobState::kLost, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(exit_file);
    write_file(job_file_path(r, "pid"), "4242\n");
    write_file(job_file_path(r, "log"), "line\n");
    if (c.exit_written) write_file(exit_file, "3\n");
    const std::string script = "alive() { " + c.alive + "; }; st() { echo " + c.start + "; }; " +
                               job_state_query_command(r, 0);
    write_file(dir.str() + "/query.sh", script);
    std::string reply;
    FILE* out = ::popen(("sh " + dir.str() + "/query.sh").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) reply.append(buf, n);
    ASSERT_EQ(::pclose(out), 0) << c.name;
    JobStatus s = parse_job_state_reply(r, reply, 0);
    EXPECT_EQ(s.state, c.state) << c.name << ": " << reply;
    EXPECT_EQ(s.exit_code, c.exit) << c.name << ": " << reply;
    EXPECT_EQ(s.log_bytes, 5u) << c.name;
  }
}

TEST(JobTexts, SignalsWindowsAndEnv) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } signals[] = {{"term", "TERM"},       {"TERM", "TERM"},          {"SIGTERM", "TERM"},
                 {"SIGSIGTERM", "TERM"}, {"sigterm", "SIGTERM"},    {"9", "9"},
                 {"SIG", std::nullopt},  {"RTMIN+1", std::nullopt}, {"", std::nullopt}};
  for (const auto& s : signals) EXPECT_EQ(normalize_signal(s.in), s.out) << s.in;

  struct {
    std::string chunk;
    std::size_t begin, end;
  } windows[] = {{"abc", 0, 3},
                 {"\xa9"
                  "bc",
                  1, 3},                       // starts inside é: its tail is dropped
                 {"ab\xc3", 0, 2},             // ends inside é
                 {"a\xe4\xb8", 0, 1},          // ends inside a 3-byte character
                 {"a\xf0\x9f\x99\x82", 0, 5},  // a whole 4-byte character
                 {"\x80\x80\x80\x80", 3, 4}};
  for (const auto& w : windows) {
    EXPECT_EQ(utf8_window(w.chunk), std::make_pair(w.begin, w.end)) << w.chunk;
  }
  EXPECT_EQ(job_env_file_text({{"A", "x y"}, {"B_2", "it's"}}),
            "export A='x y'\nexport B_2='it'\\''s'\n");
  EXPECT_EQ(find_prefixed_line("a\r\nPID= 42 \r\n", "PID="), "42");
  EXPECT_EQ(job_file_path(sample(), "log"), "/home/u/.vorn/jobs/jabc234.log");
}

// The wrapper runs the command only once its pid is on record: a pid file it cannot
// write (a full disk, a folder gone) ends it, so that a start reported as failed never
// ran the command.
TEST(JobTexts, TheWrapperRunsNothingWithoutItsPid) {
  TempDir dir;
  const std::string ran = (dir / "ran").string();
  const std::string exit_file = (dir / "exit").string();
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "pid written" : "pid not written");
    const std::string pid = (dir / (writable ? "pid" : "missing/pid")).string();
    const std::string command = "/bin/sh -c " + shell_quote(kJobWrapperScript) + " vorn-job " +
                                shell_quote("touch " + shell_quote(ran)) + " " +
                                shell_quote(exit_file) + " " + shell_quote(pid) +
                                " /nonexistent 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()) == 0, writable);
    EXPECT_EQ(std::filesystem::exists(ran), writable);
    EXPECT_EQ(std::filesystem::exists(exit_file), writable);
    EXPECT_EQ(std::filesystem::exists(pid), writable);
  }
}

}  // namespace
}  // namespace vorn::test
