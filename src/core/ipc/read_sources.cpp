#include "core/ipc/read_sources.hpp"

#include <fmt/format.h>

#include "core/ipc/field_table.hpp"
#include "core/result.hpp"

namespace vorn::wire {

json::Result<std::size_t> enum_index(std::string_view name,
                                     std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return json::unknown_variant(name, names);
}

// --- JSON text ---

json::Result<bool> StreamSrc::take_null() {
  if (in_.skip_whitespace() != 'n') return false;
  VORN_TRY(in_.read_literal("null"));
  return true;
}

json::Result<json::Value> StreamSrc::scalar() {
  const int c = in_.skip_whitespace();
  switch (c) {
    case '"': {
      VORN_ASSIGN(std::string s, in_.read_string());
      return json::Value(std::move(s));
    }
    case 't':
      VORN_TRY(in_.read_literal("true"));
      return json::Value(true);
    case 'f':
      VORN_TRY(in_.read_literal("false"));
      return json::Value(false);
    case 'n':
      VORN_TRY(in_.read_literal("null"));
      return json::Value();
    case '[':
      return json::Value::array();
    case '{':
      return json::Value::object();
    case -1:
      return in_.peek_error("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        VORN_ASSIGN(json::Number n, in_.read_number());
        return n.to_value();
      }
      return in_.peek_error("expected value");
  }
}

json::Result<std::size_t> StreamSrc::read_enum(std::span<const std::string_view> names) {
  int c = in_.skip_whitespace();
  if (c == '"') {
    VORN_ASSIGN(std::string_view name, in_.read_string(scratch_));
    auto index = enum_index(name, names);
    if (!index) return fail(std::move(index).error());
    return *index;
  }
  if (c == -1) return in_.peek_error("EOF while parsing a value");
  if (c != '{') return in_.peek_error("expected value");
  VORN_TRY(in_.enter());
  c = in_.skip_whitespace();
  if (c == -1) return in_.peek_error("EOF while parsing a value");
  if (c == '}') return in_.peek_error("expected value");
  if (c != '"') return in_.peek_error("key must be a string");
  VORN_ASSIGN(std::string_view name, in_.read_string(scratch_));
  auto index = enum_index(name, names);
  if (!index) return fail(std::move(index).error());
  VORN_TRY(in_.expect_colon());
  VORN_ASSIGN(json::Value payload, scalar());
  if (!payload.is_null()) return fail(json::invalid_type(json::describe(payload), "unit"));
  c = in_.skip_whitespace();
  if (c == -1) return in_.peek_error("EOF while parsing an object");
  if (c != '}') return in_.peek_error("expected value");
  in_.eat();
  in_.leave();
  return *index;
}

json::Result<Shape> StreamSrc::begin(std::string_view expect, Accept accept) {
  const int c = in_.skip_whitespace();
  const bool object = c == '{' && (accept & kAcceptObject);
  const bool array = c == '[' && (accept & kAcceptArray);
  if (!object && !array) return in_.peek_invalid_type(expect);
  VORN_TRY(in_.enter());
  return object ? Shape::kObject : Shape::kArray;
}

json::Result<std::optional<std::string_view>> StreamSrc::next_key() {
  VORN_ASSIGN(bool more, in_.map_has_next_key(first_));
  first_ = false;
  if (!more) return std::optional<std::string_view>();
  VORN_ASSIGN(std::string_view key, in_.read_string(scratch_));
  return std::optional<std::string_view>(key);
}

json::Result<void> StreamSrc::read_pending(const FieldKind& kind, void* field) {
  VORN_TRY(in_.expect_colon());
  return kind.read_stream(in_, field);
}

json::Result<void> StreamSrc::skip_pending() {
  VORN_TRY(in_.expect_colon());
  return in_.skip_value();
}

json::Result<void> StreamSrc::end_object() {
  VORN_TRY(in_.expect_map_end());
  in_.leave();
  return {};
}

json::Result<bool> StreamSrc::has_element() {
  VORN_ASSIGN(bool more, in_.seq_has_next(first_));
  first_ = false;
  return more;
}

json::Result<void> StreamSrc::read_element(const FieldKind& kind, void* field) {
  return kind.read_stream(in_, field);
}

json::Result<void> StreamSrc::end_array(std::size_t) {
  VORN_TRY(in_.expect_seq_end());
  in_.leave();
  return {};
}

// --- JSON value ---

json::Result<std::size_t> ValueSrc::read_enum(std::span<const std::string_view> names) {
  if (v_.is_string()) return enum_index(v_.as_string(), names);
  if (json::Object* o = v_.if_object()) {
    if (o->size() != 1) return json::invalid_value(json::kMapDescription, "map with a single key");
    json::Object::Entry& e = *o->begin();
    VORN_ASSIGN(std::size_t index, enum_index(e.key, names));
    if (!e.value.is_null()) return json::invalid_type(json::describe(e.value), "unit");
    return index;
  }
  return json::invalid_type(json::describe(v_), "string or map");
}

json::Result<Shape> ValueSrc::begin(std::string_view expect, Accept accept) {
  if (v_.is_object() && (accept & kAcceptObject)) return Shape::kObject;
  if (v_.is_array() && (accept & kAcceptArray)) return Shape::kArray;
  return json::invalid_type(json::describe(v_), expect);
}

json::Result<std::optional<std::string_view>> ValueSrc::next_key() {
  json::Object& o = v_.as_object();
  if (next_ >= o.size()) return std::optional<std::string_view>();
  json::Object::Entry& e = *(o.begin() + static_cast<std::ptrdiff_t>(next_++));
  pending_ = &e.value;
  return std::optional<std::string_view>(e.key);
}

json::Result<void> ValueSrc::read_pending(const FieldKind& kind, void* field) {
  return kind.read_value(*pending_, field);
}

json::Result<bool> ValueSrc::has_element() { return next_ < v_.as_array().size(); }

json::Result<void> ValueSrc::read_element(const FieldKind& kind, void* field) {
  return kind.read_value(v_.as_array()[next_++], field);
}

json::Result<void> ValueSrc::end_array(std::size_t) {
  const std::size_t length = v_.as_array().size();
  if (next_ < length) return json::invalid_length(length, "fewer elements in array");
  return {};
}

// --- buffered content ---

json::Result<json::Value> ContentSrc::scalar() {
  switch (c_.kind()) {
    case json::Kind::kNull:
      return json::Value();
    case json::Kind::kBool:
      return json::Value(c_.as_bool());
    case json::Kind::kU64:
      return json::Value(c_.as_u64());
    case json::Kind::kI64:
      return json::Value(c_.as_i64());
    case json::Kind::kF64:
      return json::Value(c_.as_f64());
    case json::Kind::kString:
      return json::Value(std::move(c_.as_string()));
    case json::Kind::kArray:
      return json::Value::array();
    case json::Kind::kObject:
      return json::Value::object();
  }
  return json::Value();
}

json::Result<std::size_t> ContentSrc::read_enum(std::span<const std::string_view> names) {
  if (c_.kind() == json::Kind::kString) return enum_index(c_.as_string(), names);
  if (c_.kind() == json::Kind::kObject) {
    json::Content::Map& m = c_.as_map();
    if (m.size() != 1) return json::invalid_value(json::kMapDescription, "map with a single key");
    VORN_ASSIGN(std::size_t index, enum_index(m[0].key, names));
    if (!m[0].value.is_null()) return json::invalid_type(json::describe(m[0].value), "unit");
    return index;
  }
  return json::invalid_type(json::describe(c_), "string or map");
}

json::Result<Shape> ContentSrc::begin(std::string_view expect, Accept accept) {
  if (c_.kind() == json::Kind::kObject && (accept & kAcceptObject)) return Shape::kObject;
  if (c_.kind() == json::Kind::kArray && (accept & kAcceptArray)) return Shape::kArray;
  return json::invalid_type(json::describe(c_), expect);
}

json::Result<std::optional<std::string_view>> ContentSrc::next_key() {
  json::Content::Map& m = c_.as_map();
  if (next_ >= m.size()) return std::optional<std::string_view>();
  json::ContentEntry& e = m[next_++];
  pending_ = &e.value;
  return std::optional<std::string_view>(e.key);
}

json::Result<void> ContentSrc::read_pending(const FieldKind& kind, void* field) {
  return kind.read_content(*pending_, field);
}

json::Result<bool> ContentSrc::has_element() { return next_ < c_.as_seq().size(); }

json::Result<void> ContentSrc::read_element(const FieldKind& kind, void* field) {
  return kind.read_content(c_.as_seq()[next_++], field);
}

json::Result<void> ContentSrc::end_array(std::size_t fields) {
  const std::size_t length = c_.as_seq().size();
  if (next_ >= length) return {};
  return json::invalid_length(length, fields == 1 ? std::string("1 element in sequence")
                                                  : fmt::format("{} elements in sequence", fields));
}

}  // namespace vorn::wire
