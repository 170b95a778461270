// The tables of the copy records.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

// A local endpoint holds `path` alone.
constexpr FieldDesc kEndpointFields[] = {
    field<&Endpoint::host>("host", kOptText, kDef, kIfEmpty),
    field<&Endpoint::path>("path", kText),
};

// With every option off the options are the empty object.
constexpr FieldDesc kCopyOptionsFields[] = {
    field<&CopyOptions::checksum>("checksum", kBool, kDef, kIfEmpty),
    field<&CopyOptions::exclude>("exclude", kStrList, kDef, kIfEmpty),
    field<&CopyOptions::delete_>("delete", kBool, kDef, kIfEmpty),
    field<&CopyOptions::dry_run>("dry_run", kBool, kDef, kIfEmpty),
    field<&CopyOptions::links>("links", kBool, kDef, kIfEmpty),
    field<&CopyOptions::verify>("verify", kBool, kDef, kIfEmpty),
    field<&CopyOptions::all>("all", kBool, kDef, kIfEmpty),
};

constexpr FieldDesc kCopyResultFields[] = {
    field<&CopyResult::files>("files", kU64),
    field<&CopyResult::dirs>("dirs", kU64),
    field<&CopyResult::bytes>("bytes", kU64),
    field<&CopyResult::unchanged>("unchanged", kU64, kDef, kIfEmpty),
    field<&CopyResult::deleted>("deleted", kU64, kDef, kIfEmpty),
    field<&CopyResult::links>("links", kU64, kDef, kIfEmpty),
    field<&CopyResult::resumed>("resumed", kU64, kDef, kIfEmpty),
    field<&CopyResult::targets>("targets", kStrList),
    field<&CopyResult::changed>("changed", kStrList, kDef, kIfEmpty),
    field<&CopyResult::changed_more>("changed_more", kU64, kDef, kIfEmpty),
    field<&CopyResult::sha256>("sha256", kOptText, kDef, kIfEmpty),
    field<&CopyResult::tree_sha256>("tree_sha256", kOptText, kDef, kIfEmpty),
    field<&CopyResult::skipped>("skipped", kU64, kDef, kIfEmpty),
    field<&CopyResult::skipped_paths>("skipped_paths", kStrList, kDef, kIfEmpty),
    field<&CopyResult::dry_run>("dry_run", kBool, kDef, kIfEmpty),
    field<&CopyResult::verified>("verified", kBool, kDef, kIfEmpty),
    field<&CopyResult::warnings>("warnings", kStrList, kDef, kIfEmpty),
    field<&CopyResult::duration_ms>("duration_ms", kU64),
    field<&CopyResult::kept_changed>("kept_changed", kU64, kDef, kIfEmpty),
};

constexpr RecordDesc kEndpoint{"struct Endpoint", kEndpointFields};
constexpr RecordDesc kCopyOptions{"struct CopyOptions", kCopyOptionsFields};
constexpr RecordDesc kCopyResult{"struct CopyResult", kCopyResultFields};

}  // namespace

template <>
const RecordDesc& record_desc<Endpoint>() {
  return kEndpoint;
}
template <>
const RecordDesc& record_desc<CopyOptions>() {
  return kCopyOptions;
}
template <>
const RecordDesc& record_desc<CopyResult>() {
  return kCopyResult;
}

}  // namespace vorn::wire
