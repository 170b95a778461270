#pragma once
// The SSH agent protocol (draft-miller-ssh-agent): the messages vorn sends
// and reads, as bytes without the 4-byte length frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

namespace agent_msg {
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
}  // namespace agent_msg

/// Flags of a sign request: the RSA signature hash.
inline constexpr std::uint32_t kAgentRsaSha2_256 = 2;
inline constexpr std::uint32_t kAgentRsaSha2_512 = 4;

/// Agents refuse messages larger than this; so do we.
inline constexpr std::size_t kMaxAgentMessage = 256 * 1024;

/// One entry of an agent's identity list: a public key or a certificate.
struct AgentIdentity {
  std::string blob;
  std::string comment;
};

std::string agent_request_identities();
std::string agent_sign_request(std::string_view key_blob, std::string_view data,
                               std::uint32_t flags);
std::string agent_failure();

/// The identities of an answer; none for a failure or a malformed answer.
std::optional<std::vector<AgentIdentity>> parse_identities_answer(std::string_view message);

/// The answer that lists exactly the given identities.
std::string identities_answer(const std::vector<AgentIdentity>& identities);

/// The public key a certificate certifies, as a plain key blob; a blob that is
/// not a certificate is returned unchanged, and none when a certificate does
/// not decode.
std::optional<std::string> certified_key_blob(std::string_view blob);

}  // namespace vorn
