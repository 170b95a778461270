#include "core/json/stream_read.hpp"

#include <limits>

#include "core/json/describe.hpp"
#include "core/json/reader.hpp"

namespace vorn::json {
namespace {

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

Result<Number> read_number_or_invalid_type(Reader& r, std::string_view name) {
  if (!starts_number(r.skip_whitespace())) return r.peek_invalid_type(name);
  return r.read_number();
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
  switch (n.kind) {
    case Kind::kU64:
      if (n.u <= max) return n.u;
      return r.fix(invalid_value(describe(n), name));
    case Kind::kI64:
      return r.fix(invalid_value(describe(n), name));
    default:
      return r.fix(invalid_type(describe(n), name));
  }
}

Result<std::int64_t> read_int(Reader& r, std::string_view name) {
  VORN_ASSIGN(Number n, read_number_or_invalid_type(r, name));
  switch (n.kind) {
    case Kind::kU64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.u);
      }
      return r.fix(invalid_value(describe(n), name));
    case Kind::kI64:
      return n.i;
    default:
      return r.fix(invalid_type(describe(n), name));
  }
}

Result<double> read_float(Reader& r, std::string_view name) {
  VORN_ASSIGN(Number n, read_number_or_invalid_type(r, name));
  switch (n.kind) {
    case Kind::kU64:
      return static_cast<double>(n.u);
    case Kind::kI64:
      return static_cast<double>(n.i);
    default:
      return n.f;
  }
}

}  // namespace vorn::json
