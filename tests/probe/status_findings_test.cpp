// Findings at their thresholds, their order, and the `only` filter.

#include <gtest/gtest.h>

#include "engine/probe/status_findings.hpp"

namespace vorn {
namespace {

// Keeps the order of the findings and drops severity and suggestion, so a comparison on the result
// checks wording and order together.
std::vector<std::string> messages(const std::vector<Finding>& f) {
  std::vector<std::string> out;
  for (const Finding& x : f) out.push_back(x.message);
  return out;
}

// The 10 and 9 are the same in every case; the expected texts follow used_pct, avail_gb and
// inodes, so a case can sit on an edge without matching sizes.
Status with_disk(double used_pct, double avail_gb, std::optional<double> inodes = {}) {
  Status s;
  s.disks.push_back(Disk{"/data", "/dev/sdb1", 10, 9, avail_gb, used_pct, inodes});
  return s;
}

TEST(StatusFindings, ThresholdEdges) {
  struct Case {
    const char* what;
    Status status;
    std::vector<std::string> want;
  };
  // Swap at exactly half, 50 of 100 MB, must stay quiet; the copy below with 51 is the first whole
  // MB to be reported.
  Mem half_swap{1000, 0, 500, 50, 100, 50};
  Mem over_half = half_swap;
  over_half.swap_used_mb = 51;
  // A memory total of 0 gives no share to work out, so no memory finding is expected, while swap
  // is still judged by itself: 6 of 10 MB is over half.
  Mem zero_total{0, 0, 0, 0, 10, 6};
  // 50 of 1000 MB available is 5.0% and still reads as "low"; the 1% in KeepOnlySections gets the
  // stronger "nearly exhausted" text.
  Mem low{1000, 950, 50, 95, 0, 0};
  Mem lowish{1000, 901, 99, 90.1, 0, 0};
  // With 0 cores the load is divided by 1 instead, which is why a load of 3 is expected as 3.0x
  // while the text still shows the core count as 0.
  Cpu c0{0, 10, 5, 5, std::nullopt, std::nullopt, 90};
  // Usage 90, IO wait 20 and steal 10 sit exactly on their limits, and all three are reported;
  // calm is a tenth below each and reports none of them.
  Cpu busy{4, 90, 80, 10, 20, 10, 10};
  Cpu calm{4, 89.9, 80, 9.9, 19.9, 9.9, 10};
  // Starts from a fresh Status, so a case holds just what its lambda sets and no other section can
  // add a finding.
  const auto st = [](auto fill) {
    Status s;
    fill(s);
    return s;
  };
  // Most rows come in pairs around a limit. Text is rounded for display: 1.26 GB reads 1.3, and
  // free space is named at 96% but not at 91%. Uptime is cut to whole minutes, so 599 seconds
  // reads 9; 600 is no longer a recent reboot, and 0 means unknown, not just booted.
  std::vector<Case> cases = {
      {"96% with 1.26 GB free", with_disk(96, 1.26),
       {"filesystem /data is 96% full (1.3 GB free)"}},
      {"85.0% exactly", with_disk(85.0, 1), {"filesystem /data is 85% full"}},
      {"84.9%", with_disk(84.9, 1), {}},
      {"91% and inodes 95%", with_disk(91, 1, 95),
       {"filesystem /data is 91% full", "filesystem /data uses 95% of inodes"}},
      {"inodes 89.9%", with_disk(10, 1, 89.9), {}},
      {"swap exactly half", st([&](Status& s) { s.mem = half_swap; }), {}},
      {"swap one more", st([&](Status& s) { s.mem = over_half; }), {"swap usage high: 51 of 100 MB"}},
      {"total 0", st([&](Status& s) { s.mem = zero_total; }), {"swap usage high: 6 of 10 MB"}},
      {"5% available", st([&](Status& s) { s.mem = low; }), {"low available memory: 5.0%"}},
      {"9.9% available", st([&](Status& s) { s.mem = lowish; }), {"low available memory: 9.9%"}},
      {"cores 0, load 3", st([&](Status& s) {
         s.cpu = c0;
         s.load = LoadAvg{3, 1, 1};
       }),
       {"load average 3.00 is 3.0x the core count (0)"}},
      {"load equal to cores", st([&](Status& s) {
         s.cpu = busy;
         // A load equal to the 4 cores is not too high; 4.01 in the next case is, with the milder
         // "exceeds" wording because the ratio is far below the 3.0x above.
         s.load = LoadAvg{4, 1, 1};
       }),
       {"CPU busy: 90% used", "high IO wait: 20%", "CPU steal 10%: the hypervisor is overcommitted"}},
      {"below every cpu edge, load 4.01", st([&](Status& s) {
         s.cpu = calm;
         s.load = LoadAvg{4.01, 1, 1};
       }),
       {"load average 4.01 exceeds core count (4)"}},
      {"load without cpu", st([&](Status& s) { s.load = LoadAvg{99, 1, 1}; }), {}},
      {"10 zombies, 5 in D", st([&](Status& s) { s.proc_states = {{"Z", 10}, {"D", 5}}; }),
       {"10 zombie processes", "5 processes in uninterruptible IO wait (D state)"}},
      {"9 zombies, 4 in D", st([&](Status& s) { s.proc_states = {{"Z", 9}, {"D", 4}}; }), {}},
      {"containers", st([&](Status& s) {
         // Container c matches both conditions and is named in both findings. The lower-case
         // "restarting" of d matches neither, so the restart check depends on case.
         s.containers = {{"a", "Up 3 hours (unhealthy)", "i"},
                         {"b", "Restarting (1) 2s ago", "i"},
                         {"c", "Restarting (unhealthy)", "i"},
                         {"d", "restarting", "i"}};
       }),
       {"unhealthy container(s): a, c", "container(s) in a restart loop: b, c"}},
      {"psi edges", st([&](Status& s) {
         // 19.99 is below the limit and 20.00 on it. Neither cpu entry counts: one has no avg10,
         // the other lacks "some" and its first avg10 is not a number.
         s.pressure = {"memory some avg10=19.99 avg60=0", "io some avg10=20.00 avg60=0",
                       "cpu some avg60=50", "cpu avg10=x avg10=90"};
       }),
       {"io pressure (PSI some avg10) is 20.0%"}},
      {"uptime 59", st([&](Status& s) { s.os.uptime_secs = 59; }), {"host rebooted 0 minutes ago"}},
      {"uptime 599", st([&](Status& s) { s.os.uptime_secs = 599; }), {"host rebooted 9 minutes ago"}},
      {"uptime 600", st([&](Status& s) { s.os.uptime_secs = 600; }), {}},
      {"uptime unknown", st([&](Status& s) { s.os.uptime_secs = 0; }), {}},
  };
  for (const Case& c : cases) {
    // The whole list is compared, so an extra finding fails a case just as a missing one does.
    EXPECT_EQ(messages(status_findings(c.status)), c.want) << c.what;
  }
}

TEST(StatusFindings, OomWindowAndSeverityOrder) {
  Status s = with_disk(91, 1, 95);
  s.oom_events = {"a", "b"};
  s.oom_window = "boot";
  // Two minutes of uptime adds an info finding, which must come last, behind the OOM, disk and
  // inode findings.
  s.os.uptime_secs = 120;
  auto f = status_findings(s);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].message, "OOM killer fired since boot (2 event(s))");
  EXPECT_EQ(f[0].suggestion, "dmesg -T | grep -i -E 'oom|killed process'");
  EXPECT_EQ(f[1].message, "filesystem /data is 91% full");
  EXPECT_EQ(f[3].severity, Severity::kInfo);
  // A window that is not set reads the same as "24h"; "boot" above changes both the message and
  // the suggested command.
  for (std::optional<std::string> window : {std::optional<std::string>("24h"),
                                            std::optional<std::string>()}) {
    s.oom_window = window;
    f = status_findings(s);
    EXPECT_EQ(f[0].message, "OOM killer fired in the last 24h (2 event(s))");
    EXPECT_EQ(f[0].suggestion, "journalctl -k --since=-24h | grep -i oom");
  }
}

TEST(StatusFindings, KeepOnlySections) {
  Status s;
  s.cpu = Cpu{1, 95, 90, 5, 0, 0, 5};
  s.load = LoadAvg{5, 1, 1};
  s.mem = Mem{1000, 990, 10, 99, 0, 0};
  s.disks = {Disk{"/", "d", 1, 1, 0, 99, {}}};
  s.net = {Net{"eth0", 1, 1, 1, 1}};
  s.ports = {Port{"*", 22, {}}};
  s.failed_units = {"x.service"};
  s.services_checked = true;
  s.containers = {{"a", "unhealthy", "i"}};
  s.proc_states = {{"Z", 50}};
  s.pressure = {"cpu some avg10=50.00"};
  s.notes = {"note"};
  // The findings are stored before any filtering, so the checks below also show which of them a
  // filter lets through.
  s.findings = status_findings(s);

  const std::vector<std::string> none;
  // An empty filter means no filter: the status comes back equal, findings included.
  EXPECT_EQ(keep_only_sections(s, none), s);

  const Status mem_only = keep_only_sections(s, std::vector<std::string>{"mem"});
  EXPECT_TRUE(mem_only.mem);
  EXPECT_FALSE(mem_only.cpu || mem_only.load);
  EXPECT_TRUE(mem_only.disks.empty() && mem_only.net.empty() && mem_only.ports.empty());
  EXPECT_FALSE(mem_only.services_checked);
  // The cpu pressure finding survives a filter on "mem" although the cpu section is gone, because
  // pressure is not tied to a section name here.
  EXPECT_EQ(messages(mem_only.findings),
            (std::vector<std::string>{"memory nearly exhausted: 10 MB available of 1000 MB",
                                      "cpu pressure (PSI some avg10) is 50.0%"}));
  EXPECT_EQ(mem_only.notes, s.notes);

  // Names are matched by case, so "CPU" selects nothing: the sections checked here come back empty
  // rather than the call failing, while pressure stays.
  const Status unknown = keep_only_sections(s, std::vector<std::string>{"CPU"});
  EXPECT_FALSE(unknown.cpu || unknown.mem);
  EXPECT_TRUE(unknown.containers.empty() && unknown.proc_states.empty() &&
              unknown.failed_units.empty());
  EXPECT_EQ(unknown.pressure, s.pressure);
}

}  // namespace
}  // namespace vorn
