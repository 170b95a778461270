#pragma once
// `vorn mcp`: a Model Context Protocol server speaking JSON-RPC 2.0 over
// standard input and output, one message per line. The loop answers
// initialize, ping and tools/list itself and runs every tools/call as a task
// of its own, at most 32 uncollected at once. Standard output carries
// protocol lines only.

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

struct ClientContext;
struct McpOutput;

/// A message's bytes with the line feed.
inline constexpr std::size_t kMcpMaxLine = 8 * 1024 * 1024;
/// Calls started and not yet collected.
inline constexpr std::size_t kMcpMaxCalls = 32;

/// Serves until standard input ends (calls in flight answered first) or a
/// fatal error: IO on a read or on a write of the loop's own answer, USAGE
/// "MCP message exceeds 8 MiB or has no newline".
asio::awaitable<Result<void>> serve_mcp(const ClientContext& ctx);

/// One tools/call: maps and carries it out, then writes its answer; a failed
/// write is dropped. Cancelled, it writes nothing.
asio::awaitable<void> mcp_tool_call_task(json::Value params, json::Value id,
                                         std::shared_ptr<ClientContext> ctx,
                                         std::shared_ptr<McpOutput> out);

}  // namespace vorn
