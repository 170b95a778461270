#pragma once
// Every record that has a field table. Declaring the tables' specialisations
// here, before any use, keeps each record's table in one .cpp (beside its
// other encodings) while every codec can nest any record.

#include "core/error.hpp"
#include "core/ipc/config_record.hpp"
#include "core/ipc/connection_records.hpp"
#include "core/ipc/copy_records.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/field_table.hpp"
#include "core/ipc/file_records.hpp"
#include "core/ipc/forward_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/ipc/job_records.hpp"
#include "core/ipc/operation_records.hpp"
#include "core/ipc/perf_records.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/ipc/session_records.hpp"

namespace vorn::wire {

// exec_codec.cpp
template <>
const RecordDesc& record_desc<Error>();
template <>
const RecordDesc& record_desc<ExecParams>();
template <>
const RecordDesc& record_desc<Truncated>();
template <>
const RecordDesc& record_desc<ExecResult>();
// operation_codec.cpp
template <>
const RecordDesc& record_desc<Progress>();
template <>
const RecordDesc& record_desc<Record>();
// session_codec.cpp
template <>
const RecordDesc& record_desc<ResponderRule>();
template <>
const RecordDesc& record_desc<OpenParams>();
template <>
const RecordDesc& record_desc<WaitSpec>();
template <>
const RecordDesc& record_desc<SessionInfo>();
template <>
const RecordDesc& record_desc<ScreenSnapshot>();
template <>
const RecordDesc& record_desc<Observation>();
template <>
const RecordDesc& record_desc<PersistRec>();
// job_codec.cpp
template <>
const RecordDesc& record_desc<JobStartParams>();
template <>
const RecordDesc& record_desc<JobStatus>();
template <>
const RecordDesc& record_desc<JobLogs>();
// file_codec.cpp
template <>
const RecordDesc& record_desc<FileContent>();
template <>
const RecordDesc& record_desc<WriteResult>();
template <>
const RecordDesc& record_desc<EditResult>();
template <>
const RecordDesc& record_desc<Entry>();
// copy_codec.cpp
template <>
const RecordDesc& record_desc<Endpoint>();
template <>
const RecordDesc& record_desc<CopyOptions>();
template <>
const RecordDesc& record_desc<CopyResult>();
// forward_codec.cpp
template <>
const RecordDesc& record_desc<Spec>();
template <>
const RecordDesc& record_desc<ForwardInfo>();
// probe_codec.cpp
template <>
const RecordDesc& record_desc<OsInfo>();
template <>
const RecordDesc& record_desc<Cpu>();
template <>
const RecordDesc& record_desc<Mem>();
template <>
const RecordDesc& record_desc<Disk>();
template <>
const RecordDesc& record_desc<DiskIo>();
template <>
const RecordDesc& record_desc<Net>();
template <>
const RecordDesc& record_desc<Proc>();
template <>
const RecordDesc& record_desc<Port>();
template <>
const RecordDesc& record_desc<Container>();
template <>
const RecordDesc& record_desc<Finding>();
template <>
const RecordDesc& record_desc<Status>();
// perf_codec.cpp
template <>
const RecordDesc& record_desc<Stat>();
template <>
const RecordDesc& record_desc<Sample>();
template <>
const RecordDesc& record_desc<PerfResult>();
// host_codec.cpp
template <>
const RecordDesc& record_desc<Facts>();
template <>
const RecordDesc& record_desc<Host>();
template <>
const RecordDesc& record_desc<HostTestResult>();
template <>
const RecordDesc& record_desc<KeyInfo>();
template <>
const RecordDesc& record_desc<ConnInfo>();
template <>
const RecordDesc& record_desc<Config>();

}  // namespace vorn::wire
