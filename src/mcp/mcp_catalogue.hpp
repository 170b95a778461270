#pragma once
// The five tools of the MCP server: names, descriptions and closed input
// schemas, built anew for every tools/list and every tools/call. The schema is
// the one source of argument names, types, integer bounds and action names.

#include <initializer_list>
#include <string_view>

#include "core/json/value.hpp"

namespace vorn {

/// The catalogue array: vorn_hosts, vorn_exec, vorn_operation, vorn_session,
/// vorn_file, each {name, description, inputSchema[, annotations]}.
json::Value mcp_tool_definitions();

/// {type: "object", properties, required, additionalProperties: false}; no
/// `required` when nothing is.
json::Value mcp_object_schema(json::Object properties,
                              std::initializer_list<std::string_view> required);

}  // namespace vorn
