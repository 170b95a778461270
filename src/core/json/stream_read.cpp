#include "core/json/stream_read.hpp"

#include "core/json/reader.hpp"
#include "core/json/value_read.hpp"

namespace vorn::json {
namespace {

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

Result<Number> read_number_or_invalid_type(Reader& r, std::string_view name) {
  if (!starts_number(r.skip_whitespace())) return r.peek_invalid_type(name);
  return r.read_number();
}

// A number's range and kind are checked by the rules of the value readers; their
// error is placed at the number.
template <class T>
Result<T> placed(const Reader& r, Result<T>&& checked) {
  if (!checked) return r.fix(std::move(checked).error());
  return std::move(checked);
}

}  // namespace

Result<bool> read_null(Reader& r) {
  if (r.skip_whitespace() != 'n') return false;
  VORN_TRY(r.read_literal("null"));
  return true;
}

Result<std::string> read_str(Reader& r, std::string_view expected) {
  if (r.skip_whitespace() != '"') return r.peek_invalid_type(expected);
  return r.read_string();
}

Result<bool> read_boolean(Reader& r) {
  int c = r.skip_whitespace();
  if (c == 't') {
    VORN_TRY(r.read_literal("true"));
    return true;
  }
  if (c == 'f') {
    VORN_TRY(r.read_literal("false"));
    return false;
  }
  return r.peek_invalid_type("a boolean");
}

Result<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view name) {
  VORN_ASSIGN(Number n, read_number_or_invalid_type(r, name));
  return placed(r, get_uint(n.to_value(), max, name));
}

Result<std::int64_t> read_int(Reader& r, std::string_view name) {
  VORN_ASSIGN(Number n, read_number_or_invalid_type(r, name));
  return placed(r, get_int(n.to_value(), name));
}

Result<double> read_float(Reader& r, std::string_view name) {
  VORN_ASSIGN(Number n, read_number_or_invalid_type(r, name));
  return placed(r, get_float(n.to_value(), name));
}

}  // namespace vorn::json
