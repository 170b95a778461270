/*
 * Formats decoded results as text: durations, findings, job blocks, screens, directory listings,
 * forwards and the daemon status. Typed records are read directly, while the forward and daemon
 * answers arrive as JSON and have their members checked before use. Optional parts mostly vanish
 * when unset, so a line grows with what is known. The functions build and return new values
 * without shared state, and the daemon status reuses the short duration format.
 */
#include "cli/list_text.hpp"

#include <fmt/format.h>

#include "core/ipc/wire_enums.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace vorn {

std::string format_duration_short(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
  // Only the two largest units are kept and the rest is cut off, not rounded: 90061 seconds are 1
  // day with 3661 left, which gives "1d1h".
  return fmt::format("{}d{}h", s / 86400, (s % 86400) / 3600);
}

std::string format_findings(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& f : findings) {
    // Any severity other than info and warning is labelled CRITICAL, so a new level would show as
    // that until it gets a branch.
    std::string_view label = f.severity == Severity::kInfo      ? "info"
                             : f.severity == Severity::kWarning ? "WARNING"
                                                                : "CRITICAL";
    out += fmt::format("  [{}] {}\n", label, f.message);
    if (f.suggestion) out += fmt::format("      try: {}\n", *f.suggestion);
  }
  return out;
}

std::string format_job_header(const JobStatus& s, bool with_command) {
  std::string out;
  if (with_command) out += "command: " + s.command + "\n";
  if (s.tail) {
    const std::string_view tail = trim_end_unicode_whitespace(*s.tail);
    // A tail of nothing but whitespace prints no block, not even its heading.
    if (!tail.empty()) out += fmt::format("--- log tail ---\n{}\n", tail);
  }
  // The total log size serves as the next offset here, so a read that continues from it starts
  // after what was logged at the time of this status.
  out += fmt::format("[vorn job={} host={} state={}{} next_offset={}]\n", s.id, s.host,
                     wire_name(s.state), s.exit_code ? fmt::format(" exit={}", *s.exit_code) : "",
                     s.log_bytes);
  if (s.hint) out += "[hint] " + *s.hint + "\n";
  return out;
}

std::string format_job_logs(const JobLogs& l) {
  std::string out = l.output;
  // Ends an unfinished last line so that the footer starts on its own line; empty output gets no
  // blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[vorn job={} state={}{} next_offset={} log_bytes={}{}]\n", l.id,
                     wire_name(l.state), l.exit_code ? fmt::format(" exit={}", *l.exit_code) : "",
                     l.next_offset, l.log_bytes, l.more ? " more" : "");
  return out;
}

json::Value job_logs_to_value(const JobLogs& l) {
  json::Object o;
  o.insert("id", l.id);
  o.insert("state", std::string(wire_name(l.state)));
  // `exit_code` and `more` are written only when set, so a reader must take a missing `more` as
  // false.
  if (l.exit_code) o.insert("exit_code", *l.exit_code);
  o.insert("output", l.output);
  o.insert("next_offset", l.next_offset);
  o.insert("log_bytes", l.log_bytes);
  if (l.more) o.insert("more", true);
  return json::Value(std::move(o));
}

std::string format_screen(const ScreenSnapshot& s) {
  // The size is given as columns by rows, but the cursor as row, then column. The screen text
  // follows unchanged, with no line feed added at its end.
  return fmt::format("[screen {}x{} cursor={},{}{}]\n", s.cols, s.rows, s.cursor_row,
                     s.cursor_col, s.alt_screen ? " tui" : "") +
         s.screen;
}

std::string escape_name_controls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Each pass moves on by one whole character, or by a single byte where decoding fails, so the
  // loop ends on malformed names too.
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    const std::size_t len = utf8_char_length(name, pos, &c);
    if (len == 0) {  // not UTF-8: the byte itself
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[pos]));
      ++pos;
      continue;
    }
    // Doubling the backslash keeps the result unambiguous: a name holding a real backslash and "n"
    // shows two backslashes, a line feed only one.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
      // Escapes the encoded bytes, not the code point: U+0085 is stored as C2 85 and becomes
      // \xc2\x85.
      for (std::size_t i = 0; i < len; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[pos + i]));
      }
    } else {
      out.append(name, pos, len);
    }
    pos += len;
  }
  return out;
}

std::string format_ls_entries(std::span<const Entry> entries) {
  std::string out;
  for (const Entry& e : entries) {
    // One name a line, and nothing in it the terminal would act on.
    out +=
        fmt::format("{:<7} {:>5} {:>10} {:<19} {}{}\n", e.type, e.mode, e.size,
                    e.mtime.value_or(""), escape_name_controls(e.name), e.type == "dir" ? "/" : "");
  }
  return out;
}

std::string format_forward_line(const ForwardInfo& f) {
  // Zero counters and a live state add nothing, so a healthy forward shows just its id,
  // description and connection count.
  return fmt::format("{}  {}  connections={}{}{}{}{}\n", f.id, f.description, f.connections,
                     f.failures != 0 ? fmt::format(" failures={}", f.failures) : "",
                     f.reconnects != 0 ? fmt::format(" reconnects={}", f.reconnects) : "",
                     f.alive ? "" : "  [down]",
                     f.last_error ? "  last_error: " + *f.last_error : "");
}

std::string format_forward_stopped(const std::string& id, const json::Value& answer) {
  const json::Value* note = answer.find("last_error");
  if (note == nullptr || !note->is_string()) return fmt::format("forward {} stopped\n", id);
  return fmt::format("forward {} stopped; {}\n", id, note->as_string());
}

std::string prompt_kind_name(PromptKind kind) { return std::string(wire_name(kind)); }

std::string format_daemon_status(const json::Value& status) {
  auto field = [&](std::string_view key) -> const json::Value* { return status.find(key); };
  const json::Value* pid = field("pid");
  // The value is printed as JSON whatever its type, and a missing pid reads "null".
  const std::string pid_text = pid != nullptr ? json::to_compact(*pid) : "null";
  const json::Value* up = field("uptime_secs");
  const std::uint64_t uptime = up != nullptr && up->is_u64() ? up->as_u64() : 0;
  auto text = [&](std::string_view key) {
    const json::Value* v = field(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  std::string conns;
  if (const json::Value* list = field("connections"); list != nullptr && list->is_array()) {
    for (const json::Value& c : list->as_array()) {
      if (!conns.empty()) conns += ", ";
      const json::Value* alias = c.find("alias");
      conns += alias != nullptr && alias->is_string() ? alias->as_string() : "";
      const json::Value* n = c.find("conns");
      // The count appears from two connections on: "web" with 2 and "db" with 1 give "web(x2),
      // db".
      if (n != nullptr && n->is_u64() && n->as_u64() >= 2) conns += fmt::format("(x{})", n->as_u64());
    }
  }
  auto count = [&](std::string_view key) -> std::size_t {
    const json::Value* v = field(key);
    // Only the length of the array is used; a missing or mistyped member counts as 0.
    return v != nullptr && v->is_array() ? v->as_array().size() : 0;
  };
  std::string out = fmt::format(
      "daemon pid {} up {} ({}), secret backend {}\nconnections: {}\nsessions: {}\nforwards: {}\n",
      pid_text, format_duration_short(uptime), text("version"), text("secret_backend"), conns,
      count("sessions"), count("forwards"));
  // Empty text is treated like a missing member, so the line appears only when there is an error
  // to show.
  if (const std::string lost = text("event_log_error"); !lost.empty()) {
    out += fmt::format("event log: lost ({})\n", lost);
  }
  if (const json::Value* unwritten = field("record_errors");
      unwritten != nullptr && unwritten->is_array()) {
    for (const json::Value& e : unwritten->as_array()) {
      // Entries that are not strings are passed over without dropping the others.
      if (e.is_string()) out += fmt::format("records: {}\n", e.as_string());
    }
  }
  return out;
}

}  // namespace vorn
