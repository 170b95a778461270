#include "core/patterns.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Patterns, RecogniseTheirLines) {
  struct Case {
    const char* name;
    const Regex& (*regex)();
    std::string line;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"password", password_prompt_regex, "Password: ", true},
      {"password", password_prompt_regex, "[sudo] password for user: ", true},
      {"password", password_prompt_regex, "Enter PIN for token:", true},
      {"password", password_prompt_regex, "passwords are stored safely", false},
      {"password", password_prompt_regex, "请输入密码：", true},
      {"password", password_prompt_regex, "Password:\nnext line", false},
      {"confirm", confirm_prompt_regex, "Overwrite? [y/N] ", true},
      {"confirm", confirm_prompt_regex, "Do you want to continue?", true},
      {"confirm", confirm_prompt_regex, "Are you sure you want to delete it? ", true},
      {"confirm", confirm_prompt_regex, "array/nothing", false},
      {"confirm", confirm_prompt_regex, "(yes/no/[fingerprint])? ", false},  // "?" is not ":"
      {"confirm", confirm_prompt_regex, "continue (yes/no/[fingerprint]): ", true},
      {"pager", pager_prompt_regex, ":", true},
      {"pager", pager_prompt_regex, "some text (END)", true},
      {"pager", pager_prompt_regex, "--More--(50%)", true},
      {"pager", pager_prompt_regex, "lines 1-20/300 30%", true},
      {"pager", pager_prompt_regex, "x: y", false},
      {"repl", repl_prompt_regex, ">>> ", true},
      {"repl", repl_prompt_regex, "In [12]: ", true},
      {"repl", repl_prompt_regex, "mysql> ", true},
      {"repl", repl_prompt_regex, "postgres=# ", true},
      {"repl", repl_prompt_regex, "irb(main):001:0> ", true},
      {"repl", repl_prompt_regex, ">> ", false},
      {"shell", shell_prompt_regex, "user@host:~/src$ ", true},
      {"shell", shell_prompt_regex, "(venv) user@host:~/src$ ", true},
      {"shell", shell_prompt_regex, "PS C:\\Users\\x> ", true},
      {"shell", shell_prompt_regex, "[root@web1 ~]# ", true},
      {"shell", shell_prompt_regex, "~/src \u276F ", true},
      {"shell", shell_prompt_regex, "\u279C  vorn git:(main) \u2717 ", true},
      {"shell", shell_prompt_regex, std::string(80, 'a') + "$", true},
      {"shell", shell_prompt_regex, std::string(81, 'a') + "$", false},
      {"sudo", sudo_prompt_regex, "[sudo] password for user: ", true},
      {"sudo", sudo_prompt_regex, "doas (deploy@web1) password: ", true},
      {"sudo", sudo_prompt_regex, "Password: ", false},
      {"bare password", bare_password_prompt_regex, "Password: ", true},
      {"bare password", bare_password_prompt_regex, "Old password: ", false},
      {"end marker", session_end_marker_regex, "__VORN_E_ab12cd34_0\r\n", true},
      {"end marker", session_end_marker_regex, "__VORN_E_ab12cd34_127\n", true},
      {"end marker", session_end_marker_regex, "__VORN_E_ab12cd34_0", false},
      {"end marker", session_end_marker_regex, "__VORN_E_AB12CD34_0\n", false},
      {"error", error_output_regex, "bash: foo: command not found", true},
      {"error", error_output_regex, "-zsh: no matches found", true},
      {"error", error_output_regex, "cp: x: Permission denied", true},
      {"error", error_output_regex, "Fatal ERROR here", true},
      {"error", error_output_regex, "the terror", false},
      {"password words", password_words_regex, "Password:", true},
      {"password words", password_words_regex, "Contraseña:", true},
      {"password words", password_words_regex, "Пароль:", true},
      {"password words", password_words_regex, "Verification code:", false},
      {"otp words", otp_words_regex, "Verification code:", true},
      {"otp words", otp_words_regex, "One-time password:", true},
      {"otp words", otp_words_regex, "Password:", false},
      {"otp words", otp_words_regex, "请输入验证码", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.regex().is_match(c.line), c.matches)
        << c.name << " pattern on " << testing::PrintToString(c.line);
  }
}

TEST(Patterns, EndMarkerGroups) {
  std::optional<RegexCaptures> c =
      session_end_marker_regex().captures("out\n__VORN_E_ab12cd34_42\r\nnext");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(1), "ab12cd34");
  EXPECT_EQ(c->group(2), "42");
  EXPECT_EQ(c->whole(), "__VORN_E_ab12cd34_42\r\n");
}

TEST(Patterns, MarkerLinesAreRemovedWhole) {
  const std::string out =
      "__VORN_B_ab12cd34  \nhello\nsee __VORN_E_ab12cd34_0\n__VORN_E_ab12cd34_0\t\nbye";
  EXPECT_EQ(marker_lines_regex().replace_all(out, ""), "hello\nsee __VORN_E_ab12cd34_0\nbye");
}

TEST(Patterns, FirstUseFromManyThreadsSharesOneRegex) {
  std::vector<const Regex*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &otp_words_regex(); });
  }
  for (std::thread& t : threads) t.join();
  for (const Regex* r : seen) EXPECT_EQ(r, seen[0]);
}

}  // namespace
}  // namespace vorn
