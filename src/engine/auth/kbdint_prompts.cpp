/*
 * Sorts a prompt by its echo flag first, then by its words, and gives the user name, the password
 * or no answer. Each echo branch ends in its own return, so the password never answers an echoed
 * prompt.
 */
#include "engine/auth/kbdint_prompts.hpp"

#include "core/patterns.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

const Regex& user_prompt_regex() {
  static const Regex r = detail::compile_fixed_regex(R"re((?i)user(name)?|login|用户)re");
  return r;
}

// Only "password" and its colon: stronger than the second-factor words.
const Regex& bare_kbdint_password_regex() {
  static const Regex r = detail::compile_fixed_regex(R"re((?i)^\s*password\s*:?\s*$)re");
  return r;
}

}  // namespace

std::string trim_prompt(std::string_view prompt) {
  return std::string(trim_unicode_whitespace(prompt).value_or(prompt));
}

std::optional<std::string> keyboard_interactive_prompts(std::string_view prompt, bool echo,
                                                        const std::string& user,
                                                        const std::string& password) {
  const std::string text = trim_prompt(prompt);
  if (echo) {
    if (user_prompt_regex().is_match(text)) return user;
    return std::nullopt;
  }
  // This must come before the password words, as a prompt can match both; a bare "Password:" is
  // let through.
  if (otp_words_regex().is_match(text) && !bare_kbdint_password_regex().is_match(text)) {
    return std::nullopt;
  }
  // A blank hidden prompt is taken as a password prompt.
  if (text.empty()) return password;
  if (password_words_regex().is_match(text)) return password;
  return std::nullopt;
}

}  // namespace vorn
