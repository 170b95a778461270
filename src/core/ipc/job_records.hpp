#pragma once
// The records of background jobs on a host: the start request, the job's
// status and a slice of its log.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ipc/exec_records.hpp"
#include "core/ipc/wire_enums.hpp"

namespace vorn {

/// The params of `job_start`.
struct JobStartParams {
  std::string host{};
  std::string command{};
  std::optional<std::string> name{};
  std::optional<std::string> cwd{};
  bool sudo = false;
  EnvPairs env{};
  EnvPairs env_secrets{};

  bool operator==(const JobStartParams&) const = default;
};

/// The status of one background job (result of job_start, job_status,
/// job_wait and job_kill).
struct JobStatus {
  std::string id{};
  std::string host{};
  std::optional<std::string> name{};
  std::string command{};
  JobState state = JobState::kRunning;
  std::optional<std::int64_t> exit_code{};
  std::string started_at{};
  std::uint64_t log_bytes = 0;
  std::string log_path{};              // on the host
  std::optional<std::uint32_t> pid{};  // on the host
  std::optional<std::string> tail{};
  std::optional<std::string> hint{};

  bool operator==(const JobStatus&) const = default;
};

/// A slice of a job's log (result of job_logs).
struct JobLogs {
  std::string id{};
  JobState state = JobState::kRunning;
  std::optional<std::int64_t> exit_code{};
  std::string output{};
  std::uint64_t next_offset = 0;
  std::uint64_t log_bytes = 0;
  bool more = false;

  bool operator==(const JobLogs&) const = default;
};

}  // namespace vorn
