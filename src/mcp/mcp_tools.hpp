#pragma once
// One MCP tool call planned: the arguments checked against the tool's schema
// and turned into the request the server sends through the same client as the
// command line (mcp_server.cpp). vorn_hosts is answered from hosts.toml,
// without the daemon.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// vorn_hosts, whose arguments were checked: answered from the inventory.
struct McpHostsCall {
  bool operator==(const McpHostsCall&) const = default;
};
using McpCall = std::variant<McpHostsCall, Request>;

/// The tool a tools/call's params name and its arguments (an empty object when they
/// have none), taken out of them: USAGE "tool name is required" when no name is given.
Result<std::pair<std::string, json::Value>> mcp_call_target(json::Value& params);

/// The checks and the mapping, without sending anything: the request a call
/// becomes, or its USAGE error, whose hint names the tools, arguments or actions
/// the call may use. Takes the arguments over.
Result<McpCall> mcp_plan_call(std::string_view tool, json::Value arguments);

/// The saved hosts as {"hosts": [...]}, read without lock or daemon. Blocking.
Result<json::Value> mcp_list_hosts(const std::string& hosts_path);

}  // namespace vorn
