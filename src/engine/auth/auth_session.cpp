#include "engine/auth/auth_session.hpp"

#include <string_view>

namespace vorn {

asio::awaitable<Result<int>> drive_auth_call(AuthSession& s, const std::function<int()>& call) {
  for (;;) {
    const int rc = call();
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    // After a disconnect libssh keeps answering "again" while the dead
    // socket stays readable: without this check the wait would spin.
    if (ssh_get_status(s.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) co_return s.library_error();
    VORN_CO_TRY(co_await s.wait());
  }
}

std::optional<std::vector<MethodKind>> refusal_methods(ssh_session session, int rc) {
  if (rc == SSH_AUTH_PARTIAL) {
    const int mask = ssh_userauth_list(session, nullptr);
    std::vector<MethodKind> out;
    if (mask & SSH_AUTH_METHOD_PASSWORD) out.push_back(MethodKind::kPassword);
    if (mask & SSH_AUTH_METHOD_PUBLICKEY) out.push_back(MethodKind::kPublicKey);
    if (mask & SSH_AUTH_METHOD_HOSTBASED) out.push_back(MethodKind::kHostBased);
    if (mask & SSH_AUTH_METHOD_INTERACTIVE) out.push_back(MethodKind::kKeyboardInteractive);
    return out;
  }
  // libssh words a server's refusal "Access denied for '<method>'.
  // Authentication that can continue: <list>"; its own refusals differ.
  static constexpr std::string_view kPrefix = "Access denied for '";
  static constexpr std::string_view kList = ". Authentication that can continue: ";
  const std::string_view text = ssh_get_error(session);
  if (rc != SSH_AUTH_DENIED || text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto at = text.find(kList);
  if (at == std::string_view::npos) return std::nullopt;
  return parse_method_list(text.substr(at + kList.size()));
}

void note_refusal(AuthProgress& progress, ssh_session session, int rc) {
  if (auto methods = refusal_methods(session, rc)) progress.remaining_methods = std::move(*methods);
}

}  // namespace vorn
