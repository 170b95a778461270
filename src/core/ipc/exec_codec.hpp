#pragma once
// The readers of exec results that the table forms of record_codec.hpp do not
// cover: the optional list and the optional Error of an operation record.

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/record_codec.hpp"

namespace vorn {

/// The `result` member of an operation record: null gives none, an array
/// the list ("a sequence" otherwise).
json::Result<std::optional<std::vector<ExecResult>>> exec_results_deserialize_stream(
    json::Reader& in);
/// An optional Error from text: null gives none.
json::Result<std::optional<Error>> error_deserialize_stream(json::Reader& in);
/// An optional Error from a value (taken over): null gives none.
json::Result<std::optional<Error>> error_from_value(json::Value&& value);

}  // namespace vorn
