#pragma once
// The JSON-RPC answers of the MCP server, as values: pure functions, so the
// key orders and the failure test are checked without a process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

/// Whether a value reports a failure: an object with a non-null `error`, a
/// non-zero integer `exit_code`, `timed_out` or `cancelled` true,
/// `execution_state` "unknown", `state` "failed"/"cancelled"/"unknown", or a
/// non-null `capture_error` in `stdout` or `stderr`.
bool mcp_value_failed(const json::Value& value);

/// The answer of a tools/call: {jsonrpc, id, result: {content: [{type, text}],
/// structuredContent, isError}}.
json::Value mcp_call_answer(const json::Value& id, const Result<json::Value>& outcome);

/// An answer of the loop: {result, jsonrpc, id}.
json::Value mcp_result_answer(json::Value result, const json::Value& id);
/// A refusal of the loop: {error: {code, message}, jsonrpc, id}.
json::Value mcp_error_answer(std::int64_t code, std::string_view message, const json::Value& id);
/// A parse error or invalid request: {jsonrpc, id: null, error: {code, message}}.
json::Value mcp_envelope_error(std::int64_t code, std::string_view message);

/// What the server does with one message line.
struct McpLineStep {
  /// The loop's own answer, written at once.
  std::optional<json::Value> answer;
  /// A tools/call to start as a task of its own: its params (null when absent) and id.
  std::optional<std::pair<json::Value, json::Value>> call;
};

/// One message line of a session that is `initialized` (an initialize sets it) and
/// has `uncollected` calls started and not yet collected. Neither answer nor call for
/// notifications, batches and scalars.
McpLineStep mcp_line_step(std::string_view line, bool& initialized, std::size_t uncollected);

/// The result of initialize: the client's protocolVersion when it is one we
/// speak, else the newest.
json::Value mcp_initialize_result(const json::Value* params);

}  // namespace vorn
