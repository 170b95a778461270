/*
 * Turns repeated option strings into typed values and pulls display labels and match groups out of
 * structured results. The option parsers stop at the first bad item and return its error, so a
 * caller never gets a partial list. The label helpers tolerate missing or mistyped JSON members
 * and substitute "?" or skip them.
 */
#include "cli/value_parsers.hpp"

#include <fmt/format.h>

#include "core/regex.hpp"

namespace vorn {
namespace {

// Letters, digits and underscores are accepted in any position, so a leading digit passes. The
// explicit ranges keep the test independent of the locale.
bool valid_variable_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives null both for an absent member and for one that is not a string, so callers handle the two
// alike.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->if_string() : nullptr;
}

}  // namespace

Result<EnvPairs> parse_env_pairs(std::span<const std::string> items, std::string_view option) {
  EnvPairs pairs;
  for (const std::string& item : items) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Error::usage(fmt::format("{} must be KEY=VALUE: '{}'", option, item));
    }
    std::string name = item.substr(0, eq);
    if (!valid_variable_name(name)) {
      return Error::usage(fmt::format("invalid variable name '{}'", name));
    }
    // Only the first '=' splits: A=b=c gives A and "b=c", and A= gives an empty value. Repeated
    // names are all kept, in order.
    pairs.emplace_back(std::move(name), item.substr(eq + 1));
  }
  return pairs;
}

Result<ResponderRule> parse_responder(std::string_view arg) {
  // The first "=>" separates the parts, so the text may contain another one but the pattern
  // cannot.
  const std::size_t sep = arg.find("=>");
  if (sep == std::string_view::npos) {
    return Error::usage(fmt::format("--respond must be 'REGEX=>TEXT': '{}'", arg));
  }
  const std::string_view pattern = arg.substr(0, sep);
  // Compiled only to reject a bad pattern early; the rule carries the pattern as text.
  VORN_TRY(Regex::compile(pattern));
  return ResponderRule{std::string(pattern), std::string(arg.substr(sep + 2)), true};
}

Result<std::vector<ResponderRule>> parse_responders(std::span<const std::string> args) {
  std::vector<ResponderRule> rules;
  for (const std::string& arg : args) {
    VORN_ASSIGN(auto rule, parse_responder(arg));
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string session_label(const json::Value& object) {
  const std::string* name = string_member(object, "name");
  // The id is used only when name is absent or not a string; an empty name is printed as it is.
  if (name == nullptr) name = string_member(object, "id");
  const std::string* host = string_member(object, "host");
  return fmt::format("{}@{}", name != nullptr ? *name : "?", host != nullptr ? *host : "?");
}

std::vector<std::string> nonpersistent_session_labels(const json::Value& status) {
  std::vector<std::string> labels;
  const json::Value* sessions = status.find("sessions");
  if (sessions == nullptr || !sessions->is_array()) return labels;
  for (const json::Value& s : sessions->as_array()) {
    const json::Value* persistent = s.find("persistent");
    // Only an explicit true excludes a session, so a missing or non-boolean member is listed as
    // not persistent.
    if (persistent != nullptr && persistent->is_bool() && persistent->as_bool()) continue;
    labels.push_back(session_label(s));
  }
  return labels;
}

std::vector<std::optional<std::string>> capture_groups(const RegexCaptures& captures) {
  std::vector<std::optional<std::string>> groups;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const auto g = captures.group(i);
    // A group without a match still takes a slot, so index i in the result stays group i.
    groups.push_back(g ? std::optional<std::string>(std::string(*g)) : std::nullopt);
  }
  return groups;
}

}  // namespace vorn
