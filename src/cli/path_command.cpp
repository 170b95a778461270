#include "cli/path_command.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "cli/emit.hpp"
#include "store/ssh_tokens.hpp"

namespace vorn {

std::string format_path_report(const PathReport& r, std::string_view action) {
  const TerminalPathStatus& s = r.status;
  const bool on_path = s.on_user_path || s.on_system_path;
  std::string out = fmt::format("{}: {}\n", r.dir, on_path ? "on PATH" : "not on PATH");
  out += "new terminals run: " + s.new_terminals_run.value_or("no vorn") + "\n";
  if (!r.effective && action != "rm" && (s.new_terminals_run || !on_path)) {
    out += "hint: `vorn path add` makes new terminals run this one\n";
  }
  if (s.unclosed_quote) {
    out += "note: PATH entry with an unclosed quote breaks later entries in cmd.exe: " +
           *s.unclosed_quote + "\n";
  }
  if (s.shadowed_by) {
    out += fmt::format(
        "note: bash login shells read {} instead of ~/.profile; add `. ~/.profile` to it\n",
        *s.shadowed_by);
  }
  if (action == "add" || action == "rm") {
    out += "already running terminals/agents keep their old PATH; restart them\n";
  }
  return out;
}

json::Value path_report_to_value(const PathReport& r) {
  json::Object o;
  o.insert("dir", r.dir);
  o.insert("on_user_path", r.status.on_user_path);
  o.insert("on_system_path", r.status.on_system_path);
  o.insert("new_terminals_run", r.status.new_terminals_run ? json::Value(*r.status.new_terminals_run)
                                                           : json::Value(nullptr));
  o.insert("effective", r.effective);
  o.insert("unclosed_quote",
           r.status.unclosed_quote ? json::Value(*r.status.unclosed_quote) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Result<int> run_path_command(bool json, std::string_view action, const PathFiles& files,
                             const std::string& exe_path) {
  const std::filesystem::path exe(exe_path);
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return Error::io("cannot locate the vorn executable's folder");
  }
  PathReport report;
  report.dir = exe.parent_path().string();
  if (action == "add") {
    VORN_TRY(user_path_add(files, report.dir));
  } else if (action == "rm") {
    VORN_TRY(user_path_remove(files, report.dir));
  }
  VORN_ASSIGN(auto status, new_terminal_path_status(files, report.dir));
  report.status = std::move(status);
  report.effective = optional_path_equals(report.status.new_terminals_run, report.dir);
  emit_value_or_text(json, path_report_to_value(report), format_path_report(report, action));
  return 0;
}

}  // namespace vorn
