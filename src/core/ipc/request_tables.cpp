// The tables of the params of the methods whose params are an object of
// named fields: the writer and the daemon's decoder both work from them.
// Fields without a Need are required; a defaulted field not seen keeps the
// value its struct gives it (false, empty, 0, the empty WaitSpec or
// CopyOptions). Unsigned fields name "u64" or "usize" in their messages; both
// take the whole 64-bit range.

#include "core/ipc/request_tables.hpp"

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

constexpr FieldDesc kHostTestFields[] = {
    field<&req::HostTest::host>("host", kText),
};
constexpr FieldDesc kHostTrustFields[] = {
    field<&req::HostTrust::host>("host", kText),
    field<&req::HostTrust::fingerprint>("fingerprint", kOptText, kOpt, kIfEmpty),
};
constexpr FieldDesc kHostDisconnectFields[] = {
    field<&req::HostDisconnect::host>("host", kText),
};
constexpr FieldDesc kKeyDeployFields[] = {
    field<&req::KeyDeploy::host>("host", kText),
    field<&req::KeyDeploy::key>("key", kText),
};
constexpr FieldDesc kExecStartFields[] = {
    field<&req::ExecStart::id>("id", kText),
    field<&req::ExecStart::params>("params", kRecordKind<ExecParams>),
};
constexpr FieldDesc kOperationStatusFields[] = {
    field<&req::OperationStatus::id>("id", kText),
};
constexpr FieldDesc kOperationWaitFields[] = {
    field<&req::OperationWait::id>("id", kText),
    field<&req::OperationWait::timeout_ms>("timeout_ms", kU64),
};
constexpr FieldDesc kOperationReadFields[] = {
    field<&req::OperationRead::id>("id", kText),
    field<&req::OperationRead::host>("host", kOptText, kOpt),
    field<&req::OperationRead::stream>("stream", kText),
    field<&req::OperationRead::offset>("offset", kU64),
    field<&req::OperationRead::limit>("limit", kUsize),
};
constexpr FieldDesc kOperationCancelFields[] = {
    field<&req::OperationCancel::id>("id", kText),
};
constexpr FieldDesc kSessionRunFields[] = {
    field<&req::SessionRun::id>("id", kText),
    field<&req::SessionRun::command>("command", kText),
    field<&req::SessionRun::timeout_ms>("timeout_ms", kU64),
    field<&req::SessionRun::agent>("agent", kOptText, kOpt, kIfEmpty),
};
constexpr FieldDesc kSessionSendFields[] = {
    field<&req::SessionSend::id>("id", kText),
    field<&req::SessionSend::text>("text", kOptText, kOpt),
    field<&req::SessionSend::keys>("keys", kOptText, kOpt),
    field<&req::SessionSend::enter>("enter", kBool, kDef),
    field<&req::SessionSend::wait_ms>("wait_ms", kU64),
    field<&req::SessionSend::timeout_ms>("timeout_ms", kU64),
    field<&req::SessionSend::if_prompt>("if_prompt", kOptText, kOpt),
    field<&req::SessionSend::paste>("paste", kBool, kDef),
    field<&req::SessionSend::wait>("wait", kRecordKind<WaitSpec>, kDef),
    field<&req::SessionSend::agent>("agent", kOptText, kOpt, kIfEmpty),
};
constexpr FieldDesc kSessionReadFields[] = {
    field<&req::SessionRead::id>("id", kText),
    field<&req::SessionRead::wait_ms>("wait_ms", kU64),
    field<&req::SessionRead::timeout_ms>("timeout_ms", kU64),
    field<&req::SessionRead::wait>("wait", kRecordKind<WaitSpec>, kDef),
    field<&req::SessionRead::agent>("agent", kOptText, kOpt, kIfEmpty),
};
constexpr FieldDesc kSessionExpectFields[] = {
    field<&req::SessionExpect::id>("id", kText),
    field<&req::SessionExpect::pattern>("pattern", kText),
    field<&req::SessionExpect::timeout_ms>("timeout_ms", kU64),
    field<&req::SessionExpect::agent>("agent", kOptText, kOpt, kIfEmpty),
};
constexpr FieldDesc kSessionScreenFields[] = {
    field<&req::SessionScreen::id>("id", kText),
};
constexpr FieldDesc kSessionPeekFields[] = {
    field<&req::SessionPeek::id>("id", kText),
};
constexpr FieldDesc kSessionResizeFields[] = {
    field<&req::SessionResize::id>("id", kText),
    field<&req::SessionResize::cols>("cols", kU16),
    field<&req::SessionResize::rows>("rows", kU16),
};
constexpr FieldDesc kSessionCloseFields[] = {
    field<&req::SessionClose::id>("id", kText),
};
constexpr FieldDesc kJobStatusFields[] = {
    field<&req::JobStatus::id>("id", kText),
};
constexpr FieldDesc kJobLogsFields[] = {
    field<&req::JobLogs::id>("id", kText),
    field<&req::JobLogs::offset>("offset", kOptU64, kOpt),
    field<&req::JobLogs::tail>("tail", kOptUsize, kOpt),
    field<&req::JobLogs::max_bytes>("max_bytes", kUsize),
};
constexpr FieldDesc kJobWaitFields[] = {
    field<&req::JobWait::id>("id", kText),
    field<&req::JobWait::timeout_ms>("timeout_ms", kU64),
    field<&req::JobWait::tail>("tail", kUsize),
};
constexpr FieldDesc kJobKillFields[] = {
    field<&req::JobKill::id>("id", kText),
    field<&req::JobKill::signal>("signal", kText),
};
constexpr FieldDesc kJobRmFields[] = {
    field<&req::JobRm::id>("id", kText),
};
constexpr FieldDesc kJobListFields[] = {
    field<&req::JobList::host>("host", kOptText, kOpt),
    field<&req::JobList::all>("all", kBool, kDef),
};
constexpr FieldDesc kJobPruneFields[] = {
    field<&req::JobPrune::host>("host", kOptText, kOpt),
    field<&req::JobPrune::older_than_secs>("older_than_secs", kU64, kDef),
};
constexpr FieldDesc kFileReadFields[] = {
    field<&req::FileRead::host>("host", kText),
    field<&req::FileRead::path>("path", kText),
    field<&req::FileRead::offset>("offset", kOptUsize, kOpt),
    field<&req::FileRead::limit>("limit", kOptUsize, kOpt),
    field<&req::FileRead::sudo>("sudo", kBool, kDef),
    field<&req::FileRead::encoding>("encoding", kOptText, kOpt),
};
constexpr FieldDesc kFileWriteFields[] = {
    field<&req::FileWrite::host>("host", kText),
    field<&req::FileWrite::path>("path", kText),
    field<&req::FileWrite::content_b64>("content_b64", kText),
    field<&req::FileWrite::mode>("mode", kOptText, kOpt),
    field<&req::FileWrite::backup>("backup", kBool, kDef),
    field<&req::FileWrite::mkdirs>("mkdirs", kBool, kDef),
    field<&req::FileWrite::sudo>("sudo", kBool, kDef),
    field<&req::FileWrite::expect_sha256>("expect_sha256", kOptText, kOpt),
    field<&req::FileWrite::secrets>("secrets", kBool, kDef),
};
constexpr FieldDesc kFileEditFields[] = {
    field<&req::FileEdit::host>("host", kText),
    field<&req::FileEdit::path>("path", kText),
    field<&req::FileEdit::old>("old", kText),
    field<&req::FileEdit::new_>("new", kText),
    field<&req::FileEdit::replace_all>("replace_all", kBool, kDef),
    field<&req::FileEdit::backup>("backup", kBool, kDef),
    field<&req::FileEdit::sudo>("sudo", kBool, kDef),
    field<&req::FileEdit::secrets>("secrets", kBool, kDef),
};
constexpr FieldDesc kFileLsFields[] = {
    field<&req::FileLs::host>("host", kText),
    field<&req::FileLs::path>("path", kText),
};
constexpr FieldDesc kFileStatFields[] = {
    field<&req::FileStat::host>("host", kText),
    field<&req::FileStat::path>("path", kText),
};
constexpr FieldDesc kCopyFields[] = {
    field<&req::Copy::srcs>("srcs", kListKind<Endpoint>),
    field<&req::Copy::dst>("dst", kRecordKind<Endpoint>),
    field<&req::Copy::sudo>("sudo", kBool, kDef),
    field<&req::Copy::mode>("mode", kOptText, kOpt),
    field<&req::Copy::opts>("opts", kRecordKind<CopyOptions>, kDef),
};
constexpr FieldDesc kStatusFields[] = {
    field<&req::Status::host>("host", kText),
    field<&req::Status::only>("only", kStrList, kDef),
    field<&req::Status::top>("top", kUsize),
    field<&req::Status::sudo>("sudo", kBool, kDef),
};
constexpr FieldDesc kPerfFields[] = {
    field<&req::Perf::host>("host", kText),
    field<&req::Perf::duration_ms>("duration_ms", kU64),
    field<&req::Perf::interval_ms>("interval_ms", kU64),
    field<&req::Perf::series>("series", kBool),
};
constexpr FieldDesc kDiagFields[] = {
    field<&req::Diag::host>("host", kText),
    field<&req::Diag::sudo>("sudo", kBool, kDef),
};
constexpr FieldDesc kLogsFields[] = {
    field<&req::Logs::host>("host", kText),
    field<&req::Logs::unit>("unit", kOptText, kOpt),
    field<&req::Logs::file>("file", kOptText, kOpt),
    field<&req::Logs::since>("since", kOptText, kOpt),
    field<&req::Logs::grep>("grep", kOptText, kOpt),
    field<&req::Logs::priority>("priority", kOptText, kOpt),
    field<&req::Logs::tail>("tail", kUsize),
    field<&req::Logs::sudo>("sudo", kBool, kDef),
};
constexpr FieldDesc kForwardAddFields[] = {
    field<&req::ForwardAdd::host>("host", kText),
    field<&req::ForwardAdd::local>("local", kOptText, kOpt),
    field<&req::ForwardAdd::remote>("remote", kOptText, kOpt),
    field<&req::ForwardAdd::dynamic>("dynamic", kOptText, kOpt),
};
constexpr FieldDesc kForwardStopFields[] = {
    field<&req::ForwardStop::id>("id", kText),
};

constexpr RecordDesc kHostTest{"struct variant Request::HostTest", kHostTestFields, false};
constexpr RecordDesc kHostTrust{"struct variant Request::HostTrust", kHostTrustFields, false};
constexpr RecordDesc kHostDisconnect{"struct variant Request::HostDisconnect",
                                     kHostDisconnectFields, false};
constexpr RecordDesc kKeyDeploy{"struct variant Request::KeyDeploy", kKeyDeployFields, false};
constexpr RecordDesc kExecStart{"struct variant Request::ExecStart", kExecStartFields, false};
constexpr RecordDesc kOperationStatus{"struct variant Request::OperationStatus",
                                      kOperationStatusFields, false};
constexpr RecordDesc kOperationWait{"struct variant Request::OperationWait", kOperationWaitFields,
                                    false};
constexpr RecordDesc kOperationRead{"struct variant Request::OperationRead", kOperationReadFields,
                                    false};
constexpr RecordDesc kOperationCancel{"struct variant Request::OperationCancel",
                                      kOperationCancelFields, false};
constexpr RecordDesc kSessionRun{"struct variant Request::SessionRun", kSessionRunFields, false};
constexpr RecordDesc kSessionSend{"struct variant Request::SessionSend", kSessionSendFields, false};
constexpr RecordDesc kSessionRead{"struct variant Request::SessionRead", kSessionReadFields, false};
constexpr RecordDesc kSessionExpect{"struct variant Request::SessionExpect", kSessionExpectFields,
                                    false};
constexpr RecordDesc kSessionScreen{"struct variant Request::SessionScreen", kSessionScreenFields,
                                    false};
constexpr RecordDesc kSessionPeek{"struct variant Request::SessionPeek", kSessionPeekFields, false};
constexpr RecordDesc kSessionResize{"struct variant Request::SessionResize", kSessionResizeFields,
                                    false};
constexpr RecordDesc kSessionClose{"struct variant Request::SessionClose", kSessionCloseFields,
                                   false};
constexpr RecordDesc kJobStatus{"struct variant Request::JobStatus", kJobStatusFields, false};
constexpr RecordDesc kJobLogs{"struct variant Request::JobLogs", kJobLogsFields, false};
constexpr RecordDesc kJobWait{"struct variant Request::JobWait", kJobWaitFields, false};
constexpr RecordDesc kJobKill{"struct variant Request::JobKill", kJobKillFields, false};
constexpr RecordDesc kJobRm{"struct variant Request::JobRm", kJobRmFields, false};
constexpr RecordDesc kJobList{"struct variant Request::JobList", kJobListFields, false};
constexpr RecordDesc kJobPrune{"struct variant Request::JobPrune", kJobPruneFields, false};
constexpr RecordDesc kFileRead{"struct variant Request::FileRead", kFileReadFields, false};
constexpr RecordDesc kFileWrite{"struct variant Request::FileWrite", kFileWriteFields, false};
constexpr RecordDesc kFileEdit{"struct variant Request::FileEdit", kFileEditFields, false};
constexpr RecordDesc kFileLs{"struct variant Request::FileLs", kFileLsFields, false};
constexpr RecordDesc kFileStat{"struct variant Request::FileStat", kFileStatFields, false};
constexpr RecordDesc kCopy{"struct variant Request::Copy", kCopyFields, false};
constexpr RecordDesc kStatus{"struct variant Request::Status", kStatusFields, false};
constexpr RecordDesc kPerf{"struct variant Request::Perf", kPerfFields, false};
constexpr RecordDesc kDiag{"struct variant Request::Diag", kDiagFields, false};
constexpr RecordDesc kLogs{"struct variant Request::Logs", kLogsFields, false};
constexpr RecordDesc kForwardAdd{"struct variant Request::ForwardAdd", kForwardAddFields, false};
constexpr RecordDesc kForwardStop{"struct variant Request::ForwardStop", kForwardStopFields, false};

}  // namespace

template <>
const RecordDesc& record_desc<req::HostTest>() {
  return kHostTest;
}
template <>
const RecordDesc& record_desc<req::HostTrust>() {
  return kHostTrust;
}
template <>
const RecordDesc& record_desc<req::HostDisconnect>() {
  return kHostDisconnect;
}
template <>
const RecordDesc& record_desc<req::KeyDeploy>() {
  return kKeyDeploy;
}
template <>
const RecordDesc& record_desc<req::ExecStart>() {
  return kExecStart;
}
template <>
const RecordDesc& record_desc<req::OperationStatus>() {
  return kOperationStatus;
}
template <>
const RecordDesc& record_desc<req::OperationWait>() {
  return kOperationWait;
}
template <>
const RecordDesc& record_desc<req::OperationRead>() {
  return kOperationRead;
}
template <>
const RecordDesc& record_desc<req::OperationCancel>() {
  return kOperationCancel;
}
template <>
const RecordDesc& record_desc<req::SessionRun>() {
  return kSessionRun;
}
template <>
const RecordDesc& record_desc<req::SessionSend>() {
  return kSessionSend;
}
template <>
const RecordDesc& record_desc<req::SessionRead>() {
  return kSessionRead;
}
template <>
const RecordDesc& record_desc<req::SessionExpect>() {
  return kSessionExpect;
}
template <>
const RecordDesc& record_desc<req::SessionScreen>() {
  return kSessionScreen;
}
template <>
const RecordDesc& record_desc<req::SessionPeek>() {
  return kSessionPeek;
}
template <>
const RecordDesc& record_desc<req::SessionResize>() {
  return kSessionResize;
}
template <>
const RecordDesc& record_desc<req::SessionClose>() {
  return kSessionClose;
}
template <>
const RecordDesc& record_desc<req::JobStatus>() {
  return kJobStatus;
}
template <>
const RecordDesc& record_desc<req::JobLogs>() {
  return kJobLogs;
}
template <>
const RecordDesc& record_desc<req::JobWait>() {
  return kJobWait;
}
template <>
const RecordDesc& record_desc<req::JobKill>() {
  return kJobKill;
}
template <>
const RecordDesc& record_desc<req::JobRm>() {
  return kJobRm;
}
template <>
const RecordDesc& record_desc<req::JobList>() {
  return kJobList;
}
template <>
const RecordDesc& record_desc<req::JobPrune>() {
  return kJobPrune;
}
template <>
const RecordDesc& record_desc<req::FileRead>() {
  return kFileRead;
}
template <>
const RecordDesc& record_desc<req::FileWrite>() {
  return kFileWrite;
}
template <>
const RecordDesc& record_desc<req::FileEdit>() {
  return kFileEdit;
}
template <>
const RecordDesc& record_desc<req::FileLs>() {
  return kFileLs;
}
template <>
const RecordDesc& record_desc<req::FileStat>() {
  return kFileStat;
}
template <>
const RecordDesc& record_desc<req::Copy>() {
  return kCopy;
}
template <>
const RecordDesc& record_desc<req::Status>() {
  return kStatus;
}
template <>
const RecordDesc& record_desc<req::Perf>() {
  return kPerf;
}
template <>
const RecordDesc& record_desc<req::Diag>() {
  return kDiag;
}
template <>
const RecordDesc& record_desc<req::Logs>() {
  return kLogs;
}
template <>
const RecordDesc& record_desc<req::ForwardAdd>() {
  return kForwardAdd;
}
template <>
const RecordDesc& record_desc<req::ForwardStop>() {
  return kForwardStop;
}

}  // namespace vorn::wire
