// One exec request over its selected hosts: everything done once per request (the
// selection, standard input, secret variables) before any host is contacted, then at
// most `limit` host executions at a time, started in selection order, and the
// results in selection order whatever the order they finished in.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/cancel.hpp"
#include "core/async/task_group.hpp"
#include "core/base64.hpp"
#include "core/secure_memory.hpp"
#include "engine/engine.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/ssh/local_context.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

constexpr std::uint64_t kDefaultParallel = 8;
constexpr std::string_view kCancelledBeforeSent = "cancelled before the command was sent";

// Shared by the fan-out and its workers, so a worker still unwinding after the
// request was abandoned never reaches into a freed frame.
struct FanOut {
  ExecParams params;
  std::string stdin;
  std::vector<std::string> secret_values;
  std::shared_ptr<OperationLive> operation;
  std::vector<Host> hosts;  // each moved into its execution when it starts
  std::vector<std::string> aliases;
  std::atomic<std::size_t> next{0};
  std::mutex outcomes_mutex;                                // held for one store
  std::vector<std::optional<Result<ExecResult>>> outcomes;  // by selection position

  ~FanOut() {
    secure_wipe(stdin);
    for (std::string& v : secret_values) secure_wipe(v);
  }
};

asio::awaitable<void> run_worker(std::shared_ptr<Engine> engine, std::shared_ptr<FanOut> f) {
  for (;;) {
    // A cancelled request starts no further host.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    const std::size_t i = f->next.fetch_add(1);
    if (i >= f->hosts.size()) co_return;
    Host host = std::move(f->hosts[i]);
    auto outcome = co_await engine->exec_host(std::move(host), f->params, f->stdin,
                                              f->secret_values, f->operation);
    std::lock_guard lock(f->outcomes_mutex);
    f->outcomes[i] = std::move(outcome);
  }
}

// A host's failure as its result among the others. A command that may still be running
// (its connection lost, or the daemon stopping under it) is in an unknown state; any
// other failure sent nothing.
ExecResult result_of_error(std::string alias, Error e, const OperationLive* operation) {
  ExecResult r;
  r.host = std::move(alias);
  const bool may_run = e.code == ErrorCode::kRemote ||
                       (is_daemon_stopped_error(e) && !is_exec_cut_off_before_sent(e));
  r.execution_state = may_run ? "unknown" : "not_started";
  r.cancelled = operation != nullptr && operation->cancelled() && e.code == ErrorCode::kUsage &&
                e.message.ends_with(kCancelledBeforeSent);
  r.error = std::move(e);
  return r;
}

// What a stop that cut the fan-out off left of it. One host (or none selected yet): its
// error, whether the command may still be running there or was never sent. Several:
// every host's fate as a finished fan-out gives it, a host whose command ended with its
// result, the others with the stop's error for it. A host the stop kept from its turn or
// its connection is told to be run again on its own when the command went out elsewhere.
Result<std::vector<ExecResult>> fan_out_cut_off(FanOut& f, const std::string& selector) {
  std::lock_guard lock(f.outcomes_mutex);
  const auto unsent = [&](std::size_t i) {
    const auto& outcome = f.outcomes[i];
    return !outcome || (!outcome->ok() && is_exec_cut_off_before_sent(outcome->error()));
  };
  if (f.aliases.size() <= 1) {
    if (f.aliases.empty() || unsent(0)) {
      return exec_cut_off_error(f.aliases.empty() ? selector : f.aliases[0], false);
    }
    const Result<ExecResult>& outcome = *f.outcomes[0];
    if (!outcome.ok()) return outcome.error();
    return std::vector<ExecResult>{outcome.value()};
  }
  bool went = false;
  for (std::size_t i = 0; i < f.aliases.size(); ++i) went = went || !unsent(i);
  std::vector<ExecResult> results;
  results.reserve(f.aliases.size());
  for (std::size_t i = 0; i < f.aliases.size(); ++i) {
    if (unsent(i)) {
      results.push_back(result_of_error(f.aliases[i], exec_cut_off_error(f.aliases[i], false, went),
                                        f.operation.get()));
      continue;
    }
    Result<ExecResult>& outcome = *f.outcomes[i];
    results.push_back(outcome.ok() ? std::move(outcome).value()
                                   : result_of_error(f.aliases[i], std::move(outcome).error(),
                                                     f.operation.get()));
  }
  return results;
}

asio::awaitable<Result<std::vector<ExecResult>>> fan_out(Engine& engine, ExecParams params,
                                                         std::shared_ptr<OperationLive> operation,
                                                         std::shared_ptr<FanOut> f) {
  const std::shared_ptr<LocalContext>& ctx = engine.ctx();
  const HostStore store(ctx->home);
  auto select = [&] { return store.select(params.host); };
  VORN_CO_ASSIGN(auto selected, co_await run_blocking(select));

  if (params.stdin_b64) {
    auto bytes = base64_decode_strict(*params.stdin_b64);
    if (!bytes.ok()) co_return Error::usage(fmt::format("bad stdin: {}", bytes.error().message));
    f->stdin = std::move(*bytes);
  }
  for (const auto& [variable, secret] : params.env_secrets) {
    auto value = co_await lookup_user_secret(*ctx, secret);
    if (!value.ok()) co_return std::move(value).error();
    f->secret_values.push_back(*value);
    secure_wipe(*value);
  }

  f->hosts = std::move(selected);
  const bool single = f->hosts.size() == 1;
  for (const Host& h : f->hosts) f->aliases.push_back(h.alias);
  f->outcomes.resize(f->hosts.size());
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(params.parallel.value_or(kDefaultParallel), 1,
                                std::max<std::uint64_t>(ctx->config.exec_concurrency, 1));
  f->params = std::move(params);
  f->operation = operation;

  {
    // Each worker takes the next host in selection order until none is left.
    TaskGroup workers(co_await asio::this_coro::executor);
    const std::size_t n = std::min<std::uint64_t>(limit, f->hosts.size());
    auto self = engine.shared_from_this();
    for (std::size_t w = 0; w < n; ++w) {
      workers.spawn([self, f] { return run_worker(self, f); });
    }
    auto waited = co_await workers.wait();
    if (!waited.ok()) {
      // Cancelled: the workers are cancelled too and waited for, so that nothing of
      // this exec (a login's agent relay thread, a channel) outlives the call. A
      // stopping daemon counts on that before it ends its runtime.
      co_await asio::this_coro::reset_cancellation_state();
      workers.cancel();
      (void)co_await workers.wait();
      co_return std::move(waited).error();
    }
  }

  std::vector<ExecResult> results;
  results.reserve(f->outcomes.size());
  for (std::size_t i = 0; i < f->outcomes.size(); ++i) {
    if (!f->outcomes[i]) co_return cancelled_error();  // a worker was cut short
    Result<ExecResult>& outcome = *f->outcomes[i];
    if (single && !outcome.ok()) co_return std::move(outcome).error();
    results.push_back(
        outcome.ok() ? std::move(outcome).value()
                     : result_of_error(f->aliases[i], std::move(outcome).error(), operation.get()));
  }
  co_return results;
}

}  // namespace

asio::awaitable<Result<std::vector<ExecResult>>> Engine::exec_hosts(
    ExecParams params, std::shared_ptr<OperationLive> operation) {
  auto f = std::make_shared<FanOut>();
  const std::string selector = params.host;
  Result<std::vector<ExecResult>> r = cancelled_error();
  bool aborted = false;
  try {
    r = co_await fan_out(*this, std::move(params), std::move(operation), f);
  } catch (const std::system_error& e) {
    // A wait begun after a stop cancelled the request (see handle_audited).
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (!r.ok() && cutting_off() && !is_daemon_stopped_error(r.error())) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != asio::cancellation_type::none ||
        is_cancelled_error(r.error()))
      r = fan_out_cut_off(*f, selector);
  }
  co_return r;
}

}  // namespace vorn
