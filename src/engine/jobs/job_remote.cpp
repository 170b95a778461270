// A job on its host: the five files in ~/.vorn/jobs, the state query over them, and
// the start, which launches the command detached from the channel in a process group
// of its own.

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/async/cancel.hpp"
#include "core/async/sleep.hpp"
#include "core/clean_decoder.hpp"
#include "core/decimal.hpp"
#include "core/random_id.hpp"
#include "core/record_loss.hpp"
#include "core/shell_quote.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "engine/files/files.hpp"
#include "engine/jobs/jobs.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {

// `alive` counts a zombie as ended: a job killed with its group stays a zombie until
// its new parent reaps it, which a container's init may do late or never.
const std::string_view kJobShellFunctions =
    "st() { if [ -r /proc/$1/stat ]; then sed 's/^.*) //' /proc/$1/stat | cut -d' ' -f20; else ps "
    "-o lstart= -p \"$1\" 2>/dev/null | tr -s ' '; fi; }; alive() { if [ -r /proc/$1/stat ]; "
    "then [ \"$(sed 's/^.*) //' /proc/$1/stat | cut -d' ' -f1)\" != Z ]; else ps -p \"$1\" "
    ">/dev/null 2>&1; fi; }; ";

// The program the detached `sh -c` runs: $1 command, $2 exit file, $3 pid file, $4 env
// file. The command runs in the POSIX shell the exec wrapper chose, not in a fish or
// tcsh login shell. A pid that cannot be written (a full disk) runs nothing: the start
// reports the job as not started.
const std::string_view kJobWrapperScript =
    R"SH(echo $$ > "$3" || exit 1; if [ -f "$4" ]; then . "$4"; rm -f "$4"; fi; "${VORN_SH:-/bin/sh}" -c "$1"; echo $? > "$2.tmp" && mv "$2.tmp" "$2")SH";

namespace {

constexpr std::string_view kJobDirPrepareScript =
    R"SH(umask 077; d="$HOME/.vorn/jobs"; mkdir -p "$d" && chmod 700 "$HOME/.vorn" "$d" && cd "$d" || exit 1; find . -type f \( -name 'j*.exit' -o -name 'j*.killed' \) -mtime +30 2>/dev/null | while IFS= read -r f; do b=${f%.*}; rm -f "$b.log" "$b.exit" "$b.pid" "$b.killed" "$b.env"; done; pwd)SH";

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode_whitespace(s).value_or(std::string_view()));
}

std::string start_token_word(const JobRecord& r) {
  return r.pid_start ? shell_quote(*r.pid_start) : std::string("''");
}

Error record_not_saved(const Error& e) {
  // The write's own hint follows its cause: a folder without write access is no full disk.
  return Error(
      ErrorCode::kIo, fmt::format("{}; the job was not started", e.message),
      e.hint.value_or("make the home's jobs folder writable") + ", then start the job again");
}

// Worded as a command sent over a connection that then failed: whoever reads only that
// an error came back must not start the job a second time.
Error record_incomplete(const JobRecord& r, const Error& e) {
  return Error(ErrorCode::kIo,
               fmt::format("job {} started on {} and runs, but its record is incomplete ({})", r.id,
                           r.host, e.message),
               fmt::format("do not start it again: `vorn job status {0}` and `vorn job logs {0}` "
                           "follow it (vorn does not retry commands that were already sent)",
                           r.id));
}

// The folder of the host's jobs, made as the login user; what refused it is named.
asio::awaitable<Result<std::string>> prepare_job_dir(PooledConn conn, std::string host) {
  VORN_CO_ASSIGN(RunOutcome run,
                 co_await run_remote_script(std::move(conn), std::string(kJobDirPrepareScript), "",
                                            kJobCommandLimit));
  if (run.timed_out || run.exit_status == 0u) co_return checked_output(run, kJobCommandLimit);
  const std::string said = host_words(utf8_lossy(run.stderr));
  co_return Error(
      ErrorCode::kRemote,
      fmt::format("could not create ~/.vorn/jobs on {}{}", host, said.empty() ? "" : ": " + said),
      no_space(said)
          ? "free space in the login user's home there (`df -h ~/.vorn`), then start the job again"
          : "~/.vorn and ~/.vorn/jobs must be the login user's own and writable (fix them as root "
            "on the host, or remove ~/.vorn), then start the job again");
}

// A start that did not give a pid: the host's words (the launch's own, from the job's
// log, included) name the cause; its files are gone already.
Error start_failed(std::string_view host, std::string_view dir, std::string_view err,
                   bool timed_out) {
  const std::string said = host_words(err);
  if (err.find("VORN_NOWRITE") != std::string::npos) {
    return Error(ErrorCode::kRemote,
                 fmt::format("failed to start job: its files cannot be written in {} on {}{}", dir,
                             host, said.empty() ? "" : " (" + said + ")"),
                 no_space(said)
                     ? fmt::format("free space there (`df -h {}`), then start the job again", dir)
                     : "make that folder writable by the login user, then start the job again");
  }
  if (timed_out) {
    return Error(ErrorCode::kRemote,
                 fmt::format("failed to start job: the start did not finish within {}s{}",
                             kJobCommandLimit.count(), said.empty() ? "" : ": " + said),
                 fmt::format("check the host's load with `vorn status {}`, then start the job "
                             "again",
                             host));
  }
  if (said.empty()) {
    return Error(ErrorCode::kRemote,
                 fmt::format("failed to start job: its wrapper gave no process id on {} within "
                             "5s, and said nothing",
                             host),
                 fmt::format("check the host's load with `vorn status {}`, then start the job "
                             "again",
                             host));
  }
  if (no_space(said)) {
    return Error(ErrorCode::kRemote, fmt::format("failed to start job: {}", said),
                 fmt::format("free space in {} on {} (`df -h {}`), then start the job again", dir,
                             host, dir));
  }
  const bool missing = ascii_lower(said).find("not found") != std::string::npos;
  return Error(ErrorCode::kRemote, fmt::format("failed to start job: {}", said),
               missing ? fmt::format("the host lacks a program the start needs (nohup, setsid or "
                                     "perl, and sh; nohup is in coreutils): install it, or run the "
                                     "command with `vorn exec {} --no-wait`",
                                     host)
                       : std::string("fix what the host said, then start the job again"));
}

}  // namespace

std::string job_file_path(const JobRecord& record, std::string_view extension) {
  return fmt::format("{}/{}.{}", record.remote_dir, record.id, extension);
}

std::string_view job_state_name(JobState state) {
  return WireNames<JobState>::kNames[static_cast<std::size_t>(state)];
}

// The pid is looked at before the exit file: the wrapper writes that file before it
// ends, so a job seen gone has its exit file by then. The other order read a job that
// ended between the two looks as lost, and kept it lost.
std::string job_state_query_command(const JobRecord& record, std::uint64_t tail_lines) {
  const std::string tail =
      tail_lines > 0 ? fmt::format(R"SH(tail -n {} "$L" 2>/dev/null)SH", tail_lines) : ":";
  return fmt::format(
      R"SH(E={}; L={}; P=$(cat {} 2>/dev/null); R=; if [ -n "$P" ] && alive "$P"; then X={}; if [ -z "$X" ] || [ "$(st "$P")" = "$X" ]; then R=RUNNING; else R=REUSED; fi; fi; if [ -f "$E" ]; then echo "EXIT:$(cat "$E")"; fi; if [ -f {} ]; then echo KILLED; fi; if [ -n "$R" ]; then echo "$R"; fi; echo "SIZE:$(wc -c < "$L" 2>/dev/null)"; echo '--TAIL--'; {})SH",
      shell_quote(job_file_path(record, "exit")), shell_quote(job_file_path(record, "log")),
      shell_quote(job_file_path(record, "pid")), start_token_word(record),
      shell_quote(job_file_path(record, "killed")), tail);
}

JobStatus parse_job_state_reply(const JobRecord& record, std::string_view reply,
                                std::uint64_t tail_lines) {
  std::string_view state_part = reply;
  std::string_view tail_part;
  const std::size_t marker = reply.find("--TAIL--\n");
  if (marker != std::string_view::npos) {
    state_part = reply.substr(0, marker);
    tail_part = reply.substr(marker + 9);
  }
  std::optional<std::int64_t> exit_code;
  bool reused = false, killed = false, running = false;
  std::uint64_t size = 0;
  for (std::string_view line : split_lines(state_part)) {
    if (line.size() <= 4) continue;
    if (line.starts_with("EXIT:")) {
      exit_code = read_decimal_with_sign<std::int64_t>(trimmed(line.substr(5)));
    } else if (line == "REUSED") {
      reused = true;
    } else if (line == "KILLED") {
      killed = true;
    } else if (line == "RUNNING") {
      running = true;
    } else if (line.starts_with("SIZE:")) {
      size = read_decimal_with_sign<std::uint64_t>(trimmed(line.substr(5))).value_or(0);
    }
  }
  JobStatus s;
  s.id = record.id;
  s.host = record.host;
  s.name = record.name;
  s.command = record.command;
  s.state = exit_code ? JobState::kExited
            : running ? JobState::kRunning
            : killed  ? JobState::kKilled
                      : JobState::kLost;
  s.exit_code = exit_code;
  s.started_at = record.started_at;
  s.log_bytes = size;
  s.log_path = job_file_path(record, "log");
  s.pid = record.pid;
  if (tail_lines > 0) s.tail = clean_terminal_text(tail_part);
  if (reused && !exit_code && !running && !killed) {
    s.hint =
        "the job's pid now belongs to another process (the host rebooted or the job was killed "
        "externally); the job is gone";
  }
  return s;
}

asio::awaitable<Result<JobStatus>> query_remote_job_state(PooledConn conn, JobRecord record,
                                                          std::uint64_t tail_lines) {
  std::string script(kJobShellFunctions);
  script += job_state_query_command(record, tail_lines);
  VORN_CO_ASSIGN(auto run, co_await run_remote_script(std::move(conn), std::move(script), "",
                                                      kJobCommandLimit));
  if (run.timed_out) co_return Error(ErrorCode::kTimeout, "job status query timed out");
  DecodedText text = decode_with_encoding(std::nullopt, run.stdout);
  co_return parse_job_state_reply(record, text.text, tail_lines);
}

std::optional<std::string> set_state_and_save(const DataHome& home, JobRecord& record,
                                              const JobStatus& status) {
  const std::string name(job_state_name(status.state));
  if (record.last_state == name && record.exit_code == status.exit_code) return std::nullopt;
  const std::string before = record.last_state.value_or("unknown");
  record.last_state = name;
  record.exit_code = status.exit_code;
  const std::string key = fmt::format("{}/{}.json", home.jobs_dir(), record.id);
  if (auto saved = write_job_record(home, record); !saved.ok()) {
    std::string text = fmt::format(
        "the record of job '{}' could not be updated ({}): it says {} until a later `vorn job "
        "status {}` writes it; the host keeps the job's own state",
        record.id, saved.error().message, before, record.id);
    report_record_loss(key, text, false);
    return text;
  }
  clear_record_loss(key,
                    fmt::format("the record of job '{}' ({}) is up to date again", record.id, key));
  return std::nullopt;
}

void mask_job_tail(JobStatus& status, std::span<const std::string> secrets) {
  if (status.tail && !secrets.empty()) mask_secret_bytes_in_place(*status.tail, secrets);
}

std::string job_env_file_text(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  for (const auto& [name, value] : vars)
    out += fmt::format("export {}={}\n", name, shell_quote(value));
  return out;
}

std::string job_start_script(const JobRecord& record, std::string_view command,
                             const std::optional<std::string>& cwd,
                             const std::optional<std::string>& env_file) {
  // Every failure after the env file was written removes it: its secrets would stay
  // on the host for good, since only the wrapper deletes it.
  const std::string fail =
      env_file ? fmt::format("{{ rm -f -- {}; exit 1; }}", shell_quote(*env_file)) : "exit 1";
  std::string s;
  if (env_file) s += fmt::format("(umask 077; cat > {}) || {}; ", shell_quote(*env_file), fail);
  if (cwd) {
    // A folder named like an option ("-P", "-") would make cd go elsewhere.
    const std::string folder = cwd->starts_with('-') ? "./" + *cwd : *cwd;
    s += fmt::format("cd {} || {}; ", remote_path_arg(folder), fail);
  }
  s += kJobShellFunctions;
  const std::string pid = shell_quote(job_file_path(record, "pid"));
  const std::string log = shell_quote(job_file_path(record, "log"));
  const std::string args = fmt::format(
      "vorn-job {} {} {} {}", shell_quote(command), shell_quote(job_file_path(record, "exit")), pid,
      env_file ? shell_quote(*env_file) : std::string("/nonexistent"));
  // A start that fails leaves none of the job's files: they would name a job that never
  // ran. The folder must take bytes (a full disk takes the empty log, then nothing), and
  // what the launch said lands in the log, whose words then go to standard error. A
  // launcher that ended without a pid and said why (no nohup) is not waited for; one
  // still there after the wait is stopped with its process group, so that no job starts
  // late, untracked.
  const std::string clean = fmt::format("rm -f -- {} {} {}{}", log, pid,
                                        shell_quote(job_file_path(record, "exit") + ".tmp"),
                                        env_file ? " " + shell_quote(*env_file) : "");
  s += fmt::format(
      R"SH(rm -f {0}; : > {1} && chmod 644 {1} || {4}; if ! echo 0 | cat > {0}; then echo VORN_NOWRITE >&2; {5}; exit 1; fi; rm -f {0}; W={2}; if command -v setsid >/dev/null 2>&1; then nohup setsid sh -c "$W" {3} >> {1} 2>&1 < /dev/null & elif command -v perl >/dev/null 2>&1; then nohup perl -e 'setpgrp(0,0); exec @ARGV' sh -c "$W" {3} >> {1} 2>&1 < /dev/null & else nohup sh -c "$W" {3} >> {1} 2>&1 < /dev/null & fi; J=$!; i=0; g=0; while [ ! -s {0} ] && [ $i -lt 50 ]; do if [ -s {1} ] && ! kill -0 "$J" 2>/dev/null; then g=$((g+1)); [ $g -gt 2 ] && break; fi; sleep 0.1; i=$((i+1)); done; P=$(cat {0} 2>/dev/null); if [ -z "$P" ]; then kill -- -"$J" 2>/dev/null || kill "$J" 2>/dev/null; echo VORN_NOPID >&2; tail -c 2000 {1} >&2 2>/dev/null; {5}; fi; )SH",
      pid, log, shell_quote(kJobWrapperScript), args, fail, clean);
  s += R"SH(echo "PID=$P"; echo "ST=$(st "$P")")SH";
  return s;
}

std::optional<std::string> find_prefixed_line(std::string_view text, std::string_view prefix) {
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with(prefix)) return trimmed(line.substr(prefix.size()));
  }
  return std::nullopt;
}

asio::awaitable<Result<JobStatus>> start_remote_job(PooledConn conn, DataHome home,
                                                    JobStartParams params,
                                                    std::vector<std::string> secret_values,
                                                    std::optional<std::string> sudo_password,
                                                    SentMark started) {
  for (const EnvPairs* list : {&params.env, &params.env_secrets}) {
    for (const auto& [name, value] : *list) {
      // A leading digit is refused too: `export 1X=...` aborts dash before the command.
      if (!is_shell_variable_name(name)) {
        co_return make_error(ErrorCode::kUsage, "invalid variable name '{}'", name);
      }
    }
  }
  VORN_CO_ASSIGN(auto prepared, co_await prepare_job_dir(conn, params.host));
  std::string remote_dir;
  {
    const std::string out = trimmed(prepared);
    const std::size_t nl = out.rfind('\n');
    remote_dir = out.substr(nl == std::string::npos ? 0 : nl + 1);
    if (!remote_dir.empty() && remote_dir.back() == '\r') remote_dir.pop_back();
  }
  if (remote_dir.empty()) {
    co_return Error(ErrorCode::kRemote, "could not create ~/.vorn/jobs on the remote host");
  }
  // Under sudo the script's shell sees root's $HOME: "~" is the login user's.
  std::optional<std::string> cwd = params.cwd;
  if (cwd && params.sudo) {
    VORN_CO_ASSIGN(cwd, co_await path_for_sudo(conn, *cwd, true));
  }

  JobRecord record;
  record.id = "j" + random_id(6);
  record.host = params.host;
  record.command = params.command;
  record.name = params.name;
  record.cwd = params.cwd;
  record.started_at = now_rfc3339();
  record.remote_dir = remote_dir;
  record.sudo = params.sudo;
  record.last_state = "running";
  for (const auto& pair : params.env_secrets) {
    const std::string& name = pair.second;
    if (std::find(record.secrets.begin(), record.secrets.end(), name) == record.secrets.end()) {
      record.secrets.push_back(name);
    }
  }

  std::vector<std::pair<std::string, std::string>> vars(params.env.begin(), params.env.end());
  for (std::size_t i = 0; i < params.env_secrets.size() && i < secret_values.size(); ++i) {
    vars.emplace_back(params.env_secrets[i].first, secret_values[i]);
  }
  const std::optional<std::string> env_file =
      vars.empty() ? std::nullopt : std::optional<std::string>(job_file_path(record, "env"));
  const std::string script = job_start_script(record, params.command, cwd, env_file);
  // The frame masks the sudo password; the env file's secret values are masked here.
  const SudoContext sudo{params.sudo, params.sudo ? sudo_password : std::nullopt};
  std::vector<std::string> hide;
  if (sudo.password) hide.push_back(*sudo.password);
  for (std::size_t i = params.env.size(); i < vars.size(); ++i) hide.push_back(vars[i].second);
  // The record is on disk before the job can start: a full disk then fails a job that
  // never ran, never one that runs with nothing here to find it by.
  if (auto saved = write_job_record(home, record); !saved.ok()) {
    co_return record_not_saved(saved.error());
  }
  if (!started) started = std::make_shared<std::atomic<bool>>(false);
  Result<RunOutcome> running = cancelled_error();
  try {
    // The job starts where the start-up files leave the shell, as an exec's command.
    ScriptOptions options;
    options.sudo = sudo;
    options.sent = started;
    options.login_folder = false;
    running = co_await run_remote_script(conn, script, job_env_file_text(vars), kJobCommandLimit,
                                         std::move(options));
  } catch (...) {
    if (!started->load()) delete_job_record(home, record.id);
    throw;
  }
  if (!running.ok()) {
    // A start whose script went out may have started the job, however it ended (lost,
    // out of time, cut off by a stop): its record stays, and a status tells. One that
    // never went out started nothing and leaves no record.
    if (!started->load()) delete_job_record(home, record.id);
    co_return std::move(running).error();
  }
  RunOutcome& run = *running;
  const std::string out = utf8_lossy(run.stdout);
  const auto pid_text = find_prefixed_line(out, "PID=");
  const auto pid = pid_text ? read_decimal_with_sign<std::uint64_t>(*pid_text) : std::nullopt;
  if (!pid || *pid > 4294967295u || run.exit_status != 0u || run.timed_out) {
    if (env_file) {
      // A start that failed after the env file was written must not leave it behind.
      (void)co_await run_remote_script(conn, "rm -f -- " + shell_quote(*env_file), "",
                                       kJobCommandLimit);
    }
    delete_job_record(home, record.id);
    co_return start_failed(params.host, remote_dir,
                           mask_secret_values(utf8_lossy(run.stderr), hide), run.timed_out);
  }
  record.pid = static_cast<std::uint32_t>(*pid);
  if (auto st = find_prefixed_line(out, "ST="); st && !st->empty()) record.pid_start = *st;
  if (auto saved = write_job_record(home, record); !saved.ok()) {
    co_return record_incomplete(record, saved.error());
  }

  co_await sleep_for(std::chrono::milliseconds(300));
  VORN_CO_ASSIGN(auto status, co_await query_remote_job_state(conn, record, 20));
  const std::optional<std::string> unsaved = set_state_and_save(home, record, status);
  mask_job_tail(status, hide);
  if (status.state == JobState::kRunning) {
    status.hint = fmt::format(
        "`vorn job logs {0} --offset {1}` reads new output; `vorn job wait {0} --timeout 90s` "
        "blocks (exit 124 = still running)",
        record.id, status.log_bytes);
  }
  if (unsaved) status.hint = status.hint ? *status.hint + "; " + *unsaved : *unsaved;
  co_return std::move(status);
}

}  // namespace vorn
