/*
 * Decides what one line of a session leads to and shapes every answer the server gives.
 * mcp_line_step parses a line, checks its envelope and picks by method: it fills in either a
 * finished answer or a tools/call, whose outcome mcp_call_answer later turns into a result. The
 * one piece of session state is the `initialized` flag, which the caller owns and passes by
 * reference; until an initialize has set it, requests other than ping are refused. Whether a
 * call's result is flagged as an error rests on mcp_value_failed, which reads the fields of the
 * value itself.
 */
#include "mcp/mcp_answers.hpp"

#include <array>

#include "core/error_json.hpp"
#include "core/json/parse.hpp"
#include "core/json/writer.hpp"
#include "mcp/mcp_catalogue.hpp"
#include "mcp/mcp_server.hpp"

namespace vorn {
namespace {

// A version the client asks for is echoed only when it stands in this list; everything else is
// answered with kNewestProtocol.
constexpr std::array<std::string_view, 4> kProtocolVersions{"2024-11-05", "2025-03-26",
                                                            "2025-06-18", "2025-11-25"};
constexpr std::string_view kNewestProtocol = "2025-11-25";

// Takes a pointer so that the result of find can be passed straight in; an absent field or one of
// another type simply does not match.
bool is_text(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Used for request ids: 7 and -7 pass, 1.5 does not.
bool is_integer(const json::Value& v) { return v.is_u64() || v.is_i64(); }

// Output is lost only when the preview is cut and the file failed too; a failed file
// under a whole preview is a warning.
bool output_lost(const json::Value* stream) {
  if (stream == nullptr || !stream->is_object()) return false;
  const json::Value* e = stream->find("capture_error");
  return e != nullptr && !e->is_null() && is_true(stream->find("truncated"));
}

json::Value error_object(std::int64_t code, std::string_view message) {
  json::Object e;
  e.insert("code", code);
  e.insert("message", message);
  return json::Value(std::move(e));
}

}  // namespace

// The tests are independent, and each can only turn the answer to true, so a clean field never
// excuses a bad one. A value that is not an object has no such fields and counts as success.
bool mcp_value_failed(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Value* error = value.find("error");
  if (error != nullptr && !error->is_null()) return true;
  // Only integers count: 1.0 or a number beyond the signed range is no exit code.
  const json::Value* exit_code = value.find("exit_code");
  // An exit code of 0 does not settle the matter: {"exit_code": 0, "timed_out": true} passes here
  // and still fails at the next test.
  if (exit_code != nullptr) {
    if (exit_code->is_i64()) return true;  // negative, so not 0
    if (exit_code->is_u64() && exit_code->as_u64() != 0 &&
        exit_code->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return true;
    }
  }
  if (is_true(value.find("timed_out")) || is_true(value.find("cancelled"))) return true;
  if (is_text(value.find("execution_state"), "unknown")) return true;
  const json::Value* state = value.find("state");
  if (is_text(state, "failed") || is_text(state, "cancelled") || is_text(state, "unknown")) {
    return true;
  }
  return output_lost(value.find("stdout")) || output_lost(value.find("stderr"));
}

// A failed call is still a JSON-RPC result, with isError true and the error inside the content,
// rather than a JSON-RPC error. `is_error` starts as true, so the error branch need not set it.
json::Value mcp_call_answer(const json::Value& id, const Result<json::Value>& outcome) {
  json::Value reported;
  bool is_error = true;
  if (!outcome) {
    json::Object o;
    o.insert("error", to_value(outcome.error()));
    reported = json::Value(std::move(o));
  } else {
    const json::Value& v = *outcome;
    is_error = mcp_value_failed(v);
    if (!is_error) {
      // A value may carry a list of results; one failed element marks the whole call. {"result":
      // [{"exit_code": 0}, {"exit_code": 2}]} gives isError true. Only this one level is searched.
      const json::Value* list = v.find("result");
      if (list != nullptr && list->is_array()) {
        for (const json::Value& element : list->as_array()) {
          if (mcp_value_failed(element)) {
            is_error = true;
            break;
          }
        }
      }
    }
    // structuredContent has to be an object, so any other value is wrapped: 5 becomes {"value":
    // 5}.
    if (v.is_object()) {
      reported = v;
    } else {
      json::Object o;
      o.insert("value", v);
      reported = json::Value(std::move(o));
    }
  }
  json::Object text;
  text.insert("type", "text");
  // The same value is sent twice, as text and as structure. The text must be made first, because
  // `reported` is moved away below.
  text.insert("text", json::to_compact(reported));
  json::Array content;
  content.emplace_back(std::move(text));
  json::Object result;
  result.insert("content", json::Value(std::move(content)));
  result.insert("structuredContent", std::move(reported));
  result.insert("isError", is_error);
  json::Object answer;
  answer.insert("jsonrpc", "2.0");
  answer.insert("id", id);
  answer.insert("result", json::Value(std::move(result)));
  return json::Value(std::move(answer));
}

json::Value mcp_result_answer(json::Value result, const json::Value& id) {
  json::Object answer;
  answer.insert("result", std::move(result));
  answer.insert("jsonrpc", "2.0");
  answer.insert("id", id);
  return json::Value(std::move(answer));
}

json::Value mcp_error_answer(std::int64_t code, std::string_view message, const json::Value& id) {
  json::Object answer;
  answer.insert("error", error_object(code, message));
  answer.insert("jsonrpc", "2.0");
  answer.insert("id", id);
  return json::Value(std::move(answer));
}

// The id is null even when the refused message had a readable one: {"jsonrpc": "1.0", "id": 7} is
// answered with id null.
json::Value mcp_envelope_error(std::int64_t code, std::string_view message) {
  json::Object answer;
  answer.insert("jsonrpc", "2.0");
  answer.insert("id", nullptr);
  answer.insert("error", error_object(code, message));
  return json::Value(std::move(answer));
}

McpLineStep mcp_line_step(std::string_view line, bool& initialized, std::size_t uncollected) {
  McpLineStep step;
  auto parsed = json::parse_value(line);
  if (!parsed) {
    step.answer = mcp_envelope_error(-32700, "Parse error");
    return step;
  }
  json::Value& message = *parsed;
  json::Value* id = message.find("id");
  // This comes before the jsonrpc check, so a message without an id gets no answer even if its
  // envelope is wrong. An id that is present but null is no notification: it goes on and is
  // refused as an invalid request.
  if (!message.is_object() || id == nullptr) return step;  // notifications, batches, scalars
  const json::Value* jsonrpc = message.find("jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0" ||
      !(id->is_string() || is_integer(*id))) {
    step.answer = mcp_envelope_error(-32600, "Invalid request");
    return step;
  }
  const json::Value* m = message.find("method");
  const std::string method = m != nullptr && m->is_string() ? m->as_string() : std::string();
  // Keeps a missing or non-string method apart from a real name; such a request falls through to
  // the refusals below.
  const bool named = m != nullptr && m->is_string();
  if (named && method == "ping") {
    step.answer = mcp_result_answer(json::Value::object(), *id);
  } else if (named && method == "initialize") {
    // Set by the request itself, without waiting for a notification from the client. A second
    // initialize is answered like the first.
    initialized = true;
    step.answer = mcp_result_answer(mcp_initialize_result(message.find("params")), *id);
  } else if (!initialized) {
    // Standing before the tool methods, this also catches unknown ones: before initialize they get
    // -32002, afterwards -32601.
    step.answer = mcp_error_answer(-32002, "Initialize first", *id);
  } else if (named && method == "tools/list") {
    json::Object result;
    result.insert("tools", mcp_tool_definitions());
    step.answer = mcp_result_answer(json::Value(std::move(result)), *id);
  } else if (named && method == "tools/call") {
    // With 31 calls uncollected one more is started; with 32 the request is refused and nothing is
    // queued.
    if (uncollected >= kMcpMaxCalls) {
      step.answer = mcp_error_answer(
          -32000, "MCP concurrency limit reached; request was not dispatched", *id);
    } else {
      json::Value* p = message.find("params");
      // Moving the params out leaves the member in place, so `id` still points into `message` and
      // can be moved next. Neither may be read after that.
      json::Value params = p != nullptr ? std::move(*p) : json::Value(nullptr);
      step.call.emplace(std::move(params), std::move(*id));
    }
  } else {
    step.answer = mcp_error_answer(-32601, "Method not found", *id);
  }
  return step;
}

json::Value mcp_initialize_result(const json::Value* params) {
  std::string_view version = kNewestProtocol;
  const json::Value* asked = params != nullptr ? params->find("protocolVersion") : nullptr;
  // A missing or non-string version is no error: the newest stands. An unlisted "2024-01-01" is
  // likewise answered with "2025-11-25", and the client decides whether to go on.
  if (asked != nullptr && asked->is_string()) {
    for (std::string_view v : kProtocolVersions) {
      if (asked->as_string() == v) version = v;
    }
  }
  json::Object capabilities;
  // The empty object announces tools without any of the optional features of that capability.
  capabilities.insert("tools", json::Value::object());
  json::Object server;
  server.insert("name", "vorn");
  server.insert("version", "0.3.2");
  json::Object result;
  result.insert("protocolVersion", version);
  result.insert("capabilities", json::Value(std::move(capabilities)));
  result.insert("serverInfo", json::Value(std::move(server)));
  return json::Value(std::move(result));
}

}  // namespace vorn
