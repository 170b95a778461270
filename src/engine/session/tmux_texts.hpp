#pragma once
// The texts of persistent sessions, which keep their shell in a tmux session on the host
// and talk to it through a control-mode client (tmux -C): names, the commands that make,
// probe and kill the tmux session, the input lines, and the reading of control lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// "vorn-" and the label with every character but ASCII letters, digits and '-'
/// replaced by one '_'.
std::string tmux_session_name(std::string_view label);

/// Whether a stored tmux name is one we made: "vorn-" followed by one or more ASCII
/// letters, digits, '_' or '-'. Only such names go into remote commands unquoted.
bool is_valid_tmux_name(std::string_view name);

/// The exact-match target of a tmux name's current pane: "={name}:".
std::string tmux_target(std::string_view tmux_name);

/// "tmux new-session -d -s NAME -x COLS -y ROWS", and the quoted command when given.
std::string tmux_new_session_command(std::string_view tmux_name, std::uint16_t cols,
                                     std::uint16_t rows, const std::optional<std::string>& command);

/// Prints "VORN x y alt dead" and the pane's lines with their escapes.
std::string tmux_pane_probe_command(std::string_view tmux_name);

/// Escape text that repaints a fresh screen with the probed pane (cursor, alternate
/// screen, content); none when the header is not "VORN x y ...".
std::optional<std::string> pane_replay_text(std::string_view probe_output);

/// Detaches and hangs up every control-mode client of the session, then kills it.
std::string tmux_kill_session_command(std::string_view tmux_name);

/// Control-mode lines that note in the tmux session where the input about to be typed
/// begins, as the pane's history size, cursor row and column ("@vorn-input", with the id
/// of the `session run` that types it, or "-" for other input), and for a run its row
/// ("@vorn-run", the run whose end is still to be reported): what a later daemon reads
/// back to know what the pane printed since, and where a run's output begins.
std::string tmux_input_mark(std::string_view tmux_name, const std::optional<std::string>& run_id);

/// The control-mode line that drops the note of a run ("@vorn-run"): none is pending.
std::string tmux_forget_run(std::string_view tmux_name);

/// A shell script printing the line "VORN_HISTORY_{nonce}" with the pane's history size,
/// cursor row, history limit, alternate-screen flag and the two notes; then, when there
/// is a note of an input and the pane shows its main screen, the rows from the noted run
/// (when it came earlier) up to the input, a line "VORN_INPUT_{nonce}" and the rows from
/// the input to the cursor's. With a full history (rows may have gone since) all of it
/// counts as since the input.
std::string tmux_history_command(std::string_view tmux_name, std::string_view nonce);

/// What the pane printed since the last input that a daemon typed into it.
struct PaneHistory {
  std::string text{};                        // the rows read back, the cursor's last, no LF
  std::size_t input_at = 0;                  // where the last input begins
  std::optional<std::string> input_run{};    // the run that typed the last input
  std::optional<std::string> pending_run{};  // the run whose end was still to be reported

  bool operator==(const PaneHistory&) const = default;
};

/// Reads the part of a probe's output that `tmux_history_command` printed (from its
/// first line on); none without a note of an input.
std::optional<PaneHistory> read_pane_history(std::string_view output, std::string_view nonce);

/// Control-mode input lines "send-keys -t TARGET -H hh hh ..." of at most 200 bytes each.
std::string tmux_send_keys_hex(std::string_view target, std::string_view bytes);

/// tmux's escaped output: a backslash and three octal digits give that byte, two
/// backslashes give one; everything else, bytes >= 0x80 included, is copied raw.
std::string tmux_unescape(std::string_view text);

/// What one control-mode line says.
struct ControlLine {
  enum class Kind : std::uint8_t { kOutput, kExit, kOther };
  Kind kind = Kind::kOther;
  std::string bytes{};  // kOutput: the pane's output

  bool operator==(const ControlLine&) const = default;
};

/// Classifies one line of control-mode output (without its LF).
ControlLine tmux_control_line(std::string_view line);

/// Cuts control-mode output into lines at LF, on bytes (output is not text until
/// unescaped); a line cut off at the end waits in `carry` for the next chunk.
std::vector<std::string> split_control_lines(std::string& carry, std::string_view chunk);

/// What the host's probe said before the shell starts.
struct ShellProbe {
  std::string shell{};  // $SHELL
  bool tmux = false;
  bool bash = false;
};

/// "bash -l" (or "sh -l" without bash) for a login shell that is not a POSIX shell.
std::optional<std::string> login_shell_override(const ShellProbe& probe);

}  // namespace vorn
