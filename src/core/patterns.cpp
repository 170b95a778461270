#include "core/patterns.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn {

namespace detail {

Regex compile_fixed_regex(const char* pattern) {
  Result<Regex> r = Regex::compile(pattern);
  if (!r.ok()) {
    std::fprintf(stderr, "vorn: built-in pattern does not compile: %s: %s\n", pattern,
                 r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace detail

// Function-local statics: C++ guarantees that exactly one thread compiles each pattern
// and that the others wait for it.
#define VORN_FIXED_REGEX(name, text)                              \
  const Regex& name() {                                           \
    static const Regex regex = detail::compile_fixed_regex(text); \
    return regex;                                                 \
  }

VORN_FIXED_REGEX(
    password_prompt_regex,
    R"re((?i)(\b(password|passphrase|passcode|pin|otp)\b|密码|口令)[^\n]{0,60}[:：]\s*$)re")
VORN_FIXED_REGEX(
    confirm_prompt_regex,
    R"re((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\)|\(yes/no/\[fingerprint\]\)|\[y/n/q\]|\by/n\b|continue\?|proceed\?|are you sure[^\n]*\?)\s*:?\s*$)re")
VORN_FIXED_REGEX(pager_prompt_regex, R"re((^:\s*$|\(END\)\s*$|--More--|^lines \d+-\d+))re")
VORN_FIXED_REGEX(
    repl_prompt_regex,
    R"re((^(>>>|\.\.\.) ?$|^In \[\d+\]: ?$|^[\w-]*(sql|mysql|mariadb|sqlite|redis[^>]*|mongo[^>]*)> ?$|^\w+=[#>] ?$|^irb\([^)]*\)[^>]*> ?$|^> ?$))re")
VORN_FIXED_REGEX(
    shell_prompt_regex,
    R"re(^(\([^)]*\)\s*)*([\w.-]+@[\w.-]+(:[^\s]*|\s+[^\s]+)?\s?[$#%>]|\[[^\]]+\][$#]|[\w.~/:+-]{0,80}\s?[$#]|[\w.-]+% |% |PS [^>]+>|[^\s]{0,40}\s?[❯›»λ]|➜\s+[^\s]+(\s+git:\([^)]*\))?(\s+✗)?) ?$)re")
VORN_FIXED_REGEX(
    sudo_prompt_regex,
    R"re((?i)^(\[sudo(: [^\]]+)?\] password( for [^:]+)?|doas \([^)]+\) password):\s*$)re")
VORN_FIXED_REGEX(bare_password_prompt_regex, R"re((?i)^password:\s*$)re")
VORN_FIXED_REGEX(session_end_marker_regex, R"re(__VORN_E_([a-z0-9]{8})_(\d+)\r?\n)re")
VORN_FIXED_REGEX(marker_lines_regex, R"re((?m)^__VORN_[BE]_[a-z0-9]{8}(_\d+)?[ \t]*\n?)re")
VORN_FIXED_REGEX(
    error_output_regex,
    R"re((?i)^-?\w*sh: |no such file or directory|command not found|permission denied|\berror\b)re")
VORN_FIXED_REGEX(password_words_regex,
                 R"re((?i)pass(word|phrase)?|密码|口令|contraseña|mot de passe|kennwort|пароль)re")
VORN_FIXED_REGEX(
    otp_words_regex,
    R"re((?i)one[- ]?time|\botp\b|verification|\bcode\b|token|2fa|mfa|authenticator|duo|yubikey|passcode|pin\b|验证码|动态)re")

#undef VORN_FIXED_REGEX

}  // namespace vorn
