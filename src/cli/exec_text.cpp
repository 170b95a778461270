/*
 * Turns finished exec results into the text to print and the exit code to end with.
 * format_exec_result sends a single result through one_host, which passes the remote output on and
 * adds "[vorn] " lines to stderr; any other count, none included, becomes blocks on stdout. Both
 * paths take their code from exec_exit_code, which ranks cancellation, errors, time-out and lost
 * output above the remote status. The functions keep no state between calls.
 */
#include "cli/exec_text.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/exit_codes.hpp"

namespace vorn {
namespace {

// One decimal is kept: 1234 ms reads 1.2, and 49 ms reads 0.0.
std::string seconds_text(std::uint64_t ms) {
  return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

std::string exit_value_text(const ExecResult& r) {
  return r.exit_code ? std::to_string(*r.exit_code) : std::string("none");
}

// The added line end keeps the next header on its own line; empty text adds nothing, not even a
// blank line.
void append_with_newline(std::string& out, std::string_view text) {
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
}

void add_truncation_note(std::vector<std::string>& notes, std::string_view stream,
                         const Truncated& t) {
  if (!t.truncated) return;
  notes.push_back(fmt::format("{} truncated ({} bytes total){}", stream, t.total_bytes,
                              t.full_output_path ? ", full: " + *t.full_output_path : ""));
}

// With output lost the note reads "stdout incomplete", otherwise "stdout file incomplete"; only
// the first kind can lead to exit code 125.
void add_capture_note(std::vector<std::string>& notes, std::string_view stream,
                      const Truncated& t) {
  if (!t.capture_error) return;
  notes.push_back(fmt::format("{} {}incomplete: saved={} dropped={} partial={}", stream,
                              output_lost(t) ? "" : "file ", t.saved_bytes, t.dropped_bytes,
                              t.partial_output_path.value_or("unavailable")));
}

ExecText one_host(const ExecResult& r) {
  ExecText out;
  out.exit_code = exec_exit_code(r);
  std::vector<std::string> notes;
  if (r.error) notes.push_back("error: " + r.error->message);
  if (r.host_key) notes.push_back(*r.host_key);
  // The note shows the remote's own status, so a time-out can read exit=none while the code
  // returned is 124.
  if (out.exit_code != 0 || r.timed_out) {
    notes.push_back(fmt::format("exit={}{} time={}s", exit_value_text(r),
                                r.signal ? " signal=" + *r.signal : "",
                                seconds_text(r.duration_ms)));
  }
  add_truncation_note(notes, "stdout", r.stdout);
  add_truncation_note(notes, "stderr", r.stderr);
  if (r.hint) notes.push_back("hint: " + *r.hint);
  add_capture_note(notes, "stdout", r.stdout);
  add_capture_note(notes, "stderr", r.stderr);

  out.stdout = r.stdout.text;
  out.stderr = r.stderr.text;
  // Remote stderr is changed only when a note follows: "oops" then gets a line end first, so
  // "[vorn] " starts its own line.
  if (!notes.empty() && !out.stderr.empty() && out.stderr.back() != '\n') out.stderr += '\n';
  for (const auto& note : notes) out.stderr += "[vorn] " + note + "\n";
  return out;
}

}  // namespace

int signal_number(std::string_view name) {
  while (name.starts_with("SIG")) name.remove_prefix(3);
  static constexpr std::array<std::pair<std::string_view, int>, 13> kSignals{{
      {"HUP", 1},
      {"INT", 2},
      {"QUIT", 3},
      {"ILL", 4},
      {"ABRT", 6},
      {"FPE", 8},
      {"KILL", 9},
      {"USR1", 10},
      {"SEGV", 11},
      {"USR2", 12},
      {"PIPE", 13},
      {"ALRM", 14},
      {"TERM", 15},
  }};
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return 9;
}

// The order of the tests is the ranking. A remote status of 0 with lost output gives 125, so a
// caller does not take a partial capture for a full one.
std::int64_t exec_exit_code(const ExecResult& r) {
  if (r.cancelled) {
    if (r.execution_state != "unknown") return 130;
    if (r.error) return error_exit_code(r.error->code);
    return r.timed_out ? 124 : 130;
  }
  if (r.error) return error_exit_code(r.error->code);
  if (r.timed_out) return 124;
  if (output_lost(r.stdout) || output_lost(r.stderr)) return 125;
  if (r.exit_code) return *r.exit_code;
  // For numbers below 128 the bitwise or equals a sum: TERM gives 128 | 15 = 143, and an unlisted
  // name counts as 9 and gives 137.
  if (r.signal) return 128 | signal_number(*r.signal);
  return 255;
}

// `shared` stays empty until the first failure: codes 0, 3, 3 give 3, codes 0, 3, 4 give 1, and no
// results give 0.
std::int64_t combined_exit_code(std::span<const ExecResult> results) {
  std::optional<std::int64_t> shared;
  for (const ExecResult& r : results) {
    const std::int64_t code = exec_exit_code(r);
    if (code == 0) continue;
    if (shared && *shared != code) return 1;
    shared = code;
  }
  return shared.value_or(0);
}

ExecText format_exec_result(std::span<const ExecResult> results) {
  if (results.size() == 1) return one_host(results.front());
  ExecText out;
  out.exit_code = combined_exit_code(results);
  for (const ExecResult& r : results) {
    if (r.host_key) out.stdout += "[vorn] " + *r.host_key + "\n";
    if (r.error) {
      out.stdout += fmt::format("=== {} (error) ===\n{}\n", r.host, r.error->message);
      if (r.error->hint) out.stdout += "hint: " + *r.error->hint + "\n";
      // An error replaces the rest of the block, so no status line or captured output follows for
      // this host.
      continue;
    }
    out.stdout += fmt::format("=== {} (exit {}, {}s) ===\n", r.host, exit_value_text(r),
                              seconds_text(r.duration_ms));
    append_with_newline(out.stdout, r.stdout.text);
    if (!r.stderr.text.empty()) {
      out.stdout += "--- stderr ---\n";
      append_with_newline(out.stdout, r.stderr.text);
    }
    if (r.hint) out.stdout += "hint: " + *r.hint + "\n";
  }
  return out;
}

}  // namespace vorn
