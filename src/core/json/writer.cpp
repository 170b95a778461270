#include "core/json/writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

#include "core/json/value.hpp"

namespace vorn::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape for each byte below 0x20; 'u' means the six-character \u00xx form.
constexpr std::array<char, 32> kControlEscapes = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends the shortest round-trip text of a finite double.
void append_finite(std::string& out, double d) {
  // Scientific notation of the shortest round-trip digits: "-d.ddde+XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  assert(res.ec == std::errc());
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // value = 0.d1..dn × 10^k
  int k = exponent + 1;
  int len = static_cast<int>(n);

  if (negative) out += '-';
  if (k > 0 && k <= 16) {
    if (len <= k) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(k - len), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits + k, n - static_cast<std::size_t>(k));
    }
  } else if (k > -5 && k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, k - 1);
    out.append(ebuf, er.ptr);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (kControlEscapes[c] != 'u') {
      out += kControlEscapes[c];
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  append_finite(out, d);
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      write_null(out);
      return;
    case Kind::kBool:
      write_bool(out, v.as_bool());
      return;
    case Kind::kU64:
      write_u64(out, v.as_u64());
      return;
    case Kind::kI64:
      write_i64(out, v.as_i64());
      return;
    case Kind::kF64:
      write_f64(out, v.as_f64());
      return;
    case Kind::kString:
      write_string(out, v.as_string());
      return;
    case Kind::kArray: {
      ArrayWriter a(out);
      for (const Value& e : v.as_array()) a.value(e);
      a.end();
      return;
    }
    case Kind::kObject: {
      ObjectWriter o(out);
      for (const auto& e : v.as_object()) o.value(e.key, e.value);
      o.end();
      return;
    }
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  append_finite(out, d);
  return out;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(&out), state_(State::kFirst) { out += '{'; }

ObjectWriter ObjectWriter::empty_object(std::string& out) {
  out += "{}";
  return ObjectWriter(out, State::kClosedEmpty);
}

void ObjectWriter::key(std::string_view key) {
  assert(state_ != State::kClosedEmpty);
  if (state_ == State::kRest) *out_ += ',';
  state_ = State::kRest;
  write_string(*out_, key);
  *out_ += ':';
}

void ObjectWriter::str(std::string_view k, std::string_view v) {
  key(k);
  write_string(*out_, v);
}

void ObjectWriter::u64(std::string_view k, std::uint64_t v) {
  key(k);
  write_u64(*out_, v);
}

void ObjectWriter::i64(std::string_view k, std::int64_t v) {
  key(k);
  write_i64(*out_, v);
}

void ObjectWriter::f64(std::string_view k, double v) {
  key(k);
  write_f64(*out_, v);
}

void ObjectWriter::boolean(std::string_view k, bool v) {
  key(k);
  write_bool(*out_, v);
}

void ObjectWriter::null(std::string_view k) {
  key(k);
  write_null(*out_);
}

void ObjectWriter::value(std::string_view k, const Value& v) {
  key(k);
  write_value(*out_, v);
}

void ObjectWriter::end() {
  if (state_ != State::kClosedEmpty) *out_ += '}';
}

ArrayWriter::ArrayWriter(std::string& out) : out_(&out) { out += '['; }

void ArrayWriter::element() {
  if (!first_) *out_ += ',';
  first_ = false;
}

void ArrayWriter::str(std::string_view v) {
  element();
  write_string(*out_, v);
}

void ArrayWriter::u64(std::uint64_t v) {
  element();
  write_u64(*out_, v);
}

void ArrayWriter::value(const Value& v) {
  element();
  write_value(*out_, v);
}

void ArrayWriter::end() { *out_ += ']'; }

}  // namespace vorn::json
