#pragma once
// Small searches over lists that several command and engine paths share.
// Each walks its list once, in order, and stops at the first hit; texts are
// compared exactly (same bytes, case-sensitive).

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/copy_records.hpp"
#include "core/ipc/session_records.hpp"

namespace vorn {

/// Whether a session's id equals the text (names do not count).
bool session_id_present(std::span<const SessionInfo> sessions, std::string_view id);
/// The first session whose id, or whose present name, equals the text.
const SessionInfo* find_by_id_or_name(std::span<const SessionInfo> sessions, std::string_view key);
/// Whether one of the words is exactly "all".
bool find_all_word(std::span<const std::string> words);
/// The first word that is one of vorn's own long options (the part before the
/// first "=" compared): such a word after `--` was meant for vorn.
const std::string* find_exec_option_word(std::span<const std::string> words);

/// The value the first table holds for key, else the second's, else none.
std::optional<std::string> lookup_in_two_maps(const PathTable& first, const PathTable& second,
                                              const std::string& key);
/// Appends (rel, digest) for each entry in order, the digest looked up by the
/// entry's path in the two tables; false at the first entry without one (the
/// pairs appended so far stay).
bool collect_entry_digests(std::span<const CopyPlanEntry> entries, const PathTable& first,
                           const PathTable& second,
                           std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vorn
