#pragma once
// One MCP tool call carried out: the arguments checked against the tool's
// schema, turned into a request and sent through the same client as the
// command line. vorn_hosts is answered from hosts.toml, without the daemon.

#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/ipc/request.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;

/// vorn_hosts, whose arguments were checked: answered from the inventory.
struct McpHostsCall {
  bool operator==(const McpHostsCall&) const = default;
};
using McpCall = std::variant<McpHostsCall, Request>;

/// The checks and the mapping, without sending anything: the request a call
/// becomes, or its USAGE error, whose hint names the tools, arguments or actions
/// the call may use. Takes the arguments over.
Result<McpCall> mcp_plan_call(std::string_view tool, json::Value arguments);

/// The saved hosts as {"hosts": [...]}, read without lock or daemon. Blocking.
Result<json::Value> mcp_list_hosts(const std::string& hosts_path);

/// Plans the call and carries it out: the request's result value or error, the
/// error unchanged but for a hint that names a command line where a tool does the
/// same. Completes at once for vorn_hosts and for refused arguments.
/// Takes the arguments over; both references must outlive the wait.
asio::awaitable<Result<json::Value>> mcp_tool_to_request(ClientContext& ctx,
                                                         const std::string& tool,
                                                         json::Value&& arguments);

}  // namespace vorn
