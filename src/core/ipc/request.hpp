#pragma once
// One call into the engine: one of 45 methods with that method's params. The
// method's index is its position in `Request::Params` and in
// kRequestMethodNames; both orders are part of the wire contract.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "core/ipc/request_params.hpp"

namespace vorn {

inline constexpr std::size_t kRequestMethodCount = 45;

/// The method names, index 0 first.
inline constexpr std::array<std::string_view, kRequestMethodCount> kRequestMethodNames{
    "ping",
    "shutdown",
    "daemon_status",
    "host_test",
    "host_trust",
    "host_disconnect",
    "key_deploy",
    "exec",
    "exec_start",
    "operation_status",
    "operation_wait",
    "operation_read",
    "operation_cancel",
    "operation_list",
    "session_open",
    "session_run",
    "session_send",
    "session_read",
    "session_expect",
    "session_screen",
    "session_peek",
    "session_resize",
    "session_close",
    "session_list",
    "job_start",
    "job_status",
    "job_logs",
    "job_wait",
    "job_kill",
    "job_rm",
    "job_list",
    "job_prune",
    "file_read",
    "file_write",
    "file_edit",
    "file_ls",
    "file_stat",
    "copy",
    "status",
    "perf",
    "diag",
    "logs",
    "forward_add",
    "forward_list",
    "forward_stop",
};

/// The variant names the reader's messages use ("struct variant Request::HostTest").
inline constexpr std::array<std::string_view, kRequestMethodCount> kRequestVariantNames{
    "Ping",
    "Shutdown",
    "DaemonStatus",
    "HostTest",
    "HostTrust",
    "HostDisconnect",
    "KeyDeploy",
    "Exec",
    "ExecStart",
    "OperationStatus",
    "OperationWait",
    "OperationRead",
    "OperationCancel",
    "OperationList",
    "SessionOpen",
    "SessionRun",
    "SessionSend",
    "SessionRead",
    "SessionExpect",
    "SessionScreen",
    "SessionPeek",
    "SessionResize",
    "SessionClose",
    "SessionList",
    "JobStart",
    "JobStatus",
    "JobLogs",
    "JobWait",
    "JobKill",
    "JobRm",
    "JobList",
    "JobPrune",
    "FileRead",
    "FileWrite",
    "FileEdit",
    "FileLs",
    "FileStat",
    "Copy",
    "Status",
    "Perf",
    "Diag",
    "Logs",
    "ForwardAdd",
    "ForwardList",
    "ForwardStop",
};

struct Request {
  using Params =
      std::variant<req::Ping, req::Shutdown, req::DaemonStatus, req::HostTest, req::HostTrust,
                   req::HostDisconnect, req::KeyDeploy, ExecParams, req::ExecStart,
                   req::OperationStatus, req::OperationWait, req::OperationRead,
                   req::OperationCancel, req::OperationList, OpenParams, req::SessionRun,
                   req::SessionSend, req::SessionRead, req::SessionExpect, req::SessionScreen,
                   req::SessionPeek, req::SessionResize, req::SessionClose, req::SessionList,
                   JobStartParams, req::JobStatus, req::JobLogs, req::JobWait, req::JobKill,
                   req::JobRm, req::JobList, req::JobPrune, req::FileRead, req::FileWrite,
                   req::FileEdit, req::FileLs, req::FileStat, req::Copy, req::Status, req::Perf,
                   req::Diag, req::Logs, req::ForwardAdd, req::ForwardList, req::ForwardStop>;

  Params params;

  /// The method's index, 0 to 44.
  std::size_t method() const { return params.index(); }
  std::string_view method_name() const { return kRequestMethodNames[params.index()]; }

  bool operator==(const Request&) const = default;
};

static_assert(std::variant_size_v<Request::Params> == kRequestMethodCount);

/// Exact, case-sensitive lookup of a method name.
std::optional<std::size_t> request_method_index(std::string_view name);

/// True for the six methods without params.
bool request_method_is_unit(std::size_t method);

}  // namespace vorn
