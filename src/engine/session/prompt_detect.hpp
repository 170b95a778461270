#pragma once
// What kind of prompt a line on the screen is, read from its text alone, and the line
// the judgement looks at: the cursor's line left of the cursor.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/wire_enums.hpp"
#include "engine/session/markers.hpp"

namespace vorn {

class Terminal;

/// The prompt kind a line shows (password, confirm, pager, repl, shell, then a line
/// ending in a colon or question mark as input); none for anything else.
std::optional<PromptKind> classify_prompt(std::string_view line);

/// A sudo or doas password prompt; with `allow_bare`, a bare "Password:" too.
bool is_sudo_prompt(std::string_view line, bool allow_bare);

/// The text of the cursor's row left of the cursor on the screen in use, secret values
/// masked. Only this row can hold a prompt that waits for an answer.
std::string cursor_row_text(const Terminal& terminal, std::span<const std::string> secrets);

/// The text of the cursor's row left of the cursor on the screen in use; when that is
/// blank, the whole row above (the top row when the cursor is on it). Secret values
/// masked. Empty when that line is vorn's own: a marker line, the echo of a line vorn
/// typed, or the start of what `in_flight` says may still be coming.
std::string current_line(const Terminal& terminal, std::span<const std::string> secrets,
                         OwnInFlight in_flight = {});

}  // namespace vorn
