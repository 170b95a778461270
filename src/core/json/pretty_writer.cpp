#include "core/json/pretty_writer.hpp"

#include <cassert>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace vorn::json {

void PrettyWriter::open(char bracket) {
  *out_ += bracket;
  has_entries_.push_back(false);
}

void PrettyWriter::close(char bracket) {
  assert(!has_entries_.empty());
  bool had_entries = has_entries_.back();
  has_entries_.pop_back();
  if (had_entries) {
    *out_ += '\n';
    out_->append(2 * level(), ' ');
  }
  *out_ += bracket;
}

void PrettyWriter::entry_start() {
  assert(!has_entries_.empty());
  if (has_entries_.back()) *out_ += ',';
  has_entries_.back() = true;
  *out_ += '\n';
  out_->append(2 * level(), ' ');
}

void PrettyWriter::key(std::string_view key) {
  entry_start();
  write_string(*out_, key);
  *out_ += ": ";
}

void PrettyWriter::element() { entry_start(); }

void PrettyWriter::value(const Value& v) {
  switch (v.kind()) {
    case Kind::kArray:
      begin_array();
      for (const Value& e : v.as_array()) {
        element();
        value(e);
      }
      end_array();
      return;
    case Kind::kObject:
      begin_object();
      for (const auto& e : v.as_object()) {
        key(e.key);
        value(e.value);
      }
      end_object();
      return;
    default:
      write_value(*out_, v);
  }
}

std::string to_pretty(const Value& v) {
  std::string out;
  PrettyWriter w(out);
  w.value(v);
  return out;
}

}  // namespace vorn::json
