#pragma once
// Cursor steps that thin out a sequence before the caller collects what is
// left: the lines of a remote command's output, and the entries of a copy
// plan that no table lists. Each call yields the next item that passes, or
// nothing once the sequence is exhausted (and nothing on every later call).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/ipc/copy_records.hpp"

namespace vorn {

/// Lines of a text: each ends at a line feed, which is dropped with one
/// carriage return right before it. The piece after the last line feed is a
/// line only when not empty, and keeps a carriage return it ends with.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : text_(text) {}
  /// The next line (a view into the text), or none.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t start_ = 0;
  bool finished_ = false;
};

/// The facts probe's lines without the two locale lines ("CHARMAP=...",
/// "UTF8LOC=..."), which the host test reads separately.
std::optional<std::string_view> facts_lines_next(LineSplitter& lines);
/// What a login shell printed while a session started: lines that are not
/// blank (Unicode white space) and do not mention the prompt hook "__vorn_p".
std::optional<std::string_view> split_lines_next(LineSplitter& lines);

/// A walk over a copy plan's entries from `index` to `end`, passing over the
/// entries whose relative path is a key of either table.
struct TransferCursor {
  std::span<const CopyPlanEntry> entries;
  const PathTable* first = nullptr;
  const PathTable* second = nullptr;
  std::size_t index = 0;
  std::size_t end = 0;
};
/// The index of the next unlisted entry, moving the cursor past it; none at
/// the end.
std::optional<std::size_t> transfer_next_unlisted_entry(TransferCursor& cursor);

}  // namespace vorn
