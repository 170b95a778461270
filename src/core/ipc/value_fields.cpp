#include "core/ipc/value_fields.hpp"

#include "core/ipc/field_kinds_impl.hpp"

namespace vorn {
namespace {

template <class T>
void put(json::Object& o, std::string_view key, const wire::FieldKind& kind, const T& value) {
  o.insert(std::string(key), kind.to_value(&value));
}

template <class R>
void put_list(json::Object& o, std::string_view key, std::span<const R> list) {
  json::Array a;
  a.reserve(list.size());
  for (const R& r : list) a.push_back(wire::record_to_value(wire::record_desc<R>(), &r));
  o.insert(std::string(key), json::Value(std::move(a)));
}

}  // namespace

void value_put_str(json::Object& o, std::string_view key, std::string_view value) {
  o.insert(std::string(key), json::Value(value));
}
void value_put_opt_str(json::Object& o, std::string_view key,
                       const std::optional<std::string>& value) {
  put(o, key, wire::kOptText, value);
}
void value_put_bool(json::Object& o, std::string_view key, bool value) {
  o.insert(std::string(key), json::Value(value));
}
void value_put_u64(json::Object& o, std::string_view key, std::uint64_t value) {
  o.insert(std::string(key), json::Value(value));
}
void value_put_u32(json::Object& o, std::string_view key, std::uint32_t value) {
  o.insert(std::string(key), json::Value(value));
}
void value_put_u16(json::Object& o, std::string_view key, std::uint16_t value) {
  o.insert(std::string(key), json::Value(value));
}
void value_put_f64(json::Object& o, std::string_view key, double value) {
  put(o, key, wire::kF64, value);
}
void value_put_str_list(json::Object& o, std::string_view key, std::span<const std::string> list) {
  json::Array a(list.begin(), list.end());
  o.insert(std::string(key), json::Value(std::move(a)));
}
void value_put_truncated(json::Object& o, std::string_view key, const Truncated& t) {
  put(o, key, wire::kRecordKind<Truncated>, t);
}
void value_put_proc_list(json::Object& o, std::string_view key, std::span<const Proc> list) {
  put_list(o, key, list);
}
void value_put_ports(json::Object& o, std::span<const Port> list) { put_list(o, "ports", list); }
void value_put_disk_io(json::Object& o, std::span<const DiskIo> list) {
  put_list(o, "disk_io", list);
}
void value_put_net(json::Object& o, std::span<const Net> list) { put_list(o, "net", list); }
void value_put_containers(json::Object& o, std::span<const Container> list) {
  put_list(o, "containers", list);
}
void value_put_disks(json::Object& o, std::span<const Disk> list) { put_list(o, "disks", list); }
void value_put_findings(json::Object& o, std::span<const Finding> list) {
  put_list(o, "findings", list);
}
void value_put_mem(json::Object& o, const std::optional<Mem>& mem) {
  put(o, "mem", wire::kOptRecordKind<Mem>, mem);
}
void value_put_proc_states(json::Object& o, const std::map<std::string, std::uint64_t>& states) {
  put(o, "proc_states", wire::kU64Map, states);
}
void value_put_series(json::Object& o, std::span<const Sample> series) {
  put_list(o, "series", series);
}
void value_put_summary(json::Object& o, const std::map<std::string, Stat>& summary) {
  put(o, "summary", wire::kMapKind<Stat>, summary);
}
void value_put_responders(json::Object& o, std::span<const ResponderRule> rules) {
  put_list(o, "responders", rules);
}
void value_put_algorithms(json::Object& o, const std::map<std::string, std::string>& algorithms) {
  put(o, "algorithms", wire::kTextMap, algorithms);
}
void value_put_result(json::Object& o, const std::optional<std::vector<ExecResult>>& result) {
  put(o, "result", wire::kOptListKind<ExecResult>, result);
}
void value_put_opt_error(json::Object& o, const std::optional<Error>& error) {
  put(o, "error", wire::kOptError, error);
}
void value_put_facts(json::Object& o, const Facts& facts) {
  put(o, "facts", wire::kRecordKind<Facts>, facts);
}
void value_put_opt_facts(json::Object& o, const std::optional<Facts>& facts) {
  put(o, "facts", wire::kOptRecordKind<Facts>, facts);
}
void value_put_job_state(json::Object& o, JobState state) { o.insert("state", to_value(state)); }
void value_put_session_state(json::Object& o, SessionState state) {
  o.insert("state", to_value(state));
}
void value_put_prompt_kind(json::Object& o, PromptKind prompt) {
  o.insert("prompt", to_value(prompt));
}
void value_put_duration_ms(json::Object& o, std::uint64_t ms) {
  o.insert("duration_ms", json::Value(ms));
}
void value_put_exit_code(json::Object& o, std::optional<std::int64_t> exit_code) {
  put(o, "exit_code", wire::kOptI64, exit_code);
}

json::Value to_value(SessionState state) { return json::Value(wire_name(state)); }
json::Value to_value(PromptKind prompt) { return json::Value(wire_name(prompt)); }
json::Value to_value(JobState state) { return json::Value(wire_name(state)); }

}  // namespace vorn
