/*
 * Prints operation records and session observations and derives the process exit code from them.
 * The print functions decode the JSON first and return an error before any output if that fails;
 * then they write either the received JSON or the text form, and last compute the code from the
 * decoded record. The exit code is thus the same in both forms. An observation that is already
 * decoded can enter at the emit step directly.
 */
#include "cli/record_print.hpp"

#include "cli/console.hpp"
#include "cli/emit.hpp"
#include "cli/exec_text.hpp"
#include "cli/exit_codes.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/wire_enums.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

Error unexpected(const json::Error& e) {
  return Error::internal("unexpected response: " + e.text());
}

bool unfinished_state(const std::string& s) { return s == "queued" || s == "running"; }

// The record's file lacks this answer: said, so that nobody takes the file for it.
std::string unsaved_note(const Record& r) {
  if (!r.unsaved) return {};
  return "[vorn] the record of operation '" + r.id +
         "' could not be written: " + r.persistence_error.value_or("the write failed") +
         "\n[vorn] the daemon holds this answer and writes the record again until it lands; "
         "should the daemon stop first, it is lost\n";
}

}  // namespace

// Collects the same pieces as the text branch of print_operation_value, but sorted into two
// strings, so the order between stdout and stderr pieces is lost. A change to one of the two has
// to be made in the other as well.
RecordText format_operation_record(const Record& record) {
  RecordText out;
  out.stdout = "operation=" + record.id + " state=" + record.state + "\n";
  if (record.error) out.stderr += "error: " + error_display_text(*record.error) + "\n";
  if (record.result) {
    const ExecText text = format_exec_result(*record.result);
    out.stdout += text.stdout;
    out.stderr += text.stderr;
  }
  if (unfinished_state(record.state)) {
    out.stdout += "read: vorn operation read " + record.id + "\nwait: vorn operation wait " +
                  record.id + "\n";
  }
  out.stderr += unsaved_note(record);
  return out;
}

// The order of the tests decides. State comes first for unfinished and unknown records, then
// results win over the rest: a cancelled operation that carries results exits with their combined
// code, and only one without results gives 130. An error is looked at only when there are no
// results.
std::int64_t operation_exit_code(const Record& record, bool unfinished_is_timeout) {
  if (unfinished_state(record.state)) return unfinished_is_timeout ? 124 : 0;
  if (record.state == "unknown") return 125;
  if (record.result) return combined_exit_code(*record.result);
  if (record.state == "cancelled") return 130;
  if (record.error) return error_exit_code(record.error->code);
  if (record.state == "completed") return 0;
  return 125;
}

Result<std::int64_t> print_operation_value(bool json, const json::Value& value,
                                           bool unfinished_is_timeout) {
  // A copy is decoded, because the JSON branch still prints the value itself.
  auto record = from_value<Record>(json::Value(value));
  if (!record) return unexpected(record.error());
  if (json) {
    emit_json_text(json::to_compact(value));
  } else {
    // The pieces go out in their order: the operation line, the error, the
    // results' stdout and stderr, then the hint lines.
    print_console("operation=" + record->id + " state=" + record->state + "\n");
    if (record->error) eprint_console("error: " + error_display_text(*record->error) + "\n");
    if (record->result) {
      const ExecText text = format_exec_result(*record->result);
      print_console(text.stdout);
      eprint_console(text.stderr);
    }
    if (unfinished_state(record->state)) {
      print_console("read: vorn operation read " + record->id + "\nwait: vorn operation wait " +
                    record->id + "\n");
    }
    if (const std::string note = unsaved_note(*record); !note.empty()) eprint_console(note);
  }
  return operation_exit_code(*record, unfinished_is_timeout);
}

std::string format_observation(const Observation& o) {
  std::string out;
  // A view into o.output, used both for the full-screen text and for the check against the current
  // line further down.
  const std::string_view output_trimmed = trim_end_unicode_whitespace(o.output);
  if (!o.alt_screen) {
    if (!o.output.empty()) {
      out += o.output;
      // Output such as "abc" gets a line feed, so that the footer starts on its own line.
      if (o.output.back() != '\n') out += '\n';
    }
  } else {
    if (!output_trimmed.empty()) {
      out += output_trimmed;
      out += '\n';
    }
    if (o.screen) {
      out += "--- screen ---\n";
      out += trim_end_unicode_whitespace(*o.screen);
      out += "\n--------------\n";
    } else if (o.screen_unchanged) {
      out += "--- screen unchanged ---\n";
    }
  }
  // The first match wins, so a final state hides the rest: an exited session says "exited" even if
  // its command completed, and a completed command says "done" even while the state is still
  // running.
  std::string_view word;
  if (o.state == SessionState::kExited) {
    word = "exited";
  } else if (o.state == SessionState::kDisconnected) {
    word = "disconnected";
  } else if (o.completed) {
    word = "done";
  } else if (o.alt_screen) {
    word = "tui";
  } else if (o.state == SessionState::kRunning) {
    word = "running";
  } else if (o.state == SessionState::kWaitingInput) {
    word = "waiting";
  } else {
    word = "quiet";
  }
  out += "[vorn " + o.session + " ";
  out += word;
  if (o.busy) out += " busy";
  if (o.timed_out) out += " timeout";
  if (o.exit_code) out += " exit=" + std::to_string(*o.exit_code);
  if (o.prompt && o.state == SessionState::kWaitingInput && !o.alt_screen && word != "done") {
    out += " prompt=";
    out += wire_name(*o.prompt);
  }
  out += "]\n";
  const bool shell_prompt = o.prompt && *o.prompt == PromptKind::kShell;
  // Shows the line the session is waiting on, unless the output already ends with it: after output
  // ending in "Continue? [y/N]" the same current line is not repeated. Shell prompts and
  // full-screen programs are left out.
  if ((o.state == SessionState::kWaitingInput || o.state == SessionState::kQuiet) &&
      !o.current_line.empty() && !shell_prompt && !output_trimmed.ends_with(o.current_line) &&
      !o.alt_screen) {
    out += "[line] " + o.current_line + "\n";
  }
  for (const auto& e : o.events) out += "[event] " + e + "\n";
  if (o.truncated_output_path) out += "[truncated; full output: " + *o.truncated_output_path + "]\n";
  if (o.hint) out += "[hint] " + *o.hint + "\n";
  return out;
}

std::int64_t observation_exit_code(const Observation& o, bool require_completion) {
  // An exit code counts only once the session has exited or the command has completed; otherwise
  // it is ignored and the tests below decide.
  if (o.exit_code && (o.state == SessionState::kExited || o.completed)) return *o.exit_code;
  if (o.state == SessionState::kDisconnected) return 69;
  // A timeout wins over completion, so both flags together without an exit code give 124.
  if (o.completed || o.timed_out) return o.timed_out ? 124 : 0;
  const bool repl = o.prompt && *o.prompt == PromptKind::kRepl;
  // A REPL prompt or a full-screen program counts as a proper place to stop. With completion
  // required, a command still running gives 124, but one that sits at a REPL prompt gives 0.
  if ((require_completion || o.unfinished) && !repl && !o.alt_screen) return 124;
  return 0;
}

std::int64_t emit_observation(bool json, const json::Value& received, const Observation& o,
                              bool require_completion) {
  if (json) {
    emit_json_text(json::to_compact(received));
  } else {
    print_console(format_observation(o));
  }
  return observation_exit_code(o, require_completion);
}

Result<std::int64_t> print_observation_value(bool json, const json::Value& value,
                                             bool require_completion) {
  auto o = from_value<Observation>(json::Value(value));
  if (!o) return unexpected(o.error());
  return emit_observation(json, value, *o, require_completion);
}

}  // namespace vorn
