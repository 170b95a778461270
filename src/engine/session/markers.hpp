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
