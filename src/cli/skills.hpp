#pragma once
// The agent manual and its installation as a SKILL.md for agent command-line
// tools (Claude Code, Codex, Gemini CLI, ...).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vorn {

struct AgentTarget {
  std::string_view id;
  std::string_view name;
  std::string_view config_folder;  // relative to the home folder, '/'-separated
  std::string_view skills_folder;
};

/// The 13 supported agent tools, in their fixed order.
std::span<const AgentTarget> agent_targets();

/// Exact, case-sensitive lookup by id; USAGE "unknown agent '{}'" with the list.
Result<const AgentTarget*> resolve_agent_target(std::string_view id);

/// The manual's body, as `vorn guide` prints it.
std::string_view agent_manual_body();

/// Front matter, the optional "Executable:" line, then the body.
std::string agent_manual_text(const std::optional<std::string>& exe);

/// The skill text for the running executable: without the executable line
/// when new terminals already run the vorn of its folder.
std::string guide_text(const std::optional<std::string>& exe_path, const std::string& home);

/// base joined with every '/'-piece of relative.
std::string prepare_skill_path(std::string_view base, std::string_view relative);

/// Whether the target's configuration folder is a folder (not a symlink) in home.
bool agent_config_present(const AgentTarget& target, const std::string& home);

/// Targets whose configuration folder exists, in table order.
std::vector<const AgentTarget*> detected_agent_targets(const std::string& home);

/// Writes home/<skills_folder>/vorn/SKILL.md (0644, atomically) and gives its path.
Result<std::string> install_agent_skill(const AgentTarget& target, const std::string& home,
                                        std::string_view text);

/// Writes dir/SKILL.md (dir and its parents created) and gives its path.
Result<std::string> install_skill_in(const std::string& dir, std::string_view text);

}  // namespace vorn
