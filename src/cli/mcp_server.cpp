#include "cli/mcp_server.hpp"

#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "cli/client_request.hpp"
#include "cli/mcp_answers.hpp"
#include "cli/mcp_catalogue.hpp"
#include "cli/mcp_io.hpp"
#include "cli/mcp_tools.hpp"
#include "core/async/task_group.hpp"
#include "core/json/parse.hpp"

namespace vorn {
namespace {

bool is_integer(const json::Value& v) { return v.is_u64() || v.is_i64(); }

}  // namespace

asio::awaitable<void> mcp_tool_call_task(json::Value params, json::Value id,
                                         std::shared_ptr<ClientContext> ctx,
                                         std::shared_ptr<McpOutput> out) {
  Result<json::Value> outcome = Error::usage("tool name is required");
  const json::Value* name = params.find("name");
  if (name != nullptr && name->is_string()) {
    const std::string tool = name->as_string();
    json::Value* given = params.find("arguments");
    json::Value arguments = given != nullptr ? std::move(*given) : json::Value::object();
    outcome = co_await mcp_tool_to_request(*ctx, tool, std::move(arguments));
  }
  // Dropped with the server: no answer after that point.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  const json::Value answer = mcp_call_answer(id, outcome);
  auto written = co_await mcp_write_message(*out, answer);
  (void)written;  // the loop is not told; the client may have gone
}

asio::awaitable<Result<void>> serve_mcp(const ClientContext& context) {
  auto ctx = std::make_shared<ClientContext>(context);
  auto out = std::make_shared<McpOutput>();
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<McpInput> in = McpInput::open_stdin(ex);
  // Declared after what the tasks share, so it is dropped (cancelling them) first.
  TaskGroup calls(ex);
  bool initialized = false;

  for (;;) {
    calls.collect_finished();
    VORN_CO_ASSIGN(std::string line, co_await in->read_line(kMcpMaxLine));
    if (line.empty()) {
      auto drained = co_await calls.wait();
      (void)drained;
      co_return ok_result();
    }
    if (line.back() != '\n') co_return Error::usage("MCP message exceeds 8 MiB or has no newline");
    // Calls that ended while the line was read no longer count against it.
    calls.collect_finished();

    auto parsed = json::parse_value(line);
    std::optional<json::Value> answer;
    if (!parsed) {
      answer = mcp_envelope_error(-32700, "Parse error");
    } else {
      json::Value& message = *parsed;
      json::Value* id = message.find("id");
      if (!message.is_object() || id == nullptr) continue;  // notifications, batches, scalars
      const json::Value* jsonrpc = message.find("jsonrpc");
      if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0" ||
          !(id->is_string() || is_integer(*id))) {
        answer = mcp_envelope_error(-32600, "Invalid request");
      } else {
        const json::Value* m = message.find("method");
        const std::string method = m != nullptr && m->is_string() ? m->as_string() : std::string();
        const bool named = m != nullptr && m->is_string();
        if (named && method == "ping") {
          answer = mcp_result_answer(json::Value::object(), *id);
        } else if (named && method == "initialize") {
          initialized = true;
          answer = mcp_result_answer(mcp_initialize_result(message.find("params")), *id);
        } else if (!initialized) {
          answer = mcp_error_answer(-32002, "Initialize first", *id);
        } else if (named && method == "tools/list") {
          json::Object result;
          result.insert("tools", mcp_tool_definitions());
          answer = mcp_result_answer(json::Value(std::move(result)), *id);
        } else if (named && method == "tools/call") {
          if (calls.uncollected() >= kMcpMaxCalls) {
            answer = mcp_error_answer(
                -32000, "MCP concurrency limit reached; request was not dispatched", *id);
          } else {
            json::Value* p = message.find("params");
            auto params = std::make_shared<json::Value>(p != nullptr ? std::move(*p) : nullptr);
            auto call_id = std::make_shared<json::Value>(std::move(*id));
            calls.spawn([params, call_id, ctx, out]() {
              return mcp_tool_call_task(std::move(*params), std::move(*call_id), ctx, out);
            });
            continue;
          }
        } else {
          answer = mcp_error_answer(-32601, "Method not found", *id);
        }
      }
    }
    VORN_CO_TRY(co_await mcp_write_message(*out, *answer));
  }
}

}  // namespace vorn
