#pragma once
// Result values that are not one record's table form: copies of values and
// texts into arrays, and the perf summary. Records and lists of records use
// to_value and list_to_value (record_codec.hpp); none of these can fail.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/ipc/perf_records.hpp"
#include "core/json/value.hpp"

namespace vorn {

/// A new array holding a copy of each value, in list order.
json::Value json_values_to_array(std::span<const json::Value> values);
/// The same, taking the values over (the operation list).
json::Value values_into_result(std::vector<json::Value> values);
/// An array of the texts in list order.
json::Value json_array_from_strings(std::span<const std::string> texts);
/// One key per metric in ascending byte order, each {min, avg, p95, max};
/// NaN and infinities as null.
json::Value perf_summary_to_value(const std::map<std::string, Stat>& summary);

}  // namespace vorn
