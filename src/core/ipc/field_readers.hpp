#pragma once
// Readers of single values that the request frame, the envelope, the
// operation record loader, persistent.json and the client's decoders use
// beside the record readers of record_codec.hpp. Text readers take the reader
// at (or before white space in front of) the value and consume exactly it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/exec_records.hpp"
#include "core/ipc/wire_enums.hpp"
#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace vorn {

/// Null gives none, a string its text ("a string" otherwise).
json::Result<std::optional<std::string>> stream_read_opt_string(json::Reader& in);
/// true or false ("a boolean").
json::Result<bool> stream_read_bool(json::Reader& in);
/// Null gives none; an integer 0 to 2^64-1 ("u64").
json::Result<std::optional<std::uint64_t>> stream_read_u64(json::Reader& in);
/// Null gives none; an integer 0 to 2^64-1 ("usize").
json::Result<std::optional<std::uint64_t>> stream_read_opt_u64(json::Reader& in);
/// Null gives none; an integer 0 to 65535 ("u16").
json::Result<std::optional<std::uint16_t>> stream_read_opt_u16(json::Reader& in);
/// An integer 0 to 4294967295 ("u32"), null refused: the envelope's client_pid.
json::Result<std::uint32_t> stream_read_uint_field(json::Reader& in);
/// An array of (first, second) pairs, each an array of exactly two strings.
json::Result<EnvPairs> stream_read_opt_env_pairs(json::Reader& in);

/// A buffered array of strings (taken over).
json::Result<std::vector<std::string>> content_read_str_list(json::Content&& content);

/// An enumeration from a value (taken over): its name as a string, or an
/// object whose single key is the name and whose value is null.
template <class E>
json::Result<E> enum_from_value(json::Value&& value);
extern template json::Result<SessionState> enum_from_value(json::Value&&);
extern template json::Result<PromptKind> enum_from_value(json::Value&&);
extern template json::Result<JobState> enum_from_value(json::Value&&);
extern template json::Result<Severity> enum_from_value(json::Value&&);
extern template json::Result<ForwardKind> enum_from_value(json::Value&&);
extern template json::Result<ErrorCode> enum_from_value(json::Value&&);

/// Null gives none; otherwise as enum_from_value.
json::Result<std::optional<PromptKind>> prompt_kind_from_value(json::Value&& value);
/// Null gives none; an integer -2^63 to 2^63-1 ("i64").
json::Result<std::optional<std::int64_t>> op_value_read_opt_i64(json::Value&& value);

/// The field readers of persistent.json: an optional text, a boolean and an
/// unsigned 16-bit number ("u16").
json::Result<std::optional<std::string>> persist_stream_read_opt_string(json::Reader& in);
json::Result<bool> persist_stream_read_bool(json::Reader& in);
json::Result<std::uint16_t> persist_stream_read_uint(json::Reader& in);

}  // namespace vorn
