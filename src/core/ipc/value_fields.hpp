#pragma once
// The JSON value field builders: each inserts one key and its value into an
// object under construction (a key already there keeps its place and takes
// the new value). Record converters are made of them; the forms are those of
// the records' tables (field_kinds.hpp). Floats that are NaN or infinite
// become null; integer fields never become floats.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ipc/config_record.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/host_record.hpp"
#include "core/ipc/perf_records.hpp"
#include "core/ipc/probe_records.hpp"
#include "core/ipc/wire_enums.hpp"
#include "core/json/value.hpp"

namespace vorn {

// Keys given by the caller.
void value_put_str(json::Object& o, std::string_view key, std::string_view value);
/// The text, or null when absent.
void value_put_opt_str(json::Object& o, std::string_view key,
                       const std::optional<std::string>& value);
void value_put_bool(json::Object& o, std::string_view key, bool value);
void value_put_u64(json::Object& o, std::string_view key, std::uint64_t value);
void value_put_u32(json::Object& o, std::string_view key, std::uint32_t value);
void value_put_u16(json::Object& o, std::string_view key, std::uint16_t value);
void value_put_f64(json::Object& o, std::string_view key, double value);
void value_put_str_list(json::Object& o, std::string_view key, std::span<const std::string> list);
void value_put_truncated(json::Object& o, std::string_view key, const Truncated& t);
void value_put_proc_list(json::Object& o, std::string_view key, std::span<const Proc> list);

// Fixed keys.
void value_put_ports(json::Object& o, std::span<const Port> list);            // ports
void value_put_disk_io(json::Object& o, std::span<const DiskIo> list);        // disk_io
void value_put_net(json::Object& o, std::span<const Net> list);               // net
void value_put_containers(json::Object& o, std::span<const Container> list);  // containers
void value_put_disks(json::Object& o, std::span<const Disk> list);            // disks
void value_put_findings(json::Object& o, std::span<const Finding> list);      // findings
/// `mem`: null when absent.
void value_put_mem(json::Object& o, const std::optional<Mem>& mem);
/// `proc_states`: state letter to count.
void value_put_proc_states(json::Object& o, const std::map<std::string, std::uint64_t>& states);
void value_put_series(json::Object& o, std::span<const Sample> series);  // series
/// `summary`: metric name to Stat, ascending byte order of the names.
void value_put_summary(json::Object& o, const std::map<std::string, Stat>& summary);
void value_put_responders(json::Object& o, std::span<const ResponderRule> rules);  // responders
/// `algorithms`: option name to text, ascending byte order of the names.
void value_put_algorithms(json::Object& o, const std::map<std::string, std::string>& algorithms);
/// `result`: the exec results, or null when absent.
void value_put_result(json::Object& o, const std::optional<std::vector<ExecResult>>& result);
/// `error`: the Error object, or null when absent.
void value_put_opt_error(json::Object& o, const std::optional<Error>& error);
void value_put_facts(json::Object& o, const Facts& facts);  // facts
/// `facts`: null when absent.
void value_put_opt_facts(json::Object& o, const std::optional<Facts>& facts);
void value_put_job_state(json::Object& o, JobState state);          // state
void value_put_session_state(json::Object& o, SessionState state);  // state
void value_put_prompt_kind(json::Object& o, PromptKind prompt);     // prompt
void value_put_duration_ms(json::Object& o, std::uint64_t ms);      // duration_ms
/// `exit_code`: the signed number, or null when absent.
void value_put_exit_code(json::Object& o, std::optional<std::int64_t> exit_code);

/// An enumeration's name as a JSON string value.
json::Value to_value(SessionState state);
json::Value to_value(PromptKind prompt);
json::Value to_value(JobState state);

}  // namespace vorn
