/*
 * Turns raw command arguments and host records into the values and short texts that command
 * handlers use. Local paths take a purely lexical route: the one-argument overload fetches the
 * current folder, the two-argument one refuses bad input and normalises, and an ending that
 * normalising would lose is put back last. The other functions build their strings from their
 * arguments and keep no state.
 */
#include "cli/command_helpers.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "os/file.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

// The size bound leaves "/" whole, so the root never shrinks to an empty string.
std::string trim_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The lexical absolute form: `..` and `.` resolved, no trailing "/" except the root.
std::string absolute_lexical(std::string_view path, std::string_view cwd) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) p = std::filesystem::path(cwd) / p;
  std::string out = p.lexically_normal().generic_string();
  return trim_slashes(out.empty() ? std::string("/") : out);
}

bool contains(std::span<const std::string> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<std::string> resolve_agent_identity(
    const std::optional<std::string>& given, const std::optional<std::string>& claude_session_id) {
  if (given) {
    const auto trimmed = trim_unicode_whitespace(*given);
    // A name for which trimming yields no value is kept too; a blank one falls through to the
    // session id. The name is returned as given, with any surrounding spaces.
    if (!trimmed || !trimmed->empty()) return given;
  }
  if (claude_session_id && !claude_session_id->empty() && is_valid_utf8(*claude_session_id)) {
    std::size_t pos = 0;
    std::size_t count = 0;
    // Counts characters, not bytes: utf8_next moves `pos` past one whole character, so the cut
    // never splits one. "0123456789" gives "claude-01234567"; a shorter id is used whole.
    while (pos < claude_session_id->size() && count < 8) {
      (void)utf8_next(*claude_session_id, pos);
      ++count;
    }
    return "claude-" + claude_session_id->substr(0, pos);
  }
  return std::nullopt;
}

Result<Endpoint> absolutize_local_path(std::string_view path, std::string_view cwd) {
  if (path.empty()) return Error::usage("empty path");
  if (!is_valid_utf8(path)) {
    return Error::usage(fmt::format("local path '{}' is not valid UTF-8", utf8_lossy(path)))
        .with_hint("rename the file, or copy its folder instead");
  }
  std::string out;
  auto with_suffix = [](std::string base, std::string_view suffix) {
    // The root already ends in "/", so it must not get a second one: "/" with "." gives "/.", "/a"
    // gives "/a/.".
    if (base != "/") base = trim_slashes(base);
    if (base.back() != '/') base += '/';
    base += suffix;
    return base;
  };
  if (path == ".") {
    out = with_suffix(std::string(cwd), ".");
  } else if (path.ends_with("/.")) {
    // Cuts just the final dot. With cwd "/w", "a/." becomes "a/", then "/w/a", and the suffix
    // restores "/w/a/.".
    out = with_suffix(absolute_lexical(path.substr(0, path.size() - 1), cwd), ".");
  } else if (path.ends_with('/')) {
    out = with_suffix(absolute_lexical(path, cwd), "");
  } else {
    out = absolute_lexical(path, cwd);
  }
  return Endpoint{std::nullopt, std::move(out)};
}

Result<Endpoint> absolutize_local_path(std::string_view path) {
  std::error_code ec;
  const std::string cwd = os::current_dir(ec);
  if (ec) return Error::io(ec.message());
  return absolutize_local_path(path, cwd);
}

std::string host_auth_modes(const Host& host, std::span<const std::string> secret_names) {
  std::vector<std::string> parts;
  // A named key wins over a key file, and a key file shows its file name without the folder.
  if (host.key_name) {
    parts.push_back("key:" + *host.key_name);
  } else if (host.key) {
    parts.push_back("keyfile:" + std::filesystem::path(*host.key).filename().string());
  }
  if (contains(secret_names, host_secret_name(host.alias, HostSecretKind::kPassword))) {
    parts.push_back("password");
  }
  if (contains(secret_names, host_secret_name(host.alias, HostSecretKind::kSudo))) {
    parts.push_back("sudo");
  }
  if (parts.empty()) return "agent/default-keys";
  return fmt::format("{}", fmt::join(parts, "+"));
}

std::string format_config_diagnostics(std::span<const Host> hosts) {
  std::string out;
  for (const Host& h : hosts) {
    out += fmt::format("{}: {}@{}:{}\n", h.alias, h.user, h.host, h.port);
    for (const auto& [name, expr] : h.algorithms) out += fmt::format("  {}={}\n", name, expr);
    for (const auto& e : h.config_errors) out += fmt::format("  error: {}\n", e);
    for (const auto& w : h.config_warnings) out += fmt::format("  warning: {}\n", w);
  }
  return out;
}

std::string format_host_test_summary(const HostTestResult& result) {
  return result.host_key ? "\n" + *result.host_key : std::string();
}

}  // namespace vorn
