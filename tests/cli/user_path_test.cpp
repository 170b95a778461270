/*
 * Checks how a folder gets onto and off a user's PATH, and how the agent guide adapts to the
 * result. Each test builds a throwaway home, so the real profile is not edited, and passes the
 * profile's home and the system environment file together as PathFiles. Results are checked from
 * two sides: the text left in .profile, and the vorn that a login shell or the status query finds.
 * The steps inside a test build on each other, since later expectations depend on entries added or
 * removed earlier.
 */
#include "cli/user_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/path_command.hpp"
#include "cli/skills.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The parent folders come first because the write needs them, and the mode last because the file
// must exist. Without the execute bits, command -v would pass the script over.
void make_executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\necho fake\n");
  fs::permissions(p, fs::perms(0755));
}

// What a login shell started with the fixture's HOME finds.
std::string login_shell_finds(const TempDir& home) {
  // env -i drops the caller's PATH, so a hit can come only from the shell's own default or the
  // startup files that -l makes it read. HOME sits in single quotes, so the fixture's path must
  // not contain one.
  const std::string cmd = "env -i HOME='" + home.str() + "' sh -l -c 'command -v vorn' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

TEST(UserPath, AddRemoveKeepsTheRestOfTheFile) {
  TempDir home;
  // The missing final newline matters: the block's opening marker must start on a line of its own,
  // so adding has to end this line first. That newline stays after the last entry is removed.
  const std::string original = "# my profile\nexport EDITOR=vi\nno final newline";
  write_file(home / ".profile", original);
  ::chmod((home / ".profile").c_str(), 0640);
  // The second path is never created, so no system-wide entries take part here.
  const PathFiles files{home.str(), (home / "no-environment").string()};
  const fs::path bin = home / "opt" / "vorn bin";
  make_executable(bin / "vorn");

  ASSERT_TRUE(user_path_add(files, bin.string()).ok());
  ASSERT_TRUE(user_path_add(files, bin.string()).ok());  // twice: one entry
  const std::string after = read_file(home / ".profile");
  EXPECT_TRUE(after.starts_with(original + "\n# >>> vorn PATH >>>\n")) << after;
  // Equal first and last positions rule out a second entry. They would also be equal if the name
  // were absent, which the login shell check below excludes.
  EXPECT_EQ(after.find("vorn bin"), after.rfind("vorn bin"));
  struct stat st {};
  ASSERT_EQ(::stat((home / ".profile").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, showing that rewriting the profile
  // kept its 0640 mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(login_shell_finds(home), (bin / "vorn").string() + "\n");

  auto status = new_terminal_path_status(files, bin.string());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->on_user_path);
  EXPECT_EQ(status->new_terminals_run, (bin / "vorn").string());

  // A folder differing only in case is another folder and stays.
  const fs::path upper = home / "OPT";
  ASSERT_TRUE(user_path_add(files, upper.string()).ok());
  // This folder was never added: removing it still succeeds and must not take OPT with it.
  ASSERT_TRUE(user_path_remove(files, (home / "opt").string()).ok());
  EXPECT_NE(read_file(home / ".profile").find(upper.string()), std::string::npos);

  ASSERT_TRUE(user_path_remove(files, bin.string()).ok());
  ASSERT_TRUE(user_path_remove(files, upper.string()).ok());
  EXPECT_EQ(read_file(home / ".profile"), original + "\n");
}

TEST(UserPath, HostileNamesAndSymlinks) {
  TempDir home;
  const PathFiles files{home.str(), (home / "none").string()};
  // A colon separates PATH entries, so /a:b would read as two folders.
  EXPECT_EQ(user_path_add(files, "/a:b").error().code, ErrorCode::kUsage);
  EXPECT_EQ(user_path_add(files, "/a\nb").error().code, ErrorCode::kUsage);
  // The quote, $(...) and backticks would be interpreted by the shell if the profile held them
  // unescaped.
  const fs::path odd = home / "it's $(rm -rf) `x`";
  make_executable(odd / "vorn");
  fs::create_directories(home / "dotfiles");
  write_file(home / "dotfiles" / "profile", "# kept\n");
  fs::create_symlink(home / "dotfiles" / "profile", home / ".profile");
  ASSERT_TRUE(user_path_add(files, odd.string()).ok());
  // The entry must land in the link's target, leaving the link itself in place.
  EXPECT_TRUE(fs::is_symlink(home / ".profile"));
  auto entries = parse_profile_block(read_file(home / "dotfiles" / "profile"), ".profile");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, std::vector<std::string>{odd.string()});
  EXPECT_EQ(login_shell_finds(home), (odd / "vorn").string() + "\n");

  // A block edited by hand is refused, not rewritten.
  write_file(home / "dotfiles" / "profile",
             "# >>> vorn PATH >>>\nPATH=/x:$PATH\n# <<< vorn PATH <<<\n");
  EXPECT_EQ(user_path_add(files, "/y").error().code, ErrorCode::kIo);
  EXPECT_EQ(read_file(home / "dotfiles" / "profile"),
            "# >>> vorn PATH >>>\nPATH=/x:$PATH\n# <<< vorn PATH <<<\n");
}

TEST(UserPath, SystemPathAndReport) {
  TempDir home;
  write_file(home / "environment", "LANG=C\nPATH=\"" + (home / "sys").string() + ":/usr/bin\"\n");
  make_executable(home / "sys" / "vorn");
  // A bash login shell that finds this file does not go on to read ~/.profile, hence the
  // shadowed_by result.
  write_file(home / ".bash_profile", "export X=1\n");
  const PathFiles files{home.str(), (home / "environment").string()};
  const fs::path mine = home / "mine";
  make_executable(mine / "vorn");

  auto status = new_terminal_path_status(files, mine.string());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->new_terminals_run, (home / "sys" / "vorn").string());
  EXPECT_FALSE(status->on_user_path || status->on_system_path);
  EXPECT_EQ(status->shadowed_by, "~/.bash_profile");

  PathReport r{mine.string(), *status, false};
  EXPECT_EQ(format_path_report(r, "status"),
            mine.string() + ": not on PATH\nnew terminals run: " + (home / "sys" / "vorn").string() +
                "\nhint: `vorn path add` makes new terminals run this one\n"
                "note: bash login shells read ~/.bash_profile instead of ~/.profile; add `. "
                "~/.profile` to it\n");
  // Being on the system PATH alone is enough for "on PATH", and clearing the two optionals gives
  // "no vorn" and drops the note.
  r.status.on_system_path = true;
  r.status.new_terminals_run.reset();
  r.status.shadowed_by.reset();
  EXPECT_EQ(format_path_report(r, "rm"),
            mine.string() +
                ": on PATH\nnew terminals run: no vorn\n"
                "already running terminals/agents keep their old PATH; restart them\n");
}

TEST(Skills, InstallAndGuideText) {
  TempDir home;
  fs::create_directories(home / ".codex");
  auto found = detected_agent_targets(home.str());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->id, "codex");
  // No amp folder exists in this home: naming an agent works without detection, and installing
  // creates the folders.
  auto amp = resolve_agent_target("amp");
  ASSERT_TRUE(amp.ok());
  auto path = install_agent_skill(**amp, home.str(), "text");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (home / ".config/agents/skills/vorn/SKILL.md").string());
  EXPECT_EQ(read_file(*path), "text");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0644));
  auto bad = resolve_agent_target("Codex");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unknown agent 'Codex'");
  EXPECT_EQ(bad.error().hint,
            "one of: all, claude-code, codex, gemini-cli, github-copilot, cursor, opencode, "
            "windsurf, amp, qwen-code, kiro, trae, roo, agents");

  const std::string with_exe = agent_manual_text(std::string("C:\\Tools\\vorn\\vorn.exe"));
  EXPECT_NE(with_exe.find("Executable: `C:\\Tools\\vorn\\vorn.exe` (Git Bash: "
                          "`C:/Tools/vorn/vorn.exe`); use it where `vorn` is not on PATH.\n\n# vorn"),
            std::string::npos);
  EXPECT_TRUE(agent_manual_text(std::nullopt).starts_with("---\nname: vorn\ndescription: Use vorn"));
  // The executable line goes when new terminals already run this folder's vorn.
  const fs::path bin = home / "bin";
  make_executable(bin / "vorn");
  // Checked before the add, because the same call must lose the line once .profile lists the
  // folder.
  EXPECT_NE(guide_text((bin / "vorn").string(), home.str()).find("Executable:"), std::string::npos);
  ASSERT_TRUE(user_path_add(PathFiles{home.str()}, bin.string()).ok());
  EXPECT_EQ(guide_text((bin / "vorn").string(), home.str()).find("Executable:"), std::string::npos);
}

}  // namespace
}  // namespace vorn
