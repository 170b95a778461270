#include "core/ipc/field_writers.hpp"

#include "core/ipc/field_kinds_impl.hpp"

namespace vorn {
namespace {

void put(ObjectWriter& w, std::string_view key, const wire::FieldKind& kind, const void* value) {
  w.key(key);
  kind.write(w.out(), value);
}

}  // namespace

void json_write_str_field(ObjectWriter& w, std::string_view key, std::string_view value) {
  w.str(key, value);
}
void json_write_opt_str_field(ObjectWriter& w, std::string_view key,
                              const std::optional<std::string>& value) {
  put(w, key, wire::kOptText, &value);
}
void json_write_bool_field(ObjectWriter& w, std::string_view key, bool value) {
  w.boolean(key, value);
}
void json_write_u16_field(ObjectWriter& w, std::string_view key, std::uint16_t value) {
  w.u64(key, value);
}
void json_write_opt_u16_field(ObjectWriter& w, std::string_view key,
                              std::optional<std::uint16_t> value) {
  put(w, key, wire::kOptU16, &value);
}
void json_write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value) {
  w.u64(key, value);
}
void json_write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value) {
  w.u64(key, value);
}
void json_write_opt_u64_field(ObjectWriter& w, std::string_view key,
                              std::optional<std::uint64_t> value) {
  put(w, key, wire::kOptU64, &value);
}
void json_write_f64_field(ObjectWriter& w, std::string_view key, double value) {
  put(w, key, wire::kF64, &value);
}
void json_write_exit_code_field(ObjectWriter& w, std::optional<std::int64_t> exit_code) {
  put(w, "exit_code", wire::kOptI64, &exit_code);
}
void json_write_str_list_field(ObjectWriter& w, std::string_view key,
                               std::span<const std::string> list) {
  w.key(key);
  json_write_str_array(w.out(), list);
}
void json_write_env_pairs_field(ObjectWriter& w, std::string_view key, const EnvPairs& pairs) {
  put(w, key, wire::kEnvPairs, &pairs);
}
void json_write_session_state_field(ObjectWriter& w, SessionState state) {
  w.str("state", wire_name(state));
}
void json_write_job_state_field(ObjectWriter& w, JobState state) {
  w.str("state", wire_name(state));
}
void json_write_prompt_kind_field(ObjectWriter& w, PromptKind prompt) {
  w.str("prompt", wire_name(prompt));
}
void json_write_truncated_field(ObjectWriter& w, std::string_view key, const Truncated& t) {
  put(w, key, wire::kRecordKind<Truncated>, &t);
}
void json_write_facts_field(ObjectWriter& w, const std::optional<Facts>& facts) {
  put(w, "facts", wire::kOptRecordKind<Facts>, &facts);
}
void json_write_algorithms_field(ObjectWriter& w,
                                 const std::map<std::string, std::string>& algorithms) {
  put(w, "algorithms", wire::kTextMap, &algorithms);
}
void json_write_error_field(ObjectWriter& w, const std::optional<Error>& error) {
  put(w, "error", wire::kOptError, &error);
}
void json_write_wait_field(ObjectWriter& w, const WaitSpec& wait) {
  put(w, "wait", wire::kRecordKind<WaitSpec>, &wait);
}
void json_write_exec_params_field(ObjectWriter& w, const ExecParams& params) {
  put(w, "params", wire::kRecordKind<ExecParams>, &params);
}
void json_write_object_end(ObjectWriter& w) { w.end(); }

void json_write_str_array(std::string& out, std::span<const std::string> list) {
  json::ArrayWriter a(out);
  for (const std::string& s : list) a.str(s);
  a.end();
}

}  // namespace vorn
