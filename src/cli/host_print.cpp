#include "cli/host_print.hpp"

#include <fmt/format.h>

#include "cli/command_helpers.hpp"

namespace vorn {
namespace {

std::string os_text(const Facts& f) {
  if (f.os_pretty) return *f.os_pretty;
  return f.os.value_or("");
}

}  // namespace

std::string host_added_text(const std::string& alias) { return fmt::format("added host {}\n", alias); }

std::string host_added_connected_text(const std::string& alias, const HostTestResult& r) {
  return fmt::format("added host {} and connected ({}; {}ms){}\n", alias, r.auth, r.connect_ms,
                     format_host_test_summary(r));
}

std::string host_test_text(const std::string& host, const HostTestResult& r) {
  return fmt::format("{}: ok ({}; connect {}ms) {}{}\n", host, r.auth, r.connect_ms, os_text(r.facts),
                     format_host_test_summary(r));
}

std::string host_show_text(const Host& h, std::span<const std::string> secret_names, Instant now) {
  std::string out = fmt::format("{}  {}@{}:{}\nauth: {}\n", h.alias, h.user, h.host, h.port,
                                host_auth_modes(h, secret_names));
  auto line = [&](const char* label, const std::optional<std::string>& v) {
    if (v) out += fmt::format("{}: {}\n", label, *v);
  };
  line("key file", h.key);
  line("managed key", h.key_name);
  line("jump", h.jump);
  line("proxy command", h.proxy_command);
  if (!h.identity_files.empty()) out += fmt::format("more keys: {}\n", fmt::join(h.identity_files, ", "));
  line("certificate", h.certificate);
  line("host key policy", h.host_key_policy);
  line("host key alias", h.host_key_alias);
  if (h.legacy_algos) out += "legacy algorithms: allowed\n";
  if (h.compression) out += fmt::format("compression: {}\n", *h.compression ? "yes" : "no");
  if (h.unsaved) out += "not saved: resolved from the name / ~/.ssh/config\n";
  if (!h.tags.empty()) out += fmt::format("tags: {}\n", fmt::join(h.tags, ", "));
  line("note", h.note);
  if (h.expires) {
    const auto t = parse_rfc3339(*h.expires);
    out += fmt::format("{}: {}\n", t && t->instant <= now ? "EXPIRED" : "expires", *h.expires);
  }
  if (h.facts) {
    const Facts& f = *h.facts;
    out += fmt::format("facts: {} {} {} host={} last_ok={}\n", os_text(f), f.kernel.value_or(""),
                       f.arch.value_or(""), f.hostname.value_or(""), f.last_ok.value_or(""));
    if (f.last_addr) out += fmt::format("last ok at: {}\n", *f.last_addr);
  }
  return out;
}

std::string host_already_trusted_text(const std::string& host, const std::string& algorithm,
                                      const std::string& fingerprint) {
  return fmt::format("{}: {} key {} is already trusted\n", host, algorithm, fingerprint);
}

std::string host_key_presented_text(const std::string& host, const std::string& algorithm,
                                    const std::string& fingerprint, const std::string& status) {
  return fmt::format(
      "{0} presents {1} key {2} ({3}); NOT trusted.\nhint: after the user verified it with the "
      "server's owner: `vorn host trust {0} --fingerprint {2}` (the user confirms in a dialog)\n",
      host, algorithm, fingerprint, status);
}

std::string secret_cleared_text(const std::string& label, const std::string& alias, bool removed) {
  return fmt::format("{} for {} {}\n", label, alias, removed ? "removed" : "was not stored");
}

std::string host_import_text(bool dry_run, std::span<const std::string> aliases,
                             const std::string& file, std::span<const std::string> skipped,
                             std::span<const Host> checked) {
  const std::string diagnostics = format_config_diagnostics(checked);
  const std::string tail =
      skipped.empty() ? diagnostics
                      : fmt::format("skipped: {}\n{}", fmt::join(skipped, ", "), diagnostics);
  return fmt::format("{}{} host(s) from {}: {}\n{}", dry_run ? "would add " : "added ",
                     aliases.size(), file, fmt::join(aliases, ", "), tail);
}

std::string import_rejected_text(std::span<const Host> checked) {
  return "configuration rejected; no hosts imported\n" + format_config_diagnostics(checked);
}

}  // namespace vorn
