// The dispatcher: one table row per request method, in wire order. A row without an
// arm is a method whose subsystem this build does not have yet: it is decoded, passes
// the gate and is recorded like any other, and answers USAGE before anything is
// looked up.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/request_checks.hpp"

namespace vorn {
namespace {

using Arm = ArmResult (*)(std::shared_ptr<Engine>, Request::Params&&);

template <class P, ArmResult (*F)(std::shared_ptr<Engine>, P)>
ArmResult typed(std::shared_ptr<Engine> engine, Request::Params&& params) {
  return F(std::move(engine), std::get<P>(std::move(params)));
}

struct Row {
  std::string_view method;
  Arm arm;  // null: not served by this build
};

constexpr std::array<Row, kRequestMethodCount> kArms{{
    {"ping", typed<req::Ping, arm_ping>},
    {"shutdown", typed<req::Shutdown, arm_shutdown>},
    {"daemon_status", typed<req::DaemonStatus, arm_daemon_status>},
    {"host_test", typed<req::HostTest, arm_host_test>},
    {"host_trust", typed<req::HostTrust, arm_host_trust>},
    {"host_disconnect", typed<req::HostDisconnect, arm_host_disconnect>},
    {"key_deploy", typed<req::KeyDeploy, arm_key_deploy>},
    {"exec", typed<ExecParams, arm_exec>},
    {"exec_start", typed<req::ExecStart, arm_exec_start>},
    {"operation_status", typed<req::OperationStatus, arm_operation_status>},
    {"operation_wait", typed<req::OperationWait, arm_operation_wait>},
    {"operation_read", typed<req::OperationRead, arm_operation_read>},
    {"operation_cancel", typed<req::OperationCancel, arm_operation_cancel>},
    {"operation_list", typed<req::OperationList, arm_operation_list>},
    // Interactive sessions.
    {"session_open", typed<OpenParams, arm_session_open>},
    {"session_run", typed<req::SessionRun, arm_session_run>},
    {"session_send", typed<req::SessionSend, arm_session_send>},
    {"session_read", typed<req::SessionRead, arm_session_read>},
    {"session_expect", typed<req::SessionExpect, arm_session_expect>},
    {"session_screen", typed<req::SessionScreen, arm_session_screen>},
    {"session_peek", typed<req::SessionPeek, arm_session_peek>},
    {"session_resize", typed<req::SessionResize, arm_session_resize>},
    {"session_close", typed<req::SessionClose, arm_session_close>},
    {"session_list", typed<req::SessionList, arm_session_list>},
    // Background jobs and remote files.
    {"job_start", typed<JobStartParams, arm_job_start>},
    {"job_status", typed<req::JobStatus, arm_job_status>},
    {"job_logs", typed<req::JobLogs, arm_job_logs>},
    {"job_wait", typed<req::JobWait, arm_job_wait>},
    {"job_kill", typed<req::JobKill, arm_job_kill>},
    {"job_rm", typed<req::JobRm, arm_job_rm>},
    {"job_list", typed<req::JobList, arm_job_list>},
    {"job_prune", typed<req::JobPrune, arm_job_prune>},
    {"file_read", typed<req::FileRead, arm_file_read>},
    {"file_write", typed<req::FileWrite, arm_file_write>},
    {"file_edit", typed<req::FileEdit, arm_file_edit>},
    {"file_ls", typed<req::FileLs, arm_file_ls>},
    {"file_stat", typed<req::FileStat, arm_file_stat>},
    // Copy and transfer.
    {"copy", typed<req::Copy, arm_copy>},
    // Host probes and logs.
    {"status", typed<req::Status, arm_status>},
    {"perf", typed<req::Perf, arm_perf>},
    {"diag", typed<req::Diag, arm_diag>},
    {"logs", typed<req::Logs, arm_logs>},
    // Port forwarding.
    {"forward_add", typed<req::ForwardAdd, arm_forward_add>},
    {"forward_list", typed<req::ForwardList, arm_forward_list>},
    {"forward_stop", typed<req::ForwardStop, arm_forward_stop>},
}};

constexpr bool rows_in_wire_order() {
  for (std::size_t i = 0; i < kArms.size(); ++i) {
    if (kArms[i].method != kRequestMethodNames[i]) return false;
  }
  return true;
}
static_assert(rows_in_wire_order(), "one row per method, in the order of kRequestMethodNames");

}  // namespace

bool method_is_served(std::size_t method) { return kArms.at(method).arm != nullptr; }

asio::awaitable<Result<json::Value>> Engine::dispatch(std::shared_ptr<Engine> engine,
                                                      Request request,
                                                      std::shared_ptr<OperationLive> client_gone) {
  const Row& row = kArms[request.method()];
  if (row.arm == nullptr) {
    co_return Error::usage(fmt::format("'{}' is not available in this build yet", row.method));
  }
  VORN_CO_TRY(check_request_values(request));
  // A person who interrupts a foreground exec expects its command to stop, not to run
  // on to its time-out with nobody to read the answer.
  if (auto* exec = std::get_if<ExecParams>(&request.params); exec != nullptr && client_gone) {
    co_return co_await arm_exec_watched(std::move(engine), std::move(*exec),
                                        std::move(client_gone));
  }
  // Keys still to be typed for a caller that has gone would only land in whatever the
  // session runs next.
  if (auto* send = std::get_if<req::SessionSend>(&request.params); send != nullptr && client_gone) {
    co_return co_await arm_session_send_watched(std::move(engine), std::move(*send),
                                                std::move(client_gone));
  }
  co_return co_await row.arm(std::move(engine), std::move(request.params));
}

}  // namespace vorn
