// The task of one recoverable operation: mark it running, run the fan-out while
// rewriting the record every 500 ms with the hosts' progress, then record the final
// state, the event "operation" and the audit action "operation_finish".

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/race_impl.hpp"
#include "core/audit_log.hpp"
#include "core/event_log.hpp"
#include "engine/operations/operation_registry.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTickPeriod{500};

// The fan-out's outcome, carried out of its own coroutine.
struct Execution {
  std::optional<Result<std::vector<ExecResult>>> value;
  bool faulted = false;  // an exception escaped the fan-out or a host's run
  Notifier done;
};

asio::awaitable<void> execute(std::shared_ptr<OperationExecutor> engine, ExecParams params,
                              std::shared_ptr<OperationLive> live, std::shared_ptr<Execution> out) {
  auto r = co_await engine->exec_hosts_for_operation(std::move(params), std::move(live));
  out->value.emplace(std::move(r));
}

void copy_progress(OperationEntry& entry) {
  for (auto& [alias, progress] : entry.live->progress()) {
    entry.record.hosts[alias] = std::move(progress);
  }
}

// Fills state, error and result from the execution's outcome (record lock held).
void set_outcome(OperationEntry& entry, Execution& ex) {
  Record& r = entry.record;
  if (ex.faulted || !ex.value) {
    r.state = "unknown";
    r.error = Error::internal("execution task panicked; inspect command effects before retrying");
    return;
  }
  if (!ex.value->ok()) {
    const Error& e = ex.value->error();
    const bool sent = std::any_of(r.hosts.begin(), r.hosts.end(),
                                  [](const auto& h) { return h.second.state == "sent"; });
    if (sent || e.code == ErrorCode::kRemote) {
      r.state = "unknown";
    } else if (entry.live->cancelled()) {
      r.state = "cancelled";
    } else {
      r.state = "failed";
    }
    r.error = e;
    return;
  }
  std::vector<ExecResult>& results = ex.value->value();
  for (const ExecResult& res : results) r.hosts[res.host].state = res.execution_state;
  const auto any = [&](auto pred) { return std::any_of(results.begin(), results.end(), pred); };
  if (any([](const ExecResult& x) { return x.execution_state == "unknown"; })) {
    r.state = "unknown";
  } else if (any([](const ExecResult& x) { return x.cancelled; })) {
    r.state = "cancelled";
  } else {
    r.state = "completed";
  }
  r.result = std::move(results);
}

bool all_clean(const Record& r) {
  if (r.state != "completed" || !r.result) return false;
  return std::all_of(r.result->begin(), r.result->end(), [](const ExecResult& x) {
    return x.exit_code == 0 && !x.error && !x.timed_out && !x.cancelled && !output_lost(x.stdout) &&
           !output_lost(x.stderr);
  });
}

void write_or_note(const DataHome& home, Record& r) {
  Result<void> w = OperationRegistry::persist(home, r, false);
  if (!w.ok()) r.persistence_error = error_display_text(w.error());
}

}  // namespace

asio::awaitable<void> run_operation(std::shared_ptr<OperationExecutor> engine,
                                    std::shared_ptr<OperationRegistry> registry,
                                    std::shared_ptr<OperationEntry> entry, ExecParams params,
                                    Clock::time_point started) {
  const DataHome& home = registry->home();
  {
    std::lock_guard lock(entry->record_mutex);
    // Closed by a stop before it began: recorded as never run.
    if (!is_active_state(entry->record.state)) co_return;
    entry->record.state = "running";
    // Flushed to disk before anything is sent: a file that still says "queued" after
    // a crash then proves that nothing ran.
    Result<void> w = OperationRegistry::persist(home, entry->record, true);
    if (!w.ok()) {
      entry->record.state = "failed";
      entry->record.error = w.error();
      // The file still says "queued": until this lands, the entry answers from memory.
      OperationRegistry::settle(home, *entry);
      co_return;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto execution = std::make_shared<Execution>();
  asio::co_spawn(ex, execute(engine, std::move(params), entry->live, execution),
                 [execution](std::exception_ptr e) {
                   if (e) execution->faulted = true;
                   execution->done.notify();
                 });

  asio::steady_timer ticker(ex);
  for (Clock::time_point next_tick = Clock::now();; next_tick += kTickPeriod) {
    ticker.expires_at(next_tick);
    auto finished = execution->done.wait();
    auto tick = ticker.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto raced = race(std::move(finished), std::move(tick));
    auto won = co_await std::move(raced);
    if (won.index() == 0) break;
    std::lock_guard lock(entry->record_mutex);
    copy_progress(*entry);
    write_or_note(home, entry->record);
  }

  std::lock_guard lock(entry->record_mutex);
  Record& r = entry->record;
  copy_progress(*entry);
  set_outcome(*entry, *execution);
  // A failure keeps the result in memory, answered from there and written again later:
  // the file's "running" must not be read as a daemon that stopped while this one runs.
  OperationRegistry::settle(home, *entry);

  json::Object fields;
  fields.insert("id", r.id);
  fields.insert("state", r.state);
  fields.insert("hosts", static_cast<std::uint64_t>(r.hosts.size()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  fields.insert("ms", static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)));
  fields.insert("error", r.error ? json::Value(r.error->message) : json::Value(nullptr));
  fields.insert("persistence_error",
                r.persistence_error ? json::Value(*r.persistence_error) : json::Value(nullptr));
  append_event("operation", json::Value(std::move(fields)));

  AuditRecord audit("operation_finish", std::chrono::system_clock::now());
  audit.target = r.id;
  audit.ok = all_clean(r);
  if (!audit.ok) {
    audit.error = fmt::format("state={}; inspect operation status for per-host results", r.state);
  }
  append_audit_record(home, audit);
}

}  // namespace vorn
