#include "core/ipc/field_readers.hpp"

#include "core/ipc/field_kinds_impl.hpp"

namespace vorn {
namespace {

template <class T>
json::Result<T> read_text(const wire::FieldKind& kind, json::Reader& in) {
  T out{};
  VORN_TRY(kind.read_stream(in, &out));
  return out;
}

template <class T>
json::Result<T> read_value(const wire::FieldKind& kind, json::Value& value) {
  T out{};
  VORN_TRY(kind.read_value(value, &out));
  return out;
}

}  // namespace

json::Result<std::optional<std::string>> stream_read_opt_string(json::Reader& in) {
  return read_text<std::optional<std::string>>(wire::kOptText, in);
}
json::Result<bool> stream_read_bool(json::Reader& in) { return read_text<bool>(wire::kBool, in); }
json::Result<std::optional<std::uint64_t>> stream_read_u64(json::Reader& in) {
  return read_text<std::optional<std::uint64_t>>(wire::kOptU64, in);
}
json::Result<std::optional<std::uint64_t>> stream_read_opt_u64(json::Reader& in) {
  return read_text<std::optional<std::uint64_t>>(wire::kOptUsize, in);
}
json::Result<std::optional<std::uint16_t>> stream_read_opt_u16(json::Reader& in) {
  return read_text<std::optional<std::uint16_t>>(wire::kOptU16, in);
}
json::Result<std::uint32_t> stream_read_uint_field(json::Reader& in) {
  return read_text<std::uint32_t>(wire::kU32, in);
}
json::Result<EnvPairs> stream_read_opt_env_pairs(json::Reader& in) {
  return read_text<EnvPairs>(wire::kEnvPairs, in);
}

json::Result<std::vector<std::string>> content_read_str_list(json::Content&& content) {
  std::vector<std::string> out;
  VORN_TRY(wire::kStrList.read_content(content, &out));
  return out;
}

template <class E>
json::Result<E> enum_from_value(json::Value&& value) {
  return read_value<E>(wire::kEnumKind<E>, value);
}
template json::Result<SessionState> enum_from_value(json::Value&&);
template json::Result<PromptKind> enum_from_value(json::Value&&);
template json::Result<JobState> enum_from_value(json::Value&&);
template json::Result<Severity> enum_from_value(json::Value&&);
template json::Result<ForwardKind> enum_from_value(json::Value&&);
template json::Result<ErrorCode> enum_from_value(json::Value&&);

json::Result<std::optional<PromptKind>> prompt_kind_from_value(json::Value&& value) {
  return read_value<std::optional<PromptKind>>(wire::kOptEnumKind<PromptKind>, value);
}

json::Result<std::optional<std::int64_t>> op_value_read_opt_i64(json::Value&& value) {
  return read_value<std::optional<std::int64_t>>(wire::kOptI64, value);
}

json::Result<std::optional<std::string>> persist_stream_read_opt_string(json::Reader& in) {
  return stream_read_opt_string(in);
}
json::Result<bool> persist_stream_read_bool(json::Reader& in) { return stream_read_bool(in); }
json::Result<std::uint16_t> persist_stream_read_uint(json::Reader& in) {
  return read_text<std::uint16_t>(wire::kU16, in);
}

}  // namespace vorn
