#pragma once
// Background jobs: the local record of each job in the home's `jobs` folder, the job's
// five files in the host's ~/.vorn/jobs, and the scripts that start, query, read,
// signal and remove a job. The host runs no agent: a job's state is worked out anew
// from its files and its process whenever it is asked for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/home.hpp"
#include "core/ipc/job_records.hpp"
#include "core/result.hpp"
#include "engine/exec/run_outcome.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

/// One job as this machine remembers it; the file "{id}.json" in the jobs folder.
struct JobRecord {
  std::string id{};
  std::string host{};
  std::string command{};
  std::optional<std::string> name{};
  std::optional<std::string> cwd{};
  std::string started_at{};
  std::string remote_dir{};
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> pid_start{};
  bool sudo = false;
  std::optional<std::string> last_state{};
  std::optional<std::int64_t> exit_code{};
  /// The names of the stored secrets the job was given, never their values: whoever
  /// shows the job's output later reads the values anew to mask them. Left out of the
  /// file when empty, so records written before it read the same.
  std::vector<std::string> secrets{};

  bool operator==(const JobRecord&) const = default;

  /// The pretty-printed JSON text of the file, keys in field order.
  std::string serialize() const;
  /// A record from a file's whole content; the message of the reader's error.
  static Result<JobRecord, std::string> deserialize(std::string_view bytes);
  /// Whole seconds since `started_at` (0 for a future or unreadable time).
  std::uint64_t age_secs() const;
};

/// The remote limit of every job script run.
inline constexpr std::chrono::seconds kJobCommandLimit{30};

/// Whether `id` has the form of a job id: "j" and 6 characters of the id alphabet.
bool is_job_id(std::string_view id);
/// The current local time as RFC 3339 text with milliseconds and a numeric offset.
std::string now_rfc3339();

Result<void> write_job_record(const DataHome& home, const JobRecord& record);
/// NOT_FOUND "unknown job '{}'" for an id without a file (also for an id not of the
/// job-id form, before any file is touched); IO "read {path}: ..." (file_error) for a
/// file that cannot be read; IO "the record of job '{id}' ({path}) is damaged: {why}"
/// for one that is not the record of its id, with a hint to remove it.
Result<JobRecord> find_job_record(const DataHome& home, std::string_view id);
/// Whether the id's record file is there, reads, and is no record of it: what `job rm`
/// may remove without a host to ask.
bool job_record_damaged(const DataHome& home, std::string_view id);

/// The jobs folder's record files (those named "{job id}.json").
struct JobRecords {
  std::vector<JobRecord> records;  // by `started_at` text
  /// The ids whose file could not be read or is damaged, with find_job_record's error.
  std::vector<std::pair<std::string, Error>> unreadable;
};
/// No folder gives no records; IO "read {folder}: ..." when it cannot be listed.
Result<JobRecords> load_job_records(const DataHome& home);
void delete_job_record(const DataHome& home, std::string_view id);
void prune_job_records(const DataHome& home, std::uint64_t days);
/// Whether the state is one of the ended ones ("exited", "killed", "lost").
bool is_finished_state(const std::optional<std::string>& last_state);

// ---- remote layout and state ----

/// Defines `st PID` (the process's start time) and `alive PID`.
extern const std::string_view kJobShellFunctions;
/// The program the detached `sh -c` of a job runs: $1 the command, $2 the exit file, $3
/// the pid file, $4 the env file.
extern const std::string_view kJobWrapperScript;

std::string job_file_path(const JobRecord& record, std::string_view extension);
std::string job_state_query_command(const JobRecord& record, std::uint64_t tail_lines);
JobStatus parse_job_state_reply(const JobRecord& record, std::string_view reply,
                                std::uint64_t tail_lines);
std::string_view job_state_name(JobState state);
asio::awaitable<Result<JobStatus>> query_remote_job_state(PooledConn conn, JobRecord record,
                                                          std::uint64_t tail_lines);
/// Stores the status's state and exit code in the record and its file when either
/// changed. A file that refuses the update is said among the home's unwritten records
/// (the host keeps the job's state; the next status writes it again), and the text is
/// the answer, for the status's hint.
std::optional<std::string> set_state_and_save(const DataHome& home, JobRecord& record,
                                              const JobStatus& status);
/// Stars every byte of each secret value in the status's log tail, as exec masks its
/// output.
void mask_job_tail(JobStatus& status, std::span<const std::string> secrets);

// ---- start ----

std::string job_env_file_text(const std::vector<std::pair<std::string, std::string>>& vars);
std::string job_start_script(const JobRecord& record, std::string_view command,
                             const std::optional<std::string>& cwd,
                             const std::optional<std::string>& env_file);
std::optional<std::string> find_prefixed_line(std::string_view text, std::string_view prefix);

/// Starts the job; `started`, when given, is marked as the start's script goes out: a
/// start that ends before that started nothing, and leaves no record.
asio::awaitable<Result<JobStatus>> start_remote_job(PooledConn conn, DataHome home,
                                                    JobStartParams params,
                                                    std::vector<std::string> secret_values,
                                                    std::optional<std::string> sudo_password,
                                                    SentMark started = nullptr);

// ---- logs, wait, kill, remove ----

/// `secrets` are masked in the output, also where a value crosses the window's edge:
/// the window is read with room on both sides and masked before it is cut.
asio::awaitable<Result<JobLogs>> read_remote_job_log(PooledConn conn, JobRecord record,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> tail,
                                                     std::uint64_t max_bytes,
                                                     std::optional<std::string> encoding,
                                                     std::vector<std::string> secrets);
/// The part of a byte window kept whole in UTF-8: [begin, end) of `chunk`.
std::pair<std::size_t, std::size_t> utf8_window(std::string_view chunk);

asio::awaitable<Result<JobStatus>> wait_remote_job(std::chrono::nanoseconds timeout,
                                                   PooledConn conn, JobRecord record,
                                                   std::uint64_t tail_lines);

/// The signal name without "SIG" prefixes, upper case; none when it is not one.
std::optional<std::string> normalize_signal(std::string_view text);
std::string job_kill_script(const JobRecord& record, std::uint32_t pid, std::string_view signal);
asio::awaitable<Result<JobStatus>> kill_remote_job(PooledConn conn, JobRecord record,
                                                   std::string signal,
                                                   std::optional<std::string> sudo_password);
/// True when the job was running and was signalled.
asio::awaitable<Result<bool>> remove_remote_job(PooledConn conn, JobRecord record,
                                                std::optional<std::string> sudo_password,
                                                DataHome home);
asio::awaitable<void> remove_remote_job_files(PooledConn conn, JobRecord record);

}  // namespace vorn
