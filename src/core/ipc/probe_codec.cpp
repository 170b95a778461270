// The tables of the status record, its sub-records and findings.

#include "core/ipc/probe_codec.hpp"

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn {
namespace wire {
namespace {
using namespace table;

constexpr FieldDesc kOsInfoFields[] = {
    field<&OsInfo::kind>("kind", kText),
    field<&OsInfo::name>("name", kOptText, kDef, kIfEmpty),
    field<&OsInfo::kernel>("kernel", kText),
    field<&OsInfo::arch>("arch", kText),
    field<&OsInfo::hostname>("hostname", kText),
    field<&OsInfo::uptime_secs>("uptime_secs", kU64),
};

constexpr FieldDesc kCpuFields[] = {
    field<&Cpu::cores>("cores", kU32),
    field<&Cpu::usage_pct>("usage_pct", kF64),
    field<&Cpu::user_pct>("user_pct", kF64),
    field<&Cpu::system_pct>("system_pct", kF64),
    field<&Cpu::iowait_pct>("iowait_pct", kOptF64, kDef, kIfEmpty),
    field<&Cpu::steal_pct>("steal_pct", kOptF64, kDef, kIfEmpty),
    field<&Cpu::idle_pct>("idle_pct", kF64),
};

constexpr FieldDesc kMemFields[] = {
    field<&Mem::total_mb>("total_mb", kU64),
    field<&Mem::used_mb>("used_mb", kU64),
    field<&Mem::available_mb>("available_mb", kU64),
    field<&Mem::used_pct>("used_pct", kF64),
    field<&Mem::swap_total_mb>("swap_total_mb", kU64),
    field<&Mem::swap_used_mb>("swap_used_mb", kU64),
};

constexpr FieldDesc kDiskFields[] = {
    field<&Disk::mount>("mount", kText),
    field<&Disk::fs>("fs", kText),
    field<&Disk::size_gb>("size_gb", kF64),
    field<&Disk::used_gb>("used_gb", kF64),
    field<&Disk::avail_gb>("avail_gb", kF64),
    field<&Disk::used_pct>("used_pct", kF64),
    field<&Disk::inodes_used_pct>("inodes_used_pct", kOptF64, kDef, kIfEmpty),
};

constexpr FieldDesc kDiskIoFields[] = {
    field<&DiskIo::device>("device", kText),
    field<&DiskIo::read_kbs>("read_kbs", kF64),
    field<&DiskIo::write_kbs>("write_kbs", kF64),
    field<&DiskIo::util_pct>("util_pct", kF64),
};

constexpr FieldDesc kNetFields[] = {
    field<&Net::iface>("iface", kText),
    field<&Net::rx_kbs>("rx_kbs", kF64),
    field<&Net::tx_kbs>("tx_kbs", kF64),
    field<&Net::rx_total_mb>("rx_total_mb", kF64),
    field<&Net::tx_total_mb>("tx_total_mb", kF64),
};

constexpr FieldDesc kProcFields[] = {
    field<&Proc::pid>("pid", kU32),         field<&Proc::user>("user", kText),
    field<&Proc::cpu_pct>("cpu_pct", kF64), field<&Proc::mem_pct>("mem_pct", kF64),
    field<&Proc::rss_mb>("rss_mb", kF64),   field<&Proc::elapsed_secs>("elapsed_secs", kU64),
    field<&Proc::stat>("stat", kText),      field<&Proc::command>("command", kText),
};

constexpr FieldDesc kPortFields[] = {
    field<&Port::addr>("addr", kText),
    field<&Port::port>("port", kU16),
    field<&Port::process>("process", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kContainerFields[] = {
    field<&Container::name>("name", kText),
    field<&Container::status>("status", kText),
    field<&Container::image>("image", kText),
};

constexpr FieldDesc kFindingFields[] = {
    field<&Finding::severity>("severity", kEnumKind<Severity>),
    field<&Finding::message>("message", kText),
    field<&Finding::suggestion>("suggestion", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kStatusFields[] = {
    field<&Status::host>("host", kText),
    field<&Status::os>("os", kRecordKind<OsInfo>),
    field<&Status::cpu>("cpu", kOptRecordKind<Cpu>, kDef, kIfEmpty),
    field<&Status::load>("load", kLoad, kDef, kIfEmpty),
    field<&Status::mem>("mem", kOptRecordKind<Mem>, kDef, kIfEmpty),
    field<&Status::disks>("disks", kListKind<Disk>, kDef, kIfEmpty),
    field<&Status::disk_io>("disk_io", kListKind<DiskIo>, kDef, kIfEmpty),
    field<&Status::net>("net", kListKind<Net>, kDef, kIfEmpty),
    field<&Status::top_cpu>("top_cpu", kListKind<Proc>, kDef, kIfEmpty),
    field<&Status::top_mem>("top_mem", kListKind<Proc>, kDef, kIfEmpty),
    field<&Status::proc_states>("proc_states", kU64Map, kDef, kIfEmpty),
    field<&Status::ports>("ports", kListKind<Port>, kDef, kIfEmpty),
    field<&Status::failed_units>("failed_units", kStrList, kDef, kIfEmpty),
    field<&Status::services_checked>("services_checked", kBool, kDef),
    field<&Status::containers>("containers", kListKind<Container>, kDef, kIfEmpty),
    field<&Status::pressure>("pressure", kStrList, kDef, kIfEmpty),
    field<&Status::oom_events>("oom_events", kStrList, kDef, kIfEmpty),
    field<&Status::oom_window>("oom_window", kOptText, kDef, kIfEmpty),
    field<&Status::findings>("findings", kListKind<Finding>, kDef, kIfEmpty),
    field<&Status::notes>("notes", kStrList, kDef, kIfEmpty),
    field<&Status::collected_at>("collected_at", kText),
    field<&Status::duration_ms>("duration_ms", kU64),
};

constexpr RecordDesc kOsInfo{"struct OsInfo", kOsInfoFields};
constexpr RecordDesc kCpu{"struct Cpu", kCpuFields};
constexpr RecordDesc kMem{"struct Mem", kMemFields};
constexpr RecordDesc kDisk{"struct Disk", kDiskFields};
constexpr RecordDesc kDiskIo{"struct DiskIo", kDiskIoFields};
constexpr RecordDesc kNet{"struct Net", kNetFields};
constexpr RecordDesc kProc{"struct Proc", kProcFields};
constexpr RecordDesc kPort{"struct Port", kPortFields};
constexpr RecordDesc kContainer{"struct Container", kContainerFields};
constexpr RecordDesc kFinding{"struct Finding", kFindingFields};
constexpr RecordDesc kStatus{"struct Status", kStatusFields};
// The partial status the diag report embeds has no host, collected_at or
// duration_ms: every field reads with its default when missing.
constexpr RecordDesc kPartialStatus{"struct Status", kStatusFields, true, true};

}  // namespace

template <>
const RecordDesc& record_desc<OsInfo>() {
  return kOsInfo;
}
template <>
const RecordDesc& record_desc<Cpu>() {
  return kCpu;
}
template <>
const RecordDesc& record_desc<Mem>() {
  return kMem;
}
template <>
const RecordDesc& record_desc<Disk>() {
  return kDisk;
}
template <>
const RecordDesc& record_desc<DiskIo>() {
  return kDiskIo;
}
template <>
const RecordDesc& record_desc<Net>() {
  return kNet;
}
template <>
const RecordDesc& record_desc<Proc>() {
  return kProc;
}
template <>
const RecordDesc& record_desc<Port>() {
  return kPort;
}
template <>
const RecordDesc& record_desc<Container>() {
  return kContainer;
}
template <>
const RecordDesc& record_desc<Finding>() {
  return kFinding;
}
template <>
const RecordDesc& record_desc<Status>() {
  return kStatus;
}

}  // namespace wire

json::Result<Status> partial_status_from_value(json::Value&& value) {
  Status status;
  VORN_TRY(wire::read_record_value(value, wire::kPartialStatus, &status));
  return status;
}

json::Value load_to_value(const std::optional<LoadAvg>& load) {
  return wire::kLoad.to_value(&load);
}

json::Result<std::optional<LoadAvg>> load_from_value(json::Value&& value) {
  std::optional<LoadAvg> load;
  VORN_TRY(wire::kLoad.read_value(value, &load));
  return load;
}

}  // namespace vorn
