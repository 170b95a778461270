// The tables of the host, facts, host test, key and connection records, and
// of the settings.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

/// A count left out when it is 1 (the usual case), written otherwise.
struct CountNotOneC : UIntC<std::uint64_t, CountNotOneC> {
  static constexpr std::string_view kExpect = "u64";
  static bool empty(std::uint64_t n) { return n == 1; }
};
constexpr FieldKind kCountNotOne = make_kind<std::uint64_t, CountNotOneC>();

constexpr FieldDesc kFactsFields[] = {
    field<&Facts::os>("os", kOptText, kDef, kIfEmpty),
    field<&Facts::os_pretty>("os_pretty", kOptText, kDef, kIfEmpty),
    field<&Facts::kernel>("kernel", kOptText, kDef, kIfEmpty),
    field<&Facts::arch>("arch", kOptText, kDef, kIfEmpty),
    field<&Facts::hostname>("hostname", kOptText, kDef, kIfEmpty),
    field<&Facts::last_ok>("last_ok", kOptText, kDef, kIfEmpty),
    field<&Facts::last_addr>("last_addr", kOptText, kDef, kIfEmpty),
    field<&Facts::charmap>("charmap", kOptText, kDef, kIfEmpty),
    field<&Facts::utf8_locale>("utf8_locale", kOptText, kDef, kIfEmpty),
};

// `identities_only` and `compression` are left out only when unset: an
// explicit false is written.
constexpr FieldDesc kHostFields[] = {
    field<&Host::alias>("alias", kText),
    field<&Host::host>("host", kText),
    field<&Host::port>("port", kU16, kDef),
    field<&Host::user>("user", kText),
    field<&Host::key>("key", kOptText, kDef, kIfEmpty),
    field<&Host::key_name>("key_name", kOptText, kDef, kIfEmpty),
    field<&Host::jump>("jump", kOptText, kDef, kIfEmpty),
    field<&Host::tags>("tags", kStrList, kDef, kIfEmpty),
    field<&Host::note>("note", kOptText, kDef, kIfEmpty),
    field<&Host::encoding>("encoding", kOptText, kDef, kIfEmpty),
    field<&Host::facts>("facts", kOptRecordKind<Facts>, kDef, kIfEmpty),
    field<&Host::proxy_command>("proxy_command", kOptText, kDef, kIfEmpty),
    field<&Host::identity_files>("identity_files", kStrList, kDef, kIfEmpty),
    field<&Host::certificate>("certificate", kOptText, kDef, kIfEmpty),
    field<&Host::identities_only>("identities_only", kOptBool, kDef, kIfEmpty),
    field<&Host::host_key_alias>("host_key_alias", kOptText, kDef, kIfEmpty),
    field<&Host::host_key_policy>("host_key_policy", kOptText, kDef, kIfEmpty),
    field<&Host::known_hosts_files>("known_hosts_files", kStrList, kDef, kIfEmpty),
    field<&Host::legacy_algos>("legacy_algos", kBool, kDef, kIfEmpty),
    field<&Host::algorithms>("algorithms", kTextMap, kDef, kIfEmpty),
    field<&Host::config_errors>("config_errors", kStrList, kDef, kIfEmpty),
    field<&Host::config_warnings>("config_warnings", kStrList, kDef, kIfEmpty),
    field<&Host::compression>("compression", kOptBool, kDef, kIfEmpty),
    field<&Host::expires>("expires", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kHostTestResultFields[] = {
    field<&HostTestResult::host>("host", kText),
    field<&HostTestResult::ok>("ok", kBool),
    field<&HostTestResult::auth>("auth", kText),
    field<&HostTestResult::connect_ms>("connect_ms", kU64),
    field<&HostTestResult::facts>("facts", kRecordKind<Facts>),
    field<&HostTestResult::host_key>("host_key", kOptText, kDef, kIfEmpty),
    field<&HostTestResult::banner>("banner", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kKeyInfoFields[] = {
    field<&KeyInfo::name>("name", kText),
    field<&KeyInfo::algorithm>("algorithm", kText),
    field<&KeyInfo::fingerprint>("fingerprint", kText),
    field<&KeyInfo::public_key>("public_key", kText),
    field<&KeyInfo::path>("path", kText),
};

constexpr FieldDesc kConnInfoFields[] = {
    field<&ConnInfo::alias>("alias", kText),
    field<&ConnInfo::auth>("auth", kText),
    field<&ConnInfo::age_secs>("age_secs", kU64),
    field<&ConnInfo::idle_secs>("idle_secs", kU64),
    field<&ConnInfo::conns>("conns", kCountNotOne, kDef, kIfEmpty),
};

// Every key is always written, whatever its value.
constexpr FieldDesc kConfigFields[] = {
    field<&Config::max_output_bytes>("max_output_bytes", kU64, kDef),
    field<&Config::output_file_max_bytes>("output_file_max_bytes", kU64, kDef),
    field<&Config::exec_concurrency>("exec_concurrency", kU64, kDef),
    field<&Config::exec_queue_limit>("exec_queue_limit", kU64, kDef),
    field<&Config::exec_per_host>("exec_per_host", kU64, kDef),
    field<&Config::exec_queue_timeout_secs>("exec_queue_timeout_secs", kU64, kDef),
    field<&Config::operation_limit>("operation_limit", kU64, kDef),
    field<&Config::exec_timeout_secs>("exec_timeout_secs", kU64, kDef),
    field<&Config::connect_timeout_secs>("connect_timeout_secs", kU64, kDef),
    field<&Config::keepalive_secs>("keepalive_secs", kU64, kDef),
    field<&Config::daemon_idle_exit_secs>("daemon_idle_exit_secs", kU64, kDef),
    field<&Config::session_idle_close_secs>("session_idle_close_secs", kU64, kDef),
    field<&Config::connection_idle_secs>("connection_idle_secs", kU64, kDef),
    field<&Config::session_cols>("session_cols", kU16, kDef),
    field<&Config::session_rows>("session_rows", kU16, kDef),
    field<&Config::host_key_policy>("host_key_policy", kText, kDef),
    field<&Config::use_system_known_hosts>("use_system_known_hosts", kBool, kDef),
    field<&Config::use_agent>("use_agent", kBool, kDef),
    field<&Config::use_default_keys>("use_default_keys", kBool, kDef),
    field<&Config::compression>("compression", kBool, kDef),
    field<&Config::responders>("responders", kListKind<ResponderRule>, kDef),
    field<&Config::outputs_retention_hours>("outputs_retention_hours", kU64, kDef),
    field<&Config::busy_patterns>("busy_patterns", kStrList, kDef),
    field<&Config::backup_keep>("backup_keep", kU64, kDef),
    field<&Config::backup_retention_days>("backup_retention_days", kU64, kDef),
    field<&Config::job_retention_days>("job_retention_days", kU64, kDef),
    field<&Config::event_log>("event_log", kBool, kDef),
    field<&Config::event_log_max_mb>("event_log_max_mb", kU64, kDef),
    field<&Config::event_log_keep>("event_log_keep", kU64, kDef),
};

constexpr RecordDesc kFacts{"struct Facts", kFactsFields};
constexpr RecordDesc kHost{"struct Host", kHostFields};
constexpr RecordDesc kHostTestResult{"struct HostTestResult", kHostTestResultFields};
constexpr RecordDesc kKeyInfo{"struct KeyInfo", kKeyInfoFields};
constexpr RecordDesc kConnInfo{"struct ConnInfo", kConnInfoFields};
constexpr RecordDesc kConfig{"struct Config", kConfigFields};

}  // namespace

template <>
const RecordDesc& record_desc<Facts>() {
  return kFacts;
}
template <>
const RecordDesc& record_desc<Host>() {
  return kHost;
}
template <>
const RecordDesc& record_desc<HostTestResult>() {
  return kHostTestResult;
}
template <>
const RecordDesc& record_desc<KeyInfo>() {
  return kKeyInfo;
}
template <>
const RecordDesc& record_desc<ConnInfo>() {
  return kConnInfo;
}
template <>
const RecordDesc& record_desc<Config>() {
  return kConfig;
}

}  // namespace vorn::wire
