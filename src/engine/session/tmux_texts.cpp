/*
 * Builds the shell commands and control-mode lines that drive a tmux session, and reads back what
 * tmux prints. It keeps no state: text goes in and text comes out, and the one buffer that lives
 * between calls, `carry`, belongs to the caller. Writers and readers come in pairs whose formats
 * must change together: the pane probe with pane_replay_text, the notes and the history script
 * with read_pane_history. Control-mode output is first cut into lines, then classified and
 * unescaped. Names go into commands unquoted, so they must pass is_valid_tmux_name first.
 */
#include "engine/session/tmux_texts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr std::size_t kSendKeysBytesPerLine = 200;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The words are views into `s` and must not outlive it. Runs of blanks give no empty word, so a
// field tmux leaves empty shifts those after it; LF does not separate, as callers pass one line.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
      ++i;
    const std::size_t start = i;
    while (i < s.size() &&
           !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
      ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace

// Different labels can give the same name: "a.b" and "a_b" both become "vorn-a_b". An empty label
// gives the bare "vorn-", which is_valid_tmux_name refuses.
std::string tmux_session_name(std::string_view label) {
  std::string out = "vorn-";
  std::size_t pos = 0;
  while (pos < label.size()) {
    const std::size_t start = pos;
    utf8_next(label, pos);
    const char c = label[start];
    // A character of several bytes has moved pos by more than one, so it gives a single '_': "db
    // é" becomes "vorn-db__".
    out += pos - start == 1 && (is_ascii_alnum(c) || c == '-') ? c : '_';
  }
  return out;
}

bool is_valid_tmux_name(std::string_view name) {
  constexpr std::string_view kPrefix = "vorn-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string tmux_target(std::string_view tmux_name) { return "=" + std::string(tmux_name) + ":"; }

std::string tmux_new_session_command(std::string_view tmux_name, std::uint16_t cols,
                                     std::uint16_t rows,
                                     const std::optional<std::string>& command) {
  std::string out = "tmux new-session -d -s " + std::string(tmux_name) + " -x " +
                    std::to_string(cols) + " -y " + std::to_string(rows);
  if (command) out += " " + shell_quote(*command);
  return out;
}

std::string tmux_pane_probe_command(std::string_view tmux_name) {
  const std::string t = tmux_target(tmux_name);
  // The header comes first and on one line, since pane_replay_text cuts at the first LF; the &&
  // leaves out the capture when the display command fails.
  return "tmux display -p -t " + t +
         " 'VORN #{cursor_x} #{cursor_y} #{alternate_on} #{pane_dead}' && tmux capture-pane -p -e "
         "-t " +
         t;
}

std::optional<std::string> pane_replay_text(std::string_view probe_output) {
  const std::size_t lf = probe_output.find('\n');
  const std::string_view header = probe_output.substr(0, lf);
  std::string_view content =
      lf == std::string_view::npos ? std::string_view() : probe_output.substr(lf + 1);
  if (header.size() <= 4 || !header.starts_with("VORN ")) return std::nullopt;
  const auto words = split_white(header.substr(5));
  if (words.size() < 2) return std::nullopt;
  const auto x = read_decimal_with_sign<std::uint16_t>(words[0]);
  const auto y = read_decimal_with_sign<std::uint16_t>(words[1]);
  if (!x || !y) return std::nullopt;
  const bool alt = words.size() >= 3 && words[2] == "1";

  std::string out;
  if (alt) out += "\x1b[?1049h";
  // The switch to the alternate screen has to precede this clear, or the main screen would be
  // wiped instead.
  out += "\x1b[H\x1b[2J";
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = content.find('\n', start);
    out.append(content.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += "\r\n";
    start = end + 1;
  }
  // tmux counts cells from 0 and the escape from 1, row first: x 4, y 2 gives ESC[3;5H. The reset
  // before it keeps the last cell's colours off what the shell prints next.
  out += "\x1b[0m\x1b[" + std::to_string(*y + 1) + ";" + std::to_string(*x + 1) + "H";
  return out;
}

std::string tmux_kill_session_command(std::string_view tmux_name) {
  const std::string name(tmux_name);
  // The client name is read last, so it may hold spaces. Failures in the loop do not stop the
  // script, whose exit status is that of kill-session.
  return "tmux list-clients -t =" + name +
         " -F '#{client_control_mode} #{client_pid} #{client_name}' 2>/dev/null | while read -r c "
         "p n; "
         "do [ \"$c\" = 1 ] && { tmux detach-client -t \"$n\"; kill -HUP \"$p\"; } 2>/dev/null; "
         "done; "
         "true; tmux kill-session -t =" +
         name;
}

std::string tmux_input_mark(std::string_view tmux_name, const std::optional<std::string>& run_id) {
  const std::string t = tmux_target(tmux_name);
  // tmux expands the formats when it runs the line, before the keys that follow it.
  std::string out = fmt::format(
      "set-option -t {} -F @vorn-input '#{{history_size}} #{{cursor_y}} #{{cursor_x}} "
      "{}'\n",
      t, run_id ? std::string_view(*run_id) : std::string_view("-"));
  // Other input leaves an earlier run's note standing, so where that run began is not lost.
  if (run_id) {
    out += fmt::format("set-option -t {} -F @vorn-run '#{{history_size}} #{{cursor_y}} {}'\n", t,
                       *run_id);
  }
  return out;
}

std::string tmux_forget_run(std::string_view tmux_name) {
  return fmt::format("set-option -t {} -u @vorn-run\n", tmux_target(tmux_name));
}

// The script splits tmux's answer into $1 to $11: four pane values, the input's note in $5 to $8,
// the run's in $9 to $11. With 150 rows of history now, the cursor on row 10 and an input noted at
// 120 and 7, i is 127 - 150 = -23; a run noted at 100 and 5 gives s = -45. So rows -45 to -24 come
// before the marker and -23 to 10 after it. Both are clamped between the oldest row and the
// cursor's.
std::string tmux_history_command(std::string_view tmux_name, std::string_view nonce) {
  // Rows are numbered as capture-pane takes them: 0 the top of the screen, the history
  // above it negative. A noted row is its history size and cursor row at the time, so it
  // is that sum less the history size now (while no row has left the history). Notes
  // that are not numbers (someone else's) are not used.
  return fmt::format(
      "set -- $(tmux display -p -t {t} '#{{history_size}} #{{cursor_y}} #{{history_limit}} "
      "#{{alternate_on}} #{{@vorn-input}} #{{@vorn-run}}'); "
      "printf '%s\\n' \"VORN_HISTORY_{n} $*\"; "
      "case \"$1$2$3$4$5$6$7$9${{10}}\" in *[!0-9]*) set --;; esac; "
      "if [ $# -ge 8 ] && [ \"$4\" = 0 ]; then "
      "lo=$((0 - $1)); i=$(($5 + $6 - $1)); s=$i; "
      "[ $# -ge 11 ] && [ $(($9 + ${{10}} - $1)) -lt $s ] && s=$(($9 + ${{10}} - $1)); "
      "[ $1 -ge $3 ] && s=$lo && i=$lo; "
      "[ $i -gt $2 ] && i=$2; [ $i -lt $lo ] && i=$lo; [ $s -gt $i ] && s=$i; "
      "[ $s -lt $lo ] && s=$lo; "
      "[ $s -lt $i ] && tmux capture-pane -p -J -S $s -E $((i - 1)) -t {t}; "
      "printf '%s\\n' VORN_INPUT_{n}; tmux capture-pane -p -J -S $i -E $2 -t {t}; fi; true",
      fmt::arg("t", tmux_target(tmux_name)), fmt::arg("n", nonce));
}

std::optional<PaneHistory> read_pane_history(std::string_view output, std::string_view nonce) {
  const std::string head = "VORN_HISTORY_" + std::string(nonce) + " ";
  const std::string split = "VORN_INPUT_" + std::string(nonce) + "\n";
  if (!output.starts_with(head)) return std::nullopt;
  const std::size_t header_end = output.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;
  // history size, cursor row, history limit, alternate screen; the input's history
  // size, row, column and run; the run's history size, row and id.
  const auto words = split_white(output.substr(head.size(), header_end - head.size()));
  const std::string_view rest = output.substr(header_end + 1);
  const std::size_t at = rest.starts_with(split) ? 0 : rest.find("\n" + split);
  if (words.size() < 8 || at == std::string_view::npos) return std::nullopt;
  // Takes eight lowercase letters or digits; the "-" of other input and any foreign text give
  // none.
  const auto run_id = [](std::string_view word) -> std::optional<std::string> {
    const bool ok = word.size() == 8 && std::all_of(word.begin(), word.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                    });
    return ok ? std::optional<std::string>(word) : std::nullopt;
  };
  PaneHistory h;
  const std::size_t before = at == 0 ? 0 : at + 1;
  h.text = std::string(rest.substr(0, before));
  std::string_view since = rest.substr(before + split.size());
  if (since.ends_with('\n')) since.remove_suffix(1);
  // The input began at the noted column of its row (each character one column), unless
  // everything counts as since the input (its row was not where it was noted).
  const auto number = [&](std::size_t k) {
    return read_decimal<std::int64_t>(words[k]).value_or(-1);
  };
  // The sum the script uses: 120 + 7 - 150 = -23 is not below the cursor's row 10, so the row was
  // kept. When a clear moved the cursor above the noted row, the script has clamped the start and
  // the noted column means nothing.
  const std::int64_t history = number(0), limit = number(2);
  const bool row_kept =
      history >= 0 && history < limit && number(4) + number(5) - history <= number(1);
  std::size_t column = 0;
  if (row_kept) {
    const std::size_t row_end = std::min(since.find('\n'), since.size());
    // Turns columns into bytes without leaving the first row: column 3 of "é$ ls" is byte 4.
    for (std::int64_t n = number(6); n > 0 && column < row_end; --n) (void)utf8_next(since, column);
  }
  // Must come before the append, while text holds only the rows before the input.
  h.input_at = h.text.size() + column;
  h.text.append(since);
  h.input_run = run_id(words[7]);
  if (words.size() >= 11) h.pending_run = run_id(words[10]);
  return h;
}

std::string tmux_send_keys_hex(std::string_view target, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 450 bytes give lines of 200, 200 and 50; no bytes give no line. Hex keeps an LF or a quote in
  // the input from ending or changing the command.
  for (std::size_t start = 0; start < bytes.size(); start += kSendKeysBytesPerLine) {
    out += "send-keys -t ";
    out += target;
    out += " -H";
    for (char c : bytes.substr(start, kSendKeysBytesPerLine)) {
      const auto b = static_cast<unsigned char>(c);
      out += ' ';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += '\n';
  }
  return out;
}

std::string tmux_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      // For "\033" the digits give 0, 3 << 3 and 3, that is 27, the ESC byte.
      const unsigned v = (static_cast<unsigned>(text[i + 1] - '0') << 6) |
                         (static_cast<unsigned>(text[i + 2] - '0') << 3) |
                         static_cast<unsigned>(text[i + 3] - '0');
      out += static_cast<char>(v & 0xFF);
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

ControlLine tmux_control_line(std::string_view line) {
  // A CR left on would keep "%exit" from matching and end up in the pane's output.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kOutput = "%output ";
  if (line.starts_with(kOutput)) {
    const std::string_view rest = line.substr(kOutput.size());
    const std::size_t space = rest.find(' ');
    const std::string_view data =
        space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return {ControlLine::Kind::kOutput, tmux_unescape(data)};
  }
  if (line == "%exit" || line.starts_with("%exit ")) return {ControlLine::Kind::kExit, {}};
  return {};
}

std::vector<std::string> split_control_lines(std::string& carry, std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = chunk.find('\n', start);
    if (lf == std::string_view::npos) break;
    // Chunks "%out" and "put %1 a", LF, "%ex" give the line "%output %1 a" and leave "%ex" in
    // carry.
    carry.append(chunk.substr(start, lf - start));
    lines.push_back(std::move(carry));
    carry.clear();
    start = lf + 1;
  }
  carry.append(chunk.substr(start));
  return lines;
}

std::optional<std::string> login_shell_override(const ShellProbe& probe) {
  static constexpr std::string_view kNotPosix[] = {"nu",   "rc",   "es",    "csh",    "fish",
                                                   "tcsh", "pwsh", "xonsh", "elvish", "powershell"};
  const std::size_t slash = probe.shell.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(probe.shell)
                                    : std::string_view(probe.shell).substr(slash + 1);
  // Only the whole file name counts: "/usr/bin/fish" matches "fish". An empty or unlisted shell
  // gives none.
  for (std::string_view n : kNotPosix) {
    if (n == name) return std::string(probe.bash ? "bash -l" : "sh -l");
  }
  return std::nullopt;
}

}  // namespace vorn
