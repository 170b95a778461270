// Feeds arbitrary bytes to `vorn mcp` as the lines a client sends: each line goes
// through the server's own step (JSON-RPC envelope, initialize, ping, tools/list,
// tools/call) and each call through the five tools' argument checks and their mapping
// onto a daemon request.
//
// The first byte sets whether the session starts initialized and how many calls are
// in flight; the rest is the lines.
//
// What must hold: every answer is one JSON text that names the message's id (null
// for a line that is no request); a call is started only below the limit of calls in
// flight; a request the arguments map to reaches the daemon as it is, written on the
// pipe in its envelope and read there again; and every call's answer is JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/ipc/envelope.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "mcp/mcp_answers.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_tools.hpp"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "mcp_input_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The answer as written on standard output: one line of JSON the client can read.
vorn::json::Value written(const vorn::json::Value& answer) {
  const std::string text = vorn::json::to_compact(answer);
  check(text.find('\n') == std::string::npos, "an answer spans lines", text);
  check(vorn::is_valid_utf8(text), "an answer is not UTF-8", text);
  auto back = vorn::json::parse_value(text);
  check(back.ok(), "an answer is no JSON", text);
  check(*back == answer, "an answer reads back as another", text);
  const vorn::json::Value* jsonrpc = back->find("jsonrpc");
  check(jsonrpc != nullptr && jsonrpc->is_string() && jsonrpc->as_string() == "2.0",
        "an answer without its jsonrpc", text);
  return std::move(*back);
}

// The request as the daemon reads it from the pipe.
void reaches_the_daemon(const vorn::Request& request) {
  std::string text;
  vorn::serialize_json(request, text);
  vorn::json::Reader in(text);
  auto back = vorn::request_deserialize_stream(in);
  check(back.ok(), "a mapped request does not read back", back.ok() ? text : back.error().text());
  check(*back == request, "a mapped request reads back as another", text);

  vorn::Envelope e;
  e.token = "abcdefghijkmnpqrstuvwxyz23456789";
  e.version = "0.3.2+1/2";
  e.client_pid = 7;
  e.request = request;
  std::string line;
  vorn::serialize_json(e, line);
  auto read = vorn::envelope_from_line(line);
  check(read.ok(), "a mapped request's envelope does not read",
        read.ok() ? line : read.error().text());
  check(read->request == request, "a mapped request's envelope carries another", line);
}

void call(vorn::json::Value params, const vorn::json::Value& id) {
  auto target = vorn::mcp_call_target(params);
  if (!target.ok()) {
    written(vorn::mcp_call_answer(id, target.error()));
    return;
  }
  auto planned = vorn::mcp_plan_call(target->first, std::move(target->second));
  if (!planned.ok()) {
    check(planned.error().code == vorn::ErrorCode::kUsage, "refused arguments are no usage error",
          planned.error().message);
    written(vorn::mcp_call_answer(id, planned.error()));
    return;
  }
  if (const auto* request = std::get_if<vorn::Request>(&*planned)) reaches_the_daemon(*request);
}

void line(std::string_view text, bool& initialized, std::size_t uncollected) {
  vorn::McpLineStep step = vorn::mcp_line_step(text, initialized, uncollected);
  auto message = vorn::json::parse_value(text);
  const vorn::json::Value* id = message.ok() ? message->find("id") : nullptr;
  if (step.answer) {
    const vorn::json::Value answer = written(*step.answer);
    const vorn::json::Value* named = answer.find("id");
    check(named != nullptr, "an answer without an id");
    check(named->is_null() || (id != nullptr && *named == *id), "an answer names another id");
  }
  if (step.call) {
    check(!step.answer, "a call that is also answered");
    check(uncollected < vorn::kMcpMaxCalls, "a call started beyond the limit");
    check(id != nullptr && step.call->second == *id, "a call under another id");
    call(std::move(step.call->first), step.call->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool initialized = (data[0] & 0x80) != 0;
  const std::size_t uncollected = (data[0] & 0x3f) % (vorn::kMcpMaxCalls + 2);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // A line without its line feed ends the server before it is read.
    if (lf == std::string_view::npos) break;
    line(rest.substr(0, lf + 1), initialized, uncollected);
    rest.remove_prefix(lf + 1);
  }
  return 0;
}
