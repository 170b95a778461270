#include "store/ssh_hosts.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "store/host_rules.hpp"
#include "store/ssh_tokens.hpp"
#include "store/user_env.hpp"

namespace vorn::ssh_config {
namespace {

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Characters that a shell (or a ProxyCommand handed to one) treats specially.
constexpr std::string_view kShellMeta = "'\"`$\\;&|<>()*?[]{}~!#";

// Length of the C0 or C1 control character (DEL included) at s[i], or 0. C1
// characters are U+0080..U+009F, two bytes in UTF-8 (0xC2 0x80..0x9F).
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n >= 0x80 && n <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (control_at(s, i) != 0) return true;
  }
  return false;
}

bool name_is_safe(std::string_view s) {
  if (s.empty() || s[0] == '-' || has_white_space(s) || has_control(s)) return false;
  return s.find_first_of(kShellMeta) == std::string_view::npos;
}

// The name as it may be shown in a message: control characters become "?".
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = control_at(s, i); n != 0) {
      out += '?';
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool is_none(std::string_view v) { return iequals(v, "none"); }

std::string normalise_jump(std::string_view value) {
  std::string out;
  for (std::string_view piece : comma_parts(value)) {
    while (piece.starts_with("ssh://")) piece.remove_prefix(6);
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

}  // namespace

SshTarget parse_target(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with("ssh://")) text.remove_prefix(6);
  while (text.ends_with('/')) text.remove_suffix(1);
  SshTarget t;
  std::string_view rest = text;
  // OpenSSH splits at the last "@": a user name may hold one, a host name not.
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos && at > 0) {
    t.user = std::string(text.substr(0, at));
    rest = text.substr(at + 1);
  }
  if (rest.starts_with('[')) {
    if (const std::size_t close = rest.find(']'); close != std::string_view::npos) {
      const std::string_view after = rest.substr(close + 1);
      const auto port = after.starts_with(':')
                            ? read_decimal_with_sign<std::uint16_t>(after.substr(1))
                            : std::nullopt;
      // Anything after "]" but ":port" is not dropped in silence: the host
      // keeps the whole text, brackets included, which no check lets through.
      if (!after.empty() && !port) {
        t.host = std::string(rest);
        return t;
      }
      t.host = std::string(rest.substr(1, close - 1));
      t.port = port;
      return t;
    }
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    t.host = std::string(rest);
    return t;
  }
  if (auto port = read_decimal_with_sign<std::uint16_t>(rest.substr(colon + 1))) {
    t.host = std::string(rest.substr(0, colon));
    t.port = port;
  } else {
    t.host = std::string(rest);
  }
  return t;
}

Result<void> validate_target(const SshTarget& target, bool host_declared) {
  static constexpr std::string_view kHint =
      "a user or host given as a target may not hold white space, control characters, a "
      "leading '-' or any of ' \" ` $ \\ ; & | < > ( ) * ? [ ] { } ~ ! #; save an unusual host "
      "with `vorn host add` or declare it in ~/.ssh/config";
  if (target.user && !name_is_safe(*target.user)) {
    return make_error(ErrorCode::kUsage, "invalid user name '{}' in target",
                      printable(*target.user))
        .with_hint(std::string(kHint));
  }
  // A name the configuration declares may hold what a shell treats specially
  // (it is the user's own), but never several words, a control character or
  // an option's dash.
  const bool never_a_host =
      target.host.starts_with('-') || has_white_space(target.host) || has_control(target.host);
  if (never_a_host || (!host_declared && !name_is_safe(target.host))) {
    return make_error(ErrorCode::kUsage, "invalid host name '{}' in target", printable(target.host))
        .with_hint(std::string(kHint));
  }
  return {};
}

Host host_from_block(std::string_view name, const ParsedConfig& parsed,
                     const std::optional<std::string>& user, std::optional<std::uint16_t> port,
                     const std::string& local_user) {
  Host h;
  h.alias = std::string(name);
  std::vector<std::string> errors = parsed.unsupported;
  errors.insert(errors.end(), parsed.errors.begin(), parsed.errors.end());
  std::vector<std::string> warnings;

  if (auto hn = parsed.first("hostname")) {
    h.host = expand_ssh_tokens(*hn, TokenValues{std::string(name), 22, "", std::string(name)});
  } else {
    h.host = std::string(name);
  }
  const auto port_value = parsed.first("port");
  const auto config_port =
      port_value ? read_decimal_with_sign<std::uint16_t>(*port_value) : std::nullopt;
  // Judged here, not in the loop below, where g++ 12 takes the optional for unset.
  const bool bad_config_port = !config_port || *config_port == 0;
  h.port = port ? *port : config_port.value_or(22);
  h.user = user ? *user : parsed.first("user").value_or(local_user);

  const TokenValues file_tokens{h.host, h.port, h.user, std::string(name)};
  auto expand_file = [&](const std::string& v) {
    return expand_tilde(expand_ssh_tokens(v, file_tokens));
  };

  std::vector<std::string> identities;
  for (const auto& v : parsed.values("identityfile")) {
    const std::string path = expand_file(v);
    if (!is_regular_file(path)) {
      warnings.push_back(
          fmt::format("identityfile: configured file is unavailable, skipped: {}", path));
    } else if (identities.empty() || identities.back() != path) {
      identities.push_back(path);
    }
  }
  if (!identities.empty()) {
    h.key = identities.front();
    h.identity_files.assign(identities.begin() + 1, identities.end());
  }
  const auto certs = parsed.values("certificatefile");
  for (const auto& v : certs) {
    const std::string path = expand_file(v);
    if (!is_regular_file(path)) {
      warnings.push_back(
          fmt::format("certificatefile: configured file is unavailable, skipped: {}", path));
    } else if (!h.certificate) {
      h.certificate = path;
    }
  }
  if (certs.size() >= 2)
    errors.emplace_back("CertificateFile: multiple certificates are not implemented");

  const auto ids_only = parsed.first("identitiesonly");
  if (ids_only && iequals(*ids_only, "yes")) {
    h.identities_only = true;
  } else if (h.key) {
    h.identities_only = false;
  }
  if (auto j = parsed.first("proxyjump"); j && !is_none(*j)) h.jump = normalise_jump(*j);
  if (auto pc = parsed.first("proxycommand"); pc && !is_none(*pc)) h.proxy_command = *pc;
  h.host_key_alias = parsed.first("hostkeyalias");
  if (auto shk = parsed.first("stricthostkeychecking")) {
    const std::string v = ascii_lower(*shk);
    if (v == "yes" || v == "ask") {
      h.host_key_policy = "strict";
    } else if (v == "no" || v == "off" || v == "accept-new") {
      h.host_key_policy = "tofu";
    }
    if (v == "ask" || v == "off" || v == "no") {
      warnings.push_back(
          fmt::format("StrictHostKeyChecking {}: mapped to {}; vorn never bypasses changed keys",
                      *shk, *h.host_key_policy));
    } else if (!h.host_key_policy) {
      errors.emplace_back("StrictHostKeyChecking: invalid value");
    }
  }
  const std::string own_known_hosts =
      (std::filesystem::path(home_folder().value_or("")) / ".ssh" / "known_hosts").string();
  bool known_hosts_discarded = false;
  for (const auto& v : parsed.values("userknownhostsfile")) {
    if (is_none(v) || v == "/dev/null") {
      known_hosts_discarded = true;
      continue;
    }
    const std::string path = expand_file(v);
    if (std::filesystem::path(path) == std::filesystem::path(own_known_hosts)) continue;
    h.known_hosts_files.push_back(path);
  }
  if (known_hosts_discarded) {
    warnings.emplace_back(
        "UserKnownHostsFile none or /dev/null: vorn still verifies and persists its own host "
        "keys");
  }
  for (const char* kind : {"kexalgorithms", "ciphers", "macs", "hostkeyalgorithms"}) {
    if (auto v = parsed.first(kind)) h.algorithms[kind] = *v;
  }
  if (auto c = parsed.first("compression")) h.compression = iequals(*c, "yes");

  for (const auto& [kw, values] : parsed.options) {
    const std::string& first = values.front();
    if (kw == "port") {
      if (bad_config_port) errors.emplace_back("Port: expected 1..65535");
    } else if (kw == "identitiesonly" || kw == "compression") {
      if (!iequals(first, "yes") && !iequals(first, "no")) {
        errors.push_back(fmt::format("{}: expected yes or no", kw));
      }
    } else if (kw == "hostname" || kw == "user" || kw == "identityfile" ||
               kw == "certificatefile" || kw == "proxyjump" || kw == "proxycommand" ||
               kw == "hostkeyalias" || kw == "stricthostkeychecking" ||
               kw == "userknownhostsfile" || kw == "kexalgorithms" || kw == "ciphers" ||
               kw == "macs" || kw == "hostkeyalgorithms") {
      // used above
    } else if (kw == "loglevel" || kw == "batchmode" || kw == "controlpath" ||
               kw == "controlmaster" || kw == "controlpersist" || kw == "tcpkeepalive" ||
               kw == "connecttimeout" || kw == "connectionattempts" ||
               kw == "serveraliveinterval" || kw == "serveralivecountmax" || kw == "requesttty") {
      warnings.push_back(
          fmt::format("{}: use vorn config/command options; OpenSSH setting is not applied", kw));
    } else if (kw == "pubkeyacceptedkeytypes" || kw == "pubkeyacceptedalgorithms") {
      warnings.push_back(fmt::format(
          "{}: not applied; vorn picks the RSA signature the server advertises (server-sig-algs)",
          kw));
    } else if (kw == "knownhostscommand" || kw == "revokedhostkeys" ||
               kw == "casignaturealgorithms") {
      errors.push_back(fmt::format("{}: not implemented", kw));
    } else if (kw == "canonicalizehostname") {
      if (!iequals(first, "no")) errors.push_back(fmt::format("{}: not implemented", kw));
    } else {
      warnings.push_back(fmt::format("{}: not implemented; OpenSSH setting is not applied", kw));
    }
  }
  std::sort(errors.begin(), errors.end());
  errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
  std::sort(warnings.begin(), warnings.end());
  h.config_errors = std::move(errors);
  h.config_warnings = std::move(warnings);
  return h;
}

Result<std::optional<Host>> resolve_host(std::string_view target, std::string_view config_text,
                                         const std::string& base) {
  const SshTarget t = parse_target(target);
  if (t.host.empty()) return std::optional<Host>();
  std::vector<ConfigEntry> entries;
  read_entries(config_text, base, 0, entries);
  const auto names = concrete_hosts(entries);
  const bool declared = std::any_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return iequals(n, t.host); });
  VORN_TRY(validate_target(t, declared));
  if (!declared && !t.user && !t.port && !is_ip_address(t.host)) return std::optional<Host>();
  const ParsedConfig parsed = options_for(entries, t.host, t.user);
  Host h = host_from_block(t.host, parsed, t.user, t.port, default_local_user());
  h.alias = std::string(target);
  h.unsaved = true;
  return std::optional<Host>(std::move(h));
}

Result<std::optional<Host>> lookup_alias(std::string_view target) {
  const auto path = default_path();
  const std::string text = path ? read_config_text(*path).value_or("") : std::string();
  const auto home = home_folder();
  const std::string base = home ? (std::filesystem::path(*home) / ".ssh").string() : std::string();
  return resolve_host(target, text, base);
}

std::vector<Host> import_hosts(std::string_view text, const std::string& base,
                               const std::string& local_user) {
  std::vector<ConfigEntry> entries;
  read_entries(text, base, 0, entries);
  std::vector<Host> out;
  for (const auto& name : concrete_hosts(entries)) {
    if (!validate_alias(name)) continue;
    Host h = host_from_block(name, options_for(entries, name, std::nullopt), std::nullopt,
                             std::nullopt, local_user);
    h.tags = {"imported"};
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace vorn::ssh_config
