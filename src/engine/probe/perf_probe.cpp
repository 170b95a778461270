// `perf` on one host: detect the OS, run its sampler once for the whole duration,
// parse the readings, summarise.

#include <cmath>

#include <fmt/format.h>

#include "engine/files.hpp"
#include "core/utf8.hpp"
#include "engine/exec.hpp"
#include "engine/probe/perf_sampling.hpp"
#include "engine/probe/probe_runner.hpp"

namespace vorn {

asio::awaitable<Result<PerfResult>> sample_host_perf(std::chrono::nanoseconds duration,
                                                     std::chrono::nanoseconds interval,
                                                     std::shared_ptr<SshConn> conn,
                                                     std::string host, bool series) {
  auto os = co_await detect_remote_os(conn);
  if (!os.ok()) co_return std::move(os).error();
  const auto sampler = sampler_for(*os);
  if (!sampler) {
    co_return Error(ErrorCode::kRemote, fmt::format("perf is not supported on '{}' hosts", *os),
                    "use `vorn status` for a snapshot, or `vorn exec HOST -- vmstat 2 10`");
  }
  const SamplePlan plan = plan_samples(duration, interval);
  std::string command = sh_c_command(sampler_command(*sampler, plan));
  auto run = co_await run_remote_command(std::move(conn), std::move(command), {},
                                         sampler_limit(*sampler, plan));
  if (!run.ok()) co_return std::move(run).error();
  const std::string text = utf8_lossy(run->stdout);
  std::vector<Sample> samples;
  switch (*sampler) {
    case Sampler::kLinux:
      samples = parse_linux_samples(text, plan.interval);
      break;
    case Sampler::kFreeBsd:
      samples = parse_freebsd_samples(text, slept_interval(*sampler, plan.interval));
      break;
    case Sampler::kTop:
      samples = parse_top_samples(
          text, static_cast<std::uint64_t>(slept_interval(*sampler, plan.interval)));
      break;
  }
  if (samples.empty()) co_return Error(ErrorCode::kRemote, "no samples collected");

  PerfResult r;
  r.host = std::move(host);
  r.os = *sampler == Sampler::kLinux ? "linux" : *sampler == Sampler::kTop ? "darwin" : "freebsd";
  r.interval_secs = plan.interval;
  r.samples = samples.size();
  r.summary = summarize_samples(samples);
  r.findings = perf_findings(r.summary);
  if (series) r.series = std::move(samples);
  r.hint = plan.hint;
  // Samples a sampler could not take before its limit are said, not silently lost.
  if (run->timed_out && r.samples < plan.n) {
    std::string cut = fmt::format("the sampler was stopped by its time limit after {} of {} samples",
                                  r.samples, plan.n);
    r.hint = r.hint ? fmt::format("{}; {}", *r.hint, cut) : cut;
  }
  co_return r;
}

}  // namespace vorn
