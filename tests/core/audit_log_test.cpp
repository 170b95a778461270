#include "core/audit_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "core/time.hpp"
#include "support/fork.hpp"
#include "support/held_lock.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

// A file grown by resize_file ends in a NUL, which reads as a line cut short.
void end_with_line_feed(const fs::path& p) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(-1, std::ios::end);
  f.put('\n');
}

// The records read back; a read that fails is a test failure (and reads as none).
std::vector<AuditRecord> records_of(const DataHome& home, std::uint64_t tail,
                                    const std::optional<std::string>& host) {
  auto read = read_audit_records(home, tail, host);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
  return read.ok() ? std::move(read).value() : std::vector<AuditRecord>{};
}

std::size_t lines_in(const fs::path& p) {
  const std::string s = read_file(p);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(AuditRecord, LineHoldsPresentFieldsInOrder) {
  AuditRecord bare("session_open", kNow);
  EXPECT_TRUE(bare.ok);
  EXPECT_EQ(bare.to_json(),
            R"({"ts":")" + local_rfc3339(kNow) + R"(","action":"session_open","ok":true})");

  AuditRecord full("exec", kNow);
  full.ts = "2024-01-02T03:04:05.006+01:00";
  full.host = "web1";
  full.command = "echo \"hi\"\n";
  full.target = "/tmp/x";
  full.exit_code = -3;
  full.duration_ms = 1500;
  full.ok = false;
  full.error = "REMOTE: boom";
  full.client_pid = 4294967295u;
  full.client_cwd = "C:/w";
  EXPECT_EQ(full.to_json(),
            R"({"ts":"2024-01-02T03:04:05.006+01:00","action":"exec","host":"web1",)"
            R"("command":"echo \"hi\"\n","target":"/tmp/x","exit_code":-3,"duration_ms":1500,)"
            R"("ok":false,"error":"REMOTE: boom","client_pid":4294967295,"client_cwd":"C:/w"})");
}

// Texts are bytes: a folder or command that is no UTF-8 must not make the line one that
// the reader refuses, or the record would be lost to it.
TEST(AuditRecord, TextsThatAreNoUtf8StillReadBack) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  const Case cases[] = {
      {"caf\xe9", "caf\xef\xbf\xbd"},              // Latin-1
      {"a\xff\xfe", "a\xef\xbf\xbd\xef\xbf\xbd"},  // not a lead byte
      {"\xe2\x82\"q", "\xef\xbf\xbd\"q"},          // cut short before a quote
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},    // overlong
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},      // valid text is kept
  };
  TempDir dir;
  const DataHome home{dir.str()};
  for (const Case& c : cases) {
    AuditRecord r("exec", kNow);
    r.host = c.text;
    r.command = c.text;
    r.client_cwd = c.text;
    fs::remove(home.audit_log_path());
    append_audit_record(home, r);
    std::vector<AuditRecord> read = records_of(home, 5, std::nullopt);
    ASSERT_EQ(read.size(), 1u) << c.text;
    EXPECT_EQ(read[0].host, c.read_back);
    EXPECT_EQ(read[0].command, c.read_back);
    EXPECT_EQ(read[0].client_cwd, c.read_back);
  }
}

AuditRecord record_for(const std::string& host, int n) {
  AuditRecord r("exec", kNow);
  r.host = host;
  r.exit_code = n;
  return r;
}

std::string lines_of(const std::vector<AuditRecord>& records, const char* end = "\n") {
  std::string out;
  for (const AuditRecord& r : records) out += r.to_json() + end;
  return out;
}

std::vector<std::int64_t> exit_codes(const std::vector<AuditRecord>& records) {
  std::vector<std::int64_t> codes;
  for (const AuditRecord& r : records) codes.push_back(r.exit_code.value_or(-999));
  return codes;
}

TEST(AuditRecord, LinesReadBackOrAreRefused) {
  AuditRecord full("exec", kNow);
  full.host = "web1";
  full.command = "echo \"h\u00e9\"";
  full.target = "/t";
  full.exit_code = std::numeric_limits<std::int64_t>::min();
  full.duration_ms = std::numeric_limits<std::uint64_t>::max();
  full.ok = false;
  full.error = "TIMEOUT: slow";
  full.client_pid = 4294967295u;
  full.client_cwd = "/w";
  Result<AuditRecord, json::Error> back = parse_audit_line(full.to_json());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, full);

  AuditRecord minimal;
  minimal.ts = "t";
  minimal.action = "a";
  const char* accepted[] = {
      R"({"ts":"t","action":"a","ok":true})",
      (R"( {"ok":true,"action":"a","ts":"t"} )"
       "\t\r"),
      R"({"ts":"t","action":"a","ok":true,"host":null,"exit_code":null,"client_pid":null})",
      R"({"ts":"t","extra":{"deep":[1,{"x":null}]},"action":"a","ok":true,"more":1.5})",
      R"(["t","a",null,null,null,null,null,true,null,null,null])",
  };
  for (const char* line : accepted) {
    Result<AuditRecord, json::Error> r = parse_audit_line(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().text();
    EXPECT_EQ(*r, minimal) << line;
  }
  const std::string refused[] = {
      "",
      "   ",
      R"({"ts":"t","action":"a","ok":tr)",
      R"({"ts":"t","action":"a","ok":true)",
      R"({"ts":"t","action":"a"})",
      R"({"ts":"t","action":"a","ok":"true"})",
      R"({"ts":"t","action":"a","ok":null})",
      R"({"ts":null,"action":"a","ok":true})",
      R"({"ts":"t","action":"a","ok":true,"host":"x","host":"y"})",
      R"({"ts":"t","action":"a","ok":true,"client_pid":4294967296})",
      R"({"ts":"t","action":"a","ok":true,"exit_code":9223372036854775808})",
      R"({"ts":"t","action":"a","ok":true,"exit_code":1.0})",
      R"({"ts":"t","action":"a","ok":true,"duration_ms":-1})",
      R"({"ts":"t","action":"a","ok":true,"host":7})",
      R"({"ts":"t","action":"a","ok":true} x)",
      R"({"ts":"t","action":"a","ok":true}{})",
      R"(["t","a",null,null,null,null,null,true,null,null])",
      R"(["t","a",null,null,null,null,null,true,null,null,null,null])",
      R"("exec")",
      "42",
      "{\"ts\":\"\xFF\",\"action\":\"a\",\"ok\":true}",
  };
  for (const std::string& line : refused) {
    EXPECT_FALSE(parse_audit_line(line).ok()) << line;
  }
}

TEST(AuditLog, ReadsTheNewestRecordsOldestFirst) {
  TempDir dir;
  const DataHome home{dir.str()};
  EXPECT_TRUE(records_of(home, 5, std::nullopt).empty());  // no files at all

  write_file(home.audit_log_rotated_path(),
             lines_of({record_for("web1", 1), record_for("web1", 2)}));
  write_file(home.audit_log_path(),
             lines_of({record_for("web1", 3), record_for("db1", 4), record_for("web1", 5)}));
  struct Case {
    std::uint64_t tail;
    std::optional<std::string> host;
    std::vector<std::int64_t> codes;
  };
  const Case cases[] = {
      {0, std::nullopt, {}},
      {2, std::nullopt, {4, 5}},
      {3, std::nullopt, {3, 4, 5}},
      {4, std::nullopt, {2, 3, 4, 5}},  // the older generation comes first
      {99, std::nullopt, {1, 2, 3, 4, 5}},
      {3, "web1", {2, 3, 5}},
      {9, "db1", {4}},
      {9, "WEB1", {}},
      {9, "web", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_codes(records_of(home, c.tail, c.host)), c.codes)
        << c.tail << " " << c.host.value_or("(any)");
  }
}

TEST(AuditLog, HostFilterMatchesExactlyAndNeedsAHost) {
  TempDir dir;
  const DataHome home{dir.str()};
  AuditRecord no_host("exec", kNow);
  no_host.exit_code = 0;
  write_file(home.audit_log_path(),
             lines_of({record_for("web1", 1), record_for("WEB1", 2), record_for("web1,db1", 3),
                       no_host, record_for("", 4), record_for("web1 ", 5)}));
  EXPECT_EQ(exit_codes(records_of(home, 9, "web1")), std::vector<std::int64_t>{1});
  EXPECT_EQ(exit_codes(records_of(home, 9, "")), std::vector<std::int64_t>{4});
}

TEST(AuditLog, BadLinesAreSkippedAndDoNotCount) {
  TempDir dir;
  const DataHome home{dir.str()};
  const std::string good1 = record_for("h", 1).to_json();
  const std::string good2 = record_for("h", 2).to_json();
  const std::string good3 = record_for("h", 3).to_json();
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"junk between", good1 + "\n\n" + good2 + "\n{\"ts\":\n[1,2]\nnot json\n" +
                           R"({"ts":"t","action":"a","ok":"yes"})" + "\n" + good3 + "\n"},
      {"crlf", good1 + "\r\n" + good2 + "\r\n" + good3 + "\r\n"},
      {"no final lf", good1 + "\n" + good2 + "\n" + good3},
      {"leading lf", "\n" + good1 + "\n" + good2 + "\n" + good3 + "\n"},
      {"cut last line", good1 + "\n" + good2 + "\n" + good3 + "\n" + good3.substr(0, 20)},
  };
  for (const Case& c : cases) {
    write_file(home.audit_log_path(), c.content);
    EXPECT_EQ(exit_codes(records_of(home, 3, std::nullopt)), (std::vector<std::int64_t>{1, 2, 3}))
        << c.name;
  }
}

// Lines far longer than the 64 KiB blocks, and many lines across many blocks.
TEST(AuditLog, LinesAcrossBlocksReadWhole) {
  TempDir dir;
  const DataHome home{dir.str()};
  std::vector<AuditRecord> records;
  for (int i = 0; i < 3000; ++i) {
    AuditRecord r = record_for("h", i);
    if (i % 500 == 7) r.command = std::string(70'000 + i, 'c');
    records.push_back(r);
  }
  write_file(home.audit_log_path(), lines_of(records, "\r\n"));
  std::vector<AuditRecord> read = records_of(home, 2500, std::nullopt);
  ASSERT_EQ(read.size(), 2500u);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), records.begin() + 500));
}

TEST(AuditLog, AppendsAndRotatesOnlyPastTenMebibytes) {
  TempDir dir;
  const DataHome home{dir.str()};
  AuditRecord record("exec", kNow);
  const std::string line = record.to_json() + "\n";

  append_audit_record(home, record);  // no log yet: created, nothing rotated
  EXPECT_EQ(read_file(home.audit_log_path()), line);
  EXPECT_FALSE(fs::exists(home.audit_log_rotated_path()));

  fs::resize_file(home.audit_log_path(), kAuditLogRotateBytes);  // exactly 10 MiB: kept
  end_with_line_feed(home.audit_log_path());
  append_audit_record(home, record);
  EXPECT_EQ(fs::file_size(home.audit_log_path()), kAuditLogRotateBytes + line.size());
  EXPECT_FALSE(fs::exists(home.audit_log_rotated_path()));

  write_file(home.audit_log_rotated_path(), "older generation\n");
  fs::resize_file(home.audit_log_path(), kAuditLogRotateBytes + 1);  // one byte past
  append_audit_record(home, record);
  EXPECT_EQ(fs::file_size(home.audit_log_rotated_path()), kAuditLogRotateBytes + 1);
  EXPECT_EQ(read_file(home.audit_log_path()), line);  // the new record starts the new file
}

// A record cut short by a full disk is taken back whole; a line left without its
// line feed by anything else (a crash) does not swallow the next record either.
TEST(AuditLog, AFullDiskLosesOnlyTheRecordWrittenWhileFull) {
  VORN_SMALL_DISK(disk, 512 * 1024);
  const DataHome home{disk->path().string()};
  AuditRecord first("exec", kNow);
  first.host = "first";
  append_audit_record(home, first);
  const std::string before = read_file(home.audit_log_path());
  disk->fill();
  AuditRecord big("exec", kNow);
  big.host = "big";
  big.command = std::string(64 * 1024, 'c');
  append_audit_record(home, big);
  EXPECT_EQ(read_file(home.audit_log_path()), before);
  disk->free_up();
  AuditRecord after("exec", kNow);
  after.host = "after";
  append_audit_record(home, after);
  auto records = records_of(home, 10, std::nullopt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].host, "first");
  EXPECT_EQ(records[1].host, "after");

  write_file(home.audit_log_path(), read_file(home.audit_log_path()) + "{\"ts\":\"cut");
  append_audit_record(home, first);
  records = records_of(home, 10, std::nullopt);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].host, "first");
}

TEST(AuditLog, AnUnwritableLogLosesTheRecordQuietly) {
  TempDir dir;
  const DataHome home{(dir / "missing").string()};
  append_audit_record(home, AuditRecord("exec", kNow));  // no folder: nothing, no crash
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A log that is there but cannot be read or written is said, with its path, never taken
// for an empty one: `vorn audit` fails instead of listing nothing, and a request that
// could not be recorded is refused before it runs. Root ignores modes, so the log is made
// unusable here by what stands at its name (a folder, a link). Before, the reader
// returned no records and nothing checked that a line could be written.
TEST(AuditLog, ALogThatCannotBeUsedIsSaidWithItsPath) {
  TempDir dir;
  const DataHome home{dir.str()};
  EXPECT_TRUE(check_audit_log_writable(home).ok());  // made when missing
  EXPECT_TRUE(fs::exists(home.audit_log_path()));

  // A folder or a FIFO (which nobody writes: neither the reader nor the check may wait
  // for its other end) is named for what it is, with the way on.
  const std::string move_away = "move " + home.audit_log_path() +
                                " away: vorn keeps only regular files of its own there, and "
                                "makes the file again when it needs it";
  Result<void> refused = ok_result();
  for (const char* found : {"a folder", "a FIFO"}) {
    fs::remove(home.audit_log_path());
    if (found == std::string("a folder")) {
      fs::create_directory(home.audit_log_path());
    } else {
      ASSERT_EQ(::mkfifo(home.audit_log_path().c_str(), 0600), 0);
    }
    auto read = read_audit_records(home, 5, std::nullopt);
    ASSERT_FALSE(read.ok()) << found;
    EXPECT_EQ(read.error(),
              Error(ErrorCode::kIo,
                    "read " + home.audit_log_path() + ": " + found + ", not a regular file",
                    move_away));
    refused = check_audit_log_writable(home);
    ASSERT_FALSE(refused.ok()) << found;
    EXPECT_EQ(refused.error().message, "cannot write the audit log " + home.audit_log_path() +
                                           ": " + found +
                                           ", not a regular file; the request was not run");
    EXPECT_EQ(refused.error().hint, move_away + ", then run the command again");
  }

  fs::remove(home.audit_log_path());
  fs::create_symlink(dir / "elsewhere", home.audit_log_path());
  refused = check_audit_log_writable(home);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.ends_with(
      ": Too many levels of symbolic links (os error 40); the request was not run"))
      << refused.error().message;
  EXPECT_EQ(refused.error().hint,
            home.audit_log_path() +
                " is a symbolic link that leads to no file vorn can use (a loop, or a link where "
                "vorn makes the file itself): put the file itself there, then run the command "
                "again");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Writers that find the log past the limit at the same moment rotate it once: the full
// generation becomes audit.1.jsonl instead of being replaced by a one-line file. Writers
// are processes, then threads of one process.
TEST(AuditLog, WritersCrossingTheLimitTogetherRotateOnce) {
  for (bool processes : {true, false}) {
    for (int trial = 0; trial < 10; ++trial) {
      TempDir dir;
      const DataHome home{dir.str()};
      write_file(home.audit_log_path(), "");
      fs::resize_file(home.audit_log_path(), kAuditLogRotateBytes + 1);
      const auto write_one = [&](int i) {
        AuditRecord r("exec", kNow);
        r.client_pid = static_cast<std::uint32_t>(i);
        append_audit_record(home, r);
        return std::string("ok");
      };
      if (processes) {
        std::vector<std::string> done = test::run_children_together(8, write_one);
        EXPECT_EQ(std::count(done.begin(), done.end(), "ok"), 8);
      } else {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            write_one(i);
          });
        }
        go = true;
        for (auto& t : threads) t.join();
      }
      ASSERT_EQ(fs::file_size(home.audit_log_rotated_path()), kAuditLogRotateBytes + 1)
          << (processes ? "processes" : "threads") << ", trial " << trial;
      EXPECT_EQ(lines_in(home.audit_log_path()), 8u);
    }
  }
}

// A process that keeps audit.lock (stopped, stuck on its disk) holds no request up: an
// append waits for it a bounded time, then writes without it, and the next one does not
// wait again. Before, every append waited for as long as the holder kept the lock, on
// the thread that served the request.
TEST(AuditLog, ALockKeptByAnotherProcessIsWaitedForABoundedTime) {
  TempDir dir;
  const DataHome home{dir.str()};
  test::HeldLock held(home.audit_lock_path());
  auto appending = std::async(std::launch::async, [&] {
    for (const char* host : {"first", "second"}) {
      AuditRecord r("exec", kNow);
      r.host = host;
      append_audit_record(home, r);
    }
  });
  // The holder keeps the lock all along: only the bound can end the wait.
  const bool ended = appending.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the appends waited on";
  const auto while_held = read_audit_records(home, 10, std::nullopt);
  held.release();
  appending.wait();
  ASSERT_TRUE(while_held.ok()) << while_held.error().message;
  ASSERT_EQ(while_held->size(), 2u);
  EXPECT_EQ((*while_held)[0].host, "first");
  EXPECT_EQ((*while_held)[1].host, "second");
  AuditRecord after("exec", kNow);
  after.host = "after";
  append_audit_record(home, after);
  const auto all = read_audit_records(home, 10, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->size(), 3u);
}

}  // namespace
}  // namespace vorn
