#pragma once
// What the shell is made to print so that its prompts and the ends of commands show in
// its output: the prompt hook with its prompt mark (ESC "]6973;P;" status BEL), the run
// line with its begin and end marker lines, and the scanner that cuts prompt marks out
// of the output before anything else sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

/// The line that installs the prompt hook `__vorn_p` in bash, zsh or a POSIX shell
/// (ends with LF; running it twice leaves one hook).
std::string install_prompt_hook();

/// The hook line without its leading blank and trailing LF, followed by ";".
std::string prompt_hook_prefix();

/// The line typed for one `session run` command: prints "__VORN_B_{run_id}", evaluates
/// the command (trailing white space removed; control characters rebuilt through printf
/// "%b"), then LF and "__VORN_E_{run_id}_{status}". With `with_hook`, the hook prefix
/// goes first so a shell the previous command started gets the hook too.
std::string session_run_line(std::string_view command, std::string_view run_id, bool with_hook);

/// The line that switches the shell to a UTF-8 locale: " export LANG={0} LC_ALL={0}" and LF.
std::string locale_switch_line(std::string_view locale);

/// A begin or end marker line ("__VORN_B_id", "__VORN_E_id_status"), or its start
/// from "__VORN_B_" or "__VORN_E_" on.
bool is_marker_line(std::string_view line);

/// Whether a line holds the echo of a line vorn typed: the prompt hook line, a run line
/// or the locale switch.
bool is_typed_echo(std::string_view line);

/// Whether a line of the screen, that is a row together with the rows it wrapped from
/// (cut at the cursor when the rest has not come yet), is vorn's own: a marker line, or
/// the echo of the prompt hook line, of a run line or of the locale switch.
bool is_own_line(std::string_view line);

/// Whether a line of vorn's own is complete: a marker line with its whole id (and a
/// status), or a whole echo of the hook line, a run line or the locale switch. A row
/// filled to its last column that holds the end of such a line does not go on in the
/// next row.
bool is_whole_own_line(std::string_view line);

/// What of vorn's own the shell may be in the middle of printing: the echo of the run
/// line just typed (`echo`, without its LF; empty when none is due) and a marker line
/// (`marker`, while a run's end marker or a nested shell's is due).
struct OwnInFlight {
  std::string_view echo{};
  bool marker = false;
};

/// A line without its end yet that begins a marker line or may still become one.
bool may_become_marker_line(std::string_view line);

/// A line without its end yet that may still become the echo of a line vorn types: it
/// ends in the start of the prompt hook line, of a run line or of the locale switch, two
/// characters of it or more.
bool may_become_typed_echo(std::string_view line);

/// Where the echo of `typed` (a line vorn typed, without its LF) begins in `line` when
/// the echo is still coming: from there to its end `line` is a start of `typed`, at
/// least two characters long. None when `line` does not end in such a start.
std::optional<std::size_t> echo_in_progress(std::string_view line, std::string_view typed);

/// The echo of a whole run line as a user who had typed the command would have seen
/// it: what stands before the run line (the prompt), then the command (a command typed
/// in the printf "%b" form shows that form). None when the line holds no whole run line
/// or nothing but blanks stands before it, as in the echo of input typed ahead of the
/// prompt, which the shell echoes again after its prompt.
std::optional<std::string> run_echo_as_typed(std::string_view line);

/// A prompt mark found in the output; `status` is absent when unreadable.
struct PromptMark {
  std::optional<std::int64_t> status{};
  bool operator==(const PromptMark&) const = default;
};

/// One piece of scanned output: text (never empty) or a prompt mark.
using MarkSegment = std::variant<std::string, PromptMark>;

/// Splits one decoded chunk into text pieces and prompt marks. `carry` holds the start
/// of a mark (at most 63 bytes) from the previous chunk and receives this chunk's; an
/// opener not completed within 64 bytes passes on as text.
std::vector<MarkSegment> scan_prompt_marks(std::string& carry, std::string_view chunk);

}  // namespace vorn
