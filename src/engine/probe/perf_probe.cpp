// `perf` on one host: detect the OS, run its sampler once for the whole duration,
// parse the readings, summarise.

#include <cmath>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/probe/perf_sampling.hpp"
#include "engine/probe/probe_runner.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {

// Runs the sampler in one remote call and leaves the interpretation to assemble_perf. `conn` is
// copied for the OS detection because the script run still needs it and takes it over by move.
asio::awaitable<Result<PerfResult>> sample_host_perf(std::chrono::nanoseconds duration,
                                                     std::chrono::nanoseconds interval,
                                                     std::shared_ptr<SshConn> conn,
                                                     std::string host, bool series) {
  VORN_CO_ASSIGN(auto os, co_await detect_remote_os(conn));
  const auto sampler = sampler_for(os);
  if (!sampler) {
    co_return Error(ErrorCode::kRemote, fmt::format("perf is not supported on '{}' hosts", os),
                    "use `vorn status` for a snapshot, or `vorn exec HOST -- vmstat 2 10`");
  }
  // The command and its time limit come from the same plan, so the limit grows with the number of
  // samples asked for.
  const SamplePlan plan = plan_samples(duration, interval);
  VORN_CO_ASSIGN(auto run,
                 co_await run_remote_script(std::move(conn), sampler_command(*sampler, plan), {},
                                            sampler_limit(*sampler, plan)));
  // Output of a run that hit its limit is still parsed; `timed_out` lets the result say that
  // samples are lacking.
  co_return assemble_perf(std::move(host), *sampler, plan, utf8_lossy(run.stdout), run.timed_out,
                          series);
}

}  // namespace vorn
