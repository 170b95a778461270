#pragma once
// How the job commands show their answers and which exit code they end with.

#include <cstdint>
#include <string>

#include "core/ipc/job_records.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// The exit code of `job status` / `job kill` (for_wait false) and `job wait`:
/// an exited job's own code (0 without one for status and kill); 124 while a
/// waited job still runs. A waited job that was killed, got lost or exited
/// without a code did not finish its work: 125.
std::int64_t job_exit_code(const JobStatus& status, bool for_wait);

/// One line of `job list` from one row of its answer.
std::string format_job_row(const json::Value& row);

/// The text of `job list`: "no jobs\n" or one line per row.
std::string format_job_list(const json::Value& rows);

/// "removed {n} finished job(s){; k unfinished kept}\n" from a job_prune answer.
std::string format_job_prune(const json::Value& answer);

/// "job {id} removed{ (it was running: killed first)}\n" from a job_rm answer.
std::string format_job_rm(const std::string& id, const json::Value& answer);

/// Reads a job_logs answer; INTERNAL "unexpected response: {}" when it does not read.
Result<JobLogs> read_job_logs(const json::Value& answer);

}  // namespace vorn
