/*
 * Checks how terminal text is judged to be a prompt. Two tables pass single strings to the
 * classifier and the sudo check, with near misses beside the matches. The last test feeds bytes to
 * a real terminal, because the current line depends on the cursor's row as well as on the text.
 */
#include "engine/session/prompt_detect.hpp"

#include <gtest/gtest.h>

#include "engine/session/terminal.hpp"

namespace vorn {
namespace {

// Close pairs pin the boundaries: "Token:" asks for hidden input while "Tokens left: 3" is no
// prompt, and a lone ":" is a pager while "Name" with a fullwidth colon is plain input.
TEST(PromptDetect, Classify) {
  const struct {
    const char* line;
    std::optional<PromptKind> kind;
  } cases[] = {
      {"Password:", PromptKind::kPassword},
      {"  [sudo] password for bob: ", PromptKind::kPassword},
      {"Enter passphrase for key '/k':", PromptKind::kPassword},
      {"请输入密码：", PromptKind::kPassword},
      // Prompts of hidden input the word list did not know.
      {"Enter PEM pass phrase:", PromptKind::kPassword},
      {"Enter pass phrase for /tmp/k.pem:", PromptKind::kPassword},
      {"API token: ", PromptKind::kPassword},
      {"Token:", PromptKind::kPassword},
      {"Secret:", PromptKind::kPassword},
      {"passwd:", PromptKind::kPassword},
      {"Tokens left: 3", std::nullopt},
      {"Are you sure you want to continue connecting (yes/no/[fingerprint])?",
       PromptKind::kConfirm},
      {"Do you want to continue? [Y/n]", PromptKind::kConfirm},
      {"(END)", PromptKind::kPager},
      {":", PromptKind::kPager},
      {"--More--(42%)", PromptKind::kPager},
      {">>> ", PromptKind::kRepl},
      {"In [3]: ", PromptKind::kRepl},
      {"mysql> ", PromptKind::kRepl},
      {"postgres=# ", PromptKind::kRepl},
      {"[root@web1 ~]# ", PromptKind::kShell},
      {"user@host:~/src$ ", PromptKind::kShell},
      {"(venv) user@host:~$", PromptKind::kShell},
      {"$ ", PromptKind::kShell},
      {"host% ", PromptKind::kShell},
      {"~/src ❯ ", PromptKind::kShell},
      {"➜  src git:(main) ✗ ", PromptKind::kShell},
      {"PS C:\\Users\\me> ", PromptKind::kShell},
      {"Enter name?", PromptKind::kInput},
      {"Name\uff1a", PromptKind::kInput},
      {"building...", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_prompt(c.line), c.kind) << c.line;
}

TEST(PromptDetect, SudoPrompt) {
  const struct {
    const char* line;
    // Expected results with the second argument false, then true. Only "Password:" differs: it
    // names no program, so it counts just when the caller allows bare prompts.
    bool strict, bare;
  } cases[] = {
      {"[sudo] password for bob: ", true, true},    {"[sudo: authenticate] Password:", true, true},
      {"  doas (bob@web1) password: ", true, true}, {"Password:", false, true},
      {"password for bob:", false, false},          {"Enter password for the vault:", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sudo_prompt(c.line, false), c.strict) << c.line;
    EXPECT_EQ(is_sudo_prompt(c.line, true), c.bare) << c.line;
  }
}

TEST(PromptDetect, CurrentLine) {
  const std::vector<std::string> secrets = {"s3cr3tpw"};
  Terminal t(4, 30);
  // The second row takes 23 of 30 columns, so nothing wraps. The eight-character secret becomes
  // six stars, so the mask does not show its length.
  t.feed("out\r\nuser@h:~$ echo s3cr3tpw");
  EXPECT_EQ(current_line(t, secrets), "user@h:~$ echo ******");
  t.feed("\r\n");
  EXPECT_EQ(current_line(t, secrets), "user@h:~$ echo ******");  // blank row: the row above
  Terminal top(3, 10);
  // ESC [ H puts the cursor at the top left, before the text, yet the whole row is still expected.
  top.feed("top\x1b[H");
  EXPECT_EQ(current_line(top, {}), "top");
}

}  // namespace
}  // namespace vorn
