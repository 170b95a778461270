#pragma once
// The encodings of the WHATWG Encoding Standard: label lookup, streaming and
// whole-buffer decoding to UTF-8, strict decoding, and encoding from UTF-8 with
// decimal character references for characters the target lacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

enum class Encoding : std::uint8_t {
  kUtf8,
  kIbm866,
  kIso8859_2,
  kIso8859_3,
  kIso8859_4,
  kIso8859_5,
  kIso8859_6,
  kIso8859_7,
  kIso8859_8,
  kIso8859_8I,
  kIso8859_10,
  kIso8859_13,
  kIso8859_14,
  kIso8859_15,
  kIso8859_16,
  kKoi8R,
  kKoi8U,
  kMacintosh,
  kWindows874,
  kWindows1250,
  kWindows1251,
  kWindows1252,
  kWindows1253,
  kWindows1254,
  kWindows1255,
  kWindows1256,
  kWindows1257,
  kWindows1258,
  kXMacCyrillic,
  kGbk,
  kGb18030,
  kBig5,
  kEucJp,
  kIso2022Jp,
  kShiftJis,
  kEucKr,
  kReplacement,
  kUtf16Be,
  kUtf16Le,
  kXUserDefined,
};

/// The standard's "get an encoding": ASCII whitespace around the label is ignored
/// and letters compare without case. None for a label the standard does not know.
std::optional<Encoding> encoding_for_label(std::string_view label);

/// The encoding's name in the standard ("UTF-8", "windows-1252", "Shift_JIS").
std::string_view encoding_name(Encoding e);

/// Decodes one stream chunk by chunk. At the start of the stream a byte-order mark
/// (EF BB BF, FE FF, FF FE) selects UTF-8, UTF-16BE or UTF-16LE and is removed.
/// Malformed input becomes U+FFFD. Owned by one stream; not shared between threads.
class StreamDecoder {
 public:
  explicit StreamDecoder(Encoding e, bool sniff_bom = true);
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  /// Decodes the next chunk. Unless `last`, the bytes of a character cut at the
  /// chunk's end are held back for the next call; with `last` they become U+FFFD.
  std::string decode(std::string_view chunk, bool last);

  /// Takes `chunk` as decoded when it is its own decoding: a UTF-8 stream holding
  /// no bytes back and a chunk of ASCII only (which also settles the byte-order
  /// mark). False, with nothing changed, otherwise.
  bool pass_ascii(std::string_view chunk);

  /// The bytes held back so far: an undecided byte-order mark or the start of an
  /// unfinished character. Legacy decoders keep theirs inside the converter and
  /// report none; UTF-8 and UTF-16 report them exactly.
  std::string held_bytes() const;

  /// The encoding in use (after a byte-order mark chose one).
  Encoding encoding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Decodes a whole buffer the way the standard's decode does (byte-order mark
/// sniffed and removed, malformed input as U+FFFD).
std::string decode_whole(Encoding e, std::string_view bytes);

/// Decodes a whole buffer without replacement and without byte-order-mark sniffing:
/// none when any sequence is malformed or cut off.
std::optional<std::string> decode_strict(Encoding e, std::string_view bytes);

/// The bytes of UTF-8 text in an encoding. UTF-8 text is returned unchanged; the
/// encodings whose output encoding is UTF-8 (UTF-16BE, UTF-16LE, replacement) give
/// UTF-8; every character the target cannot represent is written as "&#N;".
std::string encode_text(Encoding e, std::string_view text);

}  // namespace vorn
