/*
 * Turns script runs over SSH into a Status record. The kind read from uname picks the script, the
 * output is cut at its @@ marker lines into named sections, and the Linux or BSD parser reads
 * those; notes and findings are added last. The sections also judge the run: "end" shows that the
 * script finished, "uname" that it got going. Coroutines do the remote work and plain functions
 * the rest.
 */
#include "engine/probe/probe_runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/secure_memory.hpp"
#include "core/text_helpers.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/probe/bsd_status.hpp"
#include "engine/probe/probe_text.hpp"
#include "engine/probe/status_findings.hpp"
#include "engine/remote/remote_script.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Applies to OS detection alone; the caller's limit covers the status script, so a probe may last
// this much longer than that limit.
constexpr auto kUnameLimit = 20s;

bool is_bsd_kind(std::string_view kind) {
  return kind == "darwin" || kind == "freebsd" || kind == "openbsd" || kind == "netbsd" ||
         kind == "dragonfly";
}

// The name of the last marker line, as written (the section a cut run stopped in).
std::string last_marker(std::string_view output) {
  const auto lines = probe_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->size() >= 2 && it->starts_with("@@")) return std::string(it->substr(2));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<RunOutcome>> run_probe_script(std::shared_ptr<SshConn> conn,
                                                     std::string_view script,
                                                     std::chrono::nanoseconds limit,
                                                     const ProbeSudo* sudo) {
  ScriptOptions options;
  if (sudo != nullptr && sudo->enabled) options.sudo = {true, sudo->password};
  // The frame wipes its copies of the password.
  co_return co_await run_remote_script(std::move(conn), std::string(script), "", limit,
                                       std::move(options));
}

Result<std::string> os_kind_from_uname(std::string_view output) {
  // Kept in a named string because the lines below are views into it.
  const std::string text = utf8_lossy(output);
  std::string kind;
  for (std::string_view line : probe_lines(text)) {
    const std::string_view t = probe_trim(line);
    // Each non-empty line overwrites the one before, so "Welcome", "Linux" and a blank line give
    // "Linux".
    if (!t.empty()) kind = std::string(t);
  }
  if (kind.empty()) {
    return Error(ErrorCode::kRemote,
                 "cannot determine remote OS (uname failed); only Unix-like hosts are supported");
  }
  // ASCII upper and lower case lie 32 apart; other bytes stay as they are and no locale plays a
  // part.
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return kind;
}

asio::awaitable<Result<std::string>> detect_remote_os(std::shared_ptr<SshConn> conn) {
  VORN_CO_ASSIGN(auto run,
                 co_await run_remote_script(std::move(conn), "uname -s", {}, kUnameLimit));
  co_return os_kind_from_uname(run.stdout);
}

Sections split_sections(std::string_view output) {
  Sections out;
  // Empty until the first marker, which is how banner lines before it get dropped.
  std::optional<std::string> name;
  std::string text;
  for (std::string_view line : probe_lines(output)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      // A section is stored only when the next marker closes it, so a repeated name replaces the
      // earlier text.
      if (name) out[*name] = std::move(text);
      name = std::string(probe_trim(line.substr(2)));
      // A moved-from string has unspecified contents, so it is emptied before the next section
      // collects into it.
      text.clear();
    } else if (name) {
      text += line;
      text += '\n';
    }
  }
  // No marker follows the last section, so it is stored here. "@@end" arrives this way with empty
  // text; assemble_status looks for its key, not its text.
  if (name) out[*name] = std::move(text);
  return out;
}

std::optional<std::string> status_script_for(std::string_view kind, std::uint64_t top) {
  std::string_view script;
  if (kind == "linux") {
    script = kLinuxStatusScript;
  } else if (is_bsd_kind(kind)) {
    script = kBsdStatusScript;
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(script.size());
  // A carriage return would reach the remote shell as part of a command word, so the script is
  // copied without them.
  for (char c : script) {
    if (c != '\r') out += c;
  }
  // top + 1 without wrapping at the largest count.
  const std::string rows = top == UINT64_MAX ? "18446744073709551616" : std::to_string(top + 1);
  constexpr std::string_view kPlaceholder = "__TOP1__";
  // The search goes on after the inserted digits, so every placeholder is filled and no
  // replacement is scanned again.
  for (auto at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at)) {
    out.replace(at, kPlaceholder.size(), rows);
    at += rows.size();
  }
  return out;
}

Result<Status> assemble_status(std::string_view kind, const RunOutcome& run, bool sudo_enabled,
                               std::uint64_t top) {
  const std::string output = utf8_lossy(run.stdout);
  const Sections sections = split_sections(output);
  const auto stderr_text = [&] { return std::string(probe_trim(utf8_lossy(run.stderr))); };
  const bool has_uname = sections.contains("uname");
  // Exit status 126 counts as a sudo failure only when the uname section is absent; with it
  // present the script did run, and the output is judged like any other.
  if (run.exit_status == 126u && sudo_enabled && !has_uname) {
    return Error(ErrorCode::kAuth, fmt::format("status --sudo: {}", stderr_text()),
                 "store the sudo password with `vorn host set-password <host> --sudo`");
  }
  const bool complete = sections.contains("end");
  // A run that was cut still gives a record once the uname section has come. Without either
  // section there is nothing to parse, and standard error is the only explanation left.
  if (!complete && !has_uname) {
    return Error(ErrorCode::kRemote,
                 fmt::format("status script did not complete: {}", stderr_text()));
  }
  Status s =
      kind == "linux" ? parse_linux_status(sections, kind) : parse_bsd_status(sections, kind);
  if (!complete) {
    s.notes.push_back(
        fmt::format("the status script stopped during '{}' (timed out); later sections are missing",
                    last_marker(output)));
  }
  // An absent user section reads as empty text, and then no hint about sudo is given.
  const std::string_view user = probe_trim(section_text(sections, "user"));
  if (!user.empty() && user != "root" && kind == "linux") {
    // One port with a known process is enough to leave the note out; an empty port list brings no
    // note either.
    if (!s.ports.empty() &&
        std::none_of(s.ports.begin(), s.ports.end(), [](const Port& p) { return p.process; })) {
      s.notes.emplace_back("ports show no owning process without root: add --sudo");
    }
    if (!s.oom_window)
      s.notes.emplace_back("kernel log not readable, OOM kills unknown: add --sudo");
  }
  // The size test means resize can only shorten; a list with fewer rows is not padded with blank
  // entries.
  if (s.top_cpu.size() > top) s.top_cpu.resize(top);
  if (s.top_mem.size() > top) s.top_mem.resize(top);
  // Computed last, because the rules read the fields that parsing has filled.
  s.findings = status_findings(s);
  return s;
}

asio::awaitable<Result<Status>> probe_host_status(std::shared_ptr<SshConn> conn, std::string host,
                                                  std::uint64_t top, const ProbeSudo* sudo,
                                                  std::chrono::nanoseconds limit) {
  // Started before OS detection, so the duration covers both remote runs.
  const auto start = std::chrono::steady_clock::now();
  // The connection is copied here and moved only into the second run, since both need it.
  VORN_CO_ASSIGN(auto kind, co_await detect_remote_os(conn));
  auto script = status_script_for(kind, top);
  if (!script) {
    co_return Error(ErrorCode::kRemote, fmt::format("status is not supported on '{}' hosts", kind),
                    "use `vorn exec` with native tools");
  }
  VORN_CO_ASSIGN(auto run, co_await run_probe_script(std::move(conn), *script, limit, sudo));
  VORN_CO_ASSIGN(auto status, assemble_status(kind, run, sudo != nullptr && sudo->enabled, top));
  status.host = std::move(host);
  status.collected_at = local_rfc3339(std::chrono::system_clock::now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  status.duration_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  co_return status;
}

}  // namespace vorn
