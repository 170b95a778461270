/*
 * Builds the tool list as JSON values from small schema pieces: one function per tool fills in its
 * properties, and mcp_object_schema closes them into an input schema. The result serves two
 * readers, the client through tools/list and the argument checks in mcp_tools.cpp, so a change
 * here alters both what is advertised and what is accepted. For tools with an `action`, the
 * properties are the union over all actions; which of them fit one action is decided by the table
 * in mcp_tools.cpp.
 */
#include "mcp/mcp_catalogue.hpp"

#include <cstdint>
#include <optional>

namespace vorn {
namespace {

json::Value text() {
  json::Object o;
  o.insert("type", "string");
  return json::Value(std::move(o));
}

json::Value flag() {
  json::Object o;
  o.insert("type", "boolean");
  return json::Value(std::move(o));
}

// Bounds are unsigned integers, so they are written without fraction.
json::Value integer(std::uint64_t minimum, std::optional<std::uint64_t> maximum = std::nullopt) {
  json::Object o;
  o.insert("type", "integer");
  o.insert("minimum", minimum);
  // Without a maximum the key is left out, and in_range then tests the lower bound alone:
  // integer(1) gives {"type": "integer", "minimum": 1}.
  if (maximum) o.insert("maximum", *maximum);
  return json::Value(std::move(o));
}

// Has no "type" key on purpose of the checks: type_matches lets any value through for such a
// property, and the allowed words are tested later, those of `action` in plan_action.
json::Value choice(std::initializer_list<std::string_view> values) {
  json::Array a;
  for (std::string_view v : values) a.emplace_back(v);
  json::Object o;
  o.insert("enum", json::Value(std::move(a)));
  return json::Value(std::move(o));
}

// A list of two-string arrays, such as [["LANG", "C"]]. type_matches looks only at the outer
// array, so the inner shape is left to the decoding of the parameters.
json::Value pair_list() {
  json::Object item;
  item.insert("type", "string");
  json::Object pair;
  pair.insert("type", "array");
  pair.insert("items", json::Value(std::move(item)));
  pair.insert("minItems", 2);
  pair.insert("maxItems", 2);
  json::Object o;
  o.insert("type", "array");
  o.insert("items", json::Value(std::move(pair)));
  return json::Value(std::move(o));
}

json::Value tool(std::string_view name, std::string_view description, json::Value schema) {
  json::Object o;
  o.insert("name", name);
  o.insert("description", description);
  o.insert("inputSchema", std::move(schema));
  return json::Value(std::move(o));
}

// The only tool with annotations, appended after the common keys. Its schema has no properties,
// and mcp_plan_call handles it before any schema is looked up.
json::Value hosts_tool() {
  json::Value entry = tool("vorn_hosts", "List saved hosts without credentials; no network call.",
                           mcp_object_schema(json::Object(), {}));
  json::Object annotations;
  annotations.insert("readOnlyHint", true);
  entry.as_object().insert("annotations", json::Value(std::move(annotations)));
  return entry;
}

// Apart from `id`, these names are passed on unchanged to the decoding of ExecParams, so they must
// match the field names it reads. `required` is not tested by check_against_schema; a missing host
// or command shows up in that decoding.
json::Value exec_tool() {
  json::Object p;
  p.insert("id", text());
  p.insert("host", text());
  p.insert("command", text());
  p.insert("cwd", text());
  p.insert("sudo", flag());
  p.insert("timeout_ms", integer(1));
  p.insert("env", pair_list());
  p.insert("env_secrets", pair_list());
  p.insert("stdin_b64", text());
  p.insert("max_output", integer(0));
  p.insert("pty", flag());
  p.insert("encoding", text());
  p.insert("parallel", integer(1));
  return tool("vorn_exec",
              "Start recoverable execution; returns operation id immediately. Reuse id with "
              "identical parameters to retrieve an existing operation; unknown outcomes are never "
              "replayed.",
              mcp_object_schema(std::move(p), {"host", "command"}));
}

json::Value operation_tool() {
  json::Object p;
  // A new action needs a row in action_rows too. An action without a row is treated as "list", so
  // it would be sent as the wrong method.
  p.insert("action", choice({"status", "wait", "read", "cancel", "list"}));
  p.insert("id", text());
  p.insert("host", text());
  p.insert("stream", choice({"stdout", "stderr"}));
  p.insert("offset", integer(0));
  p.insert("limit", integer(4, 1048576));
  // Both ends are inclusive: 0 and 90000 are accepted, 90001 is refused.
  p.insert("timeout_ms", integer(0, 90000));
  return tool("vorn_operation",
              "Status, bounded wait, incremental output, explicit cancellation or list. read "
              "returns next_offset in UTF-8 bytes. Cancellation requires checking the final "
              "result.",
              mcp_object_schema(std::move(p), {"action"}));
}

// The request for send and read also carries a `wait_ms`, which is left out here because the
// mapping sets it; a client that passes it is refused for an unknown argument.
json::Value session_tool() {
  json::Object p;
  p.insert("action", choice({"open", "run", "send", "read", "screen", "list", "close"}));
  p.insert("host", text());
  p.insert("name", text());
  p.insert("persist", flag());
  p.insert("id", text());
  p.insert("command", text());
  p.insert("text", text());
  p.insert("keys", text());
  p.insert("enter", flag());
  p.insert("agent", text());
  p.insert("timeout_ms", integer(0, 90000));
  return tool("vorn_session",
              "Open a named shell, run commands, send input, read output, inspect screen, list or "
              "close. State includes evidence; stable TUI output is not proof of completion.",
              mcp_object_schema(std::move(p), {"action"}));
}

json::Value file_tool() {
  json::Object p;
  p.insert("action", choice({"read", "stat", "ls", "write", "edit"}));
  p.insert("host", text());
  p.insert("path", text());
  p.insert("sudo", flag());
  // Here offset and limit start at 1, while the offset of vorn_operation starts at 0.
  p.insert("offset", integer(1));
  p.insert("limit", integer(1));
  // Plain text for the client; plan_action encodes it as `content_b64` before the request is
  // decoded.
  p.insert("content", text());
  p.insert("old", text());
  p.insert("new", text());
  p.insert("expect_sha256", text());
  p.insert("mkdirs", flag());
  p.insert("replace_all", flag());
  return tool("vorn_file",
              "Read, stat, list, atomically write or exact-match edit a remote file. write can use "
              "expect_sha256; edit refuses ambiguous matches.",
              mcp_object_schema(std::move(p), {"action", "host", "path"}));
}

}  // namespace

// Closes the schema for clients that validate; check_against_schema refuses unknown names by its
// own loop over `properties`.
json::Value mcp_object_schema(json::Object properties,
                              std::initializer_list<std::string_view> required) {
  json::Array names;
  for (std::string_view r : required) names.emplace_back(r);
  json::Object o;
  o.insert("type", "object");
  o.insert("properties", json::Value(std::move(properties)));
  // An empty list is invalid JSON Schema draft 4, which some clients check against.
  if (!names.empty()) o.insert("required", json::Value(std::move(names)));
  o.insert("additionalProperties", false);
  return json::Value(std::move(o));
}

json::Value mcp_tool_definitions() {
  // This is the order clients see and the order in which an unknown-tool refusal lists the names.
  json::Array tools;
  tools.push_back(hosts_tool());
  tools.push_back(exec_tool());
  tools.push_back(operation_tool());
  tools.push_back(session_tool());
  tools.push_back(file_tool());
  return json::Value(std::move(tools));
}

}  // namespace vorn
