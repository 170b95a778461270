#include "core/json/content.hpp"

#include <bit>

namespace vorn::json {

Content::Content(std::int64_t n) {
  if (n < 0) {
    v_ = n;
  } else {
    v_ = static_cast<std::uint64_t>(n);
  }
}

Content::Content(std::nullptr_t) {}
Content::Content(bool b) : v_(b) {}
Content::Content(std::uint64_t n) : v_(n) {}
Content::Content(double d) : v_(d) {}
Content::Content(std::string s) : v_(std::move(s)) {}
Content::Content(Seq s) : v_(std::move(s)) {}
Content::Content(Map m) : v_(std::move(m)) {}

Value Content::into_value() && {
  switch (kind()) {
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value(as_bool());
    case Kind::kU64:
      return Value(as_u64());
    case Kind::kI64:
      return Value(as_i64());
    case Kind::kF64:
      return Value(as_f64());
    case Kind::kString:
      return Value(std::move(as_string()));
    case Kind::kArray: {
      Array a;
      a.reserve(as_seq().size());
      for (Content& c : as_seq()) a.push_back(std::move(c).into_value());
      return Value(std::move(a));
    }
    case Kind::kObject: {
      Object o;
      o.reserve(as_map().size());
      for (ContentEntry& e : as_map()) o.insert(std::move(e.key), std::move(e.value).into_value());
      return Value(std::move(o));
    }
  }
  return Value();
}

Value Content::to_value() const { return Content(*this).into_value(); }

Content Content::from_value(Value&& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return Content();
    case Kind::kBool:
      return Content(v.as_bool());
    case Kind::kU64:
      return Content(v.as_u64());
    case Kind::kI64:
      return Content(v.as_i64());
    case Kind::kF64:
      return Content(v.as_f64());
    case Kind::kString:
      return Content(std::move(v.as_string()));
    case Kind::kArray: {
      Seq seq;
      seq.reserve(v.as_array().size());
      for (Value& e : v.as_array()) seq.push_back(from_value(std::move(e)));
      return Content(std::move(seq));
    }
    case Kind::kObject: {
      Map map;
      map.reserve(v.as_object().size());
      for (Object::Entry& e : v.as_object()) map.push_back({e.key, from_value(std::move(e.value))});
      return Content(std::move(map));
    }
  }
  return Content();
}

bool Content::operator==(const Content& other) const {
  if (kind() != other.kind()) return false;
  if (kind() == Kind::kF64) {
    return std::bit_cast<std::uint64_t>(as_f64()) == std::bit_cast<std::uint64_t>(other.as_f64());
  }
  return v_ == other.v_;
}

}  // namespace vorn::json
