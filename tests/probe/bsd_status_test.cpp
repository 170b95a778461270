// The FreeBSD and macOS parser on recorded outputs, and the script itself run under
// dash with stub commands that print those recordings, both branches.

#include <gtest/gtest.h>

#include "engine/probe/bsd_status.hpp"
#include "engine/probe/linux_status.hpp"
#include "engine/probe/perf_sampling.hpp"
#include "engine/probe/probe_runner.hpp"
#include "probe/probe_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::probe_fixture;

Status parse_fixture(const std::string& file, const char* kind) {
  return parse_bsd_status(split_sections(probe_fixture(file)), kind);
}

TEST(BsdStatus, FreeBsd) {
  const Status s = parse_fixture("freebsd_full.txt", "freebsd");
  EXPECT_EQ(s.os, (OsInfo{"freebsd", "FreeBSD 14.1-RELEASE-p3", "14.1-RELEASE-p3", "amd64", "bsd1",
                          300}));
  EXPECT_EQ(s.cpu, (Cpu{2, 28.8, 18.8, 10.0, std::nullopt, std::nullopt, 71.3}));
  EXPECT_EQ(s.load, (LoadAvg{0.52, 0.41, 0.35}));
  EXPECT_EQ(s.mem, (Mem{4096, 2560, 1536, 62.5, 2048, 1024}));
  EXPECT_EQ(s.disks, (std::vector<Disk>{{"/", "/dev/ada0p2", 20, 10, 10, 50, std::nullopt}}));
  // Columns counted from the end: the address-less vtnet1 row reads right; lo0 never shows;
  // vtnet1 is only in the second sample.
  EXPECT_EQ(s.net, (std::vector<Net>{{"em0", 1024, 1, 2, 0.5}, {"vtnet1", 0, 0, 1, 1}}));
  ASSERT_EQ(s.top_cpu.size(), 1u);
  EXPECT_EQ(s.top_cpu[0].elapsed_secs, 93784u);
  EXPECT_EQ(s.top_mem[0].elapsed_secs, 307u);
  EXPECT_EQ(s.proc_states, (std::map<std::string, std::uint64_t>{{"I", 2}, {"R", 1}}));
  EXPECT_EQ(s.ports, (std::vector<Port>{{"*", 22, "sshd"},
                                        {"10.0.0.1", 22, "nginx"},
                                        {"127.0.0.1", 8080, "nginx"}}));
  EXPECT_FALSE(s.services_checked);
  EXPECT_FALSE(s.oom_window);
  // Another BSD kind gets the same prefix.
  EXPECT_EQ(parse_fixture("freebsd_full.txt", "openbsd").os.name, "FreeBSD 14.1-RELEASE-p3");
}

TEST(BsdStatus, MacOs) {
  const Status s = parse_fixture("macos_full.txt", "darwin");
  EXPECT_EQ(s.os, (OsInfo{"darwin", "macOS 14.4.1", "23.4.0", "arm64", "mac1", 86400}));
  EXPECT_EQ(s.cpu, (Cpu{8, 15.8, 5.26, 10.52, std::nullopt, std::nullopt, 84.21}));
  EXPECT_EQ(s.mem, (Mem{16384, 12288, 4096, 75.0, 2048, 1031}));
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].size_gb, 465.6);
  EXPECT_EQ(s.net, (std::vector<Net>{{"en0", 10, 1, 5, 1}}));
  EXPECT_EQ(s.ports, (std::vector<Port>{{"*", 22, "launchd"}, {"::1", 631, "cupsd"}}));
  EXPECT_EQ(s.top_cpu[0].command, "/Applications/Safari.app/Contents/MacOS/Safari");
}

TEST(BsdStatus, MissingAndGarbledSections) {
  const Status mac = parse_bsd_status({}, "darwin");
  EXPECT_EQ(mac.os.name, "macOS");
  EXPECT_FALSE(mac.cpu || mac.mem || mac.load);
  EXPECT_FALSE(parse_bsd_status({}, "freebsd").os.name);
  EXPECT_EQ(parse_bsd_status(Sections{{"osrel", "\n"}}, "freebsd").os.name, "FreeBSD ");

  Sections sec{{"cp1", "label 1 2 3 4 5\n"}, {"cp2", "label 1 2 3 4 5\n"}, {"nproc", "4\n"},
               {"mem", "4096\n"}, {"loadavg", "{ 0.1 x }\n"}};
  Status s = parse_bsd_status(sec, "freebsd");
  EXPECT_FALSE(s.cpu);   // no tick moved
  EXPECT_FALSE(s.mem);   // page size only
  EXPECT_FALSE(s.load);  // two numbers
  sec["cp2"] = "label 2 2 3 4 4\n";  // a counter that went down counts 0
  sec["mem"] = "4096\n1073741824\n";
  s = parse_bsd_status(sec, "freebsd");
  EXPECT_EQ(s.cpu, (Cpu{4, 100, 100, 0, std::nullopt, std::nullopt, 0}));
  // Without any free, inactive or laundry count the use is unknown, not 100%.
  EXPECT_FALSE(s.mem);
  sec["bsdmem"] = "1024\n";
  EXPECT_EQ(parse_bsd_status(sec, "freebsd").mem, (Mem{1024, 1020, 4, 99.6, 0, 0}));
  Sections mac_sec{{"mem", "4096\n1073741824\n"}, {"vmstat", "Mach (page size of 4096 bytes)\nPages active: 5.\n"},
                   {"cputop", "CPU usage: 5.0% user, 10.0% sys\n"}};
  s = parse_bsd_status(mac_sec, "darwin");
  EXPECT_FALSE(s.mem);
  EXPECT_EQ(s.cpu, (Cpu{1, 15.0, 5.0, 10.0, std::nullopt, std::nullopt, 85.0}));
}

TEST(BsdStatus, SmallReaders) {
  EXPECT_EQ(cpu_usage_percent("CPU usage: 5.26% user, 10.52% sys, 84.21% idle", "sys"), 10.52);
  EXPECT_EQ(cpu_usage_percent("CPU usage: 5.26 user", "user"), std::nullopt);
  EXPECT_EQ(swap_amount_mb("total = 2048.00M  used = 1031.25M", "total"), 2048u);
  EXPECT_EQ(swap_amount_mb("total = 2.00G  used = 512.50K", "total"), 2048u);
  EXPECT_EQ(swap_amount_mb("total = 2.00G  used = 512.50K", "used"), 0u);
  EXPECT_EQ(swap_amount_mb("total = -5M", "total"), 0u);
  EXPECT_EQ(swap_amount_mb("nothing", "used"), 0u);
  const auto bytes = parse_netstat_bytes("Name Ibytes Obytes\nx <Link#1> 1\nem0** <Link#1> 5 6\n");
  EXPECT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes.at("em0"), (std::pair<std::uint64_t, std::uint64_t>{5, 6}));
  EXPECT_TRUE(parse_netstat_bytes("Name Ibytes\nem0 <Link#1> 5\n").empty());
}

// Stub commands printing the sections of a recorded output.
class BsdStubs {
 public:
  explicit BsdStubs(const std::string& fixture) {
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    prelude_ = "FIX='" + (std::filesystem::path(VORN_PROBE_FIXTURES) / fixture).string() +
               "'; ST='" + dir_.path().string() + "'; export FIX ST\n";
    stub("vorn-sec", "awk -v s=\"$1\" '$0 == \"@@\" s {p = 1; next} /^@@/ {p = 0} p' \"$FIX\"");
    stub("uname", "case \"$1\" in -s) vorn-sec uname | awk '{print $1}';; *) vorn-sec uname;; esac");
    stub("freebsd-version", "vorn-sec osrel");
    stub("sw_vers", "vorn-sec osrel");
    stub("date", "vorn-sec now");
    stub("sleep", ":");
    stub("sysctl",
         "shift\ncase \"$1\" in\n"
         "kern.boottime) vorn-sec boottime;;\nhw.ncpu) vorn-sec nproc;;\n"
         "vm.loadavg) vorn-sec loadavg;;\n"
         "kern.cp_time) if [ -e \"$ST/cp\" ]; then vorn-sec cp2; else : > \"$ST/cp\"; vorn-sec cp1; fi;;\n"
         "hw.pagesize) vorn-sec mem | sed -n 1p;;\nhw.physmem|hw.memsize) vorn-sec mem | sed -n 2p;;\n"
         "vm.stats.vm.v_free_count) vorn-sec bsdmem;;\nvm.swapusage) vorn-sec swap;;\nesac");
    stub("netstat",
         "if [ -e \"$ST/net\" ]; then vorn-sec net2; else : > \"$ST/net\"; vorn-sec net1; fi");
    stub("top", "echo 'Processes: 1 total'; vorn-sec cputop");
    stub("vm_stat", "vorn-sec vmstat");
    stub("swapinfo", "echo 'Device 1K-blocks Used Avail Capacity'; vorn-sec swapinfo");
    stub("df", "vorn-sec df; echo 'devfs 1 1 0 100% /dev'");
    stub("ps",
         "case \"$*\" in *' -r') vorn-sec pscpu;; *' -m') vorn-sec psmem;;\n"
         "*stat=*) vorn-sec procs | awk '{for (i = 0; i < $1; i++) print $2}';; esac");
    stub("lsof", "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'; vorn-sec lsof");
    stub("sockstat", "echo 'USER COMMAND PID FD PROTO LOCAL FOREIGN'; vorn-sec sockstat");
    stub("docker", "exit 0");
  }
  test::ShellRun run(const std::string& script) {
    return test::run_shell("dash", prelude_ + script, bin_);
  }

 private:
  void stub(const std::string& name, const std::string& body) { test::write_stub(bin_, name, body); }
  test::TempDir dir_;
  std::filesystem::path bin_;
  std::string prelude_;
};

TEST(BsdStatus, ScriptUnderDashWithStubs) {
  struct Case {
    const char* fixture;
    const char* kind;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"freebsd_full.txt", "freebsd", {"cp1", "cp2", "bsdmem", "swapinfo", "sockstat"},
       {"cputop", "vmstat", "swap", "lsof"}},
      {"macos_full.txt", "darwin", {"cputop", "vmstat", "swap", "lsof"},
       {"cp1", "cp2", "bsdmem", "swapinfo", "sockstat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    BsdStubs stubs(c.fixture);
    const auto r = stubs.run(*status_script_for(c.kind, 1));
    const Sections got = split_sections(r.out);
    for (const std::string& name : c.present) EXPECT_TRUE(got.contains(name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(got.contains(name)) << name;
    EXPECT_TRUE(got.contains("end"));
    EXPECT_EQ(section_text(got, "df").find("devfs"), std::string_view::npos);
    Status from_script = parse_bsd_status(got, c.kind);
    Status from_fixture = parse_fixture(c.fixture, c.kind);
    EXPECT_EQ(from_script, from_fixture);
  }
}

TEST(BsdStatus, FreeBsdSamplerUnderDashWithStubs) {
  test::TempDir dir;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // Each call of kern.cp_time and date advances: 100 user and 300 idle ticks, one second.
  test::write_stub(bin, "sysctl",
                   "n=$(cat \"$ST/n\" 2>/dev/null || echo 0)\ncase \"$2\" in\n"
                   "kern.cp_time) echo \"$((n * 100)) 0 0 0 $((n * 300))\"; echo $((n + 1)) > \"$ST/n\";;\n"
                   "vm.loadavg) echo '{ 0.25 0.20 0.10 }';;\nhw.pagesize) echo 4096;;\n"
                   "hw.physmem) echo 4294967296;;\nvm.stats.vm.v_free_count) echo 262144;;\n"
                   "vm.stats.vm.v_inactive_count) echo 131072;;\nesac");
  test::write_stub(bin, "date", "n=$(cat \"$ST/n\" 2>/dev/null || echo 0); echo $((1700000000 + n))");
  test::write_stub(bin, "sleep", "echo \"$1\" >> \"$ST/slept\"");
  SamplePlan plan = plan_samples(std::chrono::seconds(3), std::chrono::milliseconds(1500));
  const std::string script = sampler_command(Sampler::kFreeBsd, plan);
  const auto r = test::run_shell("dash", "ST='" + dir.path().string() + "'; export ST\n" + script, bin);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto samples = parse_freebsd_samples(r.out, slept_interval(Sampler::kFreeBsd, plan.interval));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].cpu_pct, 25.0);
  EXPECT_EQ(samples[0].load1, 0.25);
  EXPECT_EQ(samples[0].mem_used_pct, 62.5);
  EXPECT_EQ(samples[1].t, 2.0);
  EXPECT_FALSE(samples[0].net_rx_kbs);
  // 1.5 s is slept as 2 s, and the limit counts what is really slept.
  EXPECT_EQ(test::read_file(dir / "slept"), "2\n2\n");
  EXPECT_EQ(sampler_limit(Sampler::kFreeBsd, plan), std::chrono::seconds(64));
  EXPECT_EQ(plan.interval, 1.5);
}

TEST(BsdStatus, EveryScriptParses) {
  const std::string scripts[] = {*status_script_for("linux", 5), *status_script_for("freebsd", 5),
                                 sampler_command(Sampler::kLinux, SamplePlan{}),
                                 sampler_command(Sampler::kFreeBsd, SamplePlan{})};
  for (const char* shell : {"dash", "bash"}) {
    for (const std::string& s : scripts) {
      const auto r = test::run_shell(shell, "set -n\n" + s, {});
      EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace vorn
