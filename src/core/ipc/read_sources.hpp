#pragma once
// The three inputs a record is read from, behind one interface so that every
// field kind and the record walker are written once: JSON text read as it
// arrives (StreamSrc), a JSON value (ValueSrc) and buffered content
// (ContentSrc). Only the .cpp files of the codec include this.
//
// Each source reads one value. Scalars come out as json::Value; an array or
// object is walked with begin / next_key / has_element / end_*. Errors made
// by the caller are placed with fail(): a text error gets the reader's
// position, an in-memory one none.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/content.hpp"
#include "core/json/describe.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace vorn::wire {

struct FieldKind;

enum class Shape : std::uint8_t { kObject, kArray };
enum Accept : std::uint8_t { kAcceptObject = 1, kAcceptArray = 2, kAcceptBoth = 3 };

/// The index of name among an enumeration's names, or the unknown-variant
/// error (unplaced).
json::Result<std::size_t> enum_index(std::string_view name,
                                     std::span<const std::string_view> names);

/// An array of `length` elements where a record or tuple reads `fields`, as
/// a reader that holds the whole value words it.
json::Error too_long_in_sequence(std::size_t length, std::size_t fields);

/// Stores a converted scalar, or passes its error on placed by the source.
template <class Src, class V, class T>
json::Result<void> settle_into(const Src& src, json::Result<V>&& r, T& out) {
  if (!r) return src.fail(std::move(r).error());
  out = static_cast<T>(std::move(*r));
  return {};
}

class StreamSrc {
 public:
  explicit StreamSrc(json::Reader& in) : in_(in) {}

  /// Consumes a null when one stands next; false otherwise (nothing consumed).
  json::Result<bool> take_null();
  /// The next value when it is a scalar (consumed); for an array or an object
  /// an empty one of that kind, nothing consumed (only to be described).
  json::Result<json::Value> scalar();
  json::Error fail(json::Error e) const { return in_.fix(std::move(e)); }
  template <class V, class T>
  json::Result<void> settle(json::Result<V>&& r, T& out) const {
    return settle_into(*this, std::move(r), out);
  }
  /// An enumeration: a string naming it, or an object whose only key names it
  /// and whose value is null. Returns the name's index.
  json::Result<std::size_t> read_enum(std::span<const std::string_view> names);

  /// Enters an array or object that `accept` allows, else the invalid-type error.
  json::Result<Shape> begin(std::string_view expect, Accept accept);
  /// The next key of the object, or none at its end. Its colon and value are
  /// pending: read_pending or skip_pending consumes them.
  json::Result<std::optional<std::string_view>> next_key();
  json::Result<void> read_pending(const FieldKind& kind, void* field);
  json::Result<void> skip_pending();
  json::Result<void> end_object();
  /// Whether another element follows in the array.
  json::Result<bool> has_element();
  json::Result<void> read_element(const FieldKind& kind, void* field);
  /// Closes the array; `fields` is the count a record reads. More elements
  /// are trailing characters, or counted as in a tree when the reader is
  /// counting extra elements.
  json::Result<void> end_array(std::size_t fields);

  json::Reader& reader() { return in_; }

 private:
  json::Reader& in_;
  std::string scratch_;
  bool first_ = true;
};

/// A value already in memory: a JSON value (Node = json::Value) or buffered
/// content (Node = json::Content), read as it is taken over. Errors carry no
/// position. Elements left over after a record's fields fail with "invalid
/// length {}, expected fewer elements in array" for a value and with "... {}
/// elements in sequence" for buffered content.
template <class Node>
class TreeSrc {
 public:
  explicit TreeSrc(Node& node) : node_(node) {}

  json::Result<bool> take_null() { return node_.is_null(); }
  json::Result<json::Value> scalar();
  json::Error fail(json::Error e) const { return e; }
  template <class V, class T>
  json::Result<void> settle(json::Result<V>&& r, T& out) const {
    return settle_into(*this, std::move(r), out);
  }
  json::Result<std::size_t> read_enum(std::span<const std::string_view> names);

  json::Result<Shape> begin(std::string_view expect, Accept accept);
  json::Result<std::optional<std::string_view>> next_key();
  json::Result<void> read_pending(const FieldKind& kind, void* field);
  json::Result<void> skip_pending() { return {}; }
  json::Result<void> end_object() { return {}; }
  json::Result<bool> has_element();
  json::Result<void> read_element(const FieldKind& kind, void* field);
  json::Result<void> end_array(std::size_t fields);

 private:
  Node& node_;
  std::size_t next_ = 0;
  Node* pending_ = nullptr;
};

using ValueSrc = TreeSrc<json::Value>;
using ContentSrc = TreeSrc<json::Content>;

}  // namespace vorn::wire
