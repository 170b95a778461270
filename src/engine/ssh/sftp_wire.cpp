/*
 * Encodes and decodes the big-endian fields of SFTP packet bodies. Writer's calls append to one
 * string and return the writer, so they chain in wire order. Reader moves a position through a
 * view it does not own; its first short read sets a lasting failure flag, so a caller can read a
 * whole packet and check `failed` once at the end.
 */
#include "engine/ssh/sftp_wire.hpp"

#include <array>

#include <fmt/format.h>

namespace vorn::sftp {

std::string status_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 9> kNames{
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  if (code < kNames.size()) return std::string(kNames[code]);
  return fmt::format("Unknown status {}", code);
}

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out_.push_back(static_cast<char>((v >> shift) & 0xFF));
  return *this;
}

// High half first: 0x100000002 goes out as 00 00 00 01 00 00 00 02.
Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

Writer& Writer::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // One flag covers both ids, so a uid without a gid is left out entirely; the two times below
  // pair up likewise.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (a.size) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (a.permissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::optional<std::string> bad_packet_length(std::uint32_t len, std::uint64_t limit) {
  // A peer that announces more than we accept is refused before we buffer it.
  if (len > limit) {
    return fmt::format("Bad message: a packet of {} bytes exceeds the limit of {}", len, limit);
  }
  if (len == 0) return std::string("Bad message: empty packet");
  return std::nullopt;
}

bool Reader::need(std::size_t n) {
  // `pos_` never passes the end, so the subtraction cannot wrap, whereas `pos_ + n` might for a
  // huge `n`.
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint32_t Reader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
  return v;
}

std::uint64_t Reader::u64() {
  // A statement of its own, because C++ does not fix the order in which the operands of `|` are
  // evaluated.
  const std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string Reader::str() { return std::string(str_view()); }

std::string_view Reader::str_view() {
  const std::uint32_t n = u32();
  // After a failed length read `n` is 0, yet this still refuses, as the flag is set.
  if (!need(n)) return {};
  const std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

Attrs Reader::attrs() {
  Attrs a;
  const std::uint32_t flags = u32();
  if (flags & kAttrSize) a.size = u64();
  if (flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kAttrPermissions) a.permissions = u32();
  if (flags & kAttrAcModTime) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = u32();
    // The count comes from the packet, up to 4294967295; stopping at the first failure bounds the
    // loop by the bytes present.
    for (std::uint32_t i = 0; i < count && !failed_; ++i) {
      (void)str();
      (void)str();
    }
  }
  return a;
}

}  // namespace vorn::sftp
