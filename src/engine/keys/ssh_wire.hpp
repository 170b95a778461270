#pragma once
// The SSH wire encodings (RFC 4251 section 5), as the key files, the agent
// protocol and certificates use them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

/// Reads SSH wire values from a byte string it does not own. Every getter
/// returns none once the data runs short; the reader then stays failed.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  /// A length-prefixed string (also used for mpints, kept as their raw bytes).
  std::optional<std::string_view> string();
  /// `n` raw bytes.
  std::optional<std::string_view> bytes(std::size_t n);

  std::string_view rest() const { return data_.substr(pos_); }
  bool empty() const { return pos_ >= data_.size(); }
  bool failed() const { return failed_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

/// Builds SSH wire values into a byte string.
class WireWriter {
 public:
  WireWriter& u8(std::uint8_t v);
  WireWriter& u32(std::uint32_t v);
  WireWriter& string(std::string_view s);
  /// An mpint from unsigned big-endian magnitude bytes (leading zeros dropped,
  /// a zero byte added when the top bit is set).
  WireWriter& mpint_unsigned(std::string_view magnitude);
  WireWriter& raw(std::string_view s);

  const std::string& data() const& { return out_; }
  std::string take() { return std::move(out_); }
  /// Overwrites the bytes with zeros (the buffer held key material).
  void wipe();

 private:
  std::string out_;
};

}  // namespace vorn
