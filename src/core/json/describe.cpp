#include "core/json/describe.hpp"

#include <fmt/format.h>

#include "core/json/content.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace vorn::json {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that do not print: controls, separators other than the space,
// invisible format characters and private-use characters (our own line marks
// among them). Sorted by first.
constexpr Range kUnprintable[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
    {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
    {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool prints(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at the end of each plane
  for (const Range& r : kUnprintable) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

}  // namespace

std::string describe_bool(bool b) { return fmt::format("boolean `{}`", b); }
std::string describe_u64(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_i64(std::int64_t n) { return fmt::format("integer `{}`", n); }
std::string describe_f64(double d) { return fmt::format("floating point `{}`", format_f64(d)); }

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t len = utf8_char_length(s, i, &c);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (prints(c)) {
          out.append(s.data() + i, len);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Kind::kU64:
      return describe_u64(n.u);
    case Kind::kI64:
      return describe_i64(n.i);
    default:
      return describe_f64(n.f);
  }
}

namespace {
template <class V>
std::string describe_node(const V& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return std::string(kNullDescription);
    case Kind::kBool:
      return describe_bool(v.as_bool());
    case Kind::kU64:
      return describe_u64(v.as_u64());
    case Kind::kI64:
      return describe_i64(v.as_i64());
    case Kind::kF64:
      return describe_f64(v.as_f64());
    case Kind::kString:
      return describe_string(v.as_string());
    case Kind::kArray:
      return std::string(kSequenceDescription);
    case Kind::kObject:
      return std::string(kMapDescription);
  }
  return {};
}
}  // namespace

std::string describe(const Value& v) { return describe_node(v); }
std::string describe(const Content& c) { return describe_node(c); }

Error missing_field(std::string_view field) {
  return Error(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
  return Error(fmt::format("duplicate field `{}`", field));
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", variant, list));
}

}  // namespace vorn::json
