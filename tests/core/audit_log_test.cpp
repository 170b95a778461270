#include "core/audit_log.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "core/time.hpp"
#include "support/fork.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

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

TEST(AuditLog, AppendsAndRotatesOnlyPastTenMebibytes) {
  TempDir dir;
  const DataHome home{dir.str()};
  AuditRecord record("exec", kNow);
  const std::string line = record.to_json() + "\n";

  append_audit_record(home, record);  // no log yet: created, nothing rotated
  EXPECT_EQ(read_file(home.audit_log_path()), line);
  EXPECT_FALSE(fs::exists(home.audit_log_rotated_path()));

  fs::resize_file(home.audit_log_path(), kAuditLogRotateBytes);  // exactly 10 MiB: kept
  append_audit_record(home, record);
  EXPECT_EQ(fs::file_size(home.audit_log_path()), kAuditLogRotateBytes + line.size());
  EXPECT_FALSE(fs::exists(home.audit_log_rotated_path()));

  write_file(home.audit_log_rotated_path(), "older generation\n");
  fs::resize_file(home.audit_log_path(), kAuditLogRotateBytes + 1);  // one byte past
  append_audit_record(home, record);
  EXPECT_EQ(fs::file_size(home.audit_log_rotated_path()), kAuditLogRotateBytes + 1);
  EXPECT_EQ(read_file(home.audit_log_path()), line);  // the new record starts the new file
}

TEST(AuditLog, AnUnwritableLogLosesTheRecordQuietly) {
  TempDir dir;
  const DataHome home{(dir / "missing").string()};
  append_audit_record(home, AuditRecord("exec", kNow));  // no folder: nothing, no crash
  EXPECT_FALSE(fs::exists(dir / "missing"));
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

}  // namespace
}  // namespace vorn
