#pragma once
// Stripping terminal control sequences from decoded text, one chunk at a time.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

/// Where the stripper stands between two characters.
enum class StripState : std::uint8_t {
  kGround,               // ordinary text
  kEscape,               // an ESC was read
  kControlSequence,      // inside CSI, collecting parameters until the final character
  kControlString,        // inside OSC, DCS, SOS, PM or APC: everything is dropped
  kControlStringEscape,  // an ESC inside a control string
  kSkipOne,              // exactly one more character belongs to the escape sequence
};

/// The stripper's state machine. In `kTranslate` mode it keeps BS, TAB, LF and CR,
/// turns cursor-forward and cursor-back into spaces and backspaces, cursor-to-column
/// 1 into CR and the two erase-in-line sequences into the erase marks, for a reader
/// that renders the lines (a session). `kTranslateKeepLine` does the same but drops
/// the erase-in-line sequences: for text that reaches its reader as it is (a
/// command's captured output), where a mark would stay a stray private-use
/// character. In `kRemoveAll` mode it removes every escape sequence and every
/// control character except LF.
class ControlStripper {
 public:
  enum class Mode : std::uint8_t { kTranslate, kTranslateKeepLine, kRemoveAll };

  explicit ControlStripper(Mode mode = Mode::kTranslate) : mode_(mode) {}

  /// Strips `text`, continuing from the state the previous call left.
  std::string strip(std::string_view text);
  /// strip, appending to `out`.
  void strip_to(std::string_view text, std::string& out);

  StripState state() const { return state_; }

 private:
  // What a finished control sequence leaves in the text: `text`, then `repeat`
  // copies of `fill`.
  struct SequenceText {
    std::string_view text;
    std::size_t repeat = 0;
    char fill = 0;
  };
  SequenceText sequence_text(char32_t final_char, std::string_view params) const;
  void finish_sequence(char32_t final_char, std::string_view params, std::string& out) const;
  std::size_t strip_ground_spans(std::string_view text, std::size_t pos, std::size_t run,
                                 std::string& out) const;

  // Parameter bytes of the control sequence being read; the length test comes before
  // each append, so a character appended at 31 bytes may leave up to 35.
  static constexpr std::size_t kParamLimit = 32;

  Mode mode_;
  StripState state_ = StripState::kGround;
  std::string param_buffer_;
};

/// Removes escape sequences and every control character except LF.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace vorn
