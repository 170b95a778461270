#pragma once
// The indented entries of persistent.json, the list of persistent sessions:
// each appends one object entry (line break, indentation, key, ": ", value).
// The session code writes its records with them and json::PrettyWriter's
// brackets; the readers of the same fields are in field_readers.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/pretty_writer.hpp"

namespace vorn {

/// The entry's line break, indentation, key and ": "; the value follows.
void pretty_json_write_key(json::PrettyWriter& w, std::string_view key);
/// An entry whose value is the text as a JSON string, or null when absent.
void pretty_json_write_opt_str_value(json::PrettyWriter& w, std::string_view key,
                                     const std::optional<std::string>& value);
/// An entry whose value is an unsigned 16-bit number.
void pretty_json_write_u16_value(json::PrettyWriter& w, std::string_view key, std::uint16_t value);

}  // namespace vorn
