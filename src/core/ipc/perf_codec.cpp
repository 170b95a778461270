// The tables of the perf result, its samples and summaries.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

constexpr FieldDesc kStatFields[] = {
    field<&Stat::min>("min", kF64),
    field<&Stat::avg>("avg", kF64),
    field<&Stat::p95>("p95", kF64),
    field<&Stat::max>("max", kF64),
};

constexpr FieldDesc kSampleFields[] = {
    field<&Sample::t>("t", kF64),
    field<&Sample::cpu_pct>("cpu_pct", kOptF64, kDef, kIfEmpty),
    field<&Sample::iowait_pct>("iowait_pct", kOptF64, kDef, kIfEmpty),
    field<&Sample::steal_pct>("steal_pct", kOptF64, kDef, kIfEmpty),
    field<&Sample::mem_used_pct>("mem_used_pct", kOptF64, kDef, kIfEmpty),
    field<&Sample::swap_used_mb>("swap_used_mb", kOptF64, kDef, kIfEmpty),
    field<&Sample::load1>("load1", kOptF64, kDef, kIfEmpty),
    field<&Sample::net_rx_kbs>("net_rx_kbs", kOptF64, kDef, kIfEmpty),
    field<&Sample::net_tx_kbs>("net_tx_kbs", kOptF64, kDef, kIfEmpty),
    field<&Sample::disk_read_kbs>("disk_read_kbs", kOptF64, kDef, kIfEmpty),
    field<&Sample::disk_write_kbs>("disk_write_kbs", kOptF64, kDef, kIfEmpty),
    field<&Sample::disk_util_max_pct>("disk_util_max_pct", kOptF64, kDef, kIfEmpty),
};

constexpr FieldDesc kPerfResultFields[] = {
    field<&PerfResult::host>("host", kText),
    field<&PerfResult::os>("os", kText),
    field<&PerfResult::interval_secs>("interval_secs", kF64),
    field<&PerfResult::samples>("samples", kUsize),
    field<&PerfResult::summary>("summary", kMapKind<Stat>),
    field<&PerfResult::series>("series", kListKind<Sample>, kDef, kIfEmpty),
    field<&PerfResult::findings>("findings", kListKind<Finding>, kDef, kIfEmpty),
    field<&PerfResult::hint>("hint", kOptText, kDef, kIfEmpty),
};

constexpr RecordDesc kStat{"struct Stat", kStatFields};
constexpr RecordDesc kSample{"struct Sample", kSampleFields};
constexpr RecordDesc kPerfResult{"struct PerfResult", kPerfResultFields};

}  // namespace

template <>
const RecordDesc& record_desc<Stat>() {
  return kStat;
}
template <>
const RecordDesc& record_desc<Sample>() {
  return kSample;
}
template <>
const RecordDesc& record_desc<PerfResult>() {
  return kPerfResult;
}

}  // namespace vorn::wire
