#include "engine/session/markers.hpp"

#include <charconv>

#include "core/shell_quote.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr std::string_view kBashHook =
    R"(__vorn_p(){ local e=$?; printf '\033]6973;P;%s\007' "$e"; return $e; }; case "${PROMPT_COMMAND-}" in *__vorn_p*) ;; *) PROMPT_COMMAND="__vorn_p${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac)";
constexpr std::string_view kZshHook =
    R"(__vorn_p(){ printf '\033]6973;P;%s\007' "$?"; }; (( ${precmd_functions[(I)__vorn_p]} )) || precmd_functions=(__vorn_p $precmd_functions))";
constexpr std::string_view kPosixHook =
    R"(case "$PS1" in *6973*) ;; *) PS1="$(printf '\033]6973;P;')\$?$(printf '\007')$PS1";; esac)";

constexpr std::string_view kOpener = "\x1b]6973;P";
// A mark's opener with no BEL within this many bytes is not a mark.
constexpr std::size_t kMaxMarkBytes = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The command as printf "%b" rebuilds it: TAB, LF, CR and backslash by their escapes,
// other controls below 0x20 and DEL as \0 and three octal digits.
std::string printf_escaped(std::string_view command) {
  std::string out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(command, pos);
    switch (c) {
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          const auto v = static_cast<unsigned>(c);
          out += "\\0";
          out += static_cast<char>('0' + ((v >> 6) & 7));
          out += static_cast<char>('0' + ((v >> 3) & 7));
          out += static_cast<char>('0' + (v & 7));
        } else {
          out.append(command.substr(start, pos - start));
        }
    }
  }
  return out;
}

std::optional<std::int64_t> mark_status(std::string_view content) {
  if (content.empty() || content.front() != ';') return std::nullopt;
  auto trimmed = trim_unicode_whitespace(content.substr(1));
  if (!trimmed || trimmed->empty()) return std::nullopt;
  std::string_view digits = *trimmed;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string text = negative ? "-" : "";
  text.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string install_prompt_hook() {
  std::string line = R"( if [ -n "${BASH_VERSION-}" ]; then eval )";
  line += shell_quote(kBashHook);
  line += R"(; elif [ -n "${ZSH_VERSION-}" ]; then eval )";
  line += shell_quote(kZshHook);
  line += "; else eval ";
  line += shell_quote(kPosixHook);
  line += "; fi\n";
  return line;
}

std::string prompt_hook_prefix() {
  const std::string line = install_prompt_hook();
  return line.substr(1, line.size() - 2) + ";";
}

std::string session_run_line(std::string_view command, std::string_view run_id, bool with_hook) {
  const std::string_view trimmed = trim_end_unicode_whitespace(command);
  bool has_control = false;
  for (std::size_t pos = 0; pos < trimmed.size() && !has_control;) {
    has_control = is_control(utf8_next(trimmed, pos));
  }
  const std::string quoted = has_control
                                 ? "\"$(printf '%b' " + shell_quote(printf_escaped(trimmed)) + ")\""
                                 : shell_quote(trimmed);
  std::string line = " ";
  if (with_hook) line += prompt_hook_prefix() + " ";
  line += "printf '%s_%s\\n' __VORN_B ";
  line += run_id;
  line += "; eval ";
  line += quoted;
  line += "; printf '\\n%s_%s_%s\\n' __VORN_E ";
  line += run_id;
  line += " \"$?\"\n";
  return line;
}

std::vector<MarkSegment> scan_prompt_marks(std::string& carry, std::string_view chunk) {
  std::string data = std::move(carry);
  carry.clear();
  data.append(chunk);
  const std::string_view view = data;
  std::vector<MarkSegment> out;
  auto text = [&](std::size_t from, std::size_t to) {
    if (to > from) out.emplace_back(std::string(view.substr(from, to - from)));
  };
  std::size_t i = 0;
  for (;;) {
    const std::size_t p = view.find(kOpener, i);
    if (p != std::string_view::npos) {
      const std::size_t bel = view.find('\x07', p + kOpener.size());
      if (bel != std::string_view::npos) {
        text(i, p);
        out.emplace_back(
            PromptMark{mark_status(view.substr(p + kOpener.size(), bel - p - kOpener.size()))});
        i = bel + 1;
        continue;
      }
      if (view.size() - p < kMaxMarkBytes) {
        text(i, p);
        carry.assign(view.substr(p));
        return out;
      }
      // An opener without BEL for too long is ordinary text.
    }
    // Keep a tail that may be the start of an opener.
    std::size_t keep = 0;
    for (std::size_t k = std::min<std::size_t>(kOpener.size() - 1, view.size() - i); k >= 1; --k) {
      const std::size_t at = view.size() - k;
      if (view.substr(at) == kOpener.substr(0, k) && utf8_is_boundary(view, at)) {
        keep = k;
        break;
      }
    }
    text(i, view.size() - keep);
    carry.assign(view.substr(view.size() - keep));
    return out;
  }
}

}  // namespace vorn
