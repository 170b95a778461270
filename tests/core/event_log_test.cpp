#include "core/event_log.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/audit_log.hpp"
#include "core/home.hpp"
#include "core/time.hpp"
#include "support/file_mode.hpp"
#include "support/fork.hpp"
#include "support/held_lock.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
EventLog::Clock fixed_clock() {
  return [] { return kNow; };
}

json::Value fields(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) o.insert(key, value);
  return json::Value(std::move(o));
}

// A line of exactly `bytes` bytes (with its LF) for event "e" at kNow from this process.
json::Value padding_for(std::size_t bytes) {
  const std::string empty = fmt::format(R"({{"ts":"{}","pid":{},"event":"e","pad":""}})",
                                        local_rfc3339(kNow), ::getpid());
  return fields({{"pad", std::string(bytes - empty.size() - 1, 'p')}});
}

TEST(EventLog, LineHoldsTsPidEventThenTheCallersFields) {
  TempDir dir;
  const std::string logs = (dir / "logs").string();
  {
    test::ScopedUmask umask(0);
    EventLog log(logs, EventLogSettings{1 << 20, 3, true}, fixed_clock());
    log.append("exec", fields({{"host", "web1"}, {"event", "renamed"}, {"ms", 12}}));
    log.append("plain", json::Value("not an object"));
    log.append("stamped", fields({{"ts", "mine"}, {"n", -1}}));
    log.append("bytes", fields({{"cwd", "/home/caf\xe9"}}));  // no UTF-8: U+FFFD
  }
  const std::string ts = local_rfc3339(kNow);
  const int pid = ::getpid();
  EXPECT_EQ(read_file(dir / "logs" / "events.jsonl"),
            fmt::format(R"({{"ts":"{0}","pid":{1},"event":"renamed","host":"web1","ms":12}})"
                        "\n"
                        R"({{"ts":"{0}","pid":{1},"event":"plain"}})"
                        "\n"
                        R"({{"ts":"mine","pid":{1},"event":"stamped","n":-1}})"
                        "\n"
                        R"({{"ts":"{0}","pid":{1},"event":"bytes","cwd":"/home/caf)"
                        "\xef\xbf\xbd"
                        R"("}})"
                        "\n",
                        ts, pid));
  EXPECT_EQ(file_mode(dir / "logs"), 0700u);
  EXPECT_EQ(file_mode(dir / "logs" / "events.jsonl"), 0600u);
}

TEST(EventLog, RotatesOnlyWhenALineWouldPassTheLimit) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  // A limit below 4096 bytes acts as 4096.
  EventLog log(logs.string(), EventLogSettings{100, 2, true}, fixed_clock());
  log.append("e", padding_for(1000));
  log.append("e", padding_for(4096 - 1000));  // exactly up to the limit: no rotation
  EXPECT_EQ(fs::file_size(logs / "events.jsonl"), 4096u);
  EXPECT_FALSE(fs::exists(logs / "events.1.jsonl"));

  log.append("e", padding_for(200));  // one more line: rotation first
  EXPECT_EQ(fs::file_size(logs / "events.1.jsonl"), 4096u);
  EXPECT_EQ(fs::file_size(logs / "events.jsonl"), 200u);

  log.append("e", padding_for(5000));  // longer than the limit: alone in a fresh file
  EXPECT_EQ(fs::file_size(logs / "events.jsonl"), 5000u);
  EXPECT_EQ(fs::file_size(logs / "events.1.jsonl"), 200u);
  EXPECT_EQ(fs::file_size(logs / "events.2.jsonl"), 4096u);
  EXPECT_FALSE(fs::exists(logs / "events.3.jsonl"));

  EXPECT_EQ(event_log_bytes(1), 1'048'576u);
  EXPECT_EQ(event_log_bytes(32), 33'554'432u);
  EXPECT_EQ(event_log_bytes(1ull << 50), UINT64_MAX);
}

TEST(EventLog, RotationShiftsKeptFilesAndDropsTheOldest) {
  struct Case {
    std::uint64_t keep;
    std::vector<std::pair<const char*, const char*>> after;  // file, content ("" = absent)
  };
  const Case cases[] = {
      {3,
       {{"events.1.jsonl", "current\n"},
        {"events.2.jsonl", "one\n"},
        {"events.3.jsonl", "two\n"},
        {"events.4.jsonl", ""}}},
      {1, {{"events.1.jsonl", "current\n"}, {"events.2.jsonl", "two\n"}}},
      {0, {{"events.1.jsonl", "one\n"}, {"events.2.jsonl", "two\n"}}},
  };
  // Files are compared by their start: the rotated current file also holds its filler.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    write_file(logs / "events.1.jsonl", "one\n");
    write_file(logs / "events.2.jsonl", "two\n");
    write_file(logs / "events.3.jsonl", "three\n");
    write_file(logs / "events.jsonl", "current\n" + std::string(4000, 'x'));
    EventLog log(logs.string(), EventLogSettings{4096, c.keep, true}, fixed_clock());
    log.append("e", padding_for(200));
    EXPECT_EQ(fs::file_size(logs / "events.jsonl"), 200u) << "keep " << c.keep;
    for (const auto& [name, content] : c.after) {
      std::string seen = fs::exists(logs / name) ? read_file(logs / name) : "";
      EXPECT_EQ(seen.substr(0, std::string(content).size()), content)
          << "keep " << c.keep << " " << name;
      if (std::string(content).empty()) {
        EXPECT_FALSE(fs::exists(logs / name)) << "keep " << c.keep << " " << name;
      }
    }
  }
}

TEST(EventLog, ExistingFileIsMeasuredAndKeepsItsMode) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  write_file(logs / "events.jsonl", std::string(3999, 'x') + "\n");
  fs::permissions(logs / "events.jsonl", fs::perms(0644));
  EventLog log(logs.string(), EventLogSettings{4096, 1, true}, fixed_clock());
  log.append("e", padding_for(96));  // 4000 + 96 fits
  EXPECT_EQ(fs::file_size(logs / "events.jsonl"), 4096u);
  EXPECT_EQ(file_mode(logs / "events.jsonl"), 0644u);
  log.append("e", padding_for(97));
  EXPECT_EQ(fs::file_size(logs / "events.1.jsonl"), 4096u);
  EXPECT_EQ(file_mode(logs / "events.jsonl"), 0600u);  // the fresh file is owner-only
}

TEST(EventLog, DisabledLogCreatesNothing) {
  TempDir dir;
  EventLog log((dir / "logs").string(), EventLogSettings{4096, 3, false}, fixed_clock());
  log.append("e", fields({{"x", 1}}));
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(EventLog, ProcessLogTakesTheFirstSetUpOnly) {
  TempDir dir;
  const DataHome home{dir.str()};
  // The process-wide log can be set up once per process: use a child of our own.
  std::string content = test::run_in_child([&] {
    append_event("before_init", fields({}));
    init_event_log(home, 4096, 3, true);
    init_event_log(home, 4096, 3, false);  // no effect
    append_event("after_init", fields({{"k", "v"}}));
    return read_file(home.events_log_path());
  });
  EXPECT_EQ(content.find("before_init"), std::string::npos);
  EXPECT_NE(content.find(R"("event":"after_init","k":"v"})"), std::string::npos) << content;
}

// A log deleted while its process runs on is made again by the next line; once the
// process ends (its last words), one that went stays gone, so that a home deleted while
// its daemon or client ends is not filled again. A log the process never had is still
// made then. Both logs a daemon writes, each in a child: last words are never undone.
TEST(EventLog, LastWordsDoNotMakeAgainALogThatWent) {
  TempDir dir;
  const DataHome home{dir.str()};
  const std::string report = test::run_in_child([&] {
    EventLog log(home.logs_dir(), EventLogSettings{4096, 3, true}, fixed_clock());
    const auto write_both = [&](const char* name) {
      log.append(name, fields({}));
      AuditRecord r(name, kNow);
      append_audit_record(home, r);
    };
    const auto remove_both = [&] {
      fs::remove_all(home.logs_dir());
      fs::remove(home.audit_log_path());
      fs::remove(home.audit_lock_path());
    };
    const auto present = [&] {
      return std::to_string(fs::exists(home.logs_dir())) +
             std::to_string(fs::exists(home.audit_log_path())) +
             std::to_string(fs::exists(home.audit_lock_path()));
    };
    write_both("first");
    remove_both();
    write_both("again");
    std::string out = present() + " ";
    remove_both();
    begin_last_words();
    write_both("last");
    out += present() + " ";
    EventLog other((dir / "other").string(), EventLogSettings{4096, 3, true}, fixed_clock());
    other.append("never-had", fields({}));
    out += std::to_string(fs::exists(dir / "other" / "events.jsonl"));
    return out;
  });
  EXPECT_EQ(report, "111 000 1");
}

// Processes that share a log and find it full at the same moment rotate it once: the
// full generation becomes events.1.jsonl and nothing older is pushed out early.
TEST(EventLog, ProcessesCrossingTheLimitTogetherRotateOnce) {
  for (int trial = 0; trial < 10; ++trial) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    write_file(logs / "events.1.jsonl", "one\n");
    write_file(logs / "events.2.jsonl", "two\n");
    const std::string full = std::string(3999, 'x') + "\n";
    write_file(logs / "events.jsonl", full);
    std::vector<std::string> done = test::run_children_together(8, [&](int i) {
      EventLog log(logs.string(), EventLogSettings{4096, 3, true});
      log.append("e", fields({{"child", i}, {"pad", std::string(100, 'p')}}));
      return std::string("ok");
    });
    EXPECT_EQ(std::count(done.begin(), done.end(), "ok"), 8);
    ASSERT_EQ(read_file(logs / "events.1.jsonl"), full) << "trial " << trial;
    EXPECT_EQ(read_file(logs / "events.2.jsonl"), "one\n");
    EXPECT_EQ(read_file(logs / "events.3.jsonl"), "two\n");
    const std::string current = read_file(logs / "events.jsonl");
    EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 8);
  }
}

// A process that opened the log before another one rotated it writes to the file
// the name holds now, not to the renamed or deleted one.
TEST(EventLog, AWriterFollowsRotationsByAnotherProcess) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  EventLog b(logs.string(), EventLogSettings{4096, 1, true}, fixed_clock());
  b.append("e", fields({{"from", "b"}}));  // b holds events.jsonl open
  const std::string done = test::run_in_child([&] {
    EventLog a(logs.string(), EventLogSettings{4096, 1, true}, fixed_clock());
    // Two rotations: b's file becomes events.1.jsonl, then is deleted.
    for (int i = 0; i < 10; ++i) a.append("e", padding_for(1000));
    return std::string("ok");
  });
  ASSERT_EQ(done, "ok");
  b.append("marker", fields({}));
  EXPECT_NE(read_file(logs / "events.jsonl").find(R"("event":"marker")"), std::string::npos);
  b.append("e", padding_for(4000));  // b measures what a wrote: this rotates
  EXPECT_NE(read_file(logs / "events.1.jsonl").find(R"("event":"marker")"), std::string::npos);
}

// A process that keeps events.lock (stopped, stuck) holds no line up: an append waits
// for it a bounded time, then writes without it, says so once in the log itself, naming
// the lock and its holder, and the next append does not wait again. Before, every line
// waited for as long as the holder kept the lock.
TEST(EventLog, ALockKeptByAnotherProcessIsWaitedForABoundedTime) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  test::HeldLock held((logs / "events.lock").string());
  EventLog log(logs.string(), EventLogSettings{4096, 3, true}, fixed_clock());
  auto appending = std::async(std::launch::async, [&] {
    log.append("first", fields({}));
    log.append("second", fields({}));
  });
  // The holder keeps the lock all along: only the bound can end the wait.
  const bool ended = appending.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the appends waited on";
  const std::string while_held = read_file(logs / "events.jsonl");
  // The holder is a fork of this program: its name is this program's.
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  const std::string holder = "pid " + std::to_string(held.pid()) + " (" + name + ")";
  held.release();
  appending.wait();
  const std::string stamp = fmt::format(R"({{"ts":"{}","pid":{},)", local_rfc3339(kNow), ::getpid());
  EXPECT_EQ(while_held,
            stamp + R"("event":"lock_held","lock":")" + (logs / "events.lock").string() +
                R"(","holder":")" + holder + R"(","waited_ms":1000})" "\n" +
                stamp + R"("event":"first"})" "\n" + stamp + R"("event":"second"})" "\n");
}

// A write cut short by a full disk loses its own line only: once there is room
// again, the next line starts a line of its own.
TEST(EventLog, ALineCutShortByAFullDiskSpoilsNoOtherLine) {
  VORN_SMALL_DISK(disk, 512 * 1024);
  const fs::path logs = disk->path() / "logs";
  EventLog log(logs.string(), EventLogSettings{1 << 20, 1, true}, fixed_clock());
  log.append("before", fields({}));
  disk->fill();
  log.append("big", padding_for(64 * 1024));  // only the page's rest fits
  const std::string torn = read_file(logs / "events.jsonl");
  ASSERT_NE(torn.back(), '\n') << "the write was not cut short";
  disk->free_up();
  log.append("after", fields({}));
  const std::string text = read_file(logs / "events.jsonl");
  const std::string after =
      fmt::format(R"({{"ts":"{}","pid":{},"event":"after"}})", local_rfc3339(kNow), ::getpid());
  EXPECT_TRUE(text.ends_with("\n" + after + "\n"));
  EXPECT_TRUE(text.starts_with(torn + "\n"));
}

}  // namespace
}  // namespace vorn
