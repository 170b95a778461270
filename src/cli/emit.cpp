/*
 * Prints command results to the console, as one escaped JSON line or as plain text; the
 * mode-choosing functions all end in the same two printers.
 */
#include "cli/emit.hpp"

#include "cli/console.hpp"
#include "core/json/writer.hpp"

namespace vorn {

void emit_json_text(std::string_view compact_json) {
  std::string line = json_escape_for_console(compact_json);
  line += '\n';
  print_console(line);
}

void emit_text(std::string_view text) {
  if (text.empty()) return;
  print_console(text);
  // "done" gets a second print for its line feed, while "done\n" is printed as it stands.
  if (text.back() != '\n') print_console("\n");
}

void emit_value_or_text(bool json, const json::Value& value, std::string_view text) {
  if (json) {
    emit_json_text(json::to_compact(value));
  } else {
    emit_text(text);
  }
}

void emit_json_only(bool json, const json::Value& value) {
  if (json) emit_json_text(json::to_compact(value));
}

void emit_value_or_message(bool json, const json::Value& value, std::string_view message) {
  emit_value_or_text(json, value, message);
}

}  // namespace vorn
