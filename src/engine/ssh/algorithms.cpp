#include "engine/ssh/algorithms.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "engine/ssh/known_hosts.hpp"
#include "store/host_rules.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {
namespace {

constexpr const char* kMarkers[] = {"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com",
                                    "kex-strict-s-v00@openssh.com"};

const std::vector<std::string> kKex = {
    "mlkem768x25519-sha256",
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group17-sha512",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group15-sha512",
    "diffie-hellman-group14-sha256",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
};
const std::vector<std::string> kKexLegacy = {"diffie-hellman-group14-sha1",
                                             "diffie-hellman-group-exchange-sha1",
                                             "diffie-hellman-group1-sha1"};
const std::vector<std::string> kHostKeys = {"ssh-ed25519",
                                            "ecdsa-sha2-nistp256",
                                            "ecdsa-sha2-nistp384",
                                            "ecdsa-sha2-nistp521",
                                            "rsa-sha2-512",
                                            "rsa-sha2-256",
                                            "ssh-rsa"};
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com",
                                           "aes256-gcm@openssh.com",
                                           "aes128-gcm@openssh.com",
                                           "aes256-ctr",
                                           "aes192-ctr",
                                           "aes128-ctr"};
const std::vector<std::string> kCiphersLegacy = {"aes128-cbc", "aes192-cbc", "aes256-cbc",
                                                 "3des-cbc"};
const std::vector<std::string> kMacs = {"hmac-sha2-512-etm@openssh.com",
                                        "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
                                        "hmac-sha2-256"};
const std::vector<std::string> kMacsLegacy = {"hmac-sha1-etm@openssh.com", "hmac-sha1"};

// The names an expression may use, per option.
std::vector<std::string> supported_kex() {
  std::vector<std::string> v = kKex;
  v.insert(v.end(), kKexLegacy.begin(), kKexLegacy.end());
  v.push_back("none");
  return v;
}
std::vector<std::string> supported_ciphers() {
  std::vector<std::string> v = kCiphers;
  v.insert(v.end(), kCiphersLegacy.begin(), kCiphersLegacy.end());
  v.push_back("clear");
  v.push_back("none");
  return v;
}
const std::vector<std::string> kSupportedMacs = {"none",
                                                 "hmac-sha1",
                                                 "hmac-sha2-256",
                                                 "hmac-sha2-512",
                                                 "hmac-sha1-etm@openssh.com",
                                                 "hmac-sha2-256-etm@openssh.com",
                                                 "hmac-sha2-512-etm@openssh.com"};

// Whether the SSH library implements `name` for the given kind of list.
bool library_supports(ssh_kex_types_e kind, std::string_view name) {
  const char* list = ssh_get_supported_methods(kind);
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The names an expression writes (its operator removed, split at commas).
std::vector<std::string_view> written_names(std::string_view expression) {
  if (!expression.empty() &&
      (expression[0] == '+' || expression[0] == '-' || expression[0] == '^')) {
    expression.remove_prefix(1);
  }
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = expression.find(',');
    out.push_back(expression.substr(0, comma));
    if (comma == std::string_view::npos) break;
    expression.remove_prefix(comma + 1);
  }
  return out;
}

// Applies the expression, then checks the names it wrote against the
// library's table. Defaults the library lacks (libssh 0.12 has no
// diffie-hellman-group15-sha512 and group17-sha512) stay in the list: libssh
// does not offer them, and an expression that keeps the defaults must not fail
// on names its author never wrote.
Result<std::vector<std::string>> apply_checked(const std::string& key,
                                               const std::vector<std::string>& defaults,
                                               const std::string& expression,
                                               const std::vector<std::string>& supported,
                                               ssh_kex_types_e kind) {
  VORN_ASSIGN(auto names, apply_algorithm_expression(defaults, expression, supported));
  auto written = written_names(expression);
  for (const auto& n : names) {
    bool wrote = std::find(written.begin(), written.end(), n) != written.end();
    if (wrote && !library_supports(kind, n)) {
      return make_error(ErrorCode::kUsage, "unsupported {}: {}", key, n);
    }
  }
  return names;
}

}  // namespace

std::string ssh_identification() { return fmt::format("SSH-2.0-libssh_{}", ssh_version(0)); }

AlgorithmPreferences default_algorithm_lists(const std::vector<std::string>& recorded, bool legacy,
                                             bool compression) {
  AlgorithmPreferences p;
  p.kex_algorithms = kKex;
  if (legacy) append(p.kex_algorithms, kKexLegacy);
  for (const char* m : kMarkers) p.kex_algorithms.emplace_back(m);

  std::vector<std::string> first, rest;
  for (const auto& name : kHostKeys) {
    bool is_recorded = std::any_of(recorded.begin(), recorded.end(), [&](const std::string& r) {
      return known_hosts_key_type(r) == known_hosts_key_type(name);
    });
    (is_recorded ? first : rest).push_back(name);
  }
  p.host_key_algorithms = std::move(first);
  append(p.host_key_algorithms, rest);

  p.ciphers = kCiphers;
  if (legacy) append(p.ciphers, kCiphersLegacy);
  p.macs = kMacs;
  if (legacy) append(p.macs, kMacsLegacy);
  p.compression = compression ? std::vector<std::string>{"zlib@openssh.com", "zlib", "none"}
                              : std::vector<std::string>{"none", "zlib@openssh.com", "zlib"};
  return p;
}

Result<AlgorithmPreferences> build_client_config(const Host& host,
                                                 const std::vector<std::string>& recorded,
                                                 bool compression) {
  VORN_TRY(ensure_supported_config(host));
  AlgorithmPreferences current = default_algorithm_lists(recorded, host.legacy_algos, compression);
  const AlgorithmPreferences standard = default_algorithm_lists(recorded, false, compression);
  // std::map iterates in ascending byte order of the option names.
  for (const auto& [key, expression] : host.algorithms) {
    if (key == "ciphers") {
      VORN_ASSIGN(current.ciphers, apply_checked(key, standard.ciphers, expression,
                                                 supported_ciphers(), SSH_CRYPT_C_S));
    } else if (key == "macs") {
      VORN_ASSIGN(current.macs,
                  apply_checked(key, standard.macs, expression, kSupportedMacs, SSH_MAC_C_S));
    } else if (key == "kexalgorithms") {
      std::vector<std::string> defaults(standard.kex_algorithms.begin(),
                                        standard.kex_algorithms.end() - std::size(kMarkers));
      VORN_ASSIGN(auto kex, apply_checked(key, defaults, expression, supported_kex(), SSH_KEX));
      for (const char* m : kMarkers) kex.emplace_back(m);
      current.kex_algorithms = std::move(kex);
    } else if (key == "hostkeyalgorithms") {
      VORN_ASSIGN(auto names, apply_algorithm_expression(current.host_key_algorithms, expression,
                                                         current.host_key_algorithms));
      for (const auto& n : names) {
        if (!library_supports(SSH_HOSTKEYS, n)) {
          return make_error(ErrorCode::kUsage, "unsupported host key algorithm: {}", n);
        }
      }
      current.host_key_algorithms = std::move(names);
    } else {
      return make_error(ErrorCode::kUsage, "unsupported algorithm option: {}", key);
    }
  }
  return current;
}

std::shared_ptr<const SshClientConfig> base_client_config(const Config& config,
                                                          AlgorithmPreferences preferences) {
  auto c = std::make_shared<SshClientConfig>();
  c->preferences = std::move(preferences);
  if (config.keepalive_secs > 0) {
    c->keepalive_interval = std::chrono::seconds(config.keepalive_secs);
  }
  return c;
}

}  // namespace vorn
