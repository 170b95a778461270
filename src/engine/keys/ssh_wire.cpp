#include "engine/keys/ssh_wire.hpp"

#include "core/secure_memory.hpp"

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

void WireWriter::wipe() { secure_wipe(out_); }

}  // namespace vorn
