/*
 * Encodes and decodes agent messages, each a type byte followed by its fields, and reduces an
 * OpenSSH certificate to the plain key inside it. The reduction looks up how many fields the
 * certificate's key type has, then copies those fields behind the plain type name. The caller adds
 * or strips the length frame.
 */
#include "engine/auth/agent_protocol.hpp"

#include "engine/keys/ssh_wire.hpp"

namespace vorn {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// How many wire fields of the certified key follow a certificate's nonce, by
// the plain key's type (the certificate formats of OpenSSH's PROTOCOL.certkeys).
struct CertLayout {
  std::string_view plain_type;
  int fields;
};

std::optional<CertLayout> cert_layout(std::string_view cert_type) {
  static constexpr CertLayout kLayouts[] = {
      {"ssh-rsa", 2},
      {"ssh-dss", 4},
      {"ecdsa-sha2-nistp256", 2},
      {"ecdsa-sha2-nistp384", 2},
      {"ecdsa-sha2-nistp521", 2},
      {"ssh-ed25519", 1},
      {"sk-ecdsa-sha2-nistp256@openssh.com", 3},
      {"sk-ssh-ed25519@openssh.com", 2},
  };
  if (cert_type.size() <= kCertSuffix.size() ||
      cert_type.substr(cert_type.size() - kCertSuffix.size()) != kCertSuffix) {
    return std::nullopt;
  }
  const std::string_view base = cert_type.substr(0, cert_type.size() - kCertSuffix.size());
  for (const auto& l : kLayouts) {
    // The security-key types carry "@openssh.com" in the plain name only.
    const std::string_view plain = l.plain_type;
    const auto at = plain.find('@');
    if (plain.substr(0, at) == base) return l;
  }
  return CertLayout{{}, -1};
}

}  // namespace

std::string agent_request_identities() {
  return WireWriter().u8(agent_msg::kRequestIdentities).take();
}

std::string agent_sign_request(std::string_view key_blob, std::string_view data,
                               std::uint32_t flags) {
  return WireWriter().u8(agent_msg::kSignRequest).string(key_blob).string(data).u32(flags).take();
}

std::string agent_failure() { return WireWriter().u8(agent_msg::kFailure).take(); }

std::optional<std::vector<AgentIdentity>> parse_identities_answer(std::string_view message) {
  WireReader r(message);
  auto type = r.u8();
  auto count = r.u32();
  // A bare failure message is one byte long, so it has no count and ends here too.
  if (!count || *type != agent_msg::kIdentitiesAnswer) return std::nullopt;
  std::vector<AgentIdentity> out;
  // The count comes from the peer: grow only as entries really arrive.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.string();
    if (!comment) return std::nullopt;
    out.push_back({std::string(*blob), std::string(*comment)});
  }
  return out;
}

std::string identities_answer(const std::vector<AgentIdentity>& identities) {
  WireWriter w;
  w.u8(agent_msg::kIdentitiesAnswer).u32(static_cast<std::uint32_t>(identities.size()));
  for (const auto& id : identities) w.string(id.blob).string(id.comment);
  return w.take();
}

// An ssh-ed25519 certificate holds its type, a nonce, the public key and then the certificate's
// own data. The result is "ssh-ed25519" plus that one key field; reading stops there, so the later
// data is not checked.
std::optional<std::string> certified_key_blob(std::string_view blob) {
  WireReader r(blob);
  auto type = r.string();
  if (!type) return std::nullopt;
  auto layout = cert_layout(*type);
  if (!layout) return std::string(blob);
  if (layout->fields < 0) return std::nullopt;
  if (!r.string()) return std::nullopt;  // nonce
  WireWriter plain;
  plain.string(layout->plain_type);
  for (int i = 0; i < layout->fields; ++i) {
    auto field = r.string();
    if (!field) return std::nullopt;
    plain.string(*field);
  }
  return plain.take();
}

}  // namespace vorn
