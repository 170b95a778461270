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
