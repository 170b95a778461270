#pragma once
// Decoding one remote output stream to clean UTF-8: the host's encoding (or UTF-8
// with a GBK fallback when no encoding is configured) and terminal control
// sequences stripped. Also the whole-buffer decoding helpers.

#include <optional>
#include <string>
#include <string_view>

#include "core/control_strip.hpp"
#include "core/encoding.hpp"

namespace vorn {

/// The streaming decoder of one output stream (one capture, one session), fed every
/// chunk in arrival order and finished once. Not shared between threads.
class CleanDecoder {
 public:
  /// A known label selects its encoding; no label reads UTF-8 and falls back to GBK
  /// for chunks that are not UTF-8; an unknown label reads UTF-8 without fallback.
  /// `mode` is how the controls are stripped (erase marks for a reader that renders
  /// the lines).
  explicit CleanDecoder(std::optional<std::string_view> label = std::nullopt,
                        ControlStripper::Mode mode = ControlStripper::Mode::kTranslate);

  /// decode_chunk followed by strip_controls.
  std::string push(std::string_view chunk);
  /// push, appending to `out`.
  void push_to(std::string_view chunk, std::string& out);

  /// The chunk decoded to UTF-8, control sequences still in it. A character cut at
  /// the chunk's end is held for the next chunk.
  std::string decode_chunk(std::string_view chunk);

  /// Decoded text with control sequences stripped, continuing from the last call.
  std::string strip_controls(std::string_view text);

  /// Flushes the end of the stream (an unfinished character becomes U+FFFD),
  /// stripped. The decoder is not used afterwards.
  std::string finish();

  /// "gbk" once a chunk was decoded by the GBK fallback; none before.
  const std::optional<std::string>& detected_encoding() const { return detected_encoding_; }
  Encoding encoding() const { return encoding_; }
  bool auto_detect() const { return auto_detect_; }
  StripState state() const { return stripper_.state(); }

 private:
  std::optional<std::string> decode_gbk_fallback(std::string_view raw);

  StreamDecoder decoder_;
  Encoding encoding_;
  std::optional<std::string> detected_encoding_;
  bool auto_detect_;
  ControlStripper stripper_;
  // The bytes of a GBK character cut at the end of the previous chunk, after that
  // chunk was decoded by the fallback; they start the next chunk.
  std::string gbk_carry_;
};

struct DecodedText {
  std::string text;
  std::optional<std::string> detected;  // "gbk" when the GBK fallback decoded the buffer
};

/// Decodes a whole buffer. A known label decodes with its encoding (a byte-order
/// mark wins). Otherwise valid UTF-8 is returned unchanged, else GBK is tried, else
/// the bytes are read as UTF-8 with U+FFFD for invalid sequences.
DecodedText decode_with_encoding(std::optional<std::string_view> label, std::string_view bytes);

/// Strict GB18030 decoding for the fallbacks: none for pure ASCII, for any NUL byte,
/// and for anything that is not complete, well-formed GB18030.
std::optional<std::string> try_decode_gbk(std::string_view bytes);

}  // namespace vorn
