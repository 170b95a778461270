// The tables of the job records.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

constexpr FieldDesc kJobStartParamsFields[] = {
    field<&JobStartParams::host>("host", kText),
    field<&JobStartParams::command>("command", kText),
    field<&JobStartParams::name>("name", kOptText, kDef),
    field<&JobStartParams::cwd>("cwd", kOptText, kDef),
    field<&JobStartParams::sudo>("sudo", kBool, kDef),
    field<&JobStartParams::env>("env", kEnvPairs, kDef),
    field<&JobStartParams::env_secrets>("env_secrets", kEnvPairs, kDef),
};

constexpr FieldDesc kJobStatusFields[] = {
    field<&JobStatus::id>("id", kText),
    field<&JobStatus::host>("host", kText),
    field<&JobStatus::name>("name", kOptText, kDef, kIfEmpty),
    field<&JobStatus::command>("command", kText),
    field<&JobStatus::state>("state", kEnumKind<JobState>),
    field<&JobStatus::exit_code>("exit_code", kOptI64, kDef, kIfEmpty),
    field<&JobStatus::started_at>("started_at", kText),
    field<&JobStatus::log_bytes>("log_bytes", kU64),
    field<&JobStatus::log_path>("log_path", kText),
    field<&JobStatus::pid>("pid", kOptU32, kDef, kIfEmpty),
    field<&JobStatus::tail>("tail", kOptText, kDef, kIfEmpty),
    field<&JobStatus::hint>("hint", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kJobLogsFields[] = {
    field<&JobLogs::id>("id", kText),
    field<&JobLogs::state>("state", kEnumKind<JobState>),
    field<&JobLogs::exit_code>("exit_code", kOptI64, kDef, kIfEmpty),
    field<&JobLogs::output>("output", kText),
    field<&JobLogs::next_offset>("next_offset", kU64),
    field<&JobLogs::log_bytes>("log_bytes", kU64),
    field<&JobLogs::more>("more", kBool, kDef, kIfEmpty),
};

constexpr RecordDesc kJobStartParams{"struct JobStartParams", kJobStartParamsFields};
constexpr RecordDesc kJobStatus{"struct JobStatus", kJobStatusFields};
constexpr RecordDesc kJobLogs{"struct JobLogs", kJobLogsFields};

}  // namespace

template <>
const RecordDesc& record_desc<JobStartParams>() {
  return kJobStartParams;
}
template <>
const RecordDesc& record_desc<JobStatus>() {
  return kJobStatus;
}
template <>
const RecordDesc& record_desc<JobLogs>() {
  return kJobLogs;
}

}  // namespace vorn::wire
