/*
 * Checks the text printed for host status, performance samples and diagnoses, mostly by comparing
 * whole reports so that spacing, order and omitted sections all count. The status test keeps
 * changing one Status and formatting it again, so its later expectations depend on the earlier
 * steps. The diagnosis test feeds parsed JSON instead of a struct, so fields can be absent or of
 * the wrong type.
 */
#include "cli/probe_print.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace vorn {
namespace {

TEST(ProbeText, StatusReport) {
  Status s;
  s.host = "web1";
  // The last value is the uptime in seconds: 90061 is 1 day, 1 hour, 1 minute and 1 second,
  // printed as "1d1h".
  s.os = OsInfo{"Linux", std::string("Debian 12"), "6.1", "x86_64", "h", 90061};
  s.load = LoadAvg{0.5, 0.25, 1};
  s.mem = Mem{1000, 250, 700, 25, 0, 0};
  s.disks = {Disk{"/", "ext4", 20, 5, 15, 25, 3.4}};
  // d0 has no traffic and gets no line. Of the six devices left, d1 to d5 are printed and d6 is
  // not: the section stops at five.
  for (int i = 0; i < 7; ++i) s.disk_io.push_back(DiskIo{fmt::format("d{}", i), i == 0 ? 0.0 : 1.0, 0, 0});
  s.ports = {Port{"0.0.0.0", 22, std::string("sshd")}, Port{"::1", 22, std::nullopt},
             Port{"127.0.0.1", 5432, std::string("postgres")}, Port{"::1", 5432, std::nullopt},
             Port{"127", 80, std::nullopt}};
  s.services_checked = true;
  s.oom_window = "boot";
  s.oom_events = {"killed x"};
  s.notes = {"no sudo"};
  const std::string text = format_status_report(s);
  EXPECT_EQ(text,
            "web1  Debian 12 (Linux 6.1 x86_64)  up 1d1h\n"
            "mem   250/1000 MB used (25.0%), available 700 MB, swap 0/0 MB\n"
            "disk  /                     25.0% of 20.0G (15.0G free) inodes 3%\n"
            "io    d1         read 1 KB/s  write 0 KB/s  util 0%\n"
            "io    d2         read 1 KB/s  write 0 KB/s  util 0%\n"
            "io    d3         read 1 KB/s  write 0 KB/s  util 0%\n"
            "io    d4         read 1 KB/s  write 0 KB/s  util 0%\n"
            "io    d5         read 1 KB/s  write 0 KB/s  util 0%\n"
            "listen 22(sshd) 5432(postgres)[lo] 80\n"
            "failed units: none\n"
            "oom events (since boot):\n  killed x\n"
            "[note] no sudo\n");
  for (int i = 0; i < 9; ++i) s.containers.push_back(Container{fmt::format("c{}", i), "Up 3 hours", "img"});
  // Nine containers, all up: the summary line alone.
  EXPECT_TRUE(format_status_report(s).ends_with("docker 9 containers (0 not healthy/up)\n"
                                                "oom events (since boot):\n  killed x\n[note] no sudo\n"));
  // Now c2 counts as not healthy although its status starts with "Up", and it is listed ahead of
  // c0.
  s.containers.pop_back();
  s.containers[2].status = "Up 3 hours (unhealthy)";
  const std::string eight = format_status_report(s);
  EXPECT_NE(eight.find("docker 8 containers (1 not healthy/up)\n  c2 [Up 3 hours (unhealthy)] img\n  c0 "),
            std::string::npos)
      << eight;
}

TEST(ProbeText, PerfAndDiag) {
  PerfResult p;
  p.host = "web1";
  p.os = "linux";
  p.interval_secs = 2;
  p.samples = 10;
  p.summary["cpu_pct"] = Stat{1.5, 12.25, 40, 55.5};
  EXPECT_EQ(format_perf(p),
            "web1  10 samples every 2s (linux)\n"
            "metric                   min       avg       p95       max\n"
            "cpu_pct                  1.5     12.25        40      55.5\n");
  // Empty series, findings and hint leave their keys out of the JSON altogether.
  const json::Value v = perf_to_value(p);
  EXPECT_FALSE(v.find("series"));
  EXPECT_FALSE(v.find("findings"));
  EXPECT_FALSE(v.find("hint"));

  auto d = json::parse_value(R"({"healthy":true})");
  EXPECT_EQ(format_diag(*d), "?: healthy (no warnings)\n");
  // The string "yes" is not a JSON true, so the host has issues. The missing iowait prints as "-",
  // the finding with nothing but a severity prints no line, and the number among the errors leaves
  // an indented blank line.
  d = json::parse_value(
      R"({"host":"w","healthy":"yes","findings":[{"severity":"info"}],)"
      R"("perf_5s":{"summary":{"cpu_pct":{"avg":12.5},"disk_util_max_pct":{"avg":3}}},)"
      R"("recent_errors":["boom",7]})");
  EXPECT_EQ(format_diag(*d),
            "w: ISSUES FOUND\nperf (5s avg): cpu 12.5%  iowait -%  disk util 3%\n"
            "recent errors (1h):\n  boom\n  \n");
  // The shape the daemon answers with: the summary is the value of perf_5s itself.
  d = json::parse_value(
      R"({"host":"w","healthy":true,"findings":[],)"
      R"("perf_5s":{"cpu_pct":{"min":1,"avg":99.9,"p95":100,"max":100},)"
      R"("iowait_pct":{"min":0,"avg":0,"p95":0,"max":0},"disk_util_max_pct":{"avg":31.1}},)"
      R"("recent_errors":[]})");
  EXPECT_EQ(format_diag(*d),
            "w: healthy (no warnings)\nperf (5s avg): cpu 99.9%  iowait 0%  disk util 31.1%\n");
}

}  // namespace
}  // namespace vorn
