#pragma once
// The operation record's own reader beyond the table forms of
// record_codec.hpp: the `hosts` map read straight from the record's text.

#include <map>
#include <string>

#include "core/ipc/operation_records.hpp"
#include "core/ipc/record_codec.hpp"

namespace vorn {

/// The `hosts` object of an operation record ("a map" otherwise): each value a
/// Progress; a host named twice keeps its last Progress.
json::Result<std::map<std::string, Progress>> progress_map_from_stream(json::Reader& in);

}  // namespace vorn
