#pragma once
// Sampling a host's performance over a duration: the sample plan, the samplers
// (a shell loop on Linux and FreeBSD, `top -l` on macOS), the parsers of their
// output, and the summary with its findings. All pure.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/perf_records.hpp"
#include "core/result.hpp"

namespace vorn {

/// The most samples one request takes.
inline constexpr std::uint64_t kMaxSamples = 600;

/// How a duration is cut into samples.
struct SamplePlan {
  std::uint64_t n = 1;            // samples (n + 1 readings)
  double interval = 0.5;          // seconds between readings as reported
  std::optional<std::string> hint;  // the interval was stretched to keep kMaxSamples
};

/// The plan for a duration and an interval given as whole seconds plus nanoseconds.
SamplePlan plan_samples(std::chrono::nanoseconds duration, std::chrono::nanoseconds interval);
/// A duration of `secs` seconds plus `nanos` nanoseconds, saturating.
std::chrono::nanoseconds span_of(std::uint64_t secs, std::uint32_t nanos);

/// Which sampler a detected OS gets; none for an OS without one.
enum class Sampler { kLinux, kFreeBsd, kTop };
std::optional<Sampler> sampler_for(std::string_view os);

/// Seconds the host really sleeps between readings: FreeBSD's sleep and top's -s
/// take whole seconds, so those round up.
double slept_interval(Sampler sampler, double interval);
/// The sampler's limit: n × the interval really slept + 60 s, saturating.
std::chrono::nanoseconds sampler_limit(Sampler sampler, const SamplePlan& plan);
/// The command text (before sh -c quoting for the scripts).
std::string sampler_command(Sampler sampler, const SamplePlan& plan);

extern const std::string_view kLinuxPerfScript;
extern const std::string_view kFreeBsdPerfScript;

/// Samples from two consecutive readings each; `interval` stands in for the time
/// between readings whose clock line did not read.
std::vector<Sample> parse_linux_samples(std::string_view text, double interval);
std::vector<Sample> parse_freebsd_samples(std::string_view text, double interval);
/// One sample per `top` report after the first; `step` the whole seconds between them.
std::vector<Sample> parse_top_samples(std::string_view text, std::uint64_t step);

/// min, avg, nearest-rank p95 and max per metric that any sample carries.
std::map<std::string, Stat> summarize_samples(const std::vector<Sample>& samples);
/// The perf findings of a summary, most severe first.
std::vector<Finding> perf_findings(const std::map<std::string, Stat>& summary);

/// The result of a sampler's output (the plan's host, OS name, interval, hint):
/// REMOTE "no samples collected" when none parse; a run its limit cut short before
/// every planned sample says so in `hint`.
Result<PerfResult> assemble_perf(std::string host, Sampler sampler, const SamplePlan& plan,
                                 std::string_view output, bool timed_out, bool series);

/// A number in its shortest decimal form without exponent ("2", "0.5", "1.7").
std::string shortest_decimal(double x);

}  // namespace vorn
