// The arms of the host probes: status over a host selection (8 at a time), diag
// on one host, perf, and logs answered as an exec is. Each sudo password is wiped
// when its arm ends.

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/cancel.hpp"
#include "core/async/task_group.hpp"
#include "core/duration.hpp"
#include "core/error_json.hpp"
#include "core/ipc/probe_codec.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/result_values.hpp"
#include "core/request_helpers.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/exec/exec_result.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/probe/diag_merge.hpp"
#include "engine/probe/logs_command.hpp"
#include "engine/probe/probe_runner.hpp"
#include "engine/probe/probe_text.hpp"
#include "engine/probe/status_findings.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Upper bound on the workers arm_status starts: 20 hosts get 8 workers, 3 hosts get 3. A worker
// probes one host at a time, so this also limits the probes under way in one request.
constexpr std::size_t kStatusWindow = 8;
constexpr std::uint64_t kDiagTop = 5;
constexpr std::chrono::seconds kLogsLimit{60};

// The sudo request of a probe; its password is wiped with it.
struct OwnedProbeSudo {
  ProbeSudo sudo;
  OwnedProbeSudo() = default;
  OwnedProbeSudo(const OwnedProbeSudo&) = delete;
  OwnedProbeSudo& operator=(const OwnedProbeSudo&) = delete;
  ~OwnedProbeSudo() {
    if (sudo.password) secure_wipe(*sudo.password);
  }
};

// Enabled without a password is a valid result: sudo applies but nothing is stored for the host.
// The plan's password is wiped here while its optional stays set, so read it from `out`
// afterwards.
void take_probe_sudo(SudoPlan& plan, OwnedProbeSudo& out) {
  out.sudo.enabled = plan.applies;
  if (plan.password) {
    out.sudo.password = *plan.password;  // a copy: a short moved-from buffer keeps its bytes
    secure_wipe(*plan.password);
  }
}

asio::awaitable<Result<void>> fill_probe_sudo(Engine& engine, const Host& host, bool sudo,
                                              OwnedProbeSudo& out) {
  auto plan = co_await sudo_password_if_needed(*engine.ctx(), host, sudo);
  if (!plan.ok()) co_return std::move(plan).error();
  take_probe_sudo(*plan, out);
  co_return Result<void>{};
}

// State shared by the workers of one status request. `hosts`, `top` and `sudo` are set before the
// first worker starts and only read from then on.
struct StatusFanOut {
  std::vector<Host> hosts;
  std::uint64_t top = 0;
  bool sudo = false;
  std::atomic<std::size_t> next{0};
  std::mutex outcomes_mutex;  // held for one store
  // Slot i belongs to hosts[i]. An empty slot means that no worker stored a result for that host;
  // a filled one holds the record or that host's error.
  std::vector<std::optional<Result<Status>>> outcomes;
};

asio::awaitable<Result<Status>> status_of_host(Engine& engine, const Host& host, std::uint64_t top,
                                               bool sudo) {
  VORN_CO_ASSIGN(auto conn, co_await engine.pool()->get(host));
  // Lives in the coroutine frame, so the pointer given to the probe below stays valid across the
  // suspension, and the password is wiped when the frame ends.
  OwnedProbeSudo ps;
  VORN_CO_TRY(co_await fill_probe_sudo(engine, host, sudo, ps));
  co_return co_await probe_host_status(std::move(conn), host.alias, top, &ps.sudo);
}

asio::awaitable<void> run_status_worker(std::shared_ptr<Engine> engine,
                                        std::shared_ptr<StatusFanOut> f) {
  for (;;) {
    // Hands each index to one worker. With 3 hosts and 3 workers the indices 0, 1 and 2 are
    // probed; each worker then draws a number of 3 or more and ends.
    const std::size_t i = f->next.fetch_add(1);
    if (i >= f->hosts.size()) co_return;
    auto outcome = co_await status_of_host(*engine, f->hosts[i], f->top, f->sudo);
    // Taken after the probe is done, so the lock is not held across a suspension. A failed host is
    // stored like a good one and the worker goes on to the next.
    std::lock_guard lock(f->outcomes_mutex);
    f->outcomes[i] = std::move(outcome);
  }
}

json::Value status_value(Status s, const std::vector<std::string>& only) {
  return to_value(keep_only_sections(std::move(s), only));
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

// Leaves out the status findings: arm_diag merges them with those of the perf sample and reports
// them once, at the top level.
json::Value diag_status_value(const Status& s) {
  json::Object o;
  o.insert("os", to_value(s.os));
  o.insert("cpu", to_value(s.cpu));
  o.insert("load", load_to_value(s.load));
  o.insert("mem", to_value(s.mem));
  o.insert("disks", list_to_value<Disk>(s.disks));
  o.insert("top_cpu", list_to_value<Proc>(s.top_cpu));
  o.insert("top_mem", list_to_value<Proc>(s.top_mem));
  o.insert("failed_units", strings_value(s.failed_units));
  return o;
}

// The three diag operations' outcomes, shared with their tasks.
struct DiagRuns {
  std::optional<Result<Status>> status;
  std::optional<Result<PerfResult>> perf;
  std::optional<Result<RunOutcome>> errors;
};

}  // namespace

ArmResult arm_status(std::shared_ptr<Engine> engine, req::Status params) {
  auto f = std::make_shared<StatusFanOut>();
  const HostStore store(engine->ctx()->home);
  auto select = [&] { return store.select(params.host); };
  VORN_CO_ASSIGN(auto selected, co_await run_blocking(select));
  f->hosts = std::move(selected);
  f->top = params.top;
  f->sudo = params.sudo;
  // Sized before any worker starts, since workers assign by index and a later resize could move
  // the slots under them.
  f->outcomes.resize(f->hosts.size());
  {
    TaskGroup workers(co_await asio::this_coro::executor);
    const std::size_t n = std::min(kStatusWindow, f->hosts.size());
    for (std::size_t w = 0; w < n; ++w) {
      workers.spawn([engine, f] { return run_status_worker(engine, f); });
    }
    // Past this point no worker writes, so the outcomes are read below without the mutex.
    VORN_CO_TRY(co_await workers.wait());
  }
  // One selected host answers with its bare record, and its failure is the failure of the request.
  // Any other count answers with an array in selection order, where a failed host becomes an
  // object holding its error.
  if (f->outcomes.size() == 1) {
    if (!f->outcomes[0]) co_return cancelled_error();
    Result<Status>& only = *f->outcomes[0];
    if (!only.ok()) co_return std::move(only).error();
    co_return status_value(std::move(*only), params.only);
  }
  json::Array out;
  for (auto& outcome : f->outcomes) {
    // One host without a result turns the whole answer into a cancellation; no partial array is
    // returned.
    if (!outcome) co_return cancelled_error();
    if (outcome->ok()) {
      out.push_back(status_value(std::move(**outcome), params.only));
    } else {
      json::Object e;
      e.insert("error", to_value(outcome->error()));
      out.emplace_back(std::move(e));
    }
  }
  co_return out;
}

ArmResult arm_perf(std::shared_ptr<Engine> engine, req::Perf params) {
  VORN_CO_ASSIGN(auto target,
                 co_await connect_host(*engine->ctx(), *engine->pool(), std::move(params.host)));
  // The length of the sample comes first and the step second, as in the 5s, 1s of arm_diag;
  // swapped they would still compile.
  VORN_CO_ASSIGN(auto perf, co_await sample_host_perf(duration_from_ms(params.duration_ms),
                                                      duration_from_ms(params.interval_ms),
                                                      std::move(target.conn), target.host.alias,
                                                      params.series));
  co_return to_value(perf);
}

ArmResult arm_diag(std::shared_ptr<Engine> engine, req::Diag params) {
  auto target = co_await connect_host_with_sudo(*engine->ctx(), *engine->pool(),
                                                std::move(params.host), params.sudo);
  if (!target.ok()) co_return std::move(target).error();
  auto ps = std::make_shared<OwnedProbeSudo>();
  take_probe_sudo(target->plan, *ps);

  auto runs = std::make_shared<DiagRuns>();
  const PooledConn conn = target->conn;
  const std::string alias = target->host.alias;
  {
    // The three tasks run side by side over copies of one connection handle. Their captures live
    // in the closure objects, which must outlive the coroutines made from them.
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([runs, conn, alias, ps]() -> asio::awaitable<void> {
      runs->status = co_await probe_host_status(conn, alias, kDiagTop, &ps->sudo);
    });
    group.spawn([runs, conn, alias]() -> asio::awaitable<void> {
      // Five seconds in steps of one, without the series. The length has to match the key
      // `perf_5s` in the answer.
      runs->perf = co_await sample_host_perf(5s, 1s, conn, alias, false);
    });
    group.spawn([runs, conn, ps]() -> asio::awaitable<void> {
      runs->errors = co_await run_probe_script(conn, kRecentErrorsScript, 30s, &ps->sudo);
    });
    VORN_CO_TRY(co_await group.wait());
  }
  // The status is the one part that must succeed: its absence or error ends the request, whereas a
  // failed perf sample or log script only thins out the answer.
  if (!runs->status) co_return cancelled_error();
  if (!runs->status->ok()) co_return std::move(*runs->status).error();
  const Status& status = **runs->status;

  const bool sampled = runs->perf && runs->perf->ok();
  std::optional<std::vector<Finding>> perf_findings;
  if (sampled) perf_findings = (*runs->perf)->findings;
  std::vector<Finding> findings = merge_diag_findings(status.findings, perf_findings);

  std::vector<std::string> recent;
  // A script cut short (time limit, lost channel) reports nothing.
  if (runs->errors && runs->errors->ok() && !(*runs->errors)->timed_out) {
    recent = dedupe_log_lines(utf8_lossy((*runs->errors)->stdout));
  }

  json::Object o;
  o.insert("host", json::Value(alias));
  o.insert("healthy", json::Value(diag_healthy(findings)));
  o.insert("findings", list_to_value<Finding>(findings));
  o.insert("recent_errors", strings_value(recent));
  o.insert("perf_5s",
           sampled ? perf_summary_to_value((*runs->perf)->summary) : json::Value(nullptr));
  o.insert("status", diag_status_value(status));
  co_return json::Value(std::move(o));
}

ArmResult arm_logs(std::shared_ptr<Engine> engine, req::Logs params) {
  const LocalContext& ctx = *engine->ctx();
  // params.host is copied, not moved as in arm_diag, because the hint for a unit without entries
  // prints it at the end.
  VORN_CO_ASSIGN(auto target, co_await connect_host_with_sudo(*engine->ctx(), *engine->pool(),
                                                              params.host, params.sudo));
  OwnedProbeSudo ps;
  take_probe_sudo(target.plan, ps);
  VORN_CO_ASSIGN(auto os, co_await detect_remote_os(target.conn));
  if (params.file && (params.since || params.priority)) {
    co_return Error(ErrorCode::kUsage,
                    "--since/--priority filter the system journal; they do not apply to --file",
                    "with --file use --grep and --tail (or `vorn exec HOST -- awk ...` on the "
                    "timestamps)");
  }
  const bool unfiltered = !params.file && os != "linux" && os != "darwin";
  const auto note = logs_filter_note(unfiltered, params.since, params.priority, os);
  // A grep with neither --since nor --file is limited to the last 24 hours. With grep alone
  // `window` becomes "24h", with --since 2h it is "2h", and without grep or --since it stays
  // empty.
  const bool default_window = params.grep && !params.since && !params.file;
  const std::optional<std::string> window = params.since     ? params.since
                                            : default_window ? std::optional<std::string>("24h")
                                                             : std::nullopt;
  LogsCommandInput in{os,          params.unit,     params.file, window,
                      params.grep, params.priority, params.tail};
  VORN_CO_ASSIGN(auto command, build_logs_command(in));

  // A script of vorn's own, framed: what the login shell prints around it is no line
  // of the log. A connection lost under it is the answer's error, as for an exec.
  ScriptOptions options;
  // Passes a copy: run_remote_script wipes the password in its options, while ps keeps its own for
  // the mask list below.
  options.sudo = {ps.sudo.enabled, ps.sudo.password};
  options.loss = LossAnswer::kOutcome;
  VORN_CO_ASSIGN(RunOutcome run, co_await run_remote_script(target.conn, std::move(command), "",
                                                            kLogsLimit, std::move(options)));
  std::vector<std::string> masks;
  if (ps.sudo.password) masks.push_back(*ps.sudo.password);
  // For a saved host the login password is masked too, even when the command ran without sudo. A
  // failed lookup ends the arm, so no output goes out with that mask missing.
  if (!target.host.unsaved) {
    VORN_CO_ASSIGN(auto login, co_await lookup_login_password(*engine->ctx(), target.host.alias));
    if (login) {
      masks.push_back(*login);
      secure_wipe(*login);
    }
  }
  ExecResult r = finish_exec_result(target.host.alias, std::move(run), masks, target.host.encoding,
                                    ctx.config.max_output_bytes, ctx.home, kLogsLimit);
  for (std::string& m : masks) secure_wipe(m);
  // One hint is chosen by rank: the filter note first, then a hint the result already has, then
  // one drawn from the number of lines left in the result.
  if (note) {
    r.hint = note;
  } else if (!r.hint) {
    const auto lines = static_cast<std::uint64_t>(probe_lines(r.stdout.text).size());
    if (lines > 0) {
      if (default_window) r.hint = logs_window_note(lines, window);
    } else {
      const std::string in_window = format_in_the_last(window).value_or("");
      if (params.unit) {
        r.hint = fmt::format(
            "no entries{} for unit '{}'; check the name with `vorn exec {} -- systemctl "
            "list-units --all '*{}*'`",
            in_window, *params.unit, params.host, *params.unit);
      } else {
        r.hint = fmt::format("no matching lines{}", in_window);
      }
    }
  }
  co_return to_value(r);
}

}  // namespace vorn
