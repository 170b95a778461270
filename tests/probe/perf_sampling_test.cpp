// Sample plans, the three sample parsers on recorded outputs, the summary and the
// perf findings at their edges.

#include <gtest/gtest.h>

#include <limits>

#include "core/duration.hpp"
#include "engine/probe/perf_sampling.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(PerfSampling, Plans) {
  // The interval is at least 0.5 s and the count at most 600. For 1000 s at 1 s, 1000 / 600 gives
  // 1.7 after rounding, and 1000 / 1.7 leaves 588 whole samples. A duration shorter than the
  // interval still gives one sample. Exactly 600 samples, as with 300 s at 500 ms, need no
  // stretching and so no hint.
  struct Case {
    milliseconds duration;
    milliseconds interval;
    std::uint64_t n;
    double i;
    const char* hint;  // "" for none
    std::chrono::seconds limit;
  } cases[] = {
      {20s, 2s, 10, 2, "", 80s},
      {3600s, 2s, 600, 6, "sampled every 6s to keep 600 samples over the full duration", 3660s},
      {1000s, 1s, 588, 1.7, "sampled every 1.7s to keep 600 samples over the full duration", 0s},
      {1s, 5s, 1, 5, "", 65s},
      {7200s, 1s, 600, 12, "sampled every 12s to keep 600 samples over the full duration", 7260s},
      {300s, 500ms, 600, 0.5, "", 360s},
      {10s, 0ms, 20, 0.5, "", 70s},
      {1500ms, 200ms, 3, 0.5, "", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    const SamplePlan p = plan_samples(c.duration, c.interval);
    EXPECT_EQ(p.n, c.n);
    EXPECT_DOUBLE_EQ(p.interval, c.i);
    EXPECT_EQ(p.hint.value_or(""), c.hint);
    // The limit is count times interval plus 60 s: 10 x 2 + 60 = 80. Zero marks rows that are not
    // compared; their limits, 1059.6 s and 61.5 s, do not fit a field of whole seconds.
    if (c.limit != 0s) {
      EXPECT_EQ(sampler_limit(Sampler::kLinux, p), c.limit);
    }
  }
  // FreeBSD and top sleep whole seconds: the limit follows what is slept.
  const SamplePlan half = plan_samples(300s, 500ms);
  // Each 0.5 s pause is slept as 1 s, so 600 + 60 = 660 s; a limit from the planned interval would
  // be 360 s and cut the run short.
  EXPECT_EQ(sampler_limit(Sampler::kFreeBsd, half), 660s);
  // One report more than the 600 samples is requested because the first of several is discarded by
  // the parser.
  EXPECT_EQ(sampler_command(Sampler::kTop, half), "top -l 601 -s 1 -n 0 2>/dev/null");
  const std::string linux_cmd = sampler_command(Sampler::kLinux, half);
  EXPECT_NE(linux_cmd.find("[ $i -le 600 ] && sleep 0.5\n"), std::string::npos);
  EXPECT_EQ(linux_cmd.find("__"), std::string::npos);
}

TEST(PerfSampling, LargestDurationSaturates) {
  // The perf arm's largest duration_ms.
  const auto d = duration_from_ms(std::numeric_limits<std::uint64_t>::max());
  const SamplePlan p = plan_samples(d, 1s);
  EXPECT_EQ(p.n, 600u);
  // The sum has to stop at the largest value; wrapping to a negative limit would end the sampler
  // at once.
  EXPECT_EQ(sampler_limit(Sampler::kLinux, p), std::chrono::nanoseconds::max());
  EXPECT_EQ(sampler_limit(Sampler::kFreeBsd, p), std::chrono::nanoseconds::max());
  EXPECT_EQ(span_of(std::numeric_limits<std::uint64_t>::max(), 999'999'999),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(span_of(2, 5), 2'000'000'005ns);
  // The interval is written into a shell command, so it must be in plain digits: the shortest form
  // of 1e16 would be 1e+16.
  EXPECT_EQ(sampler_command(Sampler::kLinux, p).find("e+"), std::string::npos);
  EXPECT_EQ(shortest_decimal(1e16), "10000000000000000");
  EXPECT_EQ(shortest_decimal(2.0), "2");
  EXPECT_EQ(shortest_decimal(1.7), "1.7");
}

// Builds one reading. Sent bytes are half of the received ones, and sda1, loop0 and dm-0 carry
// read counts unlike sda's, so adding any of them by mistake changes the expected disk rate. The
// last disk line is too short to be used.
std::string linux_block(const std::string& time, const std::string& cpu, std::uint64_t rx,
                        std::uint64_t sda_read, std::uint64_t sda_ms, std::uint64_t dm_ms) {
  return "@@sample\n" + time + "\n" + cpu +
         "\nMemTotal:       1000 kB\nMemAvailable:    250 kB\nSwapTotal:      2048 kB\n"
         "SwapFree:       1024 kB\nload 0.75\n"
         "net     lo: 999999 0 0 0 0 0 0 0 999999 0 0 0 0 0 0 0\n"
         "net   eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(rx / 2) +
         " 0 0 0 0 0 0 0\n"
         "disk    8 0 sda 0 0 " + std::to_string(sda_read) + " 0 0 0 0 0 0 " +
         std::to_string(sda_ms) + " 0\n"
         "disk    8 1 sda1 0 0 " + std::to_string(sda_read * 5) + " 0 0 0 0 0 0 0 0\n"
         "disk    7 0 loop0 0 0 99999 0 0 0 0 0 0 0 0\n"
         "disk  253 0 dm-0 0 0 " + std::to_string(sda_read * 7) + " 0 0 0 0 0 0 " +
         std::to_string(dm_ms) + " 0\n"
         "disk  8 16 short 0 0\n";
}

TEST(PerfSampling, LinuxSamples) {
  // A sample is the difference between two neighbouring readings, so four blocks give three
  // samples. Text before the first marker is ignored.
  const std::string out = "shell noise\n" +
                          linux_block("100.0", "cpu  0 0 0 0 0 0 0 0 9", 0, 0, 0, 0) +
                          linux_block("100.5", "cpu  50 0 0 30 10 0 0 10 9", 1024 * 512, 2048, 250, 400) +
                          linux_block("101.0", "cpu  40 0 0 60 10 0 0 10", 0, 1024, 100, 800) +
                          linux_block("x", "cpu 1 2 3", 1024 * 1024, 1024, 100, 800) +
                          "@@end\n";
  const auto s = parse_linux_samples(out, 0.5);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].t, 0.5);
  // The counters grow by 50, 30, 10 and 10, together 100. User time 50 and steal 10 make 60; the
  // iowait of 10 is reported separately and is not busy time.
  EXPECT_EQ(s[0].cpu_pct, 60.0);
  EXPECT_EQ(s[0].iowait_pct, 10.0);
  EXPECT_EQ(s[0].steal_pct, 10.0);
  // 250 of 1000 kB are available, so 750 are used.
  EXPECT_EQ(s[0].mem_used_pct, 75.0);
  EXPECT_EQ(s[0].swap_used_mb, 1.0);
  EXPECT_EQ(s[0].load1, 0.75);
  // 1024 x 512 bytes in 0.5 s are 512 kB, or 1024 kB per second.
  EXPECT_EQ(s[0].net_rx_kbs, 1024.0);  // lo left out
  EXPECT_EQ(s[0].net_tx_kbs, 512.0);
  // 2048 sectors of 512 bytes are 1024 kB, read in half a second.
  EXPECT_EQ(s[0].disk_read_kbs, 2048.0);  // sda only: partitions, loops and dm- do not add
  EXPECT_EQ(s[0].disk_util_max_pct, 80.0);  // dm-0's 400 ms of 500 counts
  // Counters that went back give 0, never negative rates; a stacked device still busies.
  EXPECT_EQ(s[1].cpu_pct, 0.0);
  EXPECT_EQ(s[1].net_rx_kbs, 0.0);
  EXPECT_EQ(s[1].disk_read_kbs, 0.0);
  // dm-0 goes from 400 to 800 ms, again 400 of 500, while sda's counter fell from 250 to 100.
  EXPECT_EQ(s[1].disk_util_max_pct, 80.0);
  // A reading whose clock does not read: the planned interval, not 1 ms.
  EXPECT_EQ(s[2].t, 1.5);
  // 1024 kB over the planned 0.5 s gives 2048; over 1 ms it would be 1024000. The cpu line of this
  // block has too few numbers, so its share is absent rather than 0.
  EXPECT_EQ(s[2].net_rx_kbs, 2048.0);
  EXPECT_FALSE(s[2].cpu_pct);
  EXPECT_EQ(s[2].disk_util_max_pct, 0.0);

  // Same time twice: 1 ms, and utilisation capped at 100.
  const auto same = parse_linux_samples(linux_block("5", "", 0, 0, 0, 0) +
                                            linux_block("5", "", 0, 0, 10, 0),
                                        1.0);
  ASSERT_EQ(same.size(), 1u);
  // 10 ms busy within 1 ms would be 1000 percent.
  EXPECT_EQ(same[0].disk_util_max_pct, 100.0);
  EXPECT_TRUE(parse_linux_samples(linux_block("1", "", 0, 0, 0, 0), 1.0).empty());
  EXPECT_TRUE(parse_linux_samples("no blocks at all", 1.0).empty());
  // No MemAvailable, no swap lines: those stay absent.
  const auto bare = parse_linux_samples("@@sample\n1\nMemTotal: 5 kB\n@@sample\n2\nMemTotal: 5 kB\n", 1);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0].mem_used_pct || bare[0].swap_used_mb);
  // Rates are sums over devices, so having no devices gives 0 instead of an absent value.
  EXPECT_EQ(bare[0].net_rx_kbs, 0.0);
}

TEST(PerfSampling, TopSamples) {
  const std::string report =
      "Processes: 400 total\nLoad Avg: 1.25, 1.10, 1.00\n"
      "CPU usage: 5.26% user, 10.52% sys, 84.21% idle\n";
  const auto one = parse_top_samples("banner\n" + report, 2);
  // A lone report is kept, at time 0, since dropping it would leave nothing.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].t, 0);
  EXPECT_EQ(one[0].cpu_pct, 15.8);
  EXPECT_EQ(one[0].load1, 1.25);
  const auto three = parse_top_samples(
      report + report + "Processes: 1 total\nCPU usage: 5.0% user, 1.0% sys\n", 2);
  // With several reports the first is dropped and the others are placed at multiples of the
  // interval, 2 and 4. The last one has no idle share and no load line; neither value is carried
  // over from the report before.
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].t, 2);
  EXPECT_EQ(three[1].t, 4);
  EXPECT_FALSE(three[1].cpu_pct);
  EXPECT_FALSE(three[1].load1);
}

TEST(PerfSampling, SummaryAndFindings) {
  std::vector<Sample> samples(10);
  for (int i = 0; i < 10; ++i) {
    samples[i].cpu_pct = i == 9 ? 98.0 : 3.0;
    samples[i].mem_used_pct = i == 0 ? 60.0 : 96.0;
  }
  const auto summary = summarize_samples(samples);
  EXPECT_EQ(summary.size(), 2u);
  // The fields are minimum, average, p95 and maximum. (9 x 3 + 98) / 10 is 12.5, and p95 takes the
  // value at rank 0.95 x 10 rounded up, the tenth, which is 98.
  EXPECT_EQ(summary.at("cpu_pct"), (Stat{3.0, 12.5, 98.0, 98.0}));
  const auto f = perf_findings(summary);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].message, "memory nearly full (max 96%)");
  // The average of 12.5 is printed as 12: a tie goes to the even number.
  EXPECT_EQ(f[1].message, "CPU spikes: p95 98% (avg 12%)");
  EXPECT_EQ(f[2].message, "memory usage moved 36 points during sampling (60% \u2192 96%)");

  std::vector<Sample> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i].load1 = i;
  // Rank 0.95 x 20 is 19, and the nineteenth value counting from 0 is 18, so p95 is not simply the
  // maximum.
  EXPECT_EQ(summarize_samples(twenty).at("load1").p95, 18.0);

  // The rows sit on both sides of each threshold. Limits are inclusive and compare the unrounded
  // number: an average of 84.9 is not saturated although the text shows 85%. A saturated CPU gets
  // no second finding about spikes, and swap has no rule at all.
  struct Case {
    const char* metric;
    Stat stat;
    std::vector<std::string> want;
  } cases[] = {
      {"cpu_pct", {0, 85.0, 86, 90}, {"CPU saturated: avg 85%, p95 86%"}},
      {"cpu_pct", {0, 84.9, 90.0, 90}, {"CPU spikes: p95 90% (avg 85%)"}},
      {"cpu_pct", {0, 84.9, 89.9, 90}, {}},
      {"iowait_pct", {0, 15, 0, 0}, {"sustained IO wait: avg 15%"}},
      {"steal_pct", {0, 4.9, 0, 0}, {}},
      {"steal_pct", {0, 5, 0, 0}, {"CPU steal avg 5% (noisy neighbours / overcommitted host)"}},
      {"mem_used_pct", {60.1, 0, 0, 70.1}, {}},  // 70.1 − 60.1 is just below 10
      {"mem_used_pct", {60, 0, 0, 70}, {"memory usage moved 10 points during sampling (60% \u2192 70%)"}},
      {"disk_util_max_pct", {0, 80, 0, 0}, {"a disk is busy 80% of the time on average"}},
      {"swap_used_mb", {0, 9999, 9999, 9999}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Each row is a summary of one metric, so the rules must cope with all the other metrics being
    // absent.
    for (const Finding& x : perf_findings({{c.metric, c.stat}})) got.push_back(x.message);
    EXPECT_EQ(got, c.want) << c.metric;
  }
  // One sample: every statistic is that value.
  std::vector<Sample> single(1);
  single[0].cpu_pct = 42.04;
  // Statistics are rounded to one decimal, so 42.04 becomes 42.
  EXPECT_EQ(summarize_samples(single).at("cpu_pct"), (Stat{42.0, 42.0, 42.0, 42.0}));
}

TEST(PerfSampling, AssembledResults) {
  const SamplePlan plan = plan_samples(3s, 1s);
  // Two readings make one sample, which leaves the plan of three unfulfilled.
  const std::string two_readings = "@@sample\n1\ncpu 1 0 0 1 0 0 0 0\n@@sample\n2\ncpu 2 0 0 2 0 0 0 0\n";
  // Cut by its limit after one of three samples: kept, and said.
  auto cut = assemble_perf("web1", Sampler::kLinux, plan, two_readings, true, true);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->samples, 1u);
  EXPECT_EQ(cut->series.size(), 1u);
  EXPECT_EQ(cut->hint, "the sampler was stopped by its time limit after 1 of 3 samples");
  EXPECT_EQ(cut->os, "linux");
  // The same output not cut (the sampler ended early on its own): no note.
  EXPECT_FALSE(assemble_perf("web1", Sampler::kLinux, plan, two_readings, false, true)->hint);
  const auto stretched = plan_samples(3600s, 2s);
  auto both = assemble_perf("web1", Sampler::kFreeBsd, stretched, "@@sample\n1\n@@sample\n2\n",
                            true, false);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->os, "freebsd");
  // The last argument controls whether the series is returned. Without it the samples are still
  // counted, as the 1 of 600 in the hint shows.
  EXPECT_TRUE(both->series.empty());
  EXPECT_EQ(both->hint, "sampled every 6s to keep 600 samples over the full duration; the sampler "
                        "was stopped by its time limit after 1 of 600 samples");
  // Empty output, a single reading and unrelated text all yield no sample. That is an error and
  // not an empty result, and it carries no hint.
  for (const char* out : {"", "@@sample\n1\ncpu 1\n@@end\n", "foreign text"}) {
    auto none = assemble_perf("web1", Sampler::kLinux, plan, out, false, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, ErrorCode::kRemote);
    EXPECT_EQ(none.error().message, "no samples collected");
    EXPECT_FALSE(none.error().hint);
  }
  // top: one report is one sample.
  auto top = assemble_perf("mac", Sampler::kTop, plan, "Processes: 1\nLoad Avg: 1.0, 1, 1\n", false,
                           false);
  ASSERT_TRUE(top.ok());
  // The system name follows from the sampler, not from the host name mac.
  EXPECT_EQ(top->os, "darwin");
  EXPECT_EQ(top->samples, 1u);
  // dragonfly shares the FreeBSD sampler, while a system without one gives an empty result that
  // callers must check.
  EXPECT_EQ(sampler_for("dragonfly"), Sampler::kFreeBsd);
  EXPECT_FALSE(sampler_for("openbsd"));
}

}  // namespace
}  // namespace vorn
