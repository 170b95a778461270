// The tables of an operation record and its per-host progress.

#include "core/ipc/operation_codec.hpp"

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn {
namespace wire {
namespace {
using namespace table;

// The paths are written as null when absent and, in the array form, must be
// there (null allowed).
constexpr FieldDesc kProgressFields[] = {
    field<&Progress::state>("state", kText),
    field<&Progress::stdout_path>("stdout_path", kOptText, kOpt),
    field<&Progress::stderr_path>("stderr_path", kOptText, kOpt),
};

constexpr FieldDesc kRecordFields[] = {
    field<&Record::id>("id", kText),
    field<&Record::state>("state", kText),
    field<&Record::created_at>("created_at", kText),
    field<&Record::hosts>("hosts", kMapKind<Progress>),
    field<&Record::result>("result", kOptListKind<ExecResult>, kOpt),
    field<&Record::error>("error", kOptError, kOpt),
    field<&Record::persistence_error>("persistence_error", kOptText, kDef, kIfEmpty),
    field<&Record::fingerprint>("fingerprint", kText),
    field<&Record::unsaved>("unsaved", kBool, kDef, kIfEmpty),
};

constexpr RecordDesc kProgress{"struct Progress", kProgressFields};
constexpr RecordDesc kRecord{"struct Record", kRecordFields};

}  // namespace

template <>
const RecordDesc& record_desc<Progress>() {
  return kProgress;
}
template <>
const RecordDesc& record_desc<Record>() {
  return kRecord;
}

}  // namespace wire

json::Result<std::map<std::string, Progress>> progress_map_from_stream(json::Reader& in) {
  std::map<std::string, Progress> hosts;
  VORN_TRY(wire::kMapKind<Progress>.read_stream(in, &hosts));
  return hosts;
}

}  // namespace vorn
