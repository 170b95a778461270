/*
 * Carries out commands on the local machine: showing the configuration, installing the agent
 * skill, path changes, the audit and daemon logs, and key management. Each handler gathers its
 * data first and then emits either JSON or text as the `json` flag asks. Handlers return 0 or an
 * error, except that the path action passes on the code of the command it runs. The home folder
 * and the executable path come from two helpers shared by the guide and path commands.
 */
#include "cli/local_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "cli/emit.hpp"
#include "cli/path_command.hpp"
#include "cli/skills.hpp"
#include "core/audit_log.hpp"
#include "core/ipc/connection_records.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/log_tail.hpp"
#include "engine/hosts/host_inventory.hpp"
#include "engine/keys/key_store.hpp"
#include "os/current_process.hpp"
#include "os/user.hpp"
#include "store/config_toml.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace vorn {
namespace {

// The user's home folder: $HOME, else the password database's.
Result<std::string> user_home_dir() {
  // An empty HOME counts as unset, so the password database is asked instead of using an empty
  // path.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (auto h = os::current_user_home()) return *h;
  return Error::io("cannot determine the user's home directory");
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  std::string p = os::executable_path(ec);
  // An error and an empty path both become nullopt, so callers have one case to test.
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::string format_audit_line(const AuditRecord& r) {
  // Nineteen characters keep the time to the second, as in "2024-05-06T07:08:09". A missing host
  // shows as "-", while the other optional parts disappear together with their markers.
  return fmt::format("{} {} {}{}{}{}{}\n", r.ts.substr(0, 19), r.action, r.host.value_or("-"),
                     r.target ? " [" + *r.target + "]" : "", r.command ? " $ " + *r.command : "",
                     r.exit_code ? fmt::format(" => exit {}", *r.exit_code) : "",
                     r.error ? " !! " + *r.error : "");
}

Result<std::int64_t> run_config_command(const DataHome& home, bool json) {
  VORN_ASSIGN(auto config, load_config(home));
  std::string backend;
  // An inventory that does not open is no failure here: the backend stays empty and the rest of
  // the configuration is still shown.
  if (auto inventory = HostInventory::open(home)) backend = secret_backend_name(inventory->secret_backend());
  if (json) {
    json::Object o;
    o.insert("home", home.root);
    o.insert("config_file", home.config_path());
    o.insert("hosts_file", home.hosts_path());
    o.insert("secret_backend", backend);
    o.insert("config", to_value(config));
    emit_json_text(json::to_compact(json::Value(std::move(o))));
  } else {
    emit_text(fmt::format("home: {}\nconfig: {}\nhosts: {}\nsecret backend: {}\n\n{}", home.root,
                          home.config_path(), home.hosts_path(), backend, config_to_toml(config)));
  }
  return 0;
}

Result<std::int64_t> run_guide_command(const cli::Guide& guide, bool json) {
  if (!guide.install_skill) {
    emit_text(agent_manual_body());  // the manual is text, also with --json
    return 0;
  }
  std::vector<std::string> written;
  // The result is kept unchecked because an explicit path can do without a home folder; only the
  // branch for agents turns the failure into an error.
  auto home = user_home_dir();
  const std::optional<std::string> exe = executable_path();
  if (guide.path) {
    // An unknown home folder is passed to the guide text as an empty string.
    VORN_ASSIGN(auto path,
                install_skill_in(*guide.path, guide_text(exe, home ? *home : std::string())));
    written.push_back(path);
  } else {
    if (!home) return home.error();
    std::vector<const AgentTarget*> targets;
    // "all" anywhere in the list takes precedence, and the other ids given with it are not looked
    // up.
    const bool all =
        std::find(guide.agents.begin(), guide.agents.end(), "all") != guide.agents.end();
    if (guide.agents.empty()) {
      // With no agent named, the first entry of the target table is the default, so that table
      // must not be empty and its order matters.
      targets.push_back(&agent_targets().front());
    } else if (all) {
      targets = detected_agent_targets(*home);
    } else {
      for (const auto& id : guide.agents) {
        // The ids are resolved before the first installation, so an unknown id ends the command
        // with nothing written.
        VORN_ASSIGN(auto t, resolve_agent_target(id));
        targets.push_back(t);
      }
    }
    // Only the detection can leave the list empty; the default and the named ids each add a target
    // or end the command.
    if (targets.empty()) {
      return Error::usage("no supported agent CLI found in the home directory")
          .with_hint("name one with --agent, or use --path DIR");
    }
    // The text is built once, so the agents chosen in one run get the same guide.
    const std::string text = guide_text(exe, *home);
    for (const AgentTarget* t : targets) {
      VORN_ASSIGN(auto path, install_agent_skill(*t, *home, text));
      written.push_back(path);
    }
  }
  json::Array paths;
  std::string text;
  for (const auto& p : written) {
    paths.push_back(json::Value(p));
    text += "skill installed: " + p + "\n";
  }
  json::Object o;
  o.insert("installed", json::Value(std::move(paths)));
  emit_value_or_text(json, json::Value(std::move(o)), text);
  return 0;
}

Result<std::int64_t> run_path_action(const std::string& action, bool json) {
  auto exe = executable_path();
  // The path command needs the location of the program, so an unknown one ends the action before
  // anything is changed.
  if (!exe) return Error::io("cannot locate the vorn executable");
  VORN_ASSIGN(auto home, user_home_dir());
  VORN_ASSIGN(auto r, run_path_command(json, action, PathFiles{home}, *exe));
  return r;
}

Result<std::int64_t> run_audit_command(const DataHome& home, const cli::Audit& audit, bool json) {
  VORN_ASSIGN(const auto records, read_audit_records(home, audit.tail, audit.host));
  json::Array list;
  std::string text;
  // Both forms are filled from the same records in one pass, so they agree in content and order.
  for (const auto& r : records) {
    list.push_back(to_value(r));
    text += format_audit_line(r);
  }
  emit_value_or_text(json, json::Value(std::move(list)), text);
  return 0;
}

Result<std::int64_t> run_daemon_logs(const DataHome& home, std::uint64_t tail, bool json) {
  auto log = read_file_tail(home.daemon_log_path(), tail);
  // A log that cannot be read gives empty text and exit code 0, not an error.
  const std::string text = log ? *log : std::string();
  json::Object o;
  o.insert("log", text);
  emit_value_or_text(json, json::Value(std::move(o)), text);
  return 0;
}

Result<std::int64_t> run_local_key_command(const DataHome& home, const cli::KeyCommand& cmd,
                                           bool json) {
  // The inventory is opened before the subcommand is known, so a failure here also ends list and
  // show, which read through KeyStore instead.
  VORN_ASSIGN(auto inventory, HostInventory::open(home));
  if (auto* gen = std::get_if<cli::KeyGen>(&cmd)) {
    VORN_ASSIGN(auto info, inventory.generate_key(gen->name, gen->kind));
    emit_value_or_text(json, to_value(info),
                       fmt::format("generated {} key '{}' {}\n{}\n", info.algorithm, info.name,
                                   info.fingerprint, info.public_key));
    return 0;
  }
  if (std::holds_alternative<cli::KeyList>(cmd)) {
    VORN_ASSIGN(auto keys, KeyStore::list(home));
    std::string text;
    for (const KeyInfo& k : keys)
      text += fmt::format("{:<16} {} {}\n", k.name, k.algorithm, k.fingerprint);
    // Only the text form gets the "no keys" line; the JSON form is built from the empty list.
    if (keys.empty()) text = "no keys\n";
    emit_value_or_text(json, list_to_value<KeyInfo>(keys), text);
    return 0;
  }
  if (auto* show = std::get_if<cli::KeyShow>(&cmd)) {
    VORN_ASSIGN(auto info, KeyStore::load(home, show->name));
    emit_value_or_text(json, to_value(info),
                       fmt::format("{} {} {}\n{}\n", info.name, info.algorithm, info.fingerprint,
                                   info.public_key));
    return 0;
  }
  // Reached when none of the three kinds above matched. std::get throws for anything but KeyRm, so
  // a new kind of key command needs its own branch before this line.
  const auto& rm = std::get<cli::KeyRm>(cmd);
  // The removal comes before the output, so success is reported only after it went through.
  VORN_TRY(inventory.remove_key(rm.name));
  json::Object o;
  o.insert("removed", rm.name);
  emit_value_or_text(json, json::Value(std::move(o)), fmt::format("key {} removed\n", rm.name));
  return 0;
}

}  // namespace vorn
