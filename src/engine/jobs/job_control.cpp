// Following and ending a job: resumable log windows, waiting with back-off, signalling
// the job's process group, and removing its files and record.

#include <fmt/format.h>

#include "core/async/sleep.hpp"
#include "core/clean_decoder.hpp"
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
namespace {

using Clock = std::chrono::steady_clock;

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Checks run from the highest range down, so the first match gives the sequence length. ASCII and
// stray continuation bytes both fall through to 1.
std::size_t needed_bytes(unsigned char lead) {
  if (lead > 0xEF) return 4;
  if (lead > 0xDF) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode_whitespace(s).value_or(std::string_view()));
}

}  // namespace

// Returns the half-open range of `chunk` left after dropping up to three continuation bytes at the
// front and an unfinished sequence at the end. For the bytes A9 61 E2 82, `begin` becomes 1, and
// E2 needs three bytes but has two, so `end` becomes 2 and only the 61 remains.
std::pair<std::size_t, std::size_t> utf8_window(std::string_view chunk) {
  std::size_t begin = 0;
  while (begin < chunk.size() && begin < 3 &&
         is_continuation(static_cast<unsigned char>(chunk[begin]))) {
    ++begin;
  }
  std::size_t end = chunk.size();
  // An unfinished sequence holds at most three bytes, so looking further back is pointless. The
  // bound also keeps the scan from passing `begin`, and an empty chunk skips the loop.
  const std::size_t look_from = end - std::min<std::size_t>(3, end - begin);
  for (std::size_t i = end; i > look_from; --i) {
    const auto b = static_cast<unsigned char>(chunk[i - 1]);
    if (is_continuation(b)) continue;
    if (needed_bytes(b) > end - (i - 1)) end = i - 1;
    break;
  }
  return {begin, end};
}

asio::awaitable<Result<JobLogs>> read_remote_job_log(PooledConn conn, JobRecord record,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> tail,
                                                     std::uint64_t max_bytes,
                                                     std::optional<std::string> encoding,
                                                     std::vector<std::string> secrets) {
  // The size in this status is a snapshot taken before the log is read. It clamps the offset and
  // decides `more`, even if the job writes on meanwhile.
  VORN_CO_ASSIGN(auto status, co_await query_remote_job_state(conn, record, 0));
  // A value that crosses an edge of the window would show its part inside in clear:
  // the window is read with room for all but one byte of the longest value on each
  // side, masked whole, and cut to the window afterwards. Masking keeps every length,
  // so the offsets stay those of the log.
  std::uint64_t room = 0;
  for (const std::string& v : secrets) {
    if (is_maskable_secret(v)) room = std::max<std::uint64_t>(room, v.size() - 1);
  }
  const std::string log = shell_quote(job_file_path(record, "log"));
  std::string command;
  std::uint64_t start = 0;
  std::uint64_t before = 0;
  const bool line_mode = tail.has_value();
  if (tail) {
    command = fmt::format("tail -n {} {}", *tail, log);
  } else {
    if (offset) start = std::min(*offset, status.log_bytes);
    // Near the start of the log the left margin shrinks to the bytes that exist there, which also
    // keeps `start - before` from wrapping below zero.
    before = std::min(start, room);
    // The sum saturates instead of wrapping, so a huge `max_bytes` reads to the end rather than a
    // few bytes.
    const std::uint64_t length =
        max_bytes > UINT64_MAX - before - room ? UINT64_MAX : max_bytes + before + room;
    // `tail -c +N` counts from 1, hence the added one. With start 100, room 7 and max_bytes 50,
    // this runs `tail -c +94` and `head -c 64`; cutting 7 bytes off the front and keeping 50 then
    // leaves offsets 100 to 149.
    command = offset ? fmt::format("tail -c +{} {} | head -c {}", start - before + 1, log, length)
                     : fmt::format("head -c {} {}", length, log);
  }
  VORN_CO_ASSIGN(auto run, co_await run_remote_script(conn, command, "", kJobCommandLimit));
  if (room > 0) mask_secret_bytes_in_place(run.stdout, secrets);
  std::string_view chunk = run.stdout;
  // The clamp matters when fewer bytes came back than the left margin: `substr` throws for a
  // position past the end.
  if (!line_mode) chunk = chunk.substr(std::min<std::uint64_t>(before, chunk.size()), max_bytes);
  JobLogs out;
  if (line_mode) {
    // The size was taken before `tail` ran, so lines appended in between may be shown again by the
    // next read but are not skipped.
    out.next_offset = status.log_bytes;
  } else if (!encoding || ascii_lower(*encoding) == "utf-8") {
    const auto [b, e] = utf8_window(chunk);
    chunk = chunk.substr(b, e - b);
    // Bytes dropped at the front count as read, while an unfinished character at the end does not:
    // the next window begins with its lead byte and gets it whole.
    out.next_offset = start + e;
  } else {
    out.next_offset = start + chunk.size();
  }
  DecodedText decoded = decode_with_encoding(
      encoding ? std::optional<std::string_view>(*encoding) : std::nullopt, chunk);
  out.id = record.id;
  out.state = status.state;
  out.exit_code = status.exit_code;
  out.output = clean_terminal_text(decoded.text);
  // Values the raw bytes did not show whole: split by colour codes, or in the host's
  // own encoding.
  if (!secrets.empty()) mask_secret_bytes_in_place(out.output, secrets);
  out.log_bytes = status.log_bytes;
  out.more = out.next_offset < out.log_bytes;
  co_return out;
}

// Polls without a tail, sleeping 500 ms, 1 s, 2 s and then 3 s between queries, and fetches the
// tail once at the end. A timeout is not an error: the status comes back as running, with a hint.
asio::awaitable<Result<JobStatus>> wait_remote_job(std::chrono::nanoseconds timeout,
                                                   PooledConn conn, JobRecord record,
                                                   std::uint64_t tail_lines) {
  // A timeout past the clock's range waits without a deadline.
  const auto now = Clock::now();
  const bool bounded = timeout < Clock::time_point::max() - now;
  const Clock::time_point deadline = bounded ? now + timeout : Clock::time_point::max();
  std::chrono::milliseconds interval(500);
  for (;;) {
    VORN_CO_ASSIGN(auto status, co_await query_remote_job_state(conn, record, 0));
    const auto t = Clock::now();
    // The deadline is tested after the query, so a zero timeout still looks at the job once.
    if (status.state != JobState::kRunning || t >= deadline) break;
    // The last sleep is cut to the time left, so the back-off does not carry the wait past its
    // deadline.
    co_await sleep_for(std::min<Clock::duration>(interval, deadline - t));
    interval = std::min(interval * 2, std::chrono::milliseconds(3000));
  }
  VORN_CO_ASSIGN(auto last, co_await query_remote_job_state(conn, record, tail_lines));
  // The job may have ended since the loop stopped, so the hint follows this later state.
  if (last.state == JobState::kRunning) {
    last.hint = fmt::format(
        "still running after {}s (exit 124). Wait again, or `vorn job logs {} --offset {}` for "
        "new output",
        std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), record.id,
        last.log_bytes);
  }
  co_return std::move(last);
}

// Gives the bare upper-case name, or nothing: "SIGterm" becomes "TERM", "9" stays "9", while "SIG"
// and "TERM;x" are refused. `job_kill_script` puts the result into shell text unquoted, so letters
// and digits are all that may pass.
std::optional<std::string> normalize_signal(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with("SIG")) rest.remove_prefix(3);
  if (rest.empty()) return std::nullopt;
  std::string out;
  for (char c : rest) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    out += c;
  }
  return out;
}

// Prints GONE and signals nothing if the pid is dead or its start token differs from the recorded
// one, which means the pid was reused; without a token only the first test applies. The `killed`
// file is written before the signal, because a job that dies without an exit file would otherwise
// read as lost. If signalling the group fails, `kt` walks the process tree, children first, since
// they could not be found through a dead parent.
std::string job_kill_script(const JobRecord& record, std::uint32_t pid, std::string_view signal) {
  std::string s(kJobShellFunctions);
  s += fmt::format(
      R"SH(P={0}; X={1}; if ! alive $P || {{ [ -n "$X" ] && [ "$(st $P)" != "$X" ]; }}; then echo GONE; exit 0; fi; echo {2} > {3}; kt() {{ for c in $(pgrep -P "$1" 2>/dev/null); do kt "$c"; done; kill -{2} "$1" 2>/dev/null; }}; kill -{2} -$P 2>/dev/null || kt $P)SH",
      pid, record.pid_start ? shell_quote(*record.pid_start) : std::string("''"), signal,
      shell_quote(job_file_path(record, "killed")));
  return s;
}

asio::awaitable<Result<JobStatus>> kill_remote_job(PooledConn conn, JobRecord record,
                                                   std::string signal,
                                                   std::optional<std::string> sudo_password) {
  const auto name = normalize_signal(signal);
  if (!name) co_return make_error(ErrorCode::kUsage, "bad signal '{}'", signal);
  if (!record.pid) co_return Error(ErrorCode::kNotFound, "job has no recorded pid");
  VORN_CO_ASSIGN(auto first, co_await query_remote_job_state(conn, record, 0));
  if (first.state != JobState::kRunning) {
    // Asked again only to bring the last ten log lines along with the state.
    VORN_CO_ASSIGN(auto again, co_await query_remote_job_state(conn, record, 10));
    again.hint = "job is not running; nothing was signalled";
    co_return std::move(again);
  }
  ScriptOptions options;
  // A job started under sudo is signalled under sudo too; for other jobs the password is not
  // passed on.
  options.sudo = {record.sudo, record.sudo ? std::move(sudo_password) : std::nullopt};
  VORN_CO_ASSIGN(auto run,
                 co_await run_remote_script(conn, job_kill_script(record, *record.pid, *name), "",
                                            kJobCommandLimit, std::move(options)));
  if (run.exit_status != 0u) {
    co_return make_error(ErrorCode::kRemote, "kill failed: {}", trimmed(utf8_lossy(run.stderr)));
  }
  // Gives the signal time to act before the state is read. A job that takes longer to shut down is
  // still reported as running.
  co_await sleep_for(std::chrono::milliseconds(500));
  VORN_CO_ASSIGN(auto after, co_await query_remote_job_state(conn, record, 10));
  // Covers a job that ended between the first query and the script's own check.
  if (utf8_lossy(run.stdout).find("GONE") != std::string::npos) {
    after.hint = "the job had already ended; nothing was signalled";
  }
  co_return std::move(after);
}

// The result tells whether the job was running when the removal began. A failed query or kill
// returns early, leaving the files and the record in place so that the job can still be found.
asio::awaitable<Result<bool>> remove_remote_job(PooledConn conn, JobRecord record,
                                                std::optional<std::string> sudo_password,
                                                DataHome home) {
  VORN_CO_ASSIGN(auto first, co_await query_remote_job_state(conn, record, 0));
  const bool running = first.state == JobState::kRunning;
  if (running) {
    VORN_CO_TRY(co_await kill_remote_job(conn, record, "TERM", sudo_password));
    VORN_CO_ASSIGN(auto again, co_await query_remote_job_state(conn, record, 0));
    // `kill_remote_job` has already waited after TERM, so KILL goes only to a job that outlasted
    // that pause.
    if (again.state == JobState::kRunning) {
      VORN_CO_TRY(co_await kill_remote_job(conn, record, "KILL", sudo_password));
    }
  }
  co_await remove_remote_job_files(conn, record);
  delete_job_record(home, record.id);
  co_return running;
}

// Best effort: the outcome is discarded, and `rm -f` accepts files that are not there, such as an
// `env` file the wrapper already deleted.
asio::awaitable<void> remove_remote_job_files(PooledConn conn, JobRecord record) {
  std::string command = "rm -f";
  for (const char* ext : {"log", "exit", "pid", "killed", "env"}) {
    command += ' ';
    command += shell_quote(job_file_path(record, ext));
  }
  (void)co_await run_remote_script(std::move(conn), command, "", kJobCommandLimit);
}

}  // namespace vorn
