/*
 * Turns the params of a tools/call into a typed request, or into a usage error that tells the
 * client what it may send. mcp_call_target splits off the tool name and arguments; mcp_plan_call
 * checks them against the catalogue and passes them to plan_exec or plan_action. The latter looks
 * up the action in a fixed table, refuses arguments that do not fit, adds defaults and builds a
 * method and params for the request decoder. The planners rely on the schema check having run
 * first, since they read strings without testing the type again. vorn_hosts takes a path of its
 * own: its plan carries no request, and mcp_list_hosts supplies the answer.
 */
#include "mcp/mcp_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/ipc/exec_records.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/random_id.hpp"
#include "engine/hosts/host_inventory.hpp"
#include "mcp/mcp_catalogue.hpp"

namespace vorn {
namespace {

// A value the mapping puts in: `always` replaces what the call gave, otherwise
// it is a default for an absent argument.
struct Fill {
  std::string_view key;
  json::Value value;
  bool always = false;
};

// One action of one tool. The views point at string literals, so the table can outlive every call.
// `applies` both decides which arguments are accepted and supplies the text of the hint.
struct ActionRow {
  std::string_view tool;
  std::string_view action;
  std::vector<std::string_view> applies;  // besides `action`
  std::vector<Fill> fills;
};

// Built on first use and then shared, read-only. Every action in the catalogue except "list" needs
// a row: plan_action takes a missing row to mean "list".
const std::vector<ActionRow>& action_rows() {
  static const std::vector<ActionRow> rows = [] {
    std::vector<ActionRow> r;
    r.push_back({"vorn_operation", "status", {"id"}, {}});
    r.push_back({"vorn_operation", "wait", {"id", "timeout_ms"}, {{"timeout_ms", 1000}}});
    // An absent host is sent as an explicit null rather than left out.
    r.push_back({"vorn_operation",
                 "read",
                 {"id", "host", "stream", "offset", "limit"},
                 {{"host", nullptr}, {"stream", "stdout"}, {"offset", 0}, {"limit", 16000}}});
    r.push_back({"vorn_operation", "cancel", {"id"}, {}});
    r.push_back({"vorn_session", "open", {"host", "name", "persist"}, {}});
    r.push_back(
        {"vorn_session", "run", {"id", "command", "timeout_ms", "agent"}, {{"timeout_ms", 10000}}});
    // `wait_ms` is not in the schema, so the value here is the only one a request can carry.
    r.push_back({"vorn_session",
                 "send",
                 {"id", "text", "keys", "enter", "timeout_ms", "agent"},
                 {{"timeout_ms", 10000}, {"wait_ms", 300, true}}});
    r.push_back({"vorn_session",
                 "read",
                 {"id", "timeout_ms", "agent"},
                 {{"timeout_ms", 10000}, {"wait_ms", 300, true}}});
    r.push_back({"vorn_session", "screen", {"id"}, {}});
    r.push_back({"vorn_session", "close", {"id"}, {}});
    r.push_back({"vorn_file",
                 "read",
                 {"host", "path", "sudo", "offset", "limit"},
                 {{"offset", 1}, {"limit", 200}}});
    r.push_back({"vorn_file", "stat", {"host", "path"}, {}});
    r.push_back({"vorn_file", "ls", {"host", "path"}, {}});
    // Neither write nor edit lets the client choose `backup`: it is not an argument of the tool
    // and is put in as true each time.
    r.push_back({"vorn_file",
                 "write",
                 {"host", "path", "sudo", "content", "mkdirs", "expect_sha256"},
                 {{"backup", true, true}}});
    r.push_back({"vorn_file",
                 "edit",
                 {"host", "path", "sudo", "old", "new", "replace_all"},
                 {{"backup", true, true}}});
    return r;
  }();
  return rows;
}

// The first half of a request's method name: "session" and "open" make "session_open". The last
// line can stand for vorn_file because mcp_plan_call has already dealt with vorn_hosts, vorn_exec
// and unknown names.
std::string_view kind_word(std::string_view tool) {
  if (tool == "vorn_operation") return "operation";
  if (tool == "vorn_session") return "session";
  return "file";
}

// The pointer leads into `catalogue`, which must outlive its use.
const json::Value* find_tool(const json::Value& catalogue, std::string_view name) {
  for (const json::Value& entry : catalogue.as_array()) {
    const json::Value* n = entry.find("name");
    if (n != nullptr && n->is_string() && n->as_string() == name) return &entry;
  }
  return nullptr;
}

// Refusals name what the call may use instead, read from the catalogue the call is
// checked against, so the hints cannot drift from the schema.

// The texts of an array, or the keys of an object, joined by ", ".
std::string joined(const json::Value& names) {
  std::string out;
  auto add = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (const json::Object* o = names.if_object()) {
    for (const auto& e : *o) add(e.key);
  } else {
    for (const json::Value& v : names.as_array()) add(v.as_string());
  }
  return out;
}

std::string tools_hint(const json::Value& catalogue) {
  std::string out;
  for (const json::Value& entry : catalogue.as_array()) {
    // The first name gets the lead-in, later ones a comma: "the tools are vorn_hosts, vorn_exec,
    // ...".
    out += out.empty() ? "the tools are " : ", ";
    out += entry.find("name")->as_string();
  }
  return out;
}

// For vorn_operation this gives "vorn_operation takes action, id, host, stream, offset, limit,
// timeout_ms; required: action".
std::string arguments_hint(std::string_view tool, const json::Value& schema) {
  std::string out = fmt::format("{} takes {}", tool, joined(*schema.find("properties")));
  if (const json::Value* required = schema.find("required")) {
    out += fmt::format("; required: {}", joined(*required));
  }
  return out;
}

// Needs a schema with an `action` choice, so it is of use to plan_action only; vorn_exec has none.
std::string actions_hint(const json::Value& schema) {
  return fmt::format("action is one of {}",
                     joined(*schema.find("properties")->find("action")->find("enum")));
}

bool type_matches(const json::Value& property, const json::Value& value) {
  const json::Value* type = property.find("type");
  if (type == nullptr || !type->is_string()) return true;  // a choice: checked later
  const std::string& t = type->as_string();
  if (t == "string") return value.is_string();
  if (t == "boolean") return value.is_bool();
  if (t == "array") return value.is_array();
  // "integer": only what the reader holds as unsigned (no sign, fraction or exponent).
  if (t == "integer") return value.is_u64();
  // A type word not handled above refuses every value, so a new type in the catalogue needs a
  // branch here.
  return false;
}

// Looks only at unsigned numbers and lets the rest pass, as type_matches has refused wrong types
// before. Bounds are inclusive: for a limit of 4 to 1048576, 4 passes and 3 does not.
bool in_range(const json::Value& property, const json::Value& value) {
  const json::Value* type = property.find("type");
  if (!value.is_u64()) return true;
  if (type != nullptr && !(type->is_string() && type->as_string() == "integer")) return true;
  const std::uint64_t n = value.as_u64();
  const json::Value* minimum = property.find("minimum");
  const json::Value* maximum = property.find("maximum");
  if (minimum != nullptr && minimum->is_u64() && minimum->as_u64() > n) return false;
  if (maximum != nullptr && maximum->is_u64() && maximum->as_u64() < n) return false;
  return true;
}

// Names first, every one of them, then values: an unknown name is reported
// even behind a value of the wrong type.
Result<void> check_against_schema(std::string_view tool, const json::Value& schema,
                                  const json::Object& args) {
  const json::Value* properties = schema.find("properties");
  for (const auto& e : args) {
    if (properties->find(e.key) == nullptr) {
      return Error::usage(fmt::format("unknown argument '{}'", e.key))
          .with_hint(arguments_hint(tool, schema));
    }
  }
  for (const auto& e : args) {
    // The dereference holds because the first loop has returned on any name without a property.
    const json::Value& property = *properties->find(e.key);
    if (!type_matches(property, e.value)) {
      return Error::usage(fmt::format("invalid type for '{}'", e.key));
    }
    if (!in_range(property, e.value)) {
      return Error::usage(fmt::format("'{}' is outside its supported range", e.key));
    }
  }
  return ok_result();
}

Result<McpCall> plan_exec(const json::Value& schema, json::Object args) {
  std::string id;
  // The id is taken out because it travels beside the parameters in ExecStart, not among them. The
  // schema check has shown it to be a string. Without one, a fresh id is made, so repeating such a
  // call does not name the earlier operation.
  if (std::optional<json::Value> given = args.remove("id")) {
    id = std::move(given->as_string());
  } else {
    id = random_id(16);
  }
  auto params = from_value<ExecParams>(json::Value(std::move(args)));
  if (!params) {
    // The decoder's error becomes a usage error with the same message. The hint depends on the
    // decoder's wording: it is added only to messages that begin with "missing field".
    Error refused = Error::usage(params.error().message());
    if (refused.message.starts_with("missing field")) {
      refused.hint = arguments_hint("vorn_exec", schema);
    }
    return refused;
  }
  Request request;
  request.params = req::ExecStart{std::move(id), std::move(*params)};
  return McpCall(std::move(request));
}

Result<McpCall> plan_action(std::string_view tool, const json::Value& schema, json::Object args) {
  const json::Value* action_value = args.find("action");
  if (action_value == nullptr || !action_value->is_string()) {
    return Error::usage(fmt::format("missing string '{}'", "action"))
        .with_hint(actions_hint(schema));
  }
  // A copy, because `action_value` points into `args` and the member is removed below.
  const std::string action = action_value->as_string();
  const json::Value* choices = schema.find("properties")->find("action")->find("enum");
  const auto& names = choices->as_array();
  if (std::find(names.begin(), names.end(), json::Value(action)) == names.end()) {
    return Error::usage("unsupported action").with_hint(actions_hint(schema));
  }
  const auto& rows = action_rows();
  // Tool and action are matched together, since "read" exists for three tools.
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ActionRow& r) {
    return r.tool == tool && r.action == action;
  });
  // "list" has no row: nothing but `action` applies.
  const std::string action_hint =
      row == rows.end()
          ? fmt::format("action '{}' takes no other argument", action)
          : fmt::format("action '{}' takes {}", action, fmt::join(row->applies, ", "));
  // The schema allows an argument if any action uses it; this loop narrows that to the chosen one.
  // {"action": "status", "id": "a", "host": "b"} passes the schema but is refused here for `host`.
  for (const auto& e : args) {
    if (e.key == "action") continue;
    const bool applies = row != rows.end() && std::find(row->applies.begin(), row->applies.end(),
                                                        e.key) != row->applies.end();
    if (!applies) {
      return Error::usage(fmt::format("'{}' does not apply to action '{}'", e.key, action))
          .with_hint(action_hint);
    }
  }
  // The action goes into the method name, so it must not stay among the params.
  args.remove("action");
  json::Object request;
  if (row == rows.end()) {
    // Gives "operation_list" or "session_list", with no params member at all.
    request.insert("method", fmt::format("{}_list", kind_word(tool)));
  } else {
    if (tool == "vorn_file" && action == "write") {
      std::optional<json::Value> content = args.remove("content");
      // Only a missing content is refused; an empty text is present and goes through.
      if (!content) return Error::usage("write requires content").with_hint(action_hint);
      args.insert("content_b64", base64_encode(content->as_string()));
    }
    // Runs after the checks, so defaults are not tested against the schema's bounds and must be
    // chosen within them. A wait without timeout_ms gets 1000, while a given 5000 is kept.
    for (const Fill& f : row->fills) {
      if (f.always || !args.contains(f.key)) args.insert(std::string(f.key), f.value);
    }
    request.insert("method", fmt::format("{}_{}", kind_word(tool), action));
    request.insert("params", json::Value(std::move(args)));
  }
  // The request decoder has the last word and catches what the schema check does not, such as a
  // required argument that is absent.
  auto decoded = request_from_value(json::Value(std::move(request)));
  if (!decoded) {
    Error refused =
        Error::usage(fmt::format("invalid {} arguments: {}", tool, decoded.error().message()));
    if (decoded.error().message().starts_with("missing field")) refused.hint = action_hint;
    return refused;
  }
  return McpCall(std::move(*decoded));
}

}  // namespace

// Moves the arguments out of `params`, so it can be called once per message. Absent arguments
// become an empty object; an explicit null stays null and is refused by mcp_plan_call.
Result<std::pair<std::string, json::Value>> mcp_call_target(json::Value& params) {
  const json::Value* name = params.find("name");
  if (name == nullptr || !name->is_string()) return Error::usage("tool name is required");
  json::Value* given = params.find("arguments");
  json::Value arguments = given != nullptr ? std::move(*given) : json::Value::object();
  return std::pair<std::string, json::Value>(name->as_string(), std::move(arguments));
}

Result<McpCall> mcp_plan_call(std::string_view tool, json::Value arguments) {
  // Handled before the catalogue is built, with an empty object as the only accepted input.
  if (tool == "vorn_hosts") {
    const json::Object* o = arguments.if_object();
    if (o == nullptr || !o->empty()) return Error::usage("vorn_hosts takes no arguments");
    return McpCall(McpHostsCall{});
  }
  if (!arguments.is_object()) return Error::usage("arguments must be an object");
  const json::Value catalogue = mcp_tool_definitions();
  const json::Value* entry = find_tool(catalogue, tool);
  if (entry == nullptr) return Error::usage("unknown tool").with_hint(tools_hint(catalogue));
  // Refers into the local `catalogue`, which lives until the planner has returned.
  const json::Value& schema = *entry->find("inputSchema");
  json::Object args = std::move(arguments.as_object());
  VORN_TRY(check_against_schema(tool, schema, args));
  if (tool == "vorn_exec") return plan_exec(schema, std::move(args));
  return plan_action(tool, schema, std::move(args));
}

// Reads saved hosts from the given path, which is why the server runs it on the blocking pool. A
// failure to load is returned as it is; success gives {"hosts": [...]}.
Result<json::Value> mcp_list_hosts(const std::string& hosts_path) {
  VORN_ASSIGN(const std::vector<Host> hosts, HostInventory::saved_hosts(hosts_path));
  json::Object answer;
  answer.insert("hosts", list_to_value<Host>(hosts));
  return json::Value(std::move(answer));
}

}  // namespace vorn
