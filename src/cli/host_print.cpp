/*
 * Turns host records and command results into the text shown to the user, and finds saved hosts
 * that share a target. The list text picks one alias width for the listed hosts, then has each
 * entry formatted with that width. Each entry is compared with the whole saved inventory, not just
 * with the listed hosts, so a filter does not hide a shared target. The functions return strings
 * and leave the printing to their caller.
 */
#include "cli/host_print.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "store/host_rules.hpp"

namespace vorn {
namespace {

std::string os_text(const Facts& f) {
  // The pretty name wins whenever it is set; the plain name is the fallback, and empty text stands
  // for neither.
  if (f.os_pretty) return *f.os_pretty;
  return f.os.value_or("");
}

// The first `n` bytes, or all of `text` when it is shorter or byte n-1 does
// not end a character.
std::string first_bytes(const std::string& text, std::size_t n) {
  if (text.size() < n) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split that
  // character. The size test keeps the index in range: a text of exactly `n` bytes skips it and
  // comes back whole.
  if (text.size() > n && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return text;
  return text.substr(0, n);
}

}  // namespace

std::vector<std::string> hosts_with_same_target(const Host& host, std::span<const Host> saved) {
  std::vector<std::string> aliases;
  for (const Host& other : saved) {
    // The host is recognised by its alias, so it may be a copy of a saved record and need not be
    // an element of `saved`.
    if (other.alias != host.alias && same_target(host, other)) aliases.push_back(other.alias);
  }
  return aliases;
}

std::string format_host_list_line(const Host& h, std::span<const std::string> secret_names,
                                  std::size_t width, std::span<const Host> saved, Instant now) {
  std::string out = h.alias;
  // The test guards the subtraction, which would wrap around for an alias longer than `width`;
  // such an alias is left whole.
  if (out.size() < width) out.append(width - out.size(), ' ');
  out += fmt::format("  {}@{}:{}  auth={}", h.user, h.host, h.port, host_auth_modes(h, secret_names));
  if (h.jump) out += "  via=" + *h.jump;
  if (!h.tags.empty()) out += fmt::format("  tags={}", fmt::join(h.tags, ","));
  if (h.facts) {
    if (h.facts->os_pretty || h.facts->os) out += "  os=" + os_text(*h.facts);
    // Ten bytes keep the date of a timestamp: "2024-05-06T07:08:09Z" shows as "2024-05-06".
    if (h.facts->last_ok) out += "  last_ok=" + first_bytes(*h.facts->last_ok, 10);
  }
  if (h.expires) {
    const auto t = parse_rfc3339(*h.expires);
    // The comparison uses the full expiry, while the display is cut to minutes:
    // "2024-05-06T07:08:09Z" shows as "2024-05-06_07:08". A value that does not parse is still
    // shown, labelled "expires".
    std::string when = first_bytes(*h.expires, 16);
    std::replace(when.begin(), when.end(), 'T', '_');
    out += fmt::format("  {}={}", t && t->instant <= now ? "EXPIRED" : "expires", when);
  }
  if (auto same = hosts_with_same_target(h, saved); !same.empty()) {
    out += fmt::format("  same_as={}", fmt::join(same, ","));
  }
  if (h.note && !h.note->empty()) {
    std::string note = *h.note;
    // Line feeds become spaces so that a note with several lines takes one output line. The indent
    // of `width` plus two puts the "#" under the user name when the alias fits the column.
    std::replace(note.begin(), note.end(), '\n', ' ');
    out += "\n" + std::string(width, ' ') + "  # " + note;
  }
  out += '\n';
  return out;
}

std::string host_list_text(std::span<const Host> listed, std::size_t saved_count,
                           std::span<const std::string> secret_names, std::span<const Host> saved,
                           Instant now) {
  if (listed.empty()) {
    // The saved count tells an empty inventory, where adding a host helps, from a filter that left
    // nothing.
    if (saved_count == 0) {
      return "no hosts; add one with `vorn host add <alias> --host <addr> --user <user> [--note ...]`\n";
    }
    return fmt::format("no host matches (of {}); run `vorn host list` without filters\n", saved_count);
  }
  // The column is at least 8 bytes and grows to the longest listed alias: lengths 3 and 12 give
  // 12, lengths 3 and 5 give 8.
  std::size_t width = 8;
  for (const Host& h : listed) width = std::max(width, h.alias.size());
  std::string out;
  for (const Host& h : listed) out += format_host_list_line(h, secret_names, width, saved, now);
  return out;
}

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
  // Appends to `out` at once, so the order of the calls is the order of the lines. The test is for
  // presence only: a value that is set but empty still prints its label.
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
  // Three states matter here: unset prints no line, while an explicit false prints "no".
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
    // Absent facts become empty text but their labels stay, so the line keeps its form when only
    // some facts are known.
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
  // With nothing skipped, the "skipped:" line is left out and the diagnostics directly follow the
  // summary.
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
