#pragma once
// Helpers for the request params tests: a request line read in each form the
// daemon and the MCP server meet (params after the method, params before it,
// a JSON value, buffered content), and params texts made from the field
// tables with values chosen by each field's kind.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/field_table.hpp"
#include "core/ipc/request.hpp"
#include "core/json/error.hpp"

namespace vorn::test {

/// The table of method `method`'s params, or null for a method without params.
const wire::RecordDesc* params_desc(std::size_t method);

/// What a field kind takes and how it is refused: whether null means absent,
/// the expected text of its invalid-type message, and the JSON text of the
/// value a missing key stands for (empty when the kind has no default).
struct KindFacts {
  bool nullable = false;
  std::string_view expect;
  std::string_view default_json;
};
KindFacts kind_facts(const wire::FieldKind* kind);

/// A value of the kind as JSON text. full: optional values present and lists
/// not empty; otherwise any value the kind accepts, null and empty included.
/// Nested records come as objects or, where they have one, arrays.
std::string random_json(const wire::FieldKind* kind, std::mt19937_64& rng, bool full);

/// One member of a params object: the key and its value's JSON text.
struct Member {
  std::string key;
  std::string json;
};
std::vector<Member> random_members(const wire::RecordDesc& desc, std::mt19937_64& rng, bool full);
std::string object_text(const std::vector<Member>& members);
std::string array_text(const std::vector<Member>& members);

/// The outcome of decoding: the request, or the error's message without its
/// position.
struct Outcome {
  bool ok = false;
  Request request;
  std::string error;
  bool operator==(const Outcome&) const = default;
};
std::string describe(const Outcome& o);

/// The request line with params after the method (stream form) or before it
/// (buffered form); full_text keeps the error's position.
Outcome read_stream(std::string_view method, std::string_view params,
                    std::string* full_text = nullptr);
Outcome read_buffered(std::string_view method, std::string_view params,
                      std::string* full_text = nullptr);
/// The params parsed as a JSON value (repeated keys collapse) or as buffered
/// content, then decoded.
Outcome read_value(std::string_view method, std::string_view params);
Outcome read_content(std::string_view method, std::string_view params);

}  // namespace vorn::test
