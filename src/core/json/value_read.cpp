#include "core/json/value_read.hpp"

#include <limits>

#include "core/json/describe.hpp"

namespace vorn::json {
namespace {

template <class V>
Result<std::string> take_str_of(V&& v, std::string_view expected) {
  if (v.kind() != Kind::kString) return invalid_type(describe(v), expected);
  return std::move(v.as_string());
}

template <class V>
Result<bool> get_boolean_of(const V& v) {
  if (v.kind() != Kind::kBool) return invalid_type(describe(v), "a boolean");
  return v.as_bool();
}

template <class V>
Result<std::uint64_t> get_uint_of(const V& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case Kind::kU64:
      if (v.as_u64() <= max) return v.as_u64();
      return invalid_value(describe(v), name);
    case Kind::kI64:
      return invalid_value(describe(v), name);
    default:
      return invalid_type(describe(v), name);
  }
}

template <class V>
Result<std::int64_t> get_int_of(const V& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kU64:
      if (v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v.as_u64());
      }
      return invalid_value(describe(v), name);
    case Kind::kI64:
      return v.as_i64();
    default:
      return invalid_type(describe(v), name);
  }
}

template <class V>
Result<double> get_float_of(const V& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kU64:
      return static_cast<double>(v.as_u64());
    case Kind::kI64:
      return static_cast<double>(v.as_i64());
    case Kind::kF64:
      return v.as_f64();
    default:
      return invalid_type(describe(v), name);
  }
}

}  // namespace

Result<std::string> take_str(Value&& v, std::string_view expected) {
  return take_str_of(std::move(v), expected);
}
Result<std::string> take_str(Content&& c, std::string_view expected) {
  return take_str_of(std::move(c), expected);
}
Result<bool> get_boolean(const Value& v) { return get_boolean_of(v); }
Result<bool> get_boolean(const Content& c) { return get_boolean_of(c); }
Result<std::uint64_t> get_uint(const Value& v, std::uint64_t max, std::string_view name) {
  return get_uint_of(v, max, name);
}
Result<std::uint64_t> get_uint(const Content& c, std::uint64_t max, std::string_view name) {
  return get_uint_of(c, max, name);
}
Result<std::int64_t> get_int(const Value& v, std::string_view name) { return get_int_of(v, name); }
Result<std::int64_t> get_int(const Content& c, std::string_view name) {
  return get_int_of(c, name);
}
Result<double> get_float(const Value& v, std::string_view name) { return get_float_of(v, name); }
Result<double> get_float(const Content& c, std::string_view name) { return get_float_of(c, name); }

}  // namespace vorn::json
