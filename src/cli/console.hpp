#pragma once
// Every text the command-line tool prints goes through these operations. They
// write UTF-8 unchanged unless a legacy encoding was chosen for the console
// (VORN_OUTPUT_ENCODING, or a legacy locale character set when standard output
// is a pipe or file); then texts are converted, one "?" per character the
// encoding lacks, and JSON is first made pure ASCII with \u escapes.

#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"

namespace vorn {

/// What the choice of the console encoding depends on.
struct ConsoleFacts {
  std::optional<std::string> output_encoding;  // VORN_OUTPUT_ENCODING, when valid UTF-8
  bool stdout_is_terminal = false;
  bool msystem_set = false;  // MSYSTEM set, even empty
  std::string codeset;       // the locale's character set
};

/// The choice itself, in rule order: VORN_OUTPUT_ENCODING (UTF-8 or an unknown
/// label: none), a terminal (none), MSYSTEM (none), the locale's character set
/// when it is one of the legacy console code pages (none otherwise).
std::optional<Encoding> choose_console_encoding(const ConsoleFacts& facts);

/// The legacy console code page a locale character set stands for, as its
/// WHATWG label ("gbk", "shift_jis", "windows-1251"); none for every other set,
/// ASCII and UTF-8 included.
std::optional<std::string> console_label_for_codeset(std::string_view codeset);

/// The process-wide choice, made once from the environment on first use.
std::optional<Encoding> console_output_encoding_init();

/// Text in the given encoding, one "?" per character it cannot represent.
std::string encode_for_console_as(const std::optional<Encoding>& enc, std::string_view text);
/// JSON text made pure ASCII with \u escapes when an encoding is given.
std::string json_escape_for_console_as(const std::optional<Encoding>& enc, std::string_view json);

/// The same with the process-wide choice.
std::string encode_for_console(std::string_view text);
std::string json_escape_for_console(std::string_view json);

/// Writes the whole text to standard output / standard error, under a lock
/// shared by every writer of that stream. A failed write of standard output is
/// kept for `stdout_write_error`; one of standard error is ignored.
void print_console(std::string_view text);
void eprint_console(std::string_view text);

/// The errno of the first write to standard output that failed (a full disk, a
/// closed pipe), 0 while none did: an answer that did not reach its reader.
int stdout_write_error();

}  // namespace vorn
