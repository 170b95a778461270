#pragma once
// Session transcripts: finding a session's newest transcript in the home's `sessions`
// folder and rendering a raw transcript into readable lines for `session log`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

struct DataHome;

/// The newest transcript of a session: a file in `sessions` named "{id}.log",
/// "{id}-{name}.log" or "{prefix}-{id}.log", newest by last-write time (ties: the
/// greatest path). None when there is none or no folder; IO "read {folder}: ..." (with
/// its hint) when the folder is there but cannot be listed.
Result<std::optional<std::string>> transcript_find_latest(const DataHome& home,
                                                          std::string_view id);

/// Renders a raw transcript: terminal redraws applied, marker wrappers replaced by the
/// commands they ran, record lines rendered, marker and prompt-hook lines dropped, raw
/// full-screen output between screen dumps dropped, and repeated lines folded. The
/// caller joins the lines with LF.
std::vector<std::string> render_transcript(std::string_view raw);

}  // namespace vorn
