// `host export`: saved hosts as OpenSSH client configuration.

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "store/host_rules.hpp"
#include "store/hosts_file.hpp"
#include "store/secret_store.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {
namespace {

struct LegacyLine {
  const char* keyword;
  const char* value;
};
constexpr LegacyLine kLegacy[] = {
    {"kexalgorithms",
     "+diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1"},
    {"ciphers", "+aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc"},
    {"macs", "+hmac-sha1-etm@openssh.com,hmac-sha1"},
    {"hostkeyalgorithms", "+ssh-rsa"},
    {"pubkeyacceptedalgorithms", "+ssh-rsa"},
};

// The algorithm options a host may carry, as their keywords.
constexpr std::string_view kAlgorithmKinds[] = {"kexalgorithms", "ciphers", "macs",
                                                "hostkeyalgorithms"};

bool has_line_break(std::string_view v) {
  return v.find_first_of("\r\n") != std::string_view::npos;
}

// Every value that reaches a configuration line, with the field it came from:
// a line break in any of them would start a directive of its own, and OpenSSH
// refuses the whole file over an empty argument (quoted or not).
Result<void> check_exportable(const Host& h, const std::string* key_file) {
  std::vector<std::pair<std::string, std::string_view>> values = {
      {"alias", h.alias}, {"host", h.host}, {"user", h.user}};
  auto opt = [&](const char* field, const std::optional<std::string>& v) {
    if (v) values.emplace_back(field, *v);
  };
  opt("key", h.key);
  opt("key_name", h.key_name);
  opt("jump", h.jump);
  opt("proxy_command", h.proxy_command);
  opt("certificate", h.certificate);
  opt("host_key_alias", h.host_key_alias);
  for (const auto& f : h.identity_files) values.emplace_back("identity_files", f);
  for (const auto& f : h.known_hosts_files) values.emplace_back("known_hosts_files", f);
  for (const auto& [kind, expr] : h.algorithms) {
    values.emplace_back("algorithms", kind);
    values.emplace_back(fmt::format("algorithms.{}", kind), expr);
  }
  if (key_file != nullptr) values.emplace_back("key_name", *key_file);
  constexpr const char* kHint = "edit the host with `vorn host edit` and export again";
  for (const auto& [field, v] : values) {
    if (has_line_break(v)) {
      return make_error(ErrorCode::kUsage,
                        "host '{}': {} holds a line break and cannot be exported", h.alias, field)
          .with_hint(kHint);
    }
    // An empty jump list is written as "" and read as no jump; a key name
    // only names a file in a comment.
    if (v.empty() && field != "jump" && field != "key_name") {
      return make_error(ErrorCode::kUsage, "host '{}': {} is empty and cannot be exported", h.alias,
                        field)
          .with_hint(kHint);
    }
  }
  // Only what an import would have taken is written: the alias rule, the
  // algorithm options vorn knows and expressions that parse. An unknown key
  // would be written as a directive of its own ("proxycommand touch x #").
  if (auto a = validate_alias(h.alias); !a.ok()) {
    return make_error(ErrorCode::kUsage, "host '{}': {}", h.alias, a.error().message)
        .with_hint(kHint);
  }
  for (const auto& [kind, expr] : h.algorithms) {
    if (std::find(std::begin(kAlgorithmKinds), std::end(kAlgorithmKinds), kind) ==
        std::end(kAlgorithmKinds)) {
      return make_error(ErrorCode::kUsage, "host '{}': unsupported algorithm option: {}", h.alias,
                        kind)
          .with_hint(kHint);
    }
    if (auto e = check_algorithm_expression(expr); !e.ok()) {
      return make_error(ErrorCode::kUsage, "host '{}': {}", h.alias, e.error().message)
          .with_hint(kHint);
    }
  }
  // OpenSSH 10 expands tokens in User, 9.2 does not: no spelling reads back
  // the same in both.
  if (h.user.find('%') != std::string::npos) {
    return make_error(ErrorCode::kUsage,
                      "host '{}': user holds '%', which OpenSSH versions read differently",
                      h.alias)
        .with_hint(kHint);
  }
  return {};
}

// A value of a keyword whose %-tokens OpenSSH expands, written to read back
// as stored: every "%" doubled.
std::string literal_percent(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string literal_path(std::string_view value) {
  return quote_config_value(literal_percent(value));
}

std::string jump_list(std::string_view jump) {
  return fmt::format("{}", fmt::join(comma_parts(jump), ","));
}

}  // namespace

std::string quote_config_value(std::string_view value) {
  const bool plain = !value.empty() && value.front() != '=' &&
                     value.find_first_of(" \t\"'\\#") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> HostsFile::export_ssh_config(
    const std::vector<Host>& hosts, const std::function<std::string(std::string_view)>& key_path,
    const std::vector<std::string>& secret_names) {
  std::string out = "# Generated by `vorn host export`.\n";
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  for (const Host& h : hosts) {
    const std::optional<std::string> managed =
        h.key_name ? std::optional<std::string>(key_path(*h.key_name)) : std::nullopt;
    VORN_TRY(check_exportable(h, managed ? &*managed : nullptr));
    line("");
    if (h.note && !trim_white_space(*h.note).empty()) {
      std::string note = *h.note;
      std::replace(note.begin(), note.end(), '\n', ' ');
      std::replace(note.begin(), note.end(), '\r', ' ');
      line("# " + note);
    }
    const std::string password = host_secret_name(h.alias, HostSecretKind::kPassword);
    if (std::find(secret_names.begin(), secret_names.end(), password) != secret_names.end()) {
      line("# login password is stored in vorn only (not exported)");
    }
    line("Host " + quote_config_value(h.alias));
    line("  HostName " + quote_config_value(literal_percent(h.host)));
    line("  User " + quote_config_value(h.user));
    if (h.port != 22) line(fmt::format("  Port {}", h.port));
    std::vector<std::string> identities;
    if (h.key) identities.push_back(*h.key);
    if (managed) {
      line(fmt::format("# key '{}' is encrypted with a passphrase kept in vorn's secret store",
                       *h.key_name));
      identities.push_back(*managed);
    }
    identities.insert(identities.end(), h.identity_files.begin(), h.identity_files.end());
    for (const auto& f : identities) line("  IdentityFile " + literal_path(f));
    if (!identities.empty() && h.identities_only != false) line("  IdentitiesOnly yes");
    if (h.certificate) line("  CertificateFile " + literal_path(*h.certificate));
    if (h.jump) line("  ProxyJump " + quote_config_value(jump_list(*h.jump)));
    // OpenSSH takes the rest of the line as the command, quotes included.
    if (h.proxy_command) line("  ProxyCommand " + *h.proxy_command);
    if (h.host_key_alias) line("  HostKeyAlias " + quote_config_value(*h.host_key_alias));
    if (h.host_key_policy == "tofu") line("  StrictHostKeyChecking accept-new");
    if (h.host_key_policy == "strict") line("  StrictHostKeyChecking yes");
    if (!h.known_hosts_files.empty()) {
      std::string files = "  UserKnownHostsFile ~/.ssh/known_hosts";
      for (const auto& f : h.known_hosts_files) files += " " + literal_path(f);
      line(files);
    }
    if (h.compression) line(*h.compression ? "  Compression yes" : "  Compression no");
    if (h.legacy_algos) {
      for (const auto& l : kLegacy) {
        if (!h.algorithms.contains(l.keyword)) line(fmt::format("  {} {}", l.keyword, l.value));
      }
    }
    for (const auto& [kind, expr] : h.algorithms) {
      line(fmt::format("  {} {}", kind, quote_config_value(expr)));
    }
  }
  return out;
}

}  // namespace vorn
