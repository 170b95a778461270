#include "mcp/mcp_server.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/this_coro.hpp>

#include "client/client_request.hpp"
#include "core/async/blocking_impl.hpp"
#include "core/async/task_group.hpp"
#include "mcp/mcp_answers.hpp"
#include "mcp/mcp_io.hpp"
#include "mcp/mcp_tools.hpp"

namespace vorn {
namespace {

// The hint of an unknown host names the command line's listing; an MCP client has a
// tool for it.
Error for_mcp_client(Error e) {
  constexpr std::string_view kListing = "run `vorn host list` to see saved hosts";
  if (e.hint) {
    if (const auto at = e.hint->find(kListing); at != std::string::npos) {
      e.hint->replace(at, kListing.size(), "call vorn_hosts to see saved hosts");
    }
  }
  return e;
}

// Plans the call and carries it out: the request's result value or error, the error
// unchanged but for a hint that names a command line where a tool does the same.
// Completes at once for vorn_hosts and for refused arguments. Takes the arguments
// over; both references must outlive the wait.
asio::awaitable<Result<json::Value>> mcp_tool_to_request(ClientContext& ctx,
                                                         const std::string& tool,
                                                         json::Value&& arguments) {
  VORN_CO_ASSIGN(McpCall call, mcp_plan_call(tool, std::move(arguments)));
  if (std::holds_alternative<McpHostsCall>(call)) {
    const std::string path = ctx.home.hosts_path();
    auto load = [&path] { return mcp_list_hosts(path); };
    co_return co_await run_blocking(load);
  }
  const Request request = std::get<Request>(std::move(call));
  auto answer = co_await client_request(ctx, request);
  if (!answer) co_return for_mcp_client(std::move(answer).error());
  co_return answer;
}

}  // namespace

asio::awaitable<void> mcp_tool_call_task(json::Value params, json::Value id,
                                         std::shared_ptr<ClientContext> ctx,
                                         std::shared_ptr<McpOutput> out) {
  auto target = mcp_call_target(params);
  Result<json::Value> outcome = json::Value();
  if (!target.ok()) {
    outcome = std::move(target).error();
  } else {
    outcome = co_await mcp_tool_to_request(*ctx, target->first, std::move(target->second));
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

    McpLineStep step = mcp_line_step(line, initialized, calls.uncollected());
    if (step.call) {
      auto params = std::make_shared<json::Value>(std::move(step.call->first));
      auto call_id = std::make_shared<json::Value>(std::move(step.call->second));
      calls.spawn([params, call_id, ctx, out]() {
        return mcp_tool_call_task(std::move(*params), std::move(*call_id), ctx, out);
      });
      continue;
    }
    if (!step.answer) continue;
    VORN_CO_TRY(co_await mcp_write_message(*out, *step.answer));
  }
}

}  // namespace vorn
