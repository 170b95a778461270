#pragma once
// Indented JSON text: two spaces per level, one entry per line, ": " after
// keys; an empty array or object stays "[]" or "{}". No line break follows
// the last closing bracket. Strings and numbers are written as in compact text.
//
//   [
//     {
//       "id": "a",
//       "cols": 80
//     }
//   ]

#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {

class Value;

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(&out) {}

  void begin_object() { open('{'); }
  void begin_array() { open('['); }
  void end_object() { close('}'); }
  void end_array() { close(']'); }

  /// Starts an object entry: the separating comma, the line break, the
  /// indentation, the key as a JSON string and ": ". The value follows.
  void key(std::string_view key);
  /// Starts an array element: comma, line break and indentation.
  void element();

  /// A whole value at the current place, nested containers indented.
  void value(const Value& v);

  /// The text so far; scalars are appended with the compact writers.
  std::string& out() { return *out_; }
  /// Containers open now.
  std::size_t level() const { return has_entries_.size(); }

 private:
  void open(char bracket);
  void close(char bracket);
  void entry_start();

  std::string* out_;
  std::vector<bool> has_entries_;  // per open container
};

/// The indented text of a value.
std::string to_pretty(const Value& v);

}  // namespace vorn::json
