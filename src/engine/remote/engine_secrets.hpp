#pragma once
// Stored secrets as the request handlers use them: user secrets by name, the password
// for sudo on a host, placeholders filled in texts, what a session answers prompts
// with, and the two text operations that keep secrets and host names straight in what
// users see. Buffers that held a value from the store are wiped before release.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/ipc/session_records.hpp"
#include "core/result.hpp"

namespace vorn {

struct LocalContext;

/// Whether a command runs through sudo, and with which stored password.
struct SudoPlan {
  bool applies = false;
  std::optional<std::string> password;
};

/// One prompt rule of a session with its reply filled.
struct AutofillResponder {
  std::string pattern;
  std::string reply;
  bool enter = false;
  std::string filled_reply;
};

/// What a session being opened or reattached answers prompts with by itself.
struct SessionAutofill {
  std::vector<AutofillResponder> responders;
  std::vector<std::string> secrets;  // to mask wherever the session shows text
  std::optional<std::string> sudo_password;
};

/// "user/{name}"; nothing stored: NOT_FOUND "secret '{}' is not stored" with its hint.
asio::awaitable<Result<std::string>> lookup_user_secret(const LocalContext& context,
                                                        std::string name);
/// The host's stored login password (its HostSecretKind::kPassword), or none.
asio::awaitable<Result<std::optional<std::string>>> lookup_login_password(
    const LocalContext& context, std::string alias);
/// The host's sudo password, else its login password, else none.
asio::awaitable<Result<std::optional<std::string>>> lookup_host_password(
    const LocalContext& context, std::string alias);
/// No sudo asked for, or the login user is exactly "root": sudo does not apply and
/// the store is not read. Otherwise it applies, with lookup_host_password's value.
asio::awaitable<Result<SudoPlan>> sudo_password_if_needed(const LocalContext& context,
                                                          const Host& host, bool sudo);
/// Fills {password}, {sudo_password} and {secret:NAME} in one left-to-right pass; every
/// other brace text stays. Each value used is appended to `used` (also when a later
/// placeholder fails).
asio::awaitable<Result<std::string>> expand_secret_placeholders(const LocalContext& context,
                                                                std::string alias, std::string text,
                                                                std::vector<std::string>& used);
/// The sudo password (unless no_autofill or root), the login password to mask and the
/// configured then the session's own prompt rules with their replies filled.
asio::awaitable<Result<SessionAutofill>> session_sudo_autofill(const LocalContext& context,
                                                               const Host& host,
                                                               const OpenParams& params);

/// "[{host}] {message}" unless the message already names the host.
Error prefix_with_host(Error error, std::string_view host);
/// Every occurrence of each non-empty value replaced by "***", values in list order.
std::string redact_listed_values(const std::vector<std::string>& values, std::string_view text);

}  // namespace vorn
