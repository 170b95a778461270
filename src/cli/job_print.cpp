/*
 * Turns job answers into text and maps a job's state to an exit code. The row, prune and removal
 * formatters read JSON members leniently: a missing or mistyped member falls back to a default
 * instead of failing. Reading job logs is the strict case, where an answer that does not decode
 * becomes an error.
 */
#include "cli/job_print.hpp"

#include <fmt/format.h>

#include "core/ipc/record_codec.hpp"
#include "core/utf8.hpp"

namespace vorn {
namespace {

std::string text_member(const json::Value& row, std::string_view key, std::string_view fallback) {
  const json::Value* v = row.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

}  // namespace

std::int64_t job_exit_code(const JobStatus& s, bool for_wait) {
  switch (s.state) {
    case JobState::kExited:
      // The cast reduces the code to signed 32 bits, so 4294967295 comes out as -1.
      if (s.exit_code) return static_cast<std::int32_t>(*s.exit_code);
      return for_wait ? 125 : 0;
    case JobState::kRunning:
      return for_wait ? 124 : 0;
    case JobState::kKilled:
    case JobState::kLost:
      return for_wait ? 125 : 0;
  }
  // Each case above returns, so this serves a state value outside the listed ones.
  return 125;
}

std::string format_job_row(const json::Value& row) {
  const std::string id = text_member(row, "id", "");
  const std::string state = text_member(row, "state", "?");
  std::string exit_piece;
  if (const json::Value* e = row.find("exit_code"); e != nullptr) {
    if (e->is_i64()) exit_piece = fmt::format(" exit={}", e->as_i64());
    // Unsigned codes are accepted up to INT64_MAX; a larger one leaves the exit piece empty.
    if (e->is_u64() && e->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      exit_piece = fmt::format(" exit={}", e->as_u64());
    }
  }
  const std::string host = text_member(row, "host", "");
  std::string started = text_member(row, "started_at", "");
  // Sixteen bytes keep a timestamp up to its minutes, "2024-05-06T07:08". Other text is cut only
  // where no UTF-8 character would be split.
  if (started.size() > 16 && utf8_is_boundary(started, 16)) started.resize(16);
  std::string command = text_member(row, "command", "");
  std::size_t pos = 0;
  std::size_t chars = 0;
  std::size_t cut57 = 0;
  // Counts characters, not bytes, and notes the byte offset just after the 57th. The loop relies
  // on utf8_next moving `pos` forward.
  while (pos < command.size()) {
    (void)utf8_next(command, pos);
    ++chars;
    if (chars == 57) cut57 = pos;
  }
  // The limit is 60 characters with the dots included: 60 stay whole, while 61 become the first 57
  // plus "...". More than 60 characters means `cut57` has been set.
  if (chars > 60) command = command.substr(0, cut57) + "...";
  const json::Value* name = row.find("name");
  const std::string name_piece =
      name != nullptr && name->is_string() ? "  name=" + name->as_string() : "";
  std::string error_piece;
  if (const json::Value* err = row.find("error"); err != nullptr && err->is_object()) {
    if (const json::Value* m = err->find("message"); m != nullptr && m->is_string()) {
      error_piece = "  [error: " + m->as_string() + "]";
    }
  }
  return fmt::format("{}  {}{}  host={}  started={}  {}{}{}\n", id, state, exit_piece, host,
                     started, command, name_piece, error_piece);
}

std::string format_job_list(const json::Value& rows) {
  const json::Array* list = rows.if_array();
  // An answer that is not an array reads the same as an empty list.
  if (list == nullptr || list->empty()) return "no jobs\n";
  std::string out;
  for (const json::Value& row : *list) out += format_job_row(row);
  return out;
}

std::string format_job_prune(const json::Value& answer) {
  std::size_t removed = 0;
  std::uint64_t kept = 0;
  if (const json::Value* r = answer.find("removed"); r != nullptr && r->is_array()) {
    removed = r->as_array().size();
  }
  // Without an unsigned count `kept` stays 0, which also drops the "unfinished kept" part.
  if (const json::Value* k = answer.find("running_kept"); k != nullptr && k->is_u64()) {
    kept = k->as_u64();
  }
  return fmt::format("removed {} finished job(s){}\n", removed,
                     kept != 0 ? fmt::format("; {} unfinished kept", kept) : "");
}

std::string format_job_rm(const std::string& id, const json::Value& answer) {
  const json::Value* killed = answer.find("killed");
  // Only a boolean true adds the remark; a missing or mistyped member counts as not running.
  const bool was_running = killed != nullptr && killed->is_bool() && killed->as_bool();
  return fmt::format("job {} removed{}\n", id, was_running ? " (it was running: killed first)" : "");
}

Result<JobLogs> read_job_logs(const json::Value& answer) {
  auto logs = from_value<JobLogs>(json::Value(answer));
  if (!logs) return Error::internal("unexpected response: " + logs.error().text());
  return std::move(*logs);
}

}  // namespace vorn
