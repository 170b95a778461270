// The two methods that use the stored password: "password" and
// keyboard-interactive answered by fixed rules.

#include <vector>

#include "core/secure_memory.hpp"
#include "engine/auth/auth_session.hpp"
#include "engine/auth/auth_steps.hpp"
#include "engine/auth/kbdint_prompts.hpp"

namespace vorn {

// Both attempts wrap one libssh call in a lambda that drive_auth_call repeats until it stops
// answering SSH_AUTH_AGAIN, so everything the lambda captures must outlive the wait. The password
// attempt records its label and the server's new method list in `progress`, from which the caller
// decides whether keyboard-interactive comes next. The keyboard-interactive attempt has no
// `progress` and reports only an outcome.
asio::awaitable<Result<bool>> password_attempt(AuthSession& s, const std::string& user,
                                               const std::string& password,
                                               AuthProgress& progress) {
  const std::function<int()> call = [&] {
    return ssh_userauth_password(s.session, user.c_str(), password.c_str());
  };
  VORN_CO_ASSIGN(auto rc, co_await drive_auth_call(s, call));
  // Nothing is recorded here: a broken connection ends the sequence with this error, not with the
  // report of tried labels.
  if (rc == SSH_AUTH_ERROR) co_return Result<bool>(s.library_error());
  progress.tried.push_back("password");
  if (rc == SSH_AUTH_SUCCESS) co_return true;
  // A partial success also lands here: the password was accepted, but the server wants a further
  // method.
  note_refusal(progress, s.session, rc);
  co_return false;
}

asio::awaitable<Result<KbdIntOutcome>> keyboard_interactive_attempt(AuthSession& s,
                                                                    const std::string& user,
                                                                    const std::string& password) {
  using Out = Result<KbdIntOutcome>;
  // The same call starts the exchange and sends each set of answers.
  const std::function<int()> call = [&] {
    return ssh_userauth_kbdint(s.session, user.c_str(), nullptr);
  };
  auto rc = co_await drive_auth_call(s, call);
  for (int round = 0;; ++round) {
    if (!rc.ok()) co_return Out(std::move(rc).error());
    if (*rc == SSH_AUTH_ERROR) co_return Out(s.library_error());
    if (round == kMaxKbdIntRounds) co_return KbdIntOutcome{KbdIntOutcome::kFailure, {}};
    if (*rc == SSH_AUTH_SUCCESS) co_return KbdIntOutcome{KbdIntOutcome::kSuccess, {}};
    if (*rc != SSH_AUTH_INFO) co_return KbdIntOutcome{KbdIntOutcome::kFailure, {}};

    // A request may carry no prompts; the loop then sets nothing and the next call still replies.
    const int prompts = ssh_userauth_kbdint_getnprompts(s.session);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s.session, static_cast<unsigned>(i), &echo);
      const std::string_view prompt = text != nullptr ? text : "";
      std::optional<std::string> answer =
          keyboard_interactive_prompts(prompt, echo != 0, user, password);
      // One prompt without an answer ends the exchange, and answers already set in this round are
      // not sent.
      if (!answer) co_return KbdIntOutcome{KbdIntOutcome::kUnanswered, trim_prompt(prompt)};
      const int set =
          ssh_userauth_kbdint_setanswer(s.session, static_cast<unsigned>(i), answer->c_str());
      // libssh keeps its own copy, so ours is wiped before the check, on the failing path too.
      secure_wipe(*answer);
      if (set < 0) co_return Out(s.library_error());
    }
    rc = co_await drive_auth_call(s, call);
  }
}

}  // namespace vorn
