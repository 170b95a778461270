// The job methods: one job's record and connection for status, logs, wait, kill and
// rm; job_list and job_prune ask every host about its unfinished jobs at once, one
// script per host, each host bounded by 20 seconds.

#include <atomic>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/async/blocking_impl.hpp"
#include "core/async/cancel.hpp"
#include "core/async/deadline_impl.hpp"
#include "core/async/notifier.hpp"
#include "core/error_json.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/exec/exec.hpp"
#include "engine/files/files.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/jobs/jobs.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
// The timeout message in query_job_states spells out "20s" itself, so a new value here needs a new
// text there.
constexpr std::chrono::seconds kHostQueryBound{20};
// Seven days (7 × 86400 seconds). In job_list a finished job aged 604799 seconds is still shown,
// one aged 604800 is left out unless all jobs are asked for.
constexpr std::uint64_t kRecentSecs = 604800;

// What the methods that work on one job start from: the record read from the data home and a
// pooled connection to the host it names.
struct JobConnection {
  JobRecord record;
  PooledConn conn;
};

// The record is read first, since it alone says which host to connect to; an id without a readable
// record fails before the pool is asked. `id` is held by reference across the wait, so the
// caller's string must outlive it.
asio::awaitable<Result<JobConnection>> job_connection(Engine& engine, const std::string& id) {
  VORN_CO_ASSIGN(auto record, find_job_record(engine.ctx()->home, id));
  auto getting = engine.pool()->get(record.host);
  VORN_CO_ASSIGN(auto conn, co_await std::move(getting));
  co_return JobConnection{std::move(record), std::move(conn)};
}

// The values of the secrets a job was given, read anew from the store, since its record
// keeps only their names; with sudo also the password the start fed to sudo. A secret
// deleted since is no longer known and cannot be masked; any other failure of the store
// fails the request rather than show the output unmasked.
class JobSecretValues {
 public:
  JobSecretValues() = default;
  JobSecretValues(const JobSecretValues&) = delete;
  JobSecretValues& operator=(const JobSecretValues&) = delete;
  // Moving leaves the other vector empty, so each value has one owner and is wiped by the
  // destructor of the last one. Copies are deleted for the same reason: each would be one more
  // place holding the secrets.
  JobSecretValues(JobSecretValues&& other) noexcept : values_(std::move(other.values_)) {}
  ~JobSecretValues() {
    for (std::string& v : values_) secure_wipe(v);
  }

  // Each value is copied into the result and the looked-up string wiped at once. On an early
  // return the destructor of `out` wipes what was collected so far. A host without a stored
  // password adds nothing and is no error.
  static asio::awaitable<Result<JobSecretValues>> look_up(Engine& engine, const JobRecord& r) {
    JobSecretValues out;
    for (const std::string& name : r.secrets) {
      auto value = co_await lookup_user_secret(*engine.ctx(), name);
      if (!value.ok() && value.error().code == ErrorCode::kNotFound) continue;
      if (!value.ok()) co_return std::move(value).error();
      out.values_.push_back(*value);
      secure_wipe(*value);
    }
    if (r.sudo) {
      auto password = co_await lookup_host_password(*engine.ctx(), r.host);
      if (!password.ok()) co_return std::move(password).error();
      if (*password) {
        out.values_.push_back(**password);
        secure_wipe(**password);
      }
    }
    co_return out;
  }

  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

using StateAnswer = std::variant<JobStatus, Error>;
using JobStateMap = std::map<std::string, StateAnswer>;
using HostAnswer = Result<std::map<std::string, JobStatus>>;

// Asks one host about all the given jobs with a single script. Each job's part of the output
// begins with a line "@@JOB <id>", by which the reply is cut up again. The parameters are taken by
// value, as the coroutine may outlive the request that began it. It sets no overall bound itself;
// query_job_states wraps it in one.
asio::awaitable<HostAnswer> query_host_unbounded(std::shared_ptr<Engine> engine, std::string host,
                                                 std::vector<JobRecord> records) {
  auto getting = engine->pool()->get(host);
  VORN_CO_ASSIGN(auto conn, co_await std::move(getting));
  std::string script(kJobShellFunctions);
  for (const JobRecord& r : records) {
    script += fmt::format("echo '@@JOB {}'; {}; ", r.id, job_state_query_command(r, 0));
  }
  auto running = run_remote_script(conn, std::move(script), "", kJobCommandLimit);
  VORN_CO_ASSIGN(auto run, co_await std::move(running));
  // The script has one exit status for all its jobs, so a failure counts for the whole host and no
  // partial answers are used.
  if (run.exit_status != 0u) {
    const std::string err = utf8_lossy(run.stderr);
    co_return make_error(ErrorCode::kRemote, "job status query failed: {}",
                         trim_unicode_whitespace(err).value_or(std::string_view()));
  }
  const std::string out = utf8_lossy(run.stdout);
  std::map<std::string, JobStatus> answers;
  // Each piece runs from behind one marker (6 characters) to the next marker or the end. For
  // "@@JOB a1\nX\n@@JOB b2\nY\n" the first start is 6 and the next marker is at 11, so the piece
  // is "a1\nX\n": head "a1", body "X\n". Output ahead of the first marker is skipped.
  std::size_t pos = out.find("@@JOB ");
  while (pos != std::string::npos) {
    const std::size_t start = pos + 6;
    const std::size_t next = out.find("@@JOB ", start);
    const std::string_view piece = std::string_view(out).substr(
        start, next == std::string::npos ? std::string::npos : next - start);
    const std::size_t nl = piece.find('\n');
    const std::string_view head = piece.substr(0, nl);
    const std::string_view body =
        nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    const std::string id(trim_unicode_whitespace(head).value_or(std::string_view()));
    // An id that was not asked about is ignored, and a job whose marker is missing gets no entry,
    // which the callers must allow for.
    for (const JobRecord& r : records) {
      if (r.id == id) {
        answers.insert_or_assign(id, parse_job_state_reply(r, body, 0));
        break;
      }
    }
    pos = next;
  }
  co_return answers;
}

// Gives the fresh state, or the host's error, of each unfinished job that could be asked about.
// Finished jobs are skipped and get no entry, so a missing id means "go by the record". Records
// are grouped by host first, so that a host with five jobs is asked once, not five times.
asio::awaitable<Result<JobStateMap>> query_job_states(std::shared_ptr<Engine> engine,
                                                      const std::vector<JobRecord>& records) {
  std::vector<std::pair<std::string, std::vector<JobRecord>>> groups;
  for (const JobRecord& r : records) {
    if (is_finished_state(r.last_state)) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == r.host; });
    if (it == groups.end()) {
      groups.emplace_back(r.host, std::vector<JobRecord>{r});
    } else {
      it->second.push_back(r);
    }
  }
  // Every host at once, each in a task of its own under its own bound.
  struct Slot {
    // Shared between the waiting request and the host's task: when the request is cancelled and
    // returns early, the task can still store its answer here without touching freed memory.
    Notifier done;
    std::optional<HostAnswer> answer;
  };
  std::vector<std::shared_ptr<Slot>> slots;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& [host, group] : groups) {
    auto slot = std::make_shared<Slot>();
    slots.push_back(slot);
    // Host and group are captured as copies because the task is detached and `groups` goes away
    // with the request; the engine pointer keeps the engine alive as long.
    auto task = [engine, host = host, group = group, slot]() -> asio::awaitable<void> {
      auto asking = query_host_unbounded(engine, host, group);
      auto bounded = with_deadline(std::move(asking), Clock::now() + kHostQueryBound);
      auto answer = co_await std::move(bounded);
      if (answer) {
        // The answer must be in place before the notify below, as the waiter reads it right after
        // waking up.
        slot->answer = std::move(*answer);
      } else {
        slot->answer =
            HostAnswer(make_error(ErrorCode::kTimeout, "{} did not answer within 20s", host));
      }
      slot->done.notify();
    };
    asio::co_spawn(ex, task, asio::detached);
  }
  JobStateMap map;
  // Waiting in order costs no extra time, since the tasks already run side by side: three silent
  // hosts take about 20 seconds together, not 60.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Cancelled (a stopping daemon cut the request off): the states not in yet would be
    // shown as last recorded, as if the hosts had been asked.
    VORN_CO_TRY(co_await slots[i]->done.wait());
    if (!slots[i]->answer) continue;
    const HostAnswer& a = *slots[i]->answer;
    for (const JobRecord& r : groups[i].second) {
      if (!a.ok()) {
        // One failed host marks each of its jobs with the same error; jobs on the other hosts keep
        // their own answers.
        map.insert_or_assign(r.id, a.error());
      } else if (auto it = a->find(r.id); it != a->end()) {
        map.insert_or_assign(r.id, it->second);
      }
    }
  }
  co_return map;
}

// State and exit code come from the record, not from the answer, so a fresh state has to be put
// into the record before the row is built. From `states` the row takes just the error: with one,
// the state reads "unknown", since the recorded one could not be confirmed. A job without an entry
// shows its recorded state.
json::Value job_list_row(const JobRecord& r, const JobStateMap& states) {
  json::Object o;
  o.insert("id", r.id);
  o.insert("host", r.host);
  o.insert("name", r.name ? json::Value(*r.name) : json::Value(nullptr));
  o.insert("command", r.command);
  o.insert("started_at", r.started_at);
  auto it = states.find(r.id);
  const Error* error = it != states.end() ? std::get_if<Error>(&it->second) : nullptr;
  o.insert("state", error || !r.last_state ? json::Value("unknown") : json::Value(*r.last_state));
  o.insert("exit_code", r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr));
  o.insert("error", error ? to_value(*error) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// A record that could not be read, as `operation list` shows one: its id, the state
// "unreadable" and why.
json::Value unreadable_job_row(const std::string& id, const Error& error) {
  json::Object o;
  o.insert("id", id);
  o.insert("state", "unreadable");
  o.insert("error", to_value(error));
  return json::Value(std::move(o));
}

}  // namespace

namespace {

// Connects, settles sudo, collects the secrets and then starts the job, so a failure in any of the
// first steps starts nothing. `started` is passed on to the start itself, through which
// arm_job_start learns whether the script went out.
asio::awaitable<Result<json::Value>> start_job(std::shared_ptr<Engine> engine,
                                               JobStartParams params, SentMark started) {
  auto connecting =
      connect_host_with_sudo(*engine->ctx(), *engine->pool(), params.host, params.sudo);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return std::move(connected).error();
  std::vector<std::string> values;
  // The values are collected in the order of env_secrets, which is what ties each one to its
  // variable. Here a missing secret fails the start, unlike in JobSecretValues, where it is passed
  // over.
  for (const auto& [var, secret] : params.env_secrets) {
    (void)var;
    auto looking = lookup_user_secret(*engine->ctx(), secret);
    auto value = co_await std::move(looking);
    if (!value.ok()) co_return std::move(value).error();
    values.push_back(*value);
    secure_wipe(*value);
  }
  // From here on the flag says whether sudo really applies on this host, not just whether it was
  // asked for.
  params.sudo = connected->plan.applies;
  const DataHome home = engine->ctx()->home;
  auto starting = start_remote_job(connected->conn, home, std::move(params), std::move(values),
                                   connected->plan.password, std::move(started));
  auto status = co_await std::move(starting);
  // Old records are pruned whether or not the start succeeded, which is why the status is looked
  // at afterwards.
  prune_job_records(home, engine->ctx()->config.job_retention_days);
  if (!status.ok()) co_return std::move(status).error();
  co_return to_value(*status);
}

}  // namespace

// Runs start_job and, when a stopping daemon cut it off, tells a job that was never sent from one
// that may be running. The shared flag decides: once it is set, the error stays as it came.
ArmResult arm_job_start(std::shared_ptr<Engine> engine, JobStartParams params) {
  const std::string host = params.host;
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Stands as the result when start_job throws instead of returning, so that the check below sees
  // an error and not a success.
  Result<json::Value> r = cancelled_error();
  bool aborted = false;
  try {
    r = co_await start_job(engine, std::move(params), started);
  } catch (const std::system_error& e) {
    // A wait begun after a stop cancelled the request (see handle_audited).
    if (e.code() != asio::error::operation_aborted) throw;
    // Only noted here, because a co_await, which the check below needs, is not allowed inside a
    // catch handler.
    aborted = true;
  }
  // A stop that cut the start off before its script went out (connecting, or waiting for
  // a channel) started nothing: the answer says so, not that the job may have started.
  if (!r.ok() && engine->cutting_off() && !started->load() && !is_daemon_stopped_error(r.error())) {
    // A stop under way is not proof that it caused the failure: a host that refused the login at
    // the same moment keeps its own error. The answer is replaced only if the wait was aborted,
    // the request is marked cancelled or the error itself says so.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != asio::cancellation_type::none ||
        is_cancelled_error(r.error()))
      r = job_cut_off_before_sent(host);
  }
  co_return r;
}

namespace {

// A record that could not be updated is said in the answer's hint, after its own.
void add_record_note(JobStatus& status, std::optional<std::string> note) {
  // With the hint "a" and the note "b" the hint becomes "a; b"; without a hint the note stands
  // alone.
  if (!note) return;
  status.hint = status.hint ? *status.hint + "; " + *note : *note;
}

}  // namespace

// The secrets are looked up before the host is asked, so a failing store ends the request before
// there is any output to show. Masking comes last, on the status that goes into the answer.
ArmResult arm_job_status(std::shared_ptr<Engine> engine, req::JobStatus params) {
  auto finding = job_connection(*engine, params.id);
  VORN_CO_ASSIGN(auto job, co_await std::move(finding));
  auto looking = JobSecretValues::look_up(*engine, job.record);
  auto secrets = co_await std::move(looking);
  if (!secrets.ok()) co_return std::move(secrets).error();
  auto querying = query_remote_job_state(job.conn, job.record, 20);
  VORN_CO_ASSIGN(auto status, co_await std::move(querying));
  add_record_note(status, set_state_and_save(engine->ctx()->home, job.record, status));
  mask_job_tail(status, secrets->values());
  co_return to_value(status);
}

ArmResult arm_job_logs(std::shared_ptr<Engine> engine, req::JobLogs params) {
  auto finding = job_connection(*engine, params.id);
  VORN_CO_ASSIGN(auto job, co_await std::move(finding));
  std::optional<std::string> encoding;
  const DataHome home = engine->ctx()->home;
  const std::string host = job.record.host;
  auto resolve = [&home, &host]() { return HostStore(home).resolve(host); };
  // A host that no longer resolves is no reason to fail: the log is then read without a configured
  // encoding.
  auto resolved = co_await run_blocking(resolve);
  if (resolved.ok()) encoding = resolved->encoding;
  auto looking = JobSecretValues::look_up(*engine, job.record);
  auto secrets = co_await std::move(looking);
  if (!secrets.ok()) co_return std::move(secrets).error();
  // The secret values go into the reader, so no masking step follows here as it does for a status.
  // The job's record is left as it is.
  auto reading = read_remote_job_log(job.conn, job.record, params.offset, params.tail,
                                     params.max_bytes, std::move(encoding), secrets->values());
  VORN_CO_ASSIGN(auto logs, co_await std::move(reading));
  co_return to_value(logs);
}

ArmResult arm_job_wait(std::shared_ptr<Engine> engine, req::JobWait params) {
  auto finding = job_connection(*engine, params.id);
  VORN_CO_ASSIGN(auto job, co_await std::move(finding));
  // Milliseconds become nanoseconds in a signed 64-bit count, which ends near 9.22e18. The limit
  // of 9e12 ms gives 9e18 ns and still fits; anything above it becomes the longest duration
  // instead of overflowing.
  const auto timeout = params.timeout_ms > 9'000'000'000'000ull
                           ? std::chrono::nanoseconds::max()
                           : std::chrono::nanoseconds(std::chrono::milliseconds(params.timeout_ms));
  auto looking = JobSecretValues::look_up(*engine, job.record);
  auto secrets = co_await std::move(looking);
  if (!secrets.ok()) co_return std::move(secrets).error();
  auto waiting = wait_remote_job(timeout, job.conn, job.record, params.tail);
  VORN_CO_ASSIGN(auto status, co_await std::move(waiting));
  add_record_note(status, set_state_and_save(engine->ctx()->home, job.record, status));
  mask_job_tail(status, secrets->values());
  co_return to_value(status);
}

namespace {

// Empty both for a job without sudo and for a sudo job whose host has no stored password; only a
// failed lookup is an error.
asio::awaitable<Result<std::optional<std::string>>> job_sudo_password(Engine& engine,
                                                                      const JobRecord& r) {
  if (!r.sudo) co_return std::optional<std::string>();
  auto looking = lookup_host_password(*engine.ctx(), r.host);
  co_return co_await std::move(looking);
}

}  // namespace

// Both lookups come before the signal: a store failure then leaves the job untouched, rather than
// killing it and answering with an error. The password serves the kill itself, the secret values
// the masking of the answer.
ArmResult arm_job_kill(std::shared_ptr<Engine> engine, req::JobKill params) {
  auto finding = job_connection(*engine, params.id);
  VORN_CO_ASSIGN(auto job, co_await std::move(finding));
  auto looking = job_sudo_password(*engine, job.record);
  auto password = co_await std::move(looking);
  if (!password.ok()) co_return std::move(password).error();
  auto looking_up = JobSecretValues::look_up(*engine, job.record);
  auto secrets = co_await std::move(looking_up);
  if (!secrets.ok()) co_return std::move(secrets).error();
  auto killing = kill_remote_job(job.conn, job.record, params.signal, *password);
  VORN_CO_ASSIGN(auto status, co_await std::move(killing));
  add_record_note(status, set_state_and_save(engine->ctx()->home, job.record, status));
  mask_job_tail(status, secrets->values());
  co_return to_value(status);
}

// For a readable record the host must be reached: if the connection or the password lookup fails,
// the request ends before the removal begins and the job can be removed later. No secret values
// are needed, as the answer carries no job output.
ArmResult arm_job_rm(std::shared_ptr<Engine> engine, req::JobRm params) {
  const DataHome home = engine->ctx()->home;
  if (job_record_damaged(home, params.id)) {
    // Nothing in it says where the job ran: only the record goes, and what the job left
    // on its host stays there.
    delete_job_record(home, params.id);
    json::Object o;
    o.insert("id", params.id);
    o.insert("removed", true);
    o.insert("killed", false);
    co_return json::Value(std::move(o));
  }
  auto finding = job_connection(*engine, params.id);
  VORN_CO_ASSIGN(auto job, co_await std::move(finding));
  auto looking = job_sudo_password(*engine, job.record);
  auto password = co_await std::move(looking);
  if (!password.ok()) co_return std::move(password).error();
  auto removing = remove_remote_job(job.conn, job.record, *password, engine->ctx()->home);
  VORN_CO_ASSIGN(auto killed, co_await std::move(removing));
  json::Object o;
  o.insert("id", params.id);
  o.insert("removed", true);
  o.insert("killed", killed);
  co_return json::Value(std::move(o));
}

ArmResult arm_job_list(std::shared_ptr<Engine> engine, req::JobList params) {
  const DataHome home = engine->ctx()->home;
  // Pruned before loading, so that expired records are neither listed nor cost their host a query.
  prune_job_records(home, engine->ctx()->config.job_retention_days);
  VORN_CO_ASSIGN(auto loaded, load_job_records(home));
  std::vector<JobRecord> selected;
  for (JobRecord& r : loaded.records) {
    if (params.host && *params.host != r.host) continue;
    // Age alone hides nothing: an unfinished job stays in the list however old it is.
    if (!params.all && is_finished_state(r.last_state) && r.age_secs() >= kRecentSecs) continue;
    selected.push_back(std::move(r));
  }
  auto querying = query_job_states(engine, selected);
  VORN_CO_ASSIGN(const JobStateMap states, co_await std::move(querying));
  json::Array rows;
  for (JobRecord& r : selected) {
    auto it = states.find(r.id);
    if (it != states.end()) {
      // Goes before the row, which reads its state from the record. A host's error is not saved,
      // so the last known state survives a host that is down for a while.
      if (const auto* s = std::get_if<JobStatus>(&it->second)) set_state_and_save(home, r, *s);
    }
    rows.push_back(job_list_row(r, states));
  }
  // Whatever host they were for: nothing in them says.
  for (const auto& [id, error] : loaded.unreadable) rows.push_back(unreadable_job_row(id, error));
  co_return json::Value(std::move(rows));
}

// Removes finished jobs of at least the given age: with 3600, a job aged exactly 3600 seconds is
// taken. Unfinished ones are asked about first, as they may have ended since their state was
// recorded.
ArmResult arm_job_prune(std::shared_ptr<Engine> engine, req::JobPrune params) {
  const DataHome home = engine->ctx()->home;
  VORN_CO_ASSIGN(auto loaded, load_job_records(home));
  std::vector<JobRecord> selected;
  for (JobRecord& r : loaded.records) {
    if (params.host && *params.host != r.host) continue;
    if (r.age_secs() < params.older_than_secs) continue;
    selected.push_back(std::move(r));
  }
  auto querying = query_job_states(engine, selected);
  VORN_CO_ASSIGN(const JobStateMap states, co_await std::move(querying));
  json::Array removed;
  std::uint64_t running_kept = 0;
  for (JobRecord& r : selected) {
    auto it = states.find(r.id);
    if (it != states.end()) {
      // The host could not say whether the job still runs, so its record stays; it appears neither
      // in `removed` nor in `running_kept`.
      if (std::holds_alternative<Error>(it->second)) continue;
      set_state_and_save(home, r, std::get<JobStatus>(it->second));
    }
    // Looked at after the save above, so a job that ended since the last look is removed in this
    // run. A job its host gave no answer for is judged by its recorded state.
    if (!is_finished_state(r.last_state)) {
      ++running_kept;
      continue;
    }
    auto getting = engine->pool()->get(r.host);
    auto conn = co_await std::move(getting);
    // Clearing the files on the host is an attempt only: the record goes also when the host cannot
    // be reached, so one that is gone for good does not keep its finished jobs listed.
    if (conn.ok()) {
      auto removing = remove_remote_job_files(*conn, r);
      co_await std::move(removing);
    }
    delete_job_record(home, r.id);
    removed.push_back(json::Value(r.id));
  }
  json::Object o;
  o.insert("removed", json::Value(std::move(removed)));
  o.insert("running_kept", running_kept);
  co_return json::Value(std::move(o));
}

}  // namespace vorn
