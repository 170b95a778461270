#include "engine/ssh/host_key_check.hpp"

namespace vorn {

bool strict_policy(const std::optional<std::string>& host_policy,
                   const std::string& config_policy) {
  return (host_policy ? *host_policy : config_policy) == "strict";
}

bool HostKeyVerifier::verify_server_key(const PublicKey& key) {
  std::string fingerprint = format_fingerprint(key);
  presented_key->set(key);
  if (probe_only) return false;
  HostKeyCheck check = known_hosts.check_host_key(host, port, key);
  HostKeyOutcome o;
  o.fingerprint = fingerprint;
  bool accept = false;
  switch (check.kind) {
    case HostKeyCheck::Kind::kKnown:
      outcome->set_empty();
      return true;
    case HostKeyCheck::Kind::kUnknown:
      if (strict) {
        o.kind = HostKeyOutcome::Kind::kUnknownStrict;
      } else {
        o.kind = HostKeyOutcome::Kind::kNewKey;
        o.saved = known_hosts.append(host, port, key).ok();
        accept = true;
      }
      break;
    case HostKeyCheck::Kind::kChanged:
      o.kind = HostKeyOutcome::Kind::kChanged;
      o.file = check.path;
      o.line = check.line;
      break;
    case HostKeyCheck::Kind::kRevoked:
      o.kind = HostKeyOutcome::Kind::kRevoked;
      o.file = check.path;
      o.line = check.line;
      break;
  }
  outcome->set(std::move(o));
  return accept;
}

}  // namespace vorn
