#pragma once
// The JSON forms every record with a field table has, in one place:
//   to_value(r)                  the record as an insertion-ordered JSON value
//   serialize_json(r, out)       the record appended as compact JSON text
//   from_value<R>(value)         read from a JSON value (taken over)
//   deserialize_stream<R>(in)    read from JSON text as it arrives
//   deserialize_content<R>(c)    read from buffered content (taken over)
// Reading takes an object (keys in any order, unknown keys skipped, a repeated
// key refused) or an array of the fields in order. Errors read from text carry
// the reader's position; errors from values carry none.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/record_tables.hpp"
#include "core/json/describe.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace vorn {

template <class R>
json::Value to_value(const R& record) {
  return wire::record_to_value(wire::record_desc<R>(), &record);
}

/// An optional record: its object, or null when absent.
template <class R>
json::Value to_value(const std::optional<R>& record) {
  return record ? to_value(*record) : json::Value(nullptr);
}

template <class R>
void serialize_json(const R& record, std::string& out) {
  wire::write_record(out, wire::record_desc<R>(), &record);
}

template <class R>
json::Result<R> from_value(json::Value&& value) {
  R record{};
  VORN_TRY(wire::read_record_value(value, wire::record_desc<R>(), &record));
  return record;
}

template <class R>
json::Result<R> deserialize_stream(json::Reader& in) {
  R record{};
  VORN_TRY(wire::read_record_stream(in, wire::record_desc<R>(), &record));
  return record;
}

template <class R>
json::Result<R> deserialize_content(json::Content&& content) {
  R record{};
  VORN_TRY(wire::read_record_content(content, wire::record_desc<R>(), &record));
  return record;
}

/// A list of records as a JSON array, in list order.
template <class R>
json::Value list_to_value(std::span<const R> list) {
  json::Array array;
  array.reserve(list.size());
  for (const R& record : list) array.push_back(to_value(record));
  return json::Value(std::move(array));
}

/// A JSON array of records ("a sequence"); the first bad element fails all.
template <class R>
json::Result<std::vector<R>> list_from_value(json::Value&& value) {
  if (!value.is_array()) return json::invalid_type(json::describe(value), "a sequence");
  std::vector<R> list;
  list.reserve(value.as_array().size());
  for (json::Value& element : value.as_array()) {
    VORN_TRY(wire::read_record_value(element, wire::record_desc<R>(), &list.emplace_back()));
  }
  return list;
}

/// The index of a key among R's fields, or the field count for any other key.
template <class R>
std::size_t deserialize_field(std::string_view key) {
  return wire::field_index(wire::record_desc<R>(), key);
}

}  // namespace vorn
