/*
 * Converts bytes to padded Base64 text and back, with two decoders of different strictness. The
 * encoder indexes the alphabet directly; both decoders look symbols up in the inverse table, built
 * from that alphabet at compile time, so the two directions cannot disagree. The lenient decoder
 * streams symbols through a bit accumulator and answers none on failure. The strict one decodes
 * the full quads first, then checks the last quad in a fixed order that decides which fault is
 * reported.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vorn {
namespace {

// Lies outside the symbol values 0 to 63, so it cannot be mistaken for a decoded symbol.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
std::uint8_t morsel(char c) { return kTable[static_cast<unsigned char>(c)]; }

Error invalid_symbol(std::size_t offset, char c) {
  return make_error(ErrorCode::kUsage, "Invalid symbol {}, offset {}.",
                    static_cast<unsigned>(static_cast<unsigned char>(c)), offset);
}

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  // Exact output size: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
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
    // The missing bytes count as zero bits, which the strict decoder demands: "A" (0x41) gives
    // symbols 16 and 16, so "QQ==".
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : kPad);
    out.push_back(kPad);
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
    if (c == kPad) {
      // Pads are not counted; once one is seen, only more pads or white space may follow.
      padding = true;
      continue;
    }
    const std::uint8_t m = morsel(c);
    if (m == kInvalid || padding) return std::nullopt;
    // Bits already output are never cleared; they shift out of the top, and the mask below hides
    // them until then.
    acc = (acc << 6) | static_cast<std::uint32_t>(m);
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

Result<std::string> base64_decode_strict(std::string_view in) {
  const std::size_t rem = in.size() % 4;
  // A single stray character at the very end (a line feed, say) is named before
  // anything earlier, as the widespread decoders do.
  if (rem == 1 && in.back() != kPad && morsel(in.back()) == kInvalid) {
    return invalid_symbol(in.size() - 1, in.back());
  }
  // Every quad but the last holds four symbols; the last (1 to 4 characters) may pad.
  const std::size_t body = in.size() - rem - (rem == 0 && !in.empty() ? 4 : 0);
  // Room for the full quads plus the three bytes at most that the last one yields.
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t m = morsel(in[i + k]);
      if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
      n = n << 6 | m;
    }
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8 & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }

  // Zeroed so that symbols absent from a short last quad add no bits to the word built below.
  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < in.size(); ++i) {
    const char c = in[i];
    if (c == kPad) {
      // Padding may only follow the second or third symbol of the quad.
      if (i - body < 2) return invalid_symbol(i, c);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // The first pad is blamed, not the symbol after it: "QQ=Q" reports offset 2.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    const std::uint8_t m = morsel(c);
    if (m == kInvalid) return invalid_symbol(i, c);
    last_symbol = c;
    morsels[count++] = m;
  }
  if (!in.empty() && count < 2)
    return make_error(ErrorCode::kUsage, "Invalid input length: {}", body + count);
  // With two or more symbols, only a sum of four passes: "QQ==" does, "QQ" and "QQ=" do not.
  if ((pads + count) % 4 != 0) return Error::usage("Invalid padding");

  // Two, three or four symbols give one, two or three bytes; empty input gives none.
  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t n =
      static_cast<std::uint32_t>(morsels[0]) << 26 | static_cast<std::uint32_t>(morsels[1]) << 20 |
      static_cast<std::uint32_t>(morsels[2]) << 14 | static_cast<std::uint32_t>(morsels[3]) << 8;
  // Bits of the last symbol that no output byte takes must be zero.
  const std::uint32_t unused = bytes == 0 ? ~0u : ~0u >> (bytes * 8);
  // "QR==" fails here: R is 17, whose low four bits are 0001, so offset 1 is reported.
  if ((n & unused) != 0) {
    return make_error(ErrorCode::kUsage, "Invalid last symbol {}, offset {}.",
                      static_cast<unsigned>(static_cast<unsigned char>(last_symbol)),
                      body + count - 1);
  }
  // The first symbol sits in the word's top six bits, so output bytes are taken from the top down.
  for (std::size_t k = 0; k < bytes; ++k)
    out.push_back(static_cast<char>(n >> (24 - 8 * k) & 0xFF));
  return out;
}

}  // namespace vorn
