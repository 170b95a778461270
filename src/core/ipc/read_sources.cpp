#include "core/ipc/read_sources.hpp"

#include <fmt/format.h>

#include "core/ipc/field_table.hpp"
#include "core/json/stream_read.hpp"
#include "core/result.hpp"

namespace vorn::wire {

json::Result<std::size_t> enum_index(std::string_view name,
                                     std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return json::unknown_variant(name, names);
}

json::Error too_long_in_sequence(std::size_t length, std::size_t fields) {
  return json::invalid_length(length, fields == 1 ? std::string("1 element in sequence")
                                                  : fmt::format("{} elements in sequence", fields));
}

// --- JSON text ---

json::Result<bool> StreamSrc::take_null() { return json::read_null(in_); }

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
      return in_.peek_error(json::syntax::kEofValue);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        VORN_ASSIGN(json::Number n, in_.read_number());
        return n.to_value();
      }
      return in_.peek_error(json::syntax::kExpectedValue);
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
  if (c == -1) return in_.peek_error(json::syntax::kEofValue);
  if (c != '{') return in_.peek_error(json::syntax::kExpectedValue);
  VORN_TRY(in_.enter());
  c = in_.skip_whitespace();
  if (c == -1) return in_.peek_error(json::syntax::kEofValue);
  if (c == '}') return in_.peek_error(json::syntax::kExpectedValue);
  if (c != '"') return in_.peek_error(json::syntax::kKeyMustBeString);
  VORN_ASSIGN(std::string_view name, in_.read_string(scratch_));
  auto index = enum_index(name, names);
  if (!index) return fail(std::move(index).error());
  VORN_TRY(in_.expect_colon());
  VORN_ASSIGN(json::Value payload, scalar());
  if (!payload.is_null()) return fail(json::invalid_type(json::describe(payload), "unit"));
  c = in_.skip_whitespace();
  if (c == -1) return in_.peek_error(json::syntax::kEofObject);
  if (c != '}') return in_.peek_error(json::syntax::kExpectedValue);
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

json::Result<void> StreamSrc::end_array(std::size_t fields) {
  if (in_.counting_extra_elements() && in_.skip_whitespace() != ']') {
    // Every field was read (an array that ended early stands at its `]`); the
    // text was checked whole before, so the rest only needs counting.
    std::size_t length = fields;
    for (;;) {
      VORN_ASSIGN(bool more, in_.seq_has_next(false));
      if (!more) break;
      VORN_TRY(in_.skip_value());
      ++length;
    }
    return fail(too_long_in_sequence(length, fields));
  }
  VORN_TRY(in_.expect_seq_end());
  in_.leave();
  return {};
}

// --- values in memory ---

namespace {

// How the two kinds of tree hold their arrays and objects.
template <class Node>
struct Tree;

template <>
struct Tree<json::Value> {
  static std::size_t seq_size(json::Value& v) { return v.as_array().size(); }
  static json::Value& seq_at(json::Value& v, std::size_t i) { return v.as_array()[i]; }
  static std::size_t map_size(json::Value& v) { return v.as_object().size(); }
  static json::Object::Entry& map_at(json::Value& v, std::size_t i) {
    return *(v.as_object().begin() + static_cast<std::ptrdiff_t>(i));
  }
  static json::Result<void> read(const FieldKind& kind, json::Value& v, void* field) {
    return kind.read_value(v, field);
  }
  static json::Result<json::Value> scalar(json::Value& v) { return std::move(v); }
  static json::Error too_long(std::size_t length, std::size_t) {
    return json::invalid_length(length, "fewer elements in array");
  }
};

template <>
struct Tree<json::Content> {
  static std::size_t seq_size(json::Content& c) { return c.as_seq().size(); }
  static json::Content& seq_at(json::Content& c, std::size_t i) { return c.as_seq()[i]; }
  static std::size_t map_size(json::Content& c) { return c.as_map().size(); }
  static json::ContentEntry& map_at(json::Content& c, std::size_t i) { return c.as_map()[i]; }
  static json::Result<void> read(const FieldKind& kind, json::Content& c, void* field) {
    return kind.read_content(c, field);
  }
  static json::Result<json::Value> scalar(json::Content& c) {
    switch (c.kind()) {
      case json::Kind::kNull:
        return json::Value();
      case json::Kind::kBool:
        return json::Value(c.as_bool());
      case json::Kind::kU64:
        return json::Value(c.as_u64());
      case json::Kind::kI64:
        return json::Value(c.as_i64());
      case json::Kind::kF64:
        return json::Value(c.as_f64());
      case json::Kind::kString:
        return json::Value(std::move(c.as_string()));
      case json::Kind::kArray:
        return json::Value::array();
      case json::Kind::kObject:
        return json::Value::object();
    }
    return json::Value();
  }
  static json::Error too_long(std::size_t length, std::size_t fields) {
    return too_long_in_sequence(length, fields);
  }
};

}  // namespace

template <class Node>
json::Result<json::Value> TreeSrc<Node>::scalar() {
  return Tree<Node>::scalar(node_);
}

template <class Node>
json::Result<std::size_t> TreeSrc<Node>::read_enum(std::span<const std::string_view> names) {
  if (node_.kind() == json::Kind::kString) return enum_index(node_.as_string(), names);
  if (node_.kind() != json::Kind::kObject) {
    return json::invalid_type(json::describe(node_), "string or map");
  }
  if (Tree<Node>::map_size(node_) != 1) {
    return json::invalid_value(json::kMapDescription, "map with a single key");
  }
  auto& entry = Tree<Node>::map_at(node_, 0);
  VORN_ASSIGN(std::size_t index, enum_index(entry.key, names));
  if (!entry.value.is_null()) return json::invalid_type(json::describe(entry.value), "unit");
  return index;
}

template <class Node>
json::Result<Shape> TreeSrc<Node>::begin(std::string_view expect, Accept accept) {
  if (node_.kind() == json::Kind::kObject && (accept & kAcceptObject)) return Shape::kObject;
  if (node_.kind() == json::Kind::kArray && (accept & kAcceptArray)) return Shape::kArray;
  return json::invalid_type(json::describe(node_), expect);
}

template <class Node>
json::Result<std::optional<std::string_view>> TreeSrc<Node>::next_key() {
  if (next_ >= Tree<Node>::map_size(node_)) return std::optional<std::string_view>();
  auto& entry = Tree<Node>::map_at(node_, next_++);
  pending_ = &entry.value;
  return std::optional<std::string_view>(entry.key);
}

template <class Node>
json::Result<void> TreeSrc<Node>::read_pending(const FieldKind& kind, void* field) {
  return Tree<Node>::read(kind, *pending_, field);
}

template <class Node>
json::Result<bool> TreeSrc<Node>::has_element() {
  return next_ < Tree<Node>::seq_size(node_);
}

template <class Node>
json::Result<void> TreeSrc<Node>::read_element(const FieldKind& kind, void* field) {
  return Tree<Node>::read(kind, Tree<Node>::seq_at(node_, next_++), field);
}

template <class Node>
json::Result<void> TreeSrc<Node>::end_array(std::size_t fields) {
  const std::size_t length = Tree<Node>::seq_size(node_);
  if (next_ < length) return Tree<Node>::too_long(length, fields);
  return {};
}

template class TreeSrc<json::Value>;
template class TreeSrc<json::Content>;

}  // namespace vorn::wire
