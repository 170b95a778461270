#include "engine/keys/ssh_wire.hpp"

#include <array>

#include <openssl/crypto.h>

namespace vorn {

std::optional<std::string_view> WireReader::bytes(std::size_t n) {
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return std::nullopt;
  }
  auto out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::uint8_t> WireReader::u8() {
  auto b = bytes(1);
  if (!b) return std::nullopt;
  return static_cast<std::uint8_t>((*b)[0]);
}

std::optional<std::uint32_t> WireReader::u32() {
  auto b = bytes(4);
  if (!b) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned char c : *b) v = (v << 8) | c;
  return v;
}

std::optional<std::string_view> WireReader::string() {
  auto n = u32();
  if (!n) return std::nullopt;
  return bytes(*n);
}

WireWriter& WireWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

WireWriter& WireWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
  return *this;
}

WireWriter& WireWriter::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

WireWriter& WireWriter::mpint_unsigned(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80);
  u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(magnitude);
  return *this;
}

WireWriter& WireWriter::raw(std::string_view s) {
  out_.append(s);
  return *this;
}

void WireWriter::wipe() { wipe_string(out_); }

void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  // Bytes beyond the size (an earlier, longer content) lie in the capacity.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::optional<std::string> take_secret(std::optional<std::string>& from) {
  if (!from) return std::nullopt;
  std::optional<std::string> out(std::move(*from));
  wipe_string(*from);
  from.reset();
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int digits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0 || padding) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single digit left over cannot carry a whole byte.
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace vorn
