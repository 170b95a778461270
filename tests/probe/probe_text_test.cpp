// The readers and helpers the status and perf parsers share.

#include <gtest/gtest.h>

#include "engine/probe/probe_text.hpp"

namespace vorn {
namespace {

// Each text goes through both lenient readers, and an empty optional means it was refused. A
// percent sign, outer blanks, one leading plus and a trailing point are accepted, so `42.%` reads
// as 42. The whole text must be a number: `12abc` gives nothing rather than 12. 4294967296 is one
// more than 32 bits hold, so it is refused as u32 but read as a double.
TEST(ProbeText, NumberReaders) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<double> f64;  // lenient number reader
  } cases[] = {
      {" 42% ", 42, 42},  {"42.%", 42, 42},       {"%", {}, {}},      {".", {}, {}},
      {"-1", {}, -1},     {"4294967296", {}, 4294967296.0},           {"+7", 7, 7},
      {"3.5%", {}, 3.5},  {"1e3", {}, 1000},      {"0x10", {}, {}},   {"nan(1)", {}, {}},
      {"++7", {}, {}},    {"+-7", {}, {}},        {"7.", 7, 7},       {"", {}, {}},
      {"12abc", {}, {}},  {"\xc2\xa0" "5\xc2\xa0", 5, 5},  // no-break spaces trim
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lenient_u32(c.text), c.u32);
    EXPECT_EQ(lenient_f64(c.text), c.f64);
  }
  // The largest 64-bit value is read, and one more is refused instead of wrapping round to 0.
  EXPECT_EQ(lenient_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(lenient_u64("18446744073709551616"), std::nullopt);
  // Only finite numbers: JSON has no other, and a record would carry null instead.
  for (const char* text : {"NaN", "-Infinity", "+inf", "1e999", "-1e999", "20971E520"}) {
    EXPECT_EQ(read_f64(text), std::nullopt) << text;
    EXPECT_EQ(lenient_f64(text), std::nullopt) << text;
  }
  // A number too small for a double becomes 0, while one too large is refused above.
  EXPECT_EQ(read_f64("1e-999"), 0.0);
  EXPECT_EQ(read_f64(".5"), 0.5);
  EXPECT_EQ(read_u16("65535"), 65535);
  EXPECT_EQ(read_u16("65536"), std::nullopt);
  EXPECT_EQ(read_u64("1 2"), std::nullopt);
}

TEST(ProbeText, RoundingAndFixedDecimals) {
  // Halves go away from zero on both sides, unlike in fixed() below, where ties go to the even
  // digit.
  EXPECT_EQ(r1(0.05), 0.1);
  EXPECT_EQ(r1(-0.05), -0.1);
  EXPECT_EQ(r1(5.55555), 5.6);
  // Messages: exact ties go to the even neighbour.
  EXPECT_EQ(fixed(87.5, 0), "88");
  EXPECT_EQ(fixed(86.5, 0), "86");
  EXPECT_EQ(fixed(12.5, 0), "12");
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fixed(9.5, 2), "9.50");
}

TEST(ProbeText, LinesWordsAndTokens) {
  // The carriage return goes with its line end, and the empty line in the middle stays. A newline
  // at the end of the text adds no empty line after it.
  EXPECT_EQ(probe_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(probe_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(probe_lines("").empty());
  EXPECT_EQ(probe_words(" a\tb\xe2\x80\x83" "c "), (std::vector<std::string_view>{"a", "b", "c"}));
  // Words that are no numbers are passed over, both the label in front and the `x` between the
  // values, so the positions of later values shift.
  EXPECT_EQ(counter_line("cpu 10 20 x 30"), (std::vector<std::uint64_t>{10, 20, 30}));
  // A line counts by its first word, which must contain a dot: `foo bar.baz` gives nothing,
  // although its second word has one.
  EXPECT_EQ(dotted_tokens("SYSTEMD\nnginx.service loaded failed\n   foo bar.baz\n"),
            (std::vector<std::string>{"nginx.service"}));
  EXPECT_EQ(trimmed_lines("  a  \n\n \t\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(ProbeText, InterfaceRates) {
  // With one second between the samples, eth0's growth of 1048576 bytes is 1024 KB/s, and its
  // total of 2097152 bytes is 2.0 MB. The two loopback names are there because each system leaves
  // out its own: `lo` on Linux, `lo0` on BSD.
  IfaceBytes earlier{{"eth0", {1048576, 0}}, {"lo", {0, 0}}, {"lo0", {1048576, 1048576}}};
  IfaceBytes later{{"eth0", {2097152, 0}},
                   {"lo", {2097152, 2097152}},
                   {"lo0", {2097152, 1048576}},
                   {"new0", {1048576, 0}},
                   {"tiny", {52428, 52428}}};
  const auto linux_rates = net_rates_linux(later, earlier, 1.0);
  ASSERT_EQ(linux_rates.size(), 2u);  // eth0 and lo0; new0 is not in the earlier sample
  EXPECT_EQ(linux_rates[0], (Net{"eth0", 1024.0, 0.0, 2.0, 0.0}));
  EXPECT_EQ(linux_rates[1].iface, "lo0");
  EXPECT_EQ(linux_rates[1].tx_kbs, 0.0);  // counter unchanged
  // Here an interface missing from the earlier sample is kept, with rates of 0 and its total.
  // `tiny` is as new as `new0` but is left out: its 52428 bytes each way are 0.04999 MB, which
  // rounds to 0.0.
  const auto bsd_rates = net_rates_bsd(later, earlier, 1.0);
  ASSERT_EQ(bsd_rates.size(), 2u);
  EXPECT_EQ(bsd_rates[1], (Net{"new0", 0.0, 0.0, 1.0, 0.0}));
  // A counter that went down gives 0.
  const auto down = net_rates_linux({{"eth0", {10, 1048576}}}, {{"eth0", {2048, 0}}}, 1.0);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].rx_kbs, 0.0);
}

TEST(ProbeText, InterfaceListFinisher) {
  // docker0 stays with 5 + 5 = 10 KB/s, while veth1 goes with 9 + 0.9 = 9.9, and so does the idle
  // br-x. br0, eth0 and wg stay without traffic and keep their order.
  std::vector<Net> list{{"docker0", 5.0, 5.0, 1, 1},  {"veth1", 9.0, 0.9, 1, 1},
                        {"br0", 0, 0, 1, 1},          {"eth0", 0, 0, 1, 1},
                        {"br-x", 0, 0, 1, 1},         {"wg", 0, 0, 1, 1}};
  const auto kept = finish_net_list(list);
  std::vector<std::string> names;
  for (const Net& n : kept) names.push_back(n.iface);
  EXPECT_EQ(names, (std::vector<std::string>{"docker0", "br0", "eth0", "wg"}));
  std::vector<Net> many;
  // The rates are 0 to 11, and the busiest eight are kept with the highest first, hence eth11 down
  // to eth4.
  for (int i = 0; i < 12; ++i) many.push_back(Net{"eth" + std::to_string(i), double(i), 0, 1, 1});
  const auto busiest = finish_net_list(many);
  ASSERT_EQ(busiest.size(), 8u);
  EXPECT_EQ(busiest.front().iface, "eth11");
  EXPECT_EQ(busiest.back().iface, "eth4");
}

TEST(ProbeText, DiskNameFilters) {
  // For sd, vd, xvd and hd disks the partition's digits follow the letters directly; nvme and
  // mmcblk names end in a digit already, so there a `p` must come before them.
  for (const char* name : {"sda1", "sdaa12", "xvdf1", "vdb2", "hdc3", "nvme0n1p3", "mmcblk0p1"}) {
    EXPECT_TRUE(is_partition_name(name)) << name;
  }
  // `nvme0n1` and `mmcblk0` are whole disks despite their last digit, and `sd1` has no disk letter
  // before its number.
  for (const char* name : {"sda", "sd1", "nvme0n1", "mmcblk0", "loop0", "dm-0", "md0"}) {
    EXPECT_FALSE(is_partition_name(name)) << name;
  }
  for (const char* name : {"loop0", "ram1", "zram0", "sr0", "fd0"}) EXPECT_TRUE(skip_disk_name(name));
  for (const char* name : {"sda", "nvme0n1", "dm-0", "f"}) EXPECT_FALSE(skip_disk_name(name));
}

TEST(ProbeText, FileSystemTable) {
  // Headers are skipped wherever they stand, as are the file system of size 0 and the row with too
  // few columns. The run of blanks in `/my  data` becomes one, which lets it meet its row in the
  // inode table. Its capacity `x` cannot be read, so it is computed: 262144 / (262144 + 786432) =
  // 25%.
  const auto disks = build_disk_table(
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "/dev/a 1048576 524288 524288 50% /\n"
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "/dev/b 1048576 262144 786432 x /my  data\n"
      "/dev/c 0 0 0 0% /zero\n"
      "short 1 2\n",
      "Filesystem Inodes IUsed IFree IUse% Mounted on\n/dev/b 10 9 1 90% /my data\n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0], (Disk{"/", "/dev/a", 1.0, 0.5, 0.5, 50, std::nullopt}));
  EXPECT_EQ(disks[1].mount, "/my data");
  EXPECT_EQ(disks[1].used_pct, 25);  // computed from used and available
  EXPECT_EQ(disks[1].inodes_used_pct, 90);
}

TEST(ProbeText, ProcessRowsStatesAndContainers) {
  // A row needs a numeric id and a command, so the `x` row and the last one are dropped. Figures
  // that cannot be read count as 0 and do not cost the row. 1-02:03:04 is 86400 + 7200 + 180 + 4 =
  // 93784 seconds, and 05:07 is 5 * 60 + 7 = 307.
  const auto procs = read_process_rows(
      "PID USER %CPU %MEM RSS ELAPSED STAT COMMAND\n"
      "1 root 0.5 1.0 2048 93784 Ss init  --with args\n"
      "2 root x y z 1-02:03:04 S kthreadd\n"
      "x root 0 0 0 0 S skipped\n"
      "3 root 0 0 0 05:07 S short\n"
      "4 root 0 0 0 12 S\n");
  ASSERT_EQ(procs.size(), 3u);
  EXPECT_EQ(procs[0], (Proc{1, "root", 0.5, 1.0, 2.0, 93784, "Ss", "init --with args"}));
  EXPECT_EQ(procs[1].elapsed_secs, 93784u);
  EXPECT_EQ(procs[1].cpu_pct, 0.0);
  EXPECT_EQ(procs[2].elapsed_secs, 307u);
  EXPECT_EQ(elapsed_seconds("12"), 12u);
  // Too many parts give 0 for the whole time, whereas unreadable days, as on the next line, count
  // as 0 and leave the minute standing.
  EXPECT_EQ(elapsed_seconds("1:2:3:4"), 0u);
  EXPECT_EQ(elapsed_seconds("x-01:00"), 60u);

  // A state listed twice takes its last count, 3, and not the sum of 15. The row of three words is
  // ignored.
  const auto states = count_process_states("12 S\n3 S\n1 2 3\n 4 R\n");
  EXPECT_EQ(states, (std::map<std::string, std::uint64_t>{{"S", 3}, {"R", 4}}));

  // The text is split at its first two bars, so a further bar stays in the last field. The second
  // `web` row and the empty line add no entry.
  const auto containers = parse_container_lines("web|Up 2 hours|nginx|extra\nweb|Up\n\n");
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0], (Container{"web", "Up 2 hours", "nginx|extra"}));
}

}  // namespace
}  // namespace vorn
