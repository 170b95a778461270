// The Linux parser on recorded outputs, and the script's own df filter under dash
// and mawk on mount points named to break out of quotes.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/probe/linux_status.hpp"
#include "engine/probe/probe_runner.hpp"
#include "probe/probe_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::probe_fixture;

TEST(LinuxStatus, FullOutput) {
  const Status s = parse_linux_status(split_sections(probe_fixture("linux_full.txt")), "linux");
  EXPECT_EQ(s.os, (OsInfo{"linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x86_64",
                          "web1", 350}));
  // The shares fit together: 27.8 + 22.2 + 5.6 gives the 55.6 in use, and adding 11.1 and 33.3
  // makes 100. The 11.1 is therefore not part of the used share.
  EXPECT_EQ(s.cpu, (Cpu{4, 55.6, 27.8, 22.2, 11.1, 5.6, 33.3}));
  EXPECT_EQ(s.load, (LoadAvg{9.5, 0.41, 0.35}));
  EXPECT_EQ(s.mem, (Mem{2000, 1920, 80, 96.0, 100, 60}));
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.disks[0], (Disk{"/", "/dev/sda1", 1.0, 1.0, 0.0, 96, 2}));
  EXPECT_EQ(s.disks[1].mount, "/srv/my data");
  EXPECT_EQ(s.disks[1].inodes_used_pct, 95);
  // Ties of util go by name; partitions and loop devices never show.
  ASSERT_EQ(s.disk_io.size(), 3u);
  EXPECT_EQ(s.disk_io[0], (DiskIo{"nvme0n1", 0, 0, 100}));
  EXPECT_EQ(s.disk_io[1], (DiskIo{"sda", 1024, 1024, 100}));
  EXPECT_EQ(s.disk_io[2].device, "dm-0");
  // Rates over the measured 2 s; an idle veth is dropped, lo never shows.
  ASSERT_EQ(s.net.size(), 2u);
  // new0 comes before eth0, so interfaces are not ordered by name.
  EXPECT_EQ(s.net[0], (Net{"new0", 512, 512, 2, 2}));
  EXPECT_EQ(s.net[1], (Net{"eth0", 512, 1, 2, 2}));
  ASSERT_EQ(s.top_cpu.size(), 2u);
  EXPECT_EQ(s.top_cpu[0], (Proc{4242, "www-data", 87.5, 1.2, 20, 93784, "R", "nginx"}));
  EXPECT_EQ(s.top_mem[0].rss_mb, 800);
  EXPECT_EQ(s.proc_states.at("Z"), 12u);
  const std::vector<Port> ports{{"0.0.0.0", 22, "sshd"},
                                {"::", 22, "sshd"},
                                {"127.0.0.53", 53, std::nullopt},
                                {"*", 8080, std::nullopt}};
  EXPECT_EQ(s.ports, ports);
  EXPECT_EQ(s.failed_units, std::vector<std::string>{"nginx.service"});
  // This flag tells a host without failed units from one where units could not be checked; the
  // busybox case below expects false.
  EXPECT_TRUE(s.services_checked);
  ASSERT_EQ(s.containers.size(), 2u);
  // The bar belongs to the image name and must survive the splitting of the container line.
  EXPECT_EQ(s.containers[1].image, "postgres:16|x");
  EXPECT_EQ(s.pressure.size(), 2u);
  EXPECT_EQ(s.oom_events, std::vector<std::string>{"[ 100.0] Out of memory: Killed process 4242 (nginx)"});
  EXPECT_EQ(s.oom_window, "boot");
  EXPECT_TRUE(s.findings.empty() && s.notes.empty() && s.host.empty());
}

TEST(LinuxStatus, BusyboxAndOlderKernels) {
  const Status s = parse_linux_status(split_sections(probe_fixture("linux_busybox.txt")), "linux");
  EXPECT_EQ(s.os.uptime_secs, 0u);
  EXPECT_FALSE(s.os.name);
  EXPECT_EQ(s.cpu, (Cpu{1, 15.8, 10.5, 5.3, 0.0, 0.0, 84.2}));
  EXPECT_FALSE(s.load);  // the second of the first three words does not read
  // The megabyte counts are all 0 while the share is 87.3, so the share has to come from the finer
  // figures before they are cut to megabytes.
  EXPECT_EQ(s.mem, (Mem{0, 0, 0, 87.3, 0, 0}));
  ASSERT_EQ(s.top_cpu.size(), 1u);
  EXPECT_EQ(s.top_cpu[0].user, "?");
  EXPECT_EQ(s.ports, (std::vector<Port>{{"::", 22, std::nullopt}, {"0.0.0.0", 80, "httpd"}}));
  EXPECT_FALSE(s.services_checked);
  EXPECT_EQ(s.oom_window, "24h");
  EXPECT_TRUE(s.oom_events.empty());
}

TEST(LinuxStatus, EmptyAndGarbledSections) {
  const Status empty = parse_linux_status({}, "linux");
  Status want;
  want.os.kind = "linux";
  // Without sections only the kind passed in is set; everything else must equal a default Status.
  EXPECT_EQ(empty, want);
  // Each section is present but unusable in its own way. Equal cpu counters leave a difference of
  // 0 to divide by, so no Cpu is given even though nproc reads; memory lacks its total, and the
  // load has two words instead of three.
  Sections same{{"stat1", "cpu 1 2 3 4 5\n"}, {"stat2", "cpu 1 2 3 4 5\n"}, {"nproc", "8\n"},
                {"meminfo", "MemFree: 10 kB\n"}, {"osrel", "PRETTY_NAME=\"\"\n"},
                {"loadavg", "1 2\n"}, {"oomsrc", "none\n"}};
  const Status s = parse_linux_status(same, "linux");
  EXPECT_FALSE(s.cpu);
  EXPECT_FALSE(s.mem);
  EXPECT_FALSE(s.load);
  // An empty name in the file is kept as an empty string, which differs from the absent name of
  // the busybox case.
  EXPECT_EQ(s.os.name, "");
  EXPECT_FALSE(s.oom_window);
}

TEST(LinuxStatus, SwapAndParsersOfCounters) {
  Sections sec{{"meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapTotal: 1024 kB\n"
                           "SwapFree: 4096 kB\n"}};
  // 2048 kB is 2 MB, half of it available. Free swap above the swap total gives 0 used, where a
  // plain unsigned subtraction would wrap to a huge number.
  EXPECT_EQ(parse_linux_status(sec, "linux").mem, (Mem{2, 1, 1, 50.0, 1, 0}));
  sec["meminfo"] = "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapTotal: 2048 kB\n";
  // A missing SwapFree counts as nothing free, so all 2 MB are used.
  EXPECT_EQ(parse_linux_status(sec, "linux").mem->swap_used_mb, 2u);
  const auto net = parse_net_dev_bytes("eth0: 1 2 3 4 5 6 7 8 9\nshort: 1 2 3\nnocolon 1 2\n");
  EXPECT_EQ(net.size(), 1u);
  // The first and the ninth number are kept, received and sent bytes. A line with fewer numbers or
  // without a colon is dropped.
  EXPECT_EQ(net.at("eth0"), (std::pair<std::uint64_t, std::uint64_t>{1, 9}));
  const auto disks = parse_diskstats(
      "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n8 1 short 1 2 3 4 5 6 7 8 9 10\n");
  // Eleven counters after the name are needed and kept: sda has 14 and is cut to 11, while the
  // line with 10 is dropped.
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.at("sda").size(), 11u);
  EXPECT_EQ(disks.at("sda")[2], 3u);  // sectors read
}

// The df filter of the script, taken from the script text itself.
std::string dfsel_line() {
  // The cut ends before the first newline, so the assignment has to stay on a single line of the
  // script for this test to run all of it.
  const std::string_view s = kLinuxStatusScript;
  const auto at = s.find("DFSEL=");
  return std::string(s.substr(at, s.find('\n', at) - at));
}

TEST(LinuxStatus, MountPointsNeverReachAShell) {
  test::TempDir dir;
  const auto mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  // No step of the test creates this file, so its existence shows that some mount name was run as
  // a command.
  const auto flag = dir / "ran";
  // Mount points named to escape the old double-quoted test, and one with spaces.
  const std::vector<std::string> names = {
      "$(touch " + flag.string() + ")", "`touch " + flag.string() + "`",
      "\";touch " + flag.string() + ";\"", "it's", "with spaces here"};
  std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  for (const std::string& n : names) {
    // Some names contain the slashes of the flag path, so this builds several nested levels. The
    // directory must exist, since the filter leaves out mount points that do not.
    std::filesystem::create_directories(mnt / n);
    df += "fake 100 1 99 1% " + (mnt / n).string() + "\n";
  }
  df += "fake 100 1 99 1% " + (mnt / "missing").string() + "\n";
  df += "fake 100 1 99 1% " + (mnt / "it's").string() + "\n";  // listed twice
  const auto df_file = dir / "df.txt";
  test::write_file(df_file, df);
  for (const char* shell : {"dash", "bash"}) {
    for (const char* awk : {"mawk", "gawk"}) {
      SCOPED_TRACE(std::string(shell) + " " + awk);
      if (test::run_shell(shell, std::string("command -v ") + awk, {}).status != 0) continue;
      // The assignment comes first so the shell expands DFSEL as the awk program. T is set empty
      // and reaches awk as t.
      const std::string script = dfsel_line() + "\nT=\ncat '" + df_file.string() + "' | " + awk +
                                 " -v t=\"$T\" \"$DFSEL\"";
      const auto r = test::run_shell(shell, script, {});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(std::filesystem::exists(flag)) << r.out;
      // The filter's real output goes through the parser, so both have to agree on the format,
      // spaces and quotes in names included.
      const Status s = parse_linux_status(Sections{{"df", r.out}}, "linux");
      std::vector<std::string> mounts;
      for (const Disk& d : s.disks) mounts.push_back(d.mount);
      std::vector<std::string> want;
      // Each created directory is expected once, in df order: the missing one and the second
      // listing of it's must both be gone.
      for (const std::string& n : names) want.push_back((mnt / n).string());
      EXPECT_EQ(mounts, want);
    }
  }
}

}  // namespace
}  // namespace vorn
