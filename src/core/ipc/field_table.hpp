#pragma once
// Records declared once as tables of fields, and the walkers that read and
// write every record from its table: compact JSON text, JSON values, JSON
// text read as it arrives and buffered content. Declaring a record's fields
// once keeps its forms from drifting apart.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace vorn::json {
class Value;
class Content;
class Reader;
}  // namespace vorn::json

namespace vorn::wire {

/// How one C++ field type crosses the wire. Every function works on a pointer
/// to the field; the readers fill a default-constructed field.
struct FieldKind {
  /// Appends the field's JSON text.
  void (*write)(std::string& out, const void* field);
  /// The field as a JSON value.
  json::Value (*to_value)(const void* field);
  /// Absent, false, zero or empty: what "left out when empty" tests.
  bool (*is_empty)(const void* field);
  /// Reads the value the reader stands at (white space before it is skipped).
  json::Result<void> (*read_stream)(json::Reader& in, void* field);
  /// Reads a value, taking it over.
  json::Result<void> (*read_value)(json::Value& in, void* field);
  /// Reads buffered content, taking it over.
  json::Result<void> (*read_content)(json::Content& in, void* field);
};

/// Whether a field may be missing when a record is read.
enum class Need : std::uint8_t {
  kRequired,   // missing key or element: an error
  kOptional,   // missing key: absent; in the array form the element must be there
  kDefaulted,  // missing key or trailing element: its default
};

/// Whether the writers leave a field out.
enum class Omit : std::uint8_t {
  kNever,    // always written (an absent optional value as null)
  kIfEmpty,  // left out when absent, false, zero or empty
};

struct FieldDesc {
  std::string_view key;
  const FieldKind* kind;
  void* (*at)(void* record);
  Need need;
  Omit omit;
};

/// A record: its description in messages ("struct ExecResult") and its
/// fields in declaration order (at most 64).
struct RecordDesc {
  std::string_view expect;
  std::span<const FieldDesc> fields;
  /// False for request params that must be an object ("struct variant ...").
  bool array_form = true;
  /// Every field defaulted, whatever its Need (a partial record).
  bool all_defaulted = false;
};

template <class R, auto M>
void* member_at(void* record) {
  return &(static_cast<R*>(record)->*M);
}

template <class R, class T>
R member_class(T R::*);

/// One table row: `field<&R::member>("key", kind, need, omit)`.
template <auto M>
constexpr FieldDesc field(std::string_view key, const FieldKind& kind, Need need = Need::kRequired,
                          Omit omit = Omit::kNever) {
  using R = decltype(member_class(M));
  return FieldDesc{key, &kind, &member_at<R, M>, need, omit};
}

// The walkers.
void write_record(std::string& out, const RecordDesc& desc, const void* record);
json::Value record_to_value(const RecordDesc& desc, const void* record);
json::Result<void> read_record_stream(json::Reader& in, const RecordDesc& desc, void* record);
json::Result<void> read_record_value(json::Value& in, const RecordDesc& desc, void* record);
json::Result<void> read_record_content(json::Content& in, const RecordDesc& desc, void* record);

/// The index of key among the record's fields, or the field count (skip).
std::size_t field_index(const RecordDesc& desc, std::string_view key);

/// The table of a record type; specialised where the record's table lives.
template <class R>
const RecordDesc& record_desc();

}  // namespace vorn::wire
