#pragma once
// Reading any JSON value whole, as a value tree or as a buffered value.
// Each object and array takes one step of the reader's nesting budget.

#include <string_view>

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace vorn::json {

class Reader;

/// The value at the reader as a value tree: a repeated key keeps the place of
/// its first entry and takes the later value.
Result<Value> json_stream_to_value(Reader& reader);
/// The value at the reader as a buffered value: every entry kept in order.
Result<Content> json_stream_to_content(Reader& reader);

/// A whole text holding one value; only white space may follow it
/// ("trailing characters").
Result<Value> parse_value(std::string_view text);
Result<Content> parse_content(std::string_view text);

}  // namespace vorn::json
