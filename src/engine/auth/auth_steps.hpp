#pragma once
// The attempts of the authentication sequence, each one kind of request on
// the session being authenticated. For engine/ssh only.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/auth/auth_progress.hpp"
#include "engine/keys/ssh_key.hpp"

namespace vorn {

struct AuthSession;

/// Offers one key: with its certificate first when there is one, then plain.
/// Accepted: the method label ("publickey-cert(<label>)", "publickey" for the
/// label "configured", else "publickey(<label>)"); none when not accepted; an
/// Error when the connection failed during a request.
asio::awaitable<Result<std::optional<std::string>>> publickey_auth_one(
    AuthSession& s, const std::string& user, SshKey key, std::optional<SshKey> certificate,
    const std::string& label, AuthProgress& progress, OfferBudget& budget);

/// Offers the SSH agent's identities one at a time; true once the server
/// accepted one. Every problem is a false.
asio::awaitable<bool> agent_auth(AuthSession& s, const std::string& user, AuthProgress& progress,
                                 OfferBudget& budget);

/// The password method: true when accepted, false when refused (the
/// server's new list is then in `progress`).
asio::awaitable<Result<bool>> password_attempt(AuthSession& s, const std::string& user,
                                               const std::string& password, AuthProgress& progress);

/// How a keyboard-interactive exchange ended.
struct KbdIntOutcome {
  enum Kind { kSuccess, kFailure, kUnanswered } kind = kFailure;
  std::string prompt;  // kUnanswered: the prompt's text, trimmed
};

/// At most this many information requests are answered in one exchange.
inline constexpr int kMaxKbdIntRounds = 5;

asio::awaitable<Result<KbdIntOutcome>> keyboard_interactive_attempt(AuthSession& s,
                                                                    const std::string& user,
                                                                    const std::string& password);

}  // namespace vorn
