/*
 * Declares the coroutines that kArms binds to method names and that Engine::dispatch awaits once
 * check_request_values has accepted the request. The table's typed adapter takes an arm as a
 * template argument of type ArmResult (*)(std::shared_ptr<Engine>, P) and pulls P out of the
 * params variant with std::get, so a table arm must keep that exact shape. Engine and params come
 * by value, so the coroutine frame owns them while it is suspended. The two watched variants stand
 * outside the table: dispatch picks them itself when it holds a client_gone.
 */
#pragma once
// The arms of the dispatcher: one coroutine per served method, taking the engine and
// that method's params, answering the JSON result. dispatch.cpp's table says which
// method each one serves; a method without an arm is not served by this build.

#include <memory>

#include <asio/awaitable.hpp>

#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

// Declared only, as the signatures here need no more than a shared_ptr to it; code that calls into
// the engine includes engine/engine.hpp.
class Engine;
class OperationLive;

using ArmResult = asio::awaitable<Result<json::Value>>;

// copy_arm.cpp
ArmResult arm_copy(std::shared_ptr<Engine> engine, req::Copy params);

// daemon_arms.cpp
ArmResult arm_ping(std::shared_ptr<Engine> engine, req::Ping params);
// Engine::handle runs this holding the whole gate, or beside the requests still in flight once the
// grace period ends. Only an ok result makes handle set stopping_; after an error the engine goes
// on taking requests.
ArmResult arm_shutdown(std::shared_ptr<Engine> engine, req::Shutdown params);
ArmResult arm_daemon_status(std::shared_ptr<Engine> engine, req::DaemonStatus params);
ArmResult arm_host_disconnect(std::shared_ptr<Engine> engine, req::HostDisconnect params);

// forward_arms.cpp
ArmResult arm_forward_add(std::shared_ptr<Engine> engine, req::ForwardAdd params);
ArmResult arm_forward_list(std::shared_ptr<Engine> engine, req::ForwardList params);
ArmResult arm_forward_stop(std::shared_ptr<Engine> engine, req::ForwardStop params);

// host_arms.cpp
ArmResult arm_host_test(std::shared_ptr<Engine> engine, req::HostTest params);
ArmResult arm_host_trust(std::shared_ptr<Engine> engine, req::HostTrust params);
ArmResult arm_key_deploy(std::shared_ptr<Engine> engine, req::KeyDeploy params);

// operation_arms.cpp
ArmResult arm_exec(std::shared_ptr<Engine> engine, ExecParams params);
/// arm_exec, cancelled on every host when `client_gone` is raised.
ArmResult arm_exec_watched(std::shared_ptr<Engine> engine, ExecParams params,
                           std::shared_ptr<OperationLive> client_gone);
// Its params type is not ExecParams, so dispatch's watched branch does not match it and
// client_gone is not handed on.
ArmResult arm_exec_start(std::shared_ptr<Engine> engine, req::ExecStart params);
ArmResult arm_operation_status(std::shared_ptr<Engine> engine, req::OperationStatus params);
// The request keeps its gate permit while it waits. With the default grace of 10 s, a shutdown
// arriving 30 s before this answer goes ahead after 10 s at the latest.
ArmResult arm_operation_wait(std::shared_ptr<Engine> engine, req::OperationWait params);
ArmResult arm_operation_read(std::shared_ptr<Engine> engine, req::OperationRead params);
ArmResult arm_operation_cancel(std::shared_ptr<Engine> engine, req::OperationCancel params);
ArmResult arm_operation_list(std::shared_ptr<Engine> engine, req::OperationList params);

// probe_arms.cpp
ArmResult arm_status(std::shared_ptr<Engine> engine, req::Status params);
ArmResult arm_perf(std::shared_ptr<Engine> engine, req::Perf params);
ArmResult arm_diag(std::shared_ptr<Engine> engine, req::Diag params);
ArmResult arm_logs(std::shared_ptr<Engine> engine, req::Logs params);

// session_arms.cpp
ArmResult arm_session_open(std::shared_ptr<Engine> engine, OpenParams params);
ArmResult arm_session_run(std::shared_ptr<Engine> engine, req::SessionRun params);
// Reached through the table only when client_gone is null; otherwise dispatch takes the watched
// variant below.
ArmResult arm_session_send(std::shared_ptr<Engine> engine, req::SessionSend params);
/// arm_session_send, whose typing stops when `client_gone` is raised.
ArmResult arm_session_send_watched(std::shared_ptr<Engine> engine, req::SessionSend params,
                                   std::shared_ptr<OperationLive> client_gone);
ArmResult arm_session_read(std::shared_ptr<Engine> engine, req::SessionRead params);
ArmResult arm_session_expect(std::shared_ptr<Engine> engine, req::SessionExpect params);
ArmResult arm_session_screen(std::shared_ptr<Engine> engine, req::SessionScreen params);
ArmResult arm_session_peek(std::shared_ptr<Engine> engine, req::SessionPeek params);
ArmResult arm_session_resize(std::shared_ptr<Engine> engine, req::SessionResize params);
ArmResult arm_session_close(std::shared_ptr<Engine> engine, req::SessionClose params);
ArmResult arm_session_list(std::shared_ptr<Engine> engine, req::SessionList params);

// file_arms.cpp
ArmResult arm_file_read(std::shared_ptr<Engine> engine, req::FileRead params);
ArmResult arm_file_write(std::shared_ptr<Engine> engine, req::FileWrite params);
ArmResult arm_file_edit(std::shared_ptr<Engine> engine, req::FileEdit params);
ArmResult arm_file_ls(std::shared_ptr<Engine> engine, req::FileLs params);
ArmResult arm_file_stat(std::shared_ptr<Engine> engine, req::FileStat params);

// job_arms.cpp
ArmResult arm_job_start(std::shared_ptr<Engine> engine, JobStartParams params);
ArmResult arm_job_status(std::shared_ptr<Engine> engine, req::JobStatus params);
ArmResult arm_job_logs(std::shared_ptr<Engine> engine, req::JobLogs params);
// Holds a gate permit until it answers, as operation_wait does, so a long wait can use up a
// shutdown's whole grace period.
ArmResult arm_job_wait(std::shared_ptr<Engine> engine, req::JobWait params);
ArmResult arm_job_kill(std::shared_ptr<Engine> engine, req::JobKill params);
ArmResult arm_job_rm(std::shared_ptr<Engine> engine, req::JobRm params);
ArmResult arm_job_list(std::shared_ptr<Engine> engine, req::JobList params);
ArmResult arm_job_prune(std::shared_ptr<Engine> engine, req::JobPrune params);

}  // namespace vorn
