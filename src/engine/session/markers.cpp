/*
 * Builds the lines typed into a remote shell and recognizes their traces in what that shell prints
 * back. The builders and the recognizers share the constants below, so a change to a typed line
 * has to keep both sides in step. Recognition comes in three grades: a line that holds such a
 * trace, a line that holds all of it, and an unfinished line that may still grow into it.
 * scan_prompt_marks stands apart: it cuts the hook's status marks out of chunked output, and the
 * caller's carry is its sole state between calls.
 */
#include "engine/session/markers.hpp"

#include <algorithm>

#include "core/decimal.hpp"
#include "core/shell_quote.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

// The function saves `$?` first and returns it, so commands after it in PROMPT_COMMAND still see
// the user's status. The `case` keeps a second install from adding it twice, and `:+;` puts in the
// separator when there was something to keep.
constexpr std::string_view kBashHook =
    R"(__vorn_p(){ local e=$?; printf '\033]6973;P;%s\007' "$e"; return $e; }; case "${PROMPT_COMMAND-}" in *__vorn_p*) ;; *) PROMPT_COMMAND="__vorn_p${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac)";
// `(I)` gives 0 when the name is not in the array, which makes `(( 0 ))` fail and `||` put the
// function in front.
constexpr std::string_view kZshHook =
    R"(__vorn_p(){ printf '\033]6973;P;%s\007' "$?"; }; (( ${precmd_functions[(I)__vorn_p]} )) || precmd_functions=(__vorn_p $precmd_functions))";
// Without a prompt function the mark goes into PS1 itself: both printf calls run once at install,
// while `\$?` stays unexpanded and is read at each prompt.
constexpr std::string_view kPosixHook =
    R"(case "$PS1" in *6973*) ;; *) PS1="$(printf '\033]6973;P;')\$?$(printf '\007')$PS1";; esac)";

// The ';' before the status is not part of the opener: mark_status checks it, so a mark without it
// is still cut out, with no status.
constexpr std::string_view kOpener = "\x1b]6973;P";
// A mark's opener with no BEL within this many bytes is not a mark.
constexpr std::size_t kMaxMarkBytes = 64;

// The words of a run line that its echo shows and its output never does.
constexpr std::string_view kRunLineStart = "printf '%s_%s\\n' __VORN_B ";
// The blank after __VORN_E is what tells the echo from the printed marker, which has '_' there.
// The leading `\n` puts the marker at the start of a line even after output that ends without LF.
constexpr std::string_view kRunLineEnd = "; printf '\\n%s_%s_%s\\n' __VORN_E ";
constexpr std::string_view kHookName = "__vorn_p";
// Ends at the quote that opens the bash hook, so an echo cut off just before the hook's name is
// still known.
constexpr std::string_view kHookStart = R"(if [ -n "${BASH_VERSION-}" ]; then eval ')";
constexpr std::string_view kLocaleStart = " export LANG=";
constexpr std::string_view kLocaleAll = " LC_ALL=";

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
      // Doubled, or "%b" would turn a `\n` written in the command into a real LF.
      case U'\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          const auto v = static_cast<unsigned>(c);
          out += "\\0";
          // Three digits each time, so that a digit following in the command is not read into the
          // escape: ESC (0x1B) gives \0033, DEL gives \0177.
          out += static_cast<char>('0' + ((v >> 6) & 7));
          out += static_cast<char>('0' + ((v >> 3) & 7));
          out += static_cast<char>('0' + (v & 7));
        } else {
          // The original bytes are copied, not the decoded character, so a multi-byte character
          // passes whole.
          out.append(command.substr(start, pos - start));
        }
    }
  }
  return out;
}

// `content` is what stands between opener and BEL: ";0" gives 0, while "" and ";" give no status.
std::optional<std::int64_t> mark_status(std::string_view content) {
  if (content.empty() || content.front() != ';') return std::nullopt;
  auto trimmed = trim_unicode_whitespace(content.substr(1));
  if (!trimmed || trimmed->empty()) return std::nullopt;
  return read_decimal_with_sign<std::int64_t>(*trimmed);
}

bool has_blank(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

// The locale switch's echo, after a prompt that ends in a blank or alone on its line.
bool is_locale_echo(std::string_view line) {
  const std::size_t at = line.rfind(kLocaleStart);
  if (at == std::string_view::npos) return false;
  // The switch's own leading blank is part of kLocaleStart, so a prompt needs a blank of its own
  // before it.
  if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') return false;
  const std::string_view rest = line.substr(at + kLocaleStart.size());
  const std::size_t all = rest.find(kLocaleAll);
  if (all == std::string_view::npos) return false;
  const std::string_view lang = rest.substr(0, all);
  // Both locales must be equal with nothing after them: " export LANG=C.UTF-8 LC_ALL=C.UTF-8"
  // passes, a user's export with two different values does not.
  return !lang.empty() && !has_blank(lang) && rest.substr(all + kLocaleAll.size()) == lang;
}

// A word as the shell reads it from shell_quote's output: '...' with '\'' for a quote
// inside, or a bare word.
std::string unquote_word(std::string_view word) {
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::string(word);
  std::string out;
  const std::string_view inner = word.substr(1, word.size() - 2);
  for (std::size_t i = 0; i < inner.size();) {
    // 'it'\''s' has the inner text it'\''s: at i = 2 the four characters become one quote, and the
    // result is it's.
    if (inner.substr(i, 4) == "'\\''") {
      out += '\'';
      i += 4;
    } else {
      out += inner[i++];
    }
  }
  return out;
}

// Whether `text` is the start of the locale switch " export LANG={0} LC_ALL={0}" for
// some locale {0}, which only the host's facts name.
bool starts_locale_switch(std::string_view text) {
  if (text.size() <= kLocaleStart.size()) return kLocaleStart.starts_with(text);
  if (!text.starts_with(kLocaleStart)) return false;
  const std::string_view rest = text.substr(kLocaleStart.size());
  const std::size_t blank = rest.find_first_of(" \t");
  if (blank == std::string_view::npos) return true;  // the locale is still coming
  // An empty locale or a tab cannot come from locale_switch_line.
  if (blank == 0 || rest[blank] != ' ') return false;
  const std::string_view lang = rest.substr(0, blank);
  const std::string_view tail = rest.substr(blank);
  if (tail.size() <= kLocaleAll.size()) return kLocaleAll.starts_with(tail);
  // The second locale must so far repeat the first: after LANG=en_US.UTF-8, " LC_ALL=en_" may go
  // on, " LC_ALL=de" may not.
  return tail.starts_with(kLocaleAll) && lang.starts_with(tail.substr(kLocaleAll.size()));
}

bool is_run_id(std::string_view id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

// Each hook is quoted whole and given to eval, so a shell parses just the branch it takes; zsh's
// array syntax in the open would be a syntax error in a plain POSIX shell before any test ran.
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

// The status is right because `"$?"` is expanded directly after the eval. `run_id` goes in
// unquoted and has to be eight characters of a-z and 0-9, or the recognizers miss the line.
std::string session_run_line(std::string_view command, std::string_view run_id, bool with_hook) {
  const std::string_view trimmed = trim_end_unicode_whitespace(command);
  bool has_control = false;
  for (std::size_t pos = 0; pos < trimmed.size() && !has_control;) {
    has_control = is_control(utf8_next(trimmed, pos));
  }
  // Typed raw, a LF would submit the line early and a TAB could start completion. The command
  // substitution drops trailing LFs, which the trim above has already removed.
  const std::string quoted = has_control
                                 ? "\"$(printf '%b' " + shell_quote(printf_escaped(trimmed)) + ")\""
                                 : shell_quote(trimmed);
  std::string line = " ";
  // run_echo_as_typed strips exactly this prefix and blank, so the spacing must match there.
  if (with_hook) line += prompt_hook_prefix() + " ";
  line += kRunLineStart;
  line += run_id;
  line += "; eval ";
  line += quoted;
  line += kRunLineEnd;
  line += run_id;
  line += " \"$?\"\n";
  return line;
}

std::string locale_switch_line(std::string_view locale) {
  std::string line(kLocaleStart);
  line += locale;
  line += kLocaleAll;
  line += locale;
  line += '\n';
  return line;
}

bool is_marker_line(std::string_view line) {
  return line.starts_with("__VORN_B_") || line.starts_with("__VORN_E_");
}

// Searches anywhere in the line, since a prompt usually stands before the echo. "__VORN_E " also
// catches the tail of a run line whose head is on another line.
bool is_typed_echo(std::string_view line) {
  return line.find(kRunLineStart) != std::string_view::npos ||
         line.find("__VORN_E ") != std::string_view::npos ||
         line.find(kHookName) != std::string_view::npos ||
         line.find(kHookStart) != std::string_view::npos || is_locale_echo(line);
}

bool is_own_line(std::string_view line) { return is_marker_line(line) || is_typed_echo(line); }

bool is_whole_own_line(std::string_view line) {
  line = trim_end_unicode_whitespace(line);
  constexpr std::string_view kBegin = "__VORN_B_";
  constexpr std::string_view kEnd = "__VORN_E_";
  if (line.starts_with(kBegin)) return line.size() == kBegin.size() + 8;
  if (line.starts_with(kEnd)) {
    // Nine is the id and its '_'. The clamp keeps substr in range on a short line; the size test
    // then asks for at least one digit, so "__VORN_E_abcd1234_0" is whole and "__VORN_E_abcd1234_"
    // is not.
    const std::string_view status = line.substr(std::min(line.size(), kEnd.size() + 9));
    return line.size() > kEnd.size() + 9 && line[kEnd.size() + 8] == '_' &&
           std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  // Tested before the hook's name, because a run line with the hook prefix holds that name too but
  // ends differently.
  if (line.find(kRunLineEnd) != std::string_view::npos) return line.ends_with(" \"$?\"");
  if (line.find(kHookName) != std::string_view::npos) return line.ends_with("; fi");
  return is_locale_echo(line);
}

bool may_become_marker_line(std::string_view line) {
  constexpr std::string_view kMarkerStart = "__VORN_";
  // Works both ways: "__VO" may still grow into a marker, "__VORN_B_ab" has begun one. The empty
  // line is ruled out because it is a start of everything.
  return !line.empty() && (line.starts_with(kMarkerStart) || kMarkerStart.starts_with(line));
}

bool may_become_typed_echo(std::string_view line) {
  static const std::string hook = [] {
    std::string typed = install_prompt_hook();
    typed.pop_back();
    return typed;
  }();
  // A run line with the hook begins as the hook line does.
  static const std::string run = " " + std::string(kRunLineStart);
  // Only the presence of a position counts here; an echo at position 0 is a match as well.
  if (echo_in_progress(line, hook) || echo_in_progress(line, run)) return true;
  for (std::size_t at = line.find(" e"); at != std::string_view::npos;
       at = line.find(" e", at + 1)) {
    // As is_locale_echo: after a prompt that ends in a blank, or alone on its line.
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
    if (starts_locale_switch(line.substr(at))) return true;
  }
  return false;
}

std::optional<std::size_t> echo_in_progress(std::string_view line, std::string_view typed) {
  if (typed.size() < 2) return std::nullopt;
  const std::string_view head = typed.substr(0, 2);
  // For the line "$  pr" and a typed " printf", the head " p" is found at 2, the rest " pr" starts
  // the typed line, and 2 is returned. Later places are tried because the prompt may hold the head
  // too.
  for (std::size_t at = line.find(head); at != std::string_view::npos;
       at = line.find(head, at + 1)) {
    if (typed.starts_with(line.substr(at))) return at;
  }
  return std::nullopt;
}

std::optional<std::string> run_echo_as_typed(std::string_view line) {
  line = trim_end_unicode_whitespace(line);
  const std::size_t start = line.find(kRunLineStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t id_at = start + kRunLineStart.size();
  constexpr std::string_view kEval = "; eval ";
  // The id check comes first: it fails on a short line, which keeps the second substr from
  // starting past the end.
  if (!is_run_id(line.substr(id_at, 8)) || line.substr(id_at + 8, kEval.size()) != kEval) {
    return std::nullopt;
  }
  const std::size_t command_at = id_at + 8 + kEval.size();
  // The last occurrence, since the command may itself hold these words.
  const std::size_t end = line.rfind(kRunLineEnd);
  if (end == std::string_view::npos || end < command_at) return std::nullopt;
  const std::string_view tail = line.substr(end + kRunLineEnd.size());
  if (tail.size() != 13 || !is_run_id(tail.substr(0, 8)) || tail.substr(8) != " \"$?\"") {
    return std::nullopt;
  }
  std::string_view before = line.substr(0, start);
  static const std::string hook = prompt_hook_prefix() + " ";
  if (before.ends_with(hook)) before.remove_suffix(hook.size());
  if (!before.ends_with(' ')) return std::nullopt;
  // "$  printf ..." with the command ls leaves "$ " here and so becomes "$ ls".
  before.remove_suffix(1);  // the run line's own leading blank
  if (trim_end_unicode_whitespace(before).empty()) return std::nullopt;
  std::string_view word = line.substr(command_at, end - command_at);
  constexpr std::string_view kRebuilt = "\"$(printf '%b' ";
  std::string command;
  // The size test keeps the opening and closing parts from overlapping in a short word.
  if (word.starts_with(kRebuilt) && word.ends_with(")\"") && word.size() >= kRebuilt.size() + 2) {
    command = unquote_word(word.substr(kRebuilt.size(), word.size() - kRebuilt.size() - 2));
  } else {
    command = unquote_word(word);
  }
  return std::string(before) + command;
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
  // `i` is the first byte not handed out yet; each return leaves the bytes from there either in
  // `out` or in `carry`.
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
      // An unfinished mark waits for the next chunk, and the text before it goes out now.
      if (view.size() - p < kMaxMarkBytes) {
        text(i, p);
        carry.assign(view.substr(p));
        return out;
      }
      // An opener without BEL for too long is ordinary text.
    }
    // Keep a tail that may be the start of an opener.
    std::size_t keep = 0;
    // Longest tail first, at most seven of the opener's eight bytes: a chunk ending in "ok" ESC
    // "]69" gives "ok" as text and carries four bytes.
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
