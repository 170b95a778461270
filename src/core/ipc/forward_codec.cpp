// The tables of a held forward and of its `Spec` (what was asked for).

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

constexpr FieldDesc kSpecFields[] = {
    field<&Spec::kind>("kind", kEnumKind<ForwardKind>),
    field<&Spec::bind_addr>("bind_addr", kText),
    field<&Spec::bind_port>("bind_port", kU16),
    field<&Spec::target_host>("target_host", kText),
    field<&Spec::target_port>("target_port", kU16),
};

constexpr FieldDesc kForwardInfoFields[] = {
    field<&ForwardInfo::id>("id", kText),
    field<&ForwardInfo::host>("host", kText),
    field<&ForwardInfo::spec>("spec", kRecordKind<Spec>),
    field<&ForwardInfo::created_at>("created_at", kText),
    field<&ForwardInfo::connections>("connections", kU64),
    field<&ForwardInfo::alive>("alive", kBool),
    field<&ForwardInfo::description>("description", kText),
    field<&ForwardInfo::failures>("failures", kU64, kDef),
    field<&ForwardInfo::last_error>("last_error", kOptText, kDef, kIfEmpty),
    field<&ForwardInfo::reconnects>("reconnects", kU64, kDef),
};

constexpr RecordDesc kSpec{"struct Spec", kSpecFields};
constexpr RecordDesc kForwardInfo{"struct ForwardInfo", kForwardInfoFields};

}  // namespace

template <>
const RecordDesc& record_desc<Spec>() {
  return kSpec;
}
template <>
const RecordDesc& record_desc<ForwardInfo>() {
  return kForwardInfo;
}

}  // namespace vorn::wire
