#pragma once
// The one way results reach standard output: with --json one line of compact
// JSON (made ASCII for a legacy console) and a line feed, in one write; else
// the text, followed by a line feed only when it is not empty and lacks one.

#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// Prints a finished compact JSON text as one line.
void emit_json_text(std::string_view compact_json);

/// Prints a text with the final line feed rule.
void emit_text(std::string_view text);

/// JSON mode: the value; text mode: the text.
void emit_value_or_text(bool json, const json::Value& value, std::string_view text);

/// JSON mode: the value; text mode: nothing.
void emit_json_only(bool json, const json::Value& value);

/// JSON mode: the value; text mode: the message and a line feed.
void emit_value_or_message(bool json, const json::Value& value, std::string_view message);

}  // namespace vorn
