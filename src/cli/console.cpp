/*
 * Sends text to the standard streams, converting it when a legacy encoding is in force. The
 * encoding is chosen once from the environment, the terminal state and the locale, then shared by
 * the plain and JSON conversions. Printing converts first, then writes under the stream's own
 * lock, and remembers the first failure on standard output. The functions that take the facts or
 * the encoding as arguments hold the rules; the others feed them the process-wide choice.
 */
#include "cli/console.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "os/console.hpp"

namespace vorn {
namespace {

// Changes ASCII letters only, so the result does not depend on the current locale.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The WHATWG Shift_JIS encoder maps three characters that ICU's converter lacks.
std::optional<std::string> shift_jis_extra(char32_t cp) {
  switch (cp) {
    case 0x00A5:
      return std::string("\x5C");
    case 0x203E:
      return std::string("\x7E");
    case 0x2212:
      return std::string("\x81\x7C");
    default:
      return std::nullopt;
  }
}

std::mutex& stream_mutex(os::StdStream s) {
  // Function-local statics are initialised thread-safely on first use, and each stream has its own
  // mutex, so output on one does not wait for the other.
  static std::mutex out_mutex;
  static std::mutex err_mutex;
  return s == os::StdStream::kOut ? out_mutex : err_mutex;
}

std::atomic<int> first_stdout_error{0};

void print_to(os::StdStream s, std::string_view text) {
  // Converted before the lock is taken, so other writers wait only for the write itself.
  const std::string bytes = encode_for_console(text);
  std::lock_guard lock(stream_mutex(s));
  const int error = os::write_all(s, bytes);
  if (error != 0 && s == os::StdStream::kOut) {
    int none = 0;
    // The exchange succeeds only while the stored value is 0, so a later failure cannot replace
    // the first errno.
    first_stdout_error.compare_exchange_strong(none, error);
  }
}

}  // namespace

std::optional<std::string> console_label_for_codeset(std::string_view codeset) {
  const std::string cs = upper_ascii(codeset);
  if (cs == "IBM866" || cs == "CP866") return "ibm866";
  if (cs == "SHIFT_JIS" || cs == "SHIFT-JIS" || cs == "SJIS" || cs == "CP932") return "shift_jis";
  if (cs == "GBK" || cs == "GB2312" || cs == "CP936") return "gbk";
  if (cs == "EUC-KR" || cs == "CP949") return "euc-kr";
  if (cs == "BIG5" || cs == "CP950") return "big5";
  // Both spellings lead to one label: "cp1251" and "windows-1251" give "windows-1251".
  for (int page = 1250; page <= 1258; ++page) {
    if (cs == fmt::format("CP{}", page) || cs == fmt::format("WINDOWS-{}", page)) {
      return fmt::format("windows-{}", page);
    }
  }
  return std::nullopt;
}

std::optional<Encoding> choose_console_encoding(const ConsoleFacts& facts) {
  if (facts.output_encoding) {
    const auto trimmed = trim_unicode_whitespace(*facts.output_encoding);
    const auto enc = encoding_for_label(trimmed ? *trimmed : std::string_view());
    // An explicit setting is final: UTF-8 or an unknown label ends here and does not fall back to
    // the locale, while a known legacy label applies even on a terminal.
    if (!enc || *enc == Encoding::kUtf8) return std::nullopt;
    return enc;
  }
  if (facts.stdout_is_terminal || facts.msystem_set) return std::nullopt;
  const auto label = console_label_for_codeset(facts.codeset);
  if (!label) return std::nullopt;
  return encoding_for_label(*label);
}

std::optional<Encoding> console_output_encoding_init() {
  // The lambda runs once, so later changes to the environment have no effect on the choice.
  static const std::optional<Encoding> chosen = [] {
    ConsoleFacts facts;
    // A value that is not valid UTF-8 counts as unset, and the later rules then decide.
    if (const char* v = std::getenv("VORN_OUTPUT_ENCODING"); v != nullptr && is_valid_utf8(v)) {
      facts.output_encoding = std::string(v);
    }
    facts.stdout_is_terminal = os::stream_is_terminal(os::StdStream::kOut);
    facts.msystem_set = std::getenv("MSYSTEM") != nullptr;
    // Mirrors the rule order of choose_console_encoding: the locale is queried only when that
    // function would get as far as reading it.
    if (!facts.output_encoding && !facts.stdout_is_terminal && !facts.msystem_set) {
      facts.codeset = os::locale_codeset();
    }
    return choose_console_encoding(facts);
  }();
  return chosen;
}

std::string encode_for_console_as(const std::optional<Encoding>& enc, std::string_view text) {
  if (!enc) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // every console encoding keeps ASCII as it is
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const char32_t cp = utf8_next(text, pos);
    if (*enc == Encoding::kShiftJis) {
      if (auto extra = shift_jis_extra(cp)) {
        out += *extra;
        continue;
      }
    }
    std::string one;
    utf8_append(one, cp);
    const std::string encoded = encode_text(*enc, one);
    // encode_text writes "&#N;" for a character the encoding lacks.
    if (encoded.starts_with("&#")) {
      out.push_back('?');
    } else {
      out += encoded;
    }
  }
  return out;
}

std::string json_escape_for_console_as(const std::optional<Encoding>& enc,
                                       std::string_view json) {
  bool ascii = true;
  for (char c : json) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!enc || ascii) return std::string(json);
  std::string out;
  out.reserve(json.size() + 16);
  std::size_t pos = 0;
  while (pos < json.size()) {
    const auto byte = static_cast<unsigned char>(json[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    char32_t cp = utf8_next(json, pos);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

std::string encode_for_console(std::string_view text) {
  return encode_for_console_as(console_output_encoding_init(), text);
}

std::string json_escape_for_console(std::string_view json) {
  // When an encoding is in force the result is pure ASCII, which print_console then passes through
  // unchanged.
  return json_escape_for_console_as(console_output_encoding_init(), json);
}

void print_console(std::string_view text) { print_to(os::StdStream::kOut, text); }

void eprint_console(std::string_view text) { print_to(os::StdStream::kErr, text); }

int stdout_write_error() { return first_stdout_error.load(); }

}  // namespace vorn
