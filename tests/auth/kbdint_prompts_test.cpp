#include "engine/auth/kbdint_prompts.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(KeyboardInteractivePrompts, AnswersOnlyUserAndPassword) {
  const std::string user = "deploy";
  const std::string pw = "s3cret";
  struct Case {
    std::string prompt;
    bool echo;
    std::optional<std::string> answer;
  } cases[] = {
      {"Password:", false, pw},
      {"  password  ", false, pw},
      {"", false, pw},
      {" \t\u3000", false, pw},
      {"Password for deploy:", false, pw},
      {"Passphrase for key:", false, pw},
      {"Contraseña:", false, pw},
      {"Пароль:", false, pw},
      {"密码：", false, pw},
      {"Verification code:", false, std::nullopt},
      {"Enter PIN:", false, std::nullopt},
      {"Passcode:", false, std::nullopt},
      {"Token:", false, std::nullopt},
      {"One-time password:", false, std::nullopt},
      {"Duo two-factor login", false, std::nullopt},
      {"Enter your secret:", false, std::nullopt},
      {"Username:", true, user},
      {"login as:", true, user},
      {"用户名:", true, user},
      {"Password:", true, std::nullopt},
      {"Username:", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard_interactive_prompts(c.prompt, c.echo, user, pw), c.answer)
        << "'" << c.prompt << "' echo " << c.echo;
  }
}

TEST(KeyboardInteractivePrompts, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_prompt("\u00a0 Verification code: \n"), "Verification code:");
  EXPECT_EQ(trim_prompt("\xff code "), "\xff code ");  // not UTF-8: kept as it came
}

}  // namespace
}  // namespace vorn
