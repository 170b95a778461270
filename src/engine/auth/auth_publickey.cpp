// The public-key attempt: one key, with its certificate first when it has one.

#include <fmt/format.h>

#include "engine/auth/auth_session.hpp"
#include "engine/auth/auth_steps.hpp"
#include "engine/keys/ssh_key_access.hpp"

namespace vorn {
namespace {

// The key with the certificate attached, as libssh offers certificates: a
// copy, so that the plain key stays plain for the offer after it.
Result<SshKey, std::string> key_with_certificate(const SshKey& key, const SshKey& cert) {
  ssh_key copy = ssh_key_dup(SshKeyAccess::raw(key));
  if (copy == nullptr) return std::string("cannot copy the key");
  SshKey held = SshKeyAccess::adopt(copy);
  if (ssh_pki_copy_cert_to_privkey(SshKeyAccess::raw(cert), copy) != SSH_OK) {
    return std::string("the certificate is not for this key");
  }
  return held;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> publickey_auth_one(
    AuthSession& s, const std::string& user, SshKey key, std::optional<SshKey> certificate,
    const std::string& label, AuthProgress& progress, OfferBudget& budget) {
  using Out = Result<std::optional<std::string>>;
  if (certificate) {
    const std::string cert_label = fmt::format("publickey-cert({})", label);
    progress.tried.push_back(cert_label);
    auto with_cert = key_with_certificate(key, *certificate);
    if (!with_cert.ok()) {
      progress.notes.push_back(
          fmt::format("certificate for {} failed: {}", label, with_cert.error()));
    } else {
      budget.count();
      ssh_key raw = SshKeyAccess::raw(*with_cert);
      const std::function<int()> call = [&] {
        return ssh_userauth_publickey(s.session, user.c_str(), raw);
      };
      VORN_CO_ASSIGN(auto rc, co_await drive_auth_call(s, call));
      if (rc == SSH_AUTH_SUCCESS) co_return Out(std::optional<std::string>(cert_label));
      if (rc == SSH_AUTH_ERROR) {
        progress.notes.push_back(
            fmt::format("certificate for {} failed: {}", label, ssh_get_error(s.session)));
      } else {
        note_refusal(progress, s.session, rc);
      }
    }
    if (!budget.may_offer(progress)) co_return Out(std::optional<std::string>());
  }

  // libssh picks the RSA signature hash itself from the server's
  // server-sig-algs (rsa-sha2-512, else rsa-sha2-256, else ssh-rsa).
  budget.count();
  ssh_key raw = SshKeyAccess::raw(key);
  const std::function<int()> call = [&] {
    return ssh_userauth_publickey(s.session, user.c_str(), raw);
  };
  VORN_CO_ASSIGN(auto rc, co_await drive_auth_call(s, call));
  if (rc == SSH_AUTH_ERROR) co_return Out(s.library_error());
  progress.tried.push_back(fmt::format("publickey({})", label));
  if (rc == SSH_AUTH_SUCCESS) {
    co_return Out(std::optional<std::string>(
        label == "configured" ? std::string("publickey") : fmt::format("publickey({})", label)));
  }
  note_refusal(progress, s.session, rc);
  co_return Out(std::optional<std::string>());
}

}  // namespace vorn
