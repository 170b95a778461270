#include "core/ipc/finders.hpp"

#include <algorithm>
#include <array>

namespace vorn {

bool session_id_present(std::span<const SessionInfo> sessions, std::string_view id) {
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const SessionInfo& s) { return s.id == id; });
}

const SessionInfo* find_by_id_or_name(std::span<const SessionInfo> sessions, std::string_view key) {
  for (const SessionInfo& s : sessions) {
    if (s.id == key || (s.name && *s.name == key)) return &s;
  }
  return nullptr;
}

bool find_all_word(std::span<const std::string> words) {
  return std::find(words.begin(), words.end(), "all") != words.end();
}

const std::string* find_exec_option_word(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 14> kOptions = {
      "--cwd",      "--pty",       "--env",        "--json",       "--sudo",
      "--home",     "--name",      "--stdin",      "--timeout",    "--parallel",
      "--encoding", "--no-daemon", "--max-output", "--env-secret",
  };
  for (const std::string& word : words) {
    std::string_view name = std::string_view(word).substr(0, word.find('='));
    if (std::find(kOptions.begin(), kOptions.end(), name) != kOptions.end()) return &word;
  }
  return nullptr;
}

std::optional<std::string> lookup_in_two_maps(const PathTable& first, const PathTable& second,
                                              const std::string& key) {
  if (auto it = first.find(key); it != first.end()) return it->second;
  if (auto it = second.find(key); it != second.end()) return it->second;
  return std::nullopt;
}

bool collect_entry_digests(std::span<const CopyPlanEntry> entries, const PathTable& first,
                           const PathTable& second,
                           std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const CopyPlanEntry& e : entries) {
    std::optional<std::string> digest = lookup_in_two_maps(first, second, e.path);
    if (!digest) return false;
    pairs.emplace_back(e.rel, std::move(*digest));
  }
  return true;
}

}  // namespace vorn
