#pragma once
// The tables of the named-field params of the request methods (see
// record_tables.hpp for why specialisations are declared up front).

#include "core/ipc/field_table.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/request_params.hpp"

namespace vorn::wire {

template <>
const RecordDesc& record_desc<req::HostTest>();
template <>
const RecordDesc& record_desc<req::HostTrust>();
template <>
const RecordDesc& record_desc<req::HostDisconnect>();
template <>
const RecordDesc& record_desc<req::KeyDeploy>();
template <>
const RecordDesc& record_desc<req::ExecStart>();
template <>
const RecordDesc& record_desc<req::OperationStatus>();
template <>
const RecordDesc& record_desc<req::OperationWait>();
template <>
const RecordDesc& record_desc<req::OperationRead>();
template <>
const RecordDesc& record_desc<req::OperationCancel>();
template <>
const RecordDesc& record_desc<req::SessionRun>();
template <>
const RecordDesc& record_desc<req::SessionSend>();
template <>
const RecordDesc& record_desc<req::SessionRead>();
template <>
const RecordDesc& record_desc<req::SessionExpect>();
template <>
const RecordDesc& record_desc<req::SessionScreen>();
template <>
const RecordDesc& record_desc<req::SessionPeek>();
template <>
const RecordDesc& record_desc<req::SessionResize>();
template <>
const RecordDesc& record_desc<req::SessionClose>();
template <>
const RecordDesc& record_desc<req::JobStatus>();
template <>
const RecordDesc& record_desc<req::JobLogs>();
template <>
const RecordDesc& record_desc<req::JobWait>();
template <>
const RecordDesc& record_desc<req::JobKill>();
template <>
const RecordDesc& record_desc<req::JobRm>();
template <>
const RecordDesc& record_desc<req::JobList>();
template <>
const RecordDesc& record_desc<req::JobPrune>();
template <>
const RecordDesc& record_desc<req::FileRead>();
template <>
const RecordDesc& record_desc<req::FileWrite>();
template <>
const RecordDesc& record_desc<req::FileEdit>();
template <>
const RecordDesc& record_desc<req::FileLs>();
template <>
const RecordDesc& record_desc<req::FileStat>();
template <>
const RecordDesc& record_desc<req::Copy>();
template <>
const RecordDesc& record_desc<req::Status>();
template <>
const RecordDesc& record_desc<req::Perf>();
template <>
const RecordDesc& record_desc<req::Diag>();
template <>
const RecordDesc& record_desc<req::Logs>();
template <>
const RecordDesc& record_desc<req::ForwardAdd>();
template <>
const RecordDesc& record_desc<req::ForwardStop>();

}  // namespace vorn::wire
