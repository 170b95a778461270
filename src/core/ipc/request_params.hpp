#pragma once
// The params of the 45 request methods, one plain struct per method, named as
// the method's variant (`req::HostTest` for host_test). The three methods whose
// params are a named record carry it directly (ExecParams, OpenParams,
// JobStartParams). Field order is the wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/copy_records.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/job_records.hpp"
#include "core/ipc/session_records.hpp"

namespace vorn::req {

using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;

// clang-format off
// The six methods without params.
struct Ping { bool operator==(const Ping&) const = default; };
struct Shutdown { bool operator==(const Shutdown&) const = default; };
struct DaemonStatus { bool operator==(const DaemonStatus&) const = default; };
struct OperationList { bool operator==(const OperationList&) const = default; };
struct SessionList { bool operator==(const SessionList&) const = default; };
struct ForwardList { bool operator==(const ForwardList&) const = default; };

#define VORN_REQ_EQ(T) bool operator==(const T&) const = default

struct HostTest { std::string host{}; VORN_REQ_EQ(HostTest); };
struct HostTrust { std::string host{}; OptText fingerprint{}; VORN_REQ_EQ(HostTrust); };
struct HostDisconnect { std::string host{}; VORN_REQ_EQ(HostDisconnect); };
struct KeyDeploy { std::string host{}; std::string key{}; VORN_REQ_EQ(KeyDeploy); };

struct ExecStart { std::string id{}; ExecParams params{}; VORN_REQ_EQ(ExecStart); };
struct OperationStatus { std::string id{}; VORN_REQ_EQ(OperationStatus); };
struct OperationWait { std::string id{}; std::uint64_t timeout_ms = 0; VORN_REQ_EQ(OperationWait); };
struct OperationRead {
  std::string id{};
  OptText host{};
  std::string stream{};  // "stdout" or "stderr", checked by the handler
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  VORN_REQ_EQ(OperationRead);
};
struct OperationCancel { std::string id{}; VORN_REQ_EQ(OperationCancel); };

struct SessionRun {
  std::string id{};
  std::string command{};
  std::uint64_t timeout_ms = 0;
  OptText agent{};
  VORN_REQ_EQ(SessionRun);
};
struct SessionSend {
  std::string id{};
  OptText text{};
  OptText keys{};
  bool enter = false;
  std::uint64_t wait_ms = 0;
  std::uint64_t timeout_ms = 0;
  OptText if_prompt{};
  bool paste = false;
  WaitSpec wait{};
  OptText agent{};
  VORN_REQ_EQ(SessionSend);
};
struct SessionRead {
  std::string id{};
  std::uint64_t wait_ms = 0;
  std::uint64_t timeout_ms = 0;
  WaitSpec wait{};
  OptText agent{};
  VORN_REQ_EQ(SessionRead);
};
struct SessionExpect {
  std::string id{};
  std::string pattern{};
  std::uint64_t timeout_ms = 0;
  OptText agent{};
  VORN_REQ_EQ(SessionExpect);
};
struct SessionScreen { std::string id{}; VORN_REQ_EQ(SessionScreen); };
struct SessionPeek { std::string id{}; VORN_REQ_EQ(SessionPeek); };
struct SessionResize {
  std::string id{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  VORN_REQ_EQ(SessionResize);
};
struct SessionClose { std::string id{}; VORN_REQ_EQ(SessionClose); };

struct JobStatus { std::string id{}; VORN_REQ_EQ(JobStatus); };
struct JobLogs {
  std::string id{};
  OptU64 offset{};
  OptU64 tail{};
  std::uint64_t max_bytes = 0;
  VORN_REQ_EQ(JobLogs);
};
struct JobWait { std::string id{}; std::uint64_t timeout_ms = 0; std::uint64_t tail = 0; VORN_REQ_EQ(JobWait); };
struct JobKill { std::string id{}; std::string signal{}; VORN_REQ_EQ(JobKill); };
struct JobRm { std::string id{}; VORN_REQ_EQ(JobRm); };
struct JobList { OptText host{}; bool all = false; VORN_REQ_EQ(JobList); };
struct JobPrune { OptText host{}; std::uint64_t older_than_secs = 0; VORN_REQ_EQ(JobPrune); };

struct FileRead {
  std::string host{};
  std::string path{};
  OptU64 offset{};
  OptU64 limit{};
  bool sudo = false;
  OptText encoding{};
  VORN_REQ_EQ(FileRead);
};
struct FileWrite {
  std::string host{};
  std::string path{};
  std::string content_b64{};
  OptText mode{};
  bool backup = false;
  bool mkdirs = false;
  bool sudo = false;
  OptText expect_sha256{};
  bool secrets = false;
  VORN_REQ_EQ(FileWrite);
};
struct FileEdit {
  std::string host{};
  std::string path{};
  std::string old{};
  std::string new_{};  // wire key "new" (a C++ keyword)
  bool replace_all = false;
  bool backup = false;
  bool sudo = false;
  bool secrets = false;
  VORN_REQ_EQ(FileEdit);
};
struct FileLs { std::string host{}; std::string path{}; VORN_REQ_EQ(FileLs); };
struct FileStat { std::string host{}; std::string path{}; VORN_REQ_EQ(FileStat); };

struct Copy {
  std::vector<Endpoint> srcs{};
  Endpoint dst{};
  bool sudo = false;
  OptText mode{};
  CopyOptions opts{};
  VORN_REQ_EQ(Copy);
};

struct Status {
  std::string host{};
  std::vector<std::string> only{};
  std::uint64_t top = 0;
  bool sudo = false;
  VORN_REQ_EQ(Status);
};
struct Perf {
  std::string host{};
  std::uint64_t duration_ms = 0;
  std::uint64_t interval_ms = 0;
  bool series = false;
  VORN_REQ_EQ(Perf);
};
struct Diag { std::string host{}; bool sudo = false; VORN_REQ_EQ(Diag); };
struct Logs {
  std::string host{};
  OptText unit{};
  OptText file{};
  OptText since{};
  OptText grep{};
  OptText priority{};
  std::uint64_t tail = 0;
  bool sudo = false;
  VORN_REQ_EQ(Logs);
};

struct ForwardAdd { std::string host{}; OptText local{}; OptText remote{}; OptText dynamic{}; VORN_REQ_EQ(ForwardAdd); };
struct ForwardStop { std::string id{}; VORN_REQ_EQ(ForwardStop); };

// clang-format on
#undef VORN_REQ_EQ

}  // namespace vorn::req
