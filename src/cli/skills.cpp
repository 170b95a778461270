/*
 * Builds the agent manual text and writes it as SKILL.md below the folders of known agent tools.
 * One static table drives lookup by id, detection in a home folder and the install location. The
 * text comes from agent_manual_text, while guide_text first asks the search-path code whether the
 * line naming the executable is needed. Both install functions end in the same write, one with a
 * folder derived from the table and one with a folder given by the caller.
 */
#include "cli/skills.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "cli/public_file.hpp"
#include "cli/user_path.hpp"
#include "os/file.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {
namespace {

// Row order is visible to users through the error hint and the detection result. The two folders
// of a row need not share a parent: amp is detected by .config/amp but installs into
// .config/agents/skills.
constexpr std::array<AgentTarget, 13> kTargets{{
    {"claude-code", "Claude Code", ".claude", ".claude/skills"},
    {"codex", "Codex", ".codex", ".codex/skills"},
    {"gemini-cli", "Gemini CLI", ".gemini", ".gemini/skills"},
    {"github-copilot", "GitHub Copilot", ".copilot", ".copilot/skills"},
    {"cursor", "Cursor", ".cursor", ".cursor/skills"},
    {"opencode", "OpenCode", ".config/opencode", ".config/opencode/skills"},
    {"windsurf", "Windsurf", ".codeium/windsurf", ".codeium/windsurf/skills"},
    {"amp", "Amp", ".config/amp", ".config/agents/skills"},
    {"qwen-code", "Qwen Code", ".qwen", ".qwen/skills"},
    {"kiro", "Kiro CLI", ".kiro", ".kiro/skills"},
    {"trae", "Trae", ".trae", ".trae/skills"},
    {"roo", "Roo Code", ".roo", ".roo/skills"},
    {"agents", "Cline / ~/.agents", ".agents", ".agents/skills"},
}};

constexpr std::string_view kDescription =
    "Use vorn for remote SSH commands, sessions, jobs, files, transfers and diagnostics. Start "
    "with saved hosts via vorn host list. Provides stored credentials, recoverable operations, "
    "persistent shells and structured results. Read the guide for compatibility limits.";

}  // namespace

std::span<const AgentTarget> agent_targets() { return kTargets; }

// On success the pointer refers to the static table, so it is not null and stays valid for the
// whole run. The hint offers "all", but no row has that id, so a caller that accepts it must
// handle it before this lookup.
Result<const AgentTarget*> resolve_agent_target(std::string_view id) {
  for (const AgentTarget& t : kTargets) {
    if (t.id == id) return &t;
  }
  std::string ids = "one of: all";
  for (const AgentTarget& t : kTargets) ids += fmt::format(", {}", t.id);
  return Error::usage(fmt::format("unknown agent '{}'", id)).with_hint(ids);
}

std::string agent_manual_text(const std::optional<std::string>& exe) {
  std::string out = fmt::format("---\nname: vorn\ndescription: {}\n---\n\n", kDescription);
  if (exe) {
    out += fmt::format("Executable: `{}`", *exe);
    // A backslash path gets a second spelling for Git Bash: C:\bin\vorn.exe is also shown as
    // C:/bin/vorn.exe.
    if (exe->find('\\') != std::string::npos) {
      std::string slashed = *exe;
      for (char& c : slashed) {
        if (c == '\\') c = '/';
      }
      out += fmt::format(" (Git Bash: `{}`)", slashed);
    }
    out += "; use it where `vorn` is not on PATH.\n\n";
  }
  out += agent_manual_body();
  return out;
}

std::string guide_text(const std::optional<std::string>& exe_path, const std::string& home) {
  if (!exe_path) return agent_manual_text(std::nullopt);
  const std::filesystem::path exe(*exe_path);
  // A bare file name gives no folder to compare with the search path, so the executable line
  // stays.
  if (!exe.has_parent_path()) return agent_manual_text(exe_path);
  const std::string dir = exe.parent_path().string();
  auto status = new_terminal_path_status(PathFiles{home}, dir);
  // If the status cannot be read, this test fails and the text keeps the executable line.
  if (status && optional_path_equals(status->new_terminals_run, dir)) {
    return agent_manual_text(std::nullopt);
  }
  return agent_manual_text(exe_path);
}

std::string prepare_skill_path(std::string_view base, std::string_view relative) {
  std::filesystem::path p(base);
  std::size_t start = 0;
  // The bound includes size() so that a trailing '/' ends with one empty piece, which is skipped.
  // Skipping empty pieces also keeps a leading '/' from making the path absolute and replacing
  // base.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view piece =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                               : slash - start);
    if (!piece.empty()) p /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p.string();
}

bool agent_config_present(const AgentTarget& target, const std::string& home) {
  std::error_code ec;
  // lstat reports a symlink as itself, so a linked configuration folder does not count as present.
  const os::FileInfo info = os::lstat_path(prepare_skill_path(home, target.config_folder), ec);
  return !ec && info.kind == os::FileInfo::Kind::kDirectory;
}

std::vector<const AgentTarget*> detected_agent_targets(const std::string& home) {
  std::vector<const AgentTarget*> found;
  for (const AgentTarget& t : kTargets) {
    if (agent_config_present(t, home)) found.push_back(&t);
  }
  return found;
}

Result<std::string> install_skill_in(const std::string& dir, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::io(fmt::format("create {}: {}", dir, ec.message()));
  const std::string file = (std::filesystem::path(dir) / "SKILL.md").string();
  VORN_TRY(replace_user_file(file, text, 0644));
  return file;
}

Result<std::string> install_agent_skill(const AgentTarget& target, const std::string& home,
                                        std::string_view text) {
  // For codex with home /home/u this gives /home/u/.codex/skills/vorn, and the file becomes
  // SKILL.md inside it.
  const std::string dir =
      (std::filesystem::path(prepare_skill_path(home, target.skills_folder)) / "vorn").string();
  return install_skill_in(dir, text);
}

}  // namespace vorn
