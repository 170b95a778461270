#pragma once
// The compact JSON field writers: each adds one key and its value to an
// object being written (json::ObjectWriter writes the comma before every key
// but the first). The request, the envelope, the forward record and the
// operation record are written with them; a record's own table writes the
// same forms (field_kinds.hpp), so the two cannot drift apart.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/ipc/session_records.hpp"
#include "core/ipc/wire_enums.hpp"
#include "core/json/writer.hpp"

namespace vorn {

using json::ObjectWriter;

void json_write_str_field(ObjectWriter& w, std::string_view key, std::string_view value);
/// The text, or null when absent.
void json_write_opt_str_field(ObjectWriter& w, std::string_view key,
                              const std::optional<std::string>& value);
void json_write_bool_field(ObjectWriter& w, std::string_view key, bool value);
void json_write_u16_field(ObjectWriter& w, std::string_view key, std::uint16_t value);
void json_write_opt_u16_field(ObjectWriter& w, std::string_view key,
                              std::optional<std::uint16_t> value);
void json_write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value);
void json_write_u64_field(ObjectWriter& w, std::string_view key, std::uint64_t value);
void json_write_opt_u64_field(ObjectWriter& w, std::string_view key,
                              std::optional<std::uint64_t> value);
/// Shortest round-trip form; NaN and the infinities as null.
void json_write_f64_field(ObjectWriter& w, std::string_view key, double value);
/// `exit_code`: the signed number, or null when absent.
void json_write_exit_code_field(ObjectWriter& w, std::optional<std::int64_t> exit_code);
void json_write_str_list_field(ObjectWriter& w, std::string_view key,
                               std::span<const std::string> list);
/// Pairs as arrays of two strings.
void json_write_env_pairs_field(ObjectWriter& w, std::string_view key, const EnvPairs& pairs);
/// `state` or `prompt` with the value's name.
void json_write_session_state_field(ObjectWriter& w, SessionState state);
void json_write_job_state_field(ObjectWriter& w, JobState state);
void json_write_prompt_kind_field(ObjectWriter& w, PromptKind prompt);
/// A Truncated object under `key` (stdout or stderr).
void json_write_truncated_field(ObjectWriter& w, std::string_view key, const Truncated& t);
/// `facts`: the Facts object (each absent fact left out), or null when absent.
void json_write_facts_field(ObjectWriter& w, const std::optional<Facts>& facts);
/// `algorithms`: an object of texts in ascending byte order of the keys.
void json_write_algorithms_field(ObjectWriter& w,
                                 const std::map<std::string, std::string>& algorithms);
/// `error`: the Error object, or null when absent.
void json_write_error_field(ObjectWriter& w, const std::optional<Error>& error);
/// `wait`: the WaitSpec object (the empty object when nothing is set).
void json_write_wait_field(ObjectWriter& w, const WaitSpec& wait);
/// `params`: the ExecParams object with all twelve keys.
void json_write_exec_params_field(ObjectWriter& w, const ExecParams& params);
/// Closes the object (nothing for one opened as the empty object).
void json_write_object_end(ObjectWriter& w);

/// A list of texts as a JSON array; an empty list gives [].
void json_write_str_array(std::string& out, std::span<const std::string> list);

}  // namespace vorn
