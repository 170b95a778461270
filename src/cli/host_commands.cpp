/*
 * Carries out the host and secret commands. run_host_command and run_secret_command open the
 * HostInventory and hand it to the subcommands that need it: saved hosts and secrets are changed
 * through it in this process, while connection tests, key trust and disconnects go out as
 * requests. Arguments are checked before a person is prompted, and a secret is stored only after
 * the prompt succeeded. Results are printed as JSON or text, while warnings and questions go to
 * stderr to keep stdout parsable.
 */
#include "cli/host_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "cli/console.hpp"
#include "cli/emit.hpp"
#include "cli/host_helpers.hpp"
#include "cli/host_print.hpp"
#include "cli/secret_prompt.hpp"
#include "client/client_request.hpp"
#include "core/file_text.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/secure_memory.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/hosts/host_inventory.hpp"
#include "engine/ssh/algorithms.hpp"
#include "os/console.hpp"
#include "store/host_rules.hpp"
#include "store/jump_lookup.hpp"
#include "store/ssh_hosts.hpp"
#include "store/user_env.hpp"

namespace vorn {
namespace {

// Every request is named before it is awaited: g++ 12 destroys a temporary that owns
// memory twice when it is created inside a co_await expression.

using Outcome = Result<std::int64_t>;

Error unexpected(const json::Error& e) { return Error::internal("unexpected response: " + e.text()); }

// The host is already removed when this runs, so leftover secrets give a warning and not an error.
// Each is named with its reason, followed by the command that deletes it.
void warn_secrets_left(std::string_view alias, const std::vector<SecretLeft>& left) {
  if (left.empty()) return;
  std::vector<std::string> parts;
  for (const auto& [name, why] : left) parts.push_back(fmt::format("{} ({})", name, why));
  eprint_console(fmt::format(
      "warning: stored secrets of '{0}' could not be deleted: {1}; delete them with `vorn host "
      "set-password {0} --clear` (with --sudo or --passphrase for those)\n",
      alias, fmt::join(parts, ", ")));
}

// A running daemon drops its pooled connection to a host that is gone; no daemon, or
// --no-daemon, means nothing to drop.
asio::awaitable<void> drop_pooled_connection(ClientContext& ctx, const std::string& alias) {
  // The result is dropped on purpose: the host is gone from the inventory by now, and a failed
  // disconnect must not make the removal look failed.
  const Request request{req::HostDisconnect{alias}};
  (void)co_await request_running_daemon(ctx, request);
}

std::string host_json(const Host& host) {
  std::string out;
  serialize_json(host, out);
  return out;
}

// A host_test answer: the record as JSON, or the text `describe` makes of it.
template <class Describe>
Outcome print_host_test(bool json, json::Value value, const Describe& describe) {
  // The answer is decoded in both modes, so a malformed one is an error under JSON too and is not
  // passed through as it came.
  auto result = from_value<HostTestResult>(std::move(value));
  if (!result) return unexpected(result.error());
  if (json) {
    std::string out;
    serialize_json(*result, out);
    emit_json_text(out);
  } else {
    emit_text(describe(*result));
  }
  // An answer that decodes gives 0 whatever it says; a failed test has to arrive as an error of
  // the request, before this function is called.
  return 0;
}

// ---- add ----

asio::awaitable<Outcome> host_add(ClientContext& ctx, bool json, const HostInventory& inventory,
                                  const cli::HostAddArgs& a) {
  // The checks that need no secret come before the prompt, so nobody types a password for a
  // command that is then refused. The host is saved in one step after them, and the steps that
  // follow the add only report or test.
  if (a.password_stdin && a.ask_password) {
    co_return Error::usage("use either --password-stdin or --ask-password");
  }
  if (a.host_key_policy) {
    // The parsed policy is thrown away; the call is there to refuse a bad value, and the text as
    // typed is what gets saved.
    VORN_CO_TRY(parse_host_key_policy(*a.host_key_policy));
  }
  if (a.jump) {
    VORN_CO_TRY(inventory.check_jump_chain(a.alias, *a.jump));
  }
  std::optional<std::string> expires;
  if (a.expires) {
    // What is saved is the result of parse_expires, not the text typed.
    VORN_CO_ASSIGN(auto t, parse_expires(*a.expires));
    expires = std::move(t);
  }
  WipedString password;
  const bool with_password = a.password_stdin || a.ask_password;
  if (with_password) {
    VORN_CO_ASSIGN(auto got, prompt_secret(fmt::format("Password for {}@{}: ", a.user, a.hostname),
                                           a.password_stdin));
    password.text = std::move(got);
  }
  Host h;
  h.alias = a.alias;
  h.host = a.hostname;
  h.port = a.port;
  h.user = a.user;
  if (a.key) h.key = absolute_key_path(*a.key);
  h.key_name = a.key_name;
  h.jump = a.jump;
  h.tags = a.tags;
  h.note = a.note;
  h.encoding = a.encoding;
  h.proxy_command = a.proxy_command;
  h.host_key_policy = a.host_key_policy;
  h.legacy_algos = a.legacy_algos;
  // The setting has three states: without the option it stays unset, "yes" gives true, and another
  // value gives false.
  if (a.compression) h.compression = *a.compression == "yes";
  h.expires = std::move(expires);
  std::optional<std::string_view> new_password;
  // This is a view into password.text, so `password` must stay alive and unchanged until the add
  // is done. An empty optional means that no password was given, which differs from an empty
  // password.
  if (with_password) new_password = password.text;
  VORN_CO_TRY(inventory.add(h, new_password));
  if (auto note = drive_letter_alias_note(a.alias)) eprint_console(*note);
  VORN_CO_ASSIGN(auto saved, inventory.hosts().list());
  // A second alias for the same target is allowed; the host has been saved already and this is
  // only a note.
  if (auto same = hosts_with_same_target(h, saved); !same.empty()) {
    eprint_console(fmt::format("note: {}@{}:{} is also saved as {}; remove the stale one with `vorn host rm ALIAS`\n",
                               a.user, a.hostname, a.port, fmt::join(same, ", ")));
  }
  if (a.no_test) {
    if (json) {
      emit_json_text(host_json(h));
    } else {
      emit_text(host_added_text(a.alias));
    }
    co_return 0;
  }
  const Request request{req::HostTest{a.alias}};
  auto value = co_await client_request(ctx, request);
  // The result is tested by hand because the host stays saved when the test fails, and the message
  // has to say so.
  if (!value) {
    // The error is copied and only its message is changed, so its code, and with it the exit code,
    // stays that of the failed test.
    Error e = value.error();
    e.message = fmt::format("host '{}' was added, but the connection test failed: {}", a.alias, e.message);
    co_return e;
  }
  co_return print_host_test(json, std::move(*value), [&](const HostTestResult& r) {
    return host_added_connected_text(a.alias, r);
  });
}

// ---- list, show ----

Outcome host_list(bool json, const HostInventory& inventory, const cli::HostList& l) {
  VORN_ASSIGN(auto saved, inventory.hosts().list());
  std::optional<std::string> query;
  // The query is lowered once here, before it goes to the filter, not per host.
  if (l.query) query = unicode_lower(*l.query);
  std::vector<Host> listed = filter_hosts_by_query(saved, l.tag, query);
  const std::vector<std::string> names = inventory.secret_names();
  // One instant serves the whole listing, so hosts are not judged against slightly different
  // times.
  const Instant now = now_instant();
  if (json) {
    json::Array rows;
    for (const Host& h : listed) rows.push_back(host_list_json_row(h, names, saved, now));
    emit_json_text(json::to_compact(json::Value(std::move(rows))));
  } else {
    emit_text(host_list_text(listed, saved.size(), names, saved, now));
  }
  return 0;
}

Outcome host_show(bool json, const HostInventory& inventory, const cli::HostShow& s) {
  // An alias that cannot be resolved ends the command here, before any output.
  VORN_ASSIGN(auto host, inventory.hosts().resolve(s.alias));
  const std::vector<std::string> names = inventory.secret_names();
  if (!json) {
    emit_text(host_show_text(host, names, now_instant()));
    return 0;
  }
  json::Value v = to_value(host);
  if (!v.is_object()) return Error::internal("host record is not a JSON object");
  auto has = [&](HostSecretKind kind) {
    // The binary search needs `names` in ascending order; with an unsorted list a stored secret
    // could be reported as missing.
    return std::binary_search(names.begin(), names.end(), host_secret_name(s.alias, kind));
  };
  json::Object& o = v.as_object();
  // These members come from the list of secret names alone; the output says whether a secret is
  // stored, and no value is read for it.
  o.insert("password_stored", has(HostSecretKind::kPassword));
  o.insert("sudo_password_stored", has(HostSecretKind::kSudo));
  o.insert("passphrase_stored", has(HostSecretKind::kPassphrase));
  o.insert("auth", host_auth_modes(host, names));
  emit_json_text(json::to_compact(v));
  return 0;
}

// ---- edit, rm, set-password ----

asio::awaitable<Outcome> host_edit(ClientContext&, bool json, const HostInventory& inventory,
                                   const cli::HostEditArgs& a) {
  if (a.jump) {
    VORN_CO_TRY(inventory.check_jump_chain(a.alias, *a.jump));
  }
  // An empty policy is a permitted value: it skips the parser and reaches the inventory as set but
  // empty, which differs from not given.
  if (a.host_key_policy && !a.host_key_policy->empty()) {
    VORN_CO_TRY(parse_host_key_policy(*a.host_key_policy));
  }
  HostEditArgs edit;
  edit.alias = a.alias;
  edit.hostname = a.hostname;
  edit.port = a.port;
  edit.user = a.user;
  edit.key = a.key;
  edit.key_name = a.key_name;
  edit.no_key = a.no_key;
  edit.jump = a.jump;
  edit.no_jump = a.no_jump;
  edit.add_tag = a.add_tag;
  edit.rm_tag = a.rm_tag;
  edit.note = a.note;
  edit.encoding = a.encoding;
  edit.proxy_command = a.proxy_command;
  edit.legacy_algos = a.legacy_algos;
  edit.no_legacy_algos = a.no_legacy_algos;
  edit.host_key_policy = a.host_key_policy;
  edit.host_key_alias = a.host_key_alias;
  edit.compression = a.compression;
  // The field is an optional within an optional: left unset it means no change, holding an empty
  // optional it removes the expiry, and holding a text it sets a new one. So --expires with only
  // blanks takes the removing branch, and other text must pass parse_expires.
  if (a.expires) {
    const auto trimmed = trim_unicode_whitespace(*a.expires);
    if (trimmed && trimmed->empty()) {
      edit.expires = std::optional<std::string>();
    } else {
      VORN_CO_ASSIGN(auto t, parse_expires(*a.expires));
      edit.expires = std::optional<std::string>(std::move(t));
    }
  }
  // A running daemon's pooled connection stays: requests after the edit get a new one
  // when the edit changed how vorn connects (the pool compares the settings), while the
  // sessions and commands on the old one run on until they end.
  VORN_CO_ASSIGN(auto updated, inventory.edit(edit));
  if (json) {
    emit_json_text(host_json(updated));
  } else {
    emit_text(fmt::format("updated host {}\n", updated.alias));
  }
  co_return 0;
}

asio::awaitable<Outcome> host_rm(ClientContext& ctx, bool json, const HostInventory& inventory,
                                 const cli::HostRm& r) {
  // The removal comes first: if it fails, the command ends here and a pooled connection to the
  // host that is still saved stays untouched.
  VORN_CO_ASSIGN(auto left, inventory.remove(r.alias, r.keep_secrets));
  warn_secrets_left(r.alias, left);
  co_await drop_pooled_connection(ctx, r.alias);
  json::Object o;
  o.insert("removed", r.alias);
  emit_value_or_text(json, json::Value(std::move(o)), fmt::format("removed host {}\n", r.alias));
  co_return 0;
}

asio::awaitable<Outcome> host_set_password(ClientContext&, bool json,
                                           const HostInventory& inventory,
                                           const cli::HostSetPassword& p) {
  // Resolving first makes an unknown alias fail before the prompt, and gives the user and host
  // name that the prompt shows.
  VORN_CO_ASSIGN(auto host, inventory.hosts().resolve(p.alias));
  // If both flags are set, sudo wins over passphrase; the label below follows the same order, so
  // the text names the secret that is really changed.
  const HostSecretKind kind = p.sudo         ? HostSecretKind::kSudo
                              : p.passphrase ? HostSecretKind::kPassphrase
                                             : HostSecretKind::kPassword;
  const std::string label = p.sudo ? "sudo password" : p.passphrase ? "key passphrase" : "password";
  if (p.clear) {
    // Clearing a secret that was not stored is no error: `existed` is false, the text says so
    // through secret_cleared_text, and the exit code is 0.
    VORN_CO_ASSIGN(auto existed, inventory.clear_host_secret(p.alias, kind));
    json::Object o;
    o.insert("cleared", existed);
    emit_value_or_text(json, json::Value(std::move(o)),
                       secret_cleared_text(label, p.alias, existed));
    co_return 0;
  }
  std::string prompt = label;
  // Makes the first letter a capital by ASCII arithmetic: 'p' is 112, and 112 - 97 + 65 = 80 is
  // 'P'. It holds only while each label starts with a lower-case ASCII letter.
  prompt[0] = static_cast<char>(prompt[0] - 'a' + 'A');
  prompt += fmt::format(" for {}@{}: ", host.user, host.host);
  WipedString value;
  {
    VORN_CO_ASSIGN(auto got, prompt_secret(prompt, p.stdin));
    value.text = std::move(got);
  }
  // A live connection has logged in already and its sessions and commands run on; the
  // stored value serves the next login, and sessions opened after it.
  VORN_CO_TRY(inventory.set_host_secret(p.alias, kind, value.text));
  json::Object o;
  // The answer names the kind of secret and the alias, not the value that was typed.
  o.insert("stored", label);
  o.insert("host", p.alias);
  emit_value_or_text(json, json::Value(std::move(o)),
                     fmt::format("{} for {} stored in the {} secret store\n", label, p.alias,
                                 secret_backend_name(inventory.secret_backend())));
  co_return 0;
}

// ---- import, check-config, export ----

// The folder a configuration file's relative Include and IdentityFile paths start from.
std::string base_folder(const std::string& file) {
  // For "/etc/ssh/ssh_config" this is "/etc/ssh"; a bare "config" has an empty parent, and "."
  // stands for the current folder.
  std::string parent = std::filesystem::path(file).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string join_list(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The algorithm lists a connection to each host would offer, for the hosts
// that name none of their own; a host whose settings build no client
// configuration gets the reason as a configuration error.
void fill_effective_algorithms(std::vector<Host>& hosts) {
  // This has to run before the loop, which skips hosts that have configuration errors.
  check_host_algorithms(hosts);
  for (Host& h : hosts) {
    // One list of its own is enough for a host to be left as it is; the defaults are not merged
    // into a partly filled set.
    if (!h.algorithms.empty() || !h.config_errors.empty()) continue;
    auto built = build_client_config(h, {}, h.compression.value_or(false));
    if (!built) continue;
    std::vector<std::string> kex;
    for (const std::string& k : built->kex_algorithms) {
      // Names with these prefixes are signals that SSH peers place in the key exchange list, not
      // key exchange methods, so they are left out of what is shown.
      if (!k.starts_with("ext-info-") && !k.starts_with("kex-strict-")) kex.push_back(k);
    }
    h.algorithms["ciphers"] = join_list(built->ciphers);
    h.algorithms["hostkeyalgorithms"] = join_list(built->host_key_algorithms);
    h.algorithms["kexalgorithms"] = join_list(kex);
    h.algorithms["macs"] = join_list(built->macs);
  }
}

json::Value hosts_value(const std::vector<Host>& hosts) {
  json::Array a;
  for (const Host& h : hosts) a.push_back(to_value(h));
  return json::Value(std::move(a));
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

bool has_config_errors(const std::vector<Host>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [](const Host& h) { return !h.config_errors.empty(); });
}

// The import runs in two stages: the whole file is read and checked first, and only a file without
// configuration errors gets to the loop that saves hosts. A dry run goes through the same
// decisions and leaves out just the save.
Outcome host_import(bool json, const HostInventory& inventory, const cli::HostImport& imp) {
  std::string file;
  if (imp.ssh_config) {
    file = *imp.ssh_config;
  } else {
    auto dir = home_folder();
    if (!dir) return Error::io("no home dir");
    file = (std::filesystem::path(*dir) / ".ssh" / "config").string();
  }
  auto text = read_input_file_if_exists(file);
  if (!text) return std::move(text).error();  // it names the file
  if (!*text)
    return Error(ErrorCode::kNotFound, fmt::format("{}: {}", file, os_error_text(ENOENT)));
  // The hosts are saved as the file gives them; the filled-in algorithm lists
  // are shown, never stored, so saved hosts keep following the defaults.
  const std::vector<Host> read = ssh_config::import_hosts(**text, base_folder(file), default_local_user());
  // The copy is for checking and display; the hosts saved further down come from `read`.
  std::vector<Host> hosts = read;
  fill_effective_algorithms(hosts);
  // One host with errors rejects the whole file, so no part of it is saved.
  if (has_config_errors(hosts)) {
    json::Object o;
    o.insert("source", file);
    o.insert("added", json::Value(json::Array{}));
    o.insert("dry_run", imp.dry_run);
    o.insert("valid", false);
    o.insert("hosts", hosts_value(hosts));
    emit_value_or_text(json, json::Value(std::move(o)), import_rejected_text(hosts));
    // The code is returned as a value and not as an error, because the report with the reasons has
    // been printed already.
    return 64;
  }
  VORN_ASSIGN(auto saved, inventory.hosts().list());
  const std::vector<std::string> saved_aliases = collect_host_aliases(saved);
  std::vector<Host> ordered = read;
  // Hosts without a jump come first, so plain jump targets are saved before the hosts that go
  // through them: A with jump B, then B, is saved as B, A. The sort is stable, so each of the two
  // groups keeps the order of the file.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Host& a, const Host& b) { return !a.jump && b.jump; });
  std::vector<std::string> added;
  std::vector<std::string> skipped;
  for (const Host& h : ordered) {
    auto known = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), h.alias) != list.end();
    };
    // An alias counts as known when it was saved before or added in this run, so existing hosts
    // are not overwritten and the first of two equal aliases wins.
    if (known(saved_aliases) || known(added)) {
      skipped.push_back(fmt::format("{} (exists)", h.alias));
      continue;
    }
    if (h.jump) {
      // The jump is looked up among the saved aliases and all hosts of the file, not just those
      // added so far, so its target may come later in the order.
      if (auto bad = first_unresolvable_jump(*h.jump, saved_aliases, read)) {
        skipped.push_back(fmt::format("{} (jump '{}' is neither a host nor user@host[:port])", h.alias, *bad));
        continue;
      }
    }
    if (!imp.dry_run) {
      // A failed add ends the import with its error; hosts added before it are not taken back.
      VORN_TRY(inventory.add(h, std::nullopt));
    }
    added.push_back(h.alias);
  }
  json::Object o;
  o.insert("source", file);
  o.insert("added", strings_value(added));
  o.insert("skipped", strings_value(skipped));
  o.insert("dry_run", imp.dry_run);
  o.insert("valid", true);
  o.insert("hosts", hosts_value(hosts));
  emit_value_or_text(json, json::Value(std::move(o)),
                     host_import_text(imp.dry_run, added, file, skipped, hosts));
  return 0;
}

// Checks a configuration file without saving anything. With an alias only that host is resolved
// and an unknown one is NOT_FOUND; without one the hosts are read in the same way as for an
// import, so both commands judge them alike.
Outcome host_check_config(bool json, const cli::HostCheckConfig& c) {
  std::optional<std::string> file = c.ssh_config ? c.ssh_config : ssh_config::default_path();
  if (!file) return Error(ErrorCode::kNotFound, "no SSH config path");
  VORN_ASSIGN(auto text, read_input_file_if_exists(*file));
  if (!text) return Error::io(os_error_text(ENOENT));
  const std::string base = base_folder(*file);
  std::vector<Host> hosts;
  if (c.alias) {
    VORN_ASSIGN(auto resolved, ssh_config::resolve_host(*c.alias, *text, base));
    if (!resolved)
      return Error(ErrorCode::kNotFound, fmt::format("unknown config host '{}'", *c.alias));
    hosts.push_back(std::move(*resolved));
  } else {
    hosts = ssh_config::import_hosts(*text, base, default_local_user());
  }
  fill_effective_algorithms(hosts);
  const bool valid = !has_config_errors(hosts);
  json::Object o;
  o.insert("source", *file);
  o.insert("valid", valid);
  o.insert("hosts", hosts_value(hosts));
  emit_value_or_text(json, json::Value(std::move(o)), format_config_diagnostics(hosts));
  // Invalid settings give 64 after the report is printed, the same code a rejected import returns.
  return valid ? 0 : 64;
}

Outcome host_export(bool json, const HostInventory& inventory, const cli::HostExport& e) {
  VORN_ASSIGN(auto exported, inventory.export_ssh_config(e.selector));
  if (json) {
    json::Object o;
    o.insert("hosts", static_cast<std::uint64_t>(exported.hosts));
    o.insert("ssh_config", exported.ssh_config);
    emit_json_only(json, json::Value(std::move(o)));
  } else {
    // Text mode prints the configuration alone, without a count or a heading, so the output can be
    // redirected into a file.
    print_console(exported.ssh_config);
  }
  return 0;
}

// ---- test, trust, disconnect ----

asio::awaitable<Outcome> host_test(ClientContext& ctx, bool json, const cli::HostTest& t) {
  const Request request{req::HostTest{t.alias}};
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, request));
  co_return print_host_test(json, std::move(value),
                            [&](const HostTestResult& r) { return host_test_text(t.alias, r); });
}

// A missing member and one that is not a string both come back empty, so an incomplete answer does
// not stop the caller.
std::string string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// One line of standard input without its line end; IO on a read failure.
Result<std::string> read_stdin_line() {
  std::string line;
  char c = 0;
  for (;;) {
    // Reading one byte at a time leaves whatever follows the line end unread on the descriptor,
    // where a buffered reader would take it too.
    const ssize_t n = ::read(0, &c, 1);
    // A signal that interrupts the read is not a failure; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_io(errno);
    // The end of input closes the line like a line end does, so input that ends at once gives an
    // empty line and no error.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  // Input with CR LF ends, such as "y\r\n", is cut to "y" here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The person's y/N answer to the question, asked on stderr and read from stdin.
Result<bool> ask_trust_question(const std::string& alias, const std::string& algorithm,
                                const std::string& fingerprint, const std::string& status) {
  eprint_console(fmt::format("{} presents {} key {} ({}).\nVerified with the server's owner? Trust it [y/N]: ",
                             alias, algorithm, fingerprint, status));
  VORN_ASSIGN(auto line, read_stdin_line());
  const auto trimmed = trim_unicode_whitespace(line);
  const std::string answer(trimmed ? *trimmed : std::string_view(line));
  // Just these three spellings count as yes. An empty line, the end of input and also "Yes" or
  // "YES" mean no, so the default is not to trust.
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Trust takes two requests. The first carries no fingerprint and brings back the key the host
// presents with its status; the second names the chosen fingerprint and has it recorded. Between
// them the choice is confirmed by a given fingerprint, a person's answer or both, and each path
// without a confirmation returns before the second request.
asio::awaitable<Outcome> host_trust(ClientContext& ctx, bool json, const cli::HostTrust& t) {
  const char* allow = std::getenv("VORN_ALLOW_TRUST");
  // Being set is what counts, not the value: VORN_ALLOW_TRUST=0 permits as much as
  // VORN_ALLOW_TRUST=1.
  const bool allowed_by_env = allow != nullptr && is_valid_utf8(allow);
  const bool stdin_terminal = os::stream_is_terminal(os::StdStream::kIn);
  const Request first_request{req::HostTrust{t.alias, std::nullopt}};
  VORN_CO_ASSIGN(auto first, co_await client_request(ctx, first_request));
  const std::string presented = string_member(first, "presented_fingerprint");
  const std::string status = string_member(first, "status");
  const std::string algorithm = string_member(first, "algorithm");
  std::string chosen;
  if (t.fingerprint) {
    const auto trimmed = trim_unicode_whitespace(*t.fingerprint);
    // Surrounding blanks in the given fingerprint are ignored; apart from that the two texts must
    // be equal, and a difference ends the command with nothing recorded.
    if (std::string_view(trimmed ? *trimmed : std::string_view(*t.fingerprint)) != presented) {
      co_return Error(ErrorCode::kHostKeyMismatch,
                      fmt::format("{} presents {} key {}, not the given {}; nothing recorded", t.alias,
                                  algorithm, presented, *t.fingerprint),
                      "never trust a key the user did not verify; ask the user");
    }
    // A terminal alone is no confirmation: an agent's commands may run in one.
    // Only VORN_ALLOW_TRUST records without a person's answer.
    if (!allowed_by_env) {
      // With no terminal on stdin there is nobody to ask, so the error carries the complete
      // command for the user to run.
      if (!stdin_terminal) {
        co_return Error::usage("no terminal and no desktop dialog to confirm")
            .with_hint(fmt::format("the user runs `vorn host trust {} --fingerprint {}` in their own "
                                   "terminal window",
                                   t.alias, presented));
      }
      VORN_CO_ASSIGN(auto yes, ask_trust_question(t.alias, algorithm, presented, status));
      if (!yes) co_return Error::usage("not trusted");
    }
    chosen = *t.fingerprint;
  } else {
    // A key that is known already needs no question and no second request.
    if (status == "known") {
      emit_value_or_text(json, first, host_already_trusted_text(t.alias, algorithm, presented));
      co_return 0;
    }
    // The question is asked only if stderr is a terminal where it can be seen, and stdin is one
    // too or the variable is set. Otherwise the key is just shown and the command ends with 0,
    // having recorded nothing.
    if ((allowed_by_env || stdin_terminal) && os::stream_is_terminal(os::StdStream::kErr)) {
      VORN_CO_ASSIGN(auto yes, ask_trust_question(t.alias, algorithm, presented, status));
      if (!yes) co_return Error::usage("not trusted");
      chosen = presented;
    } else {
      emit_value_or_text(json, first,
                         host_key_presented_text(t.alias, algorithm, presented, status));
      co_return 0;
    }
  }
  // The request names the fingerprint that was confirmed and does not ask for whichever key the
  // host presents by then.
  const Request second_request{req::HostTrust{t.alias, chosen}};
  VORN_CO_ASSIGN(auto second, co_await client_request(ctx, second_request));
  std::string recorded = string_member(second, "trusted_fingerprint");
  if (recorded.empty()) recorded = "?";
  emit_value_or_text(
      json, second,
      fmt::format("{}: trusted {} host key {} (was: {})\n", t.alias, algorithm, recorded, status));
  co_return 0;
}

asio::awaitable<Outcome> host_disconnect(ClientContext& ctx, bool json, const cli::HostDisconnect& d) {
  const Request request{req::HostDisconnect{d.alias}};
  VORN_CO_ASSIGN(auto answer, co_await request_running_daemon(ctx, request));
  // With no daemon running there is no answer and nothing to close; the command still reports the
  // host as disconnected and ends with 0.
  emit_value_or_text(json, answer ? *answer : json::Value(),
                     fmt::format("{}: disconnected\n", d.alias));
  co_return 0;
}

// ---- prune ----

asio::awaitable<Outcome> host_prune(ClientContext& ctx, bool json, const HostInventory& inventory,
                                    const cli::HostPrune& p) {
  // Without --unused this stays empty, and host_status_notes picks the candidates by its other
  // criteria.
  std::optional<HumanDuration> unused;
  if (p.unused) {
    VORN_CO_ASSIGN(auto d, parse_duration_arg(*p.unused));
    unused = d;
  }
  VORN_CO_ASSIGN(auto saved, inventory.hosts().list());
  auto candidates = host_status_notes(saved, unused, now_instant());
  auto row = [](const std::string& alias, const std::string& reason) {
    json::Object o;
    o.insert("alias", alias);
    o.insert("reason", reason);
    return json::Value(std::move(o));
  };
  json::Array removed;
  json::Array skipped;
  // Failed removals are tried again as long as a pass removed something, since one host's removal
  // may clear the way for another. With 3 candidates of which 2 fail, a second pass tries those 2;
  // if 1 fails, a third pass tries it alone, and when it fails again it is skipped. The list
  // shrinks with each repeat, so the loop ends. A dry run has no failures and makes one pass.
  for (;;) {
    std::vector<std::pair<std::string, std::string>> failed_candidates;
    std::vector<std::string> messages;
    for (const auto& [alias, reason] : candidates) {
      if (p.dry_run) {
        removed.push_back(row(alias, reason));
        continue;
      }
      auto left = inventory.remove(alias, false);
      if (!left) {
        failed_candidates.emplace_back(alias, reason);
        // `messages` grows in step with `failed_candidates`, so the same index finds the host and
        // its error below.
        messages.push_back(left.error().message);
        continue;
      }
      warn_secrets_left(alias, *left);
      co_await drop_pooled_connection(ctx, alias);
      removed.push_back(row(alias, reason));
    }
    // Both parts are needed: no failure means the work is done, and failures as many as candidates
    // mean that the pass removed nothing and another would not help.
    if (!failed_candidates.empty() && failed_candidates.size() < candidates.size()) {
      candidates = std::move(failed_candidates);
      continue;
    }
    for (std::size_t i = 0; i < failed_candidates.size(); ++i) {
      // A skipped row gives the error of the last attempt as its reason, not the reason the host
      // was picked for pruning.
      skipped.push_back(row(failed_candidates[i].first, messages[i]));
    }
    break;
  }
  // The labels and the count must be taken before the arrays are moved into the JSON object below.
  const std::vector<std::string> removed_labels = prune_labels(removed);
  std::string text = fmt::format("{} {} host(s){}\n", p.dry_run ? "would remove" : "removed", removed.size(),
                                 removed.empty() ? "" : fmt::format(": {}", fmt::join(removed_labels, ", ")));
  if (!skipped.empty()) text += fmt::format("skipped: {}\n", fmt::join(prune_labels(skipped), ", "));
  json::Object o;
  o.insert("dry_run", p.dry_run);
  o.insert("removed", json::Value(std::move(removed)));
  o.insert("skipped", json::Value(std::move(skipped)));
  emit_value_or_text(json, json::Value(std::move(o)), text);
  co_return 0;
}

}  // namespace

// `cmd` is taken by value and `inventory` is a local, so both live in this coroutine's frame; the
// handlers hold references to them while they are suspended.
asio::awaitable<Result<std::int64_t>> run_host_command(ClientContext& ctx, bool json, cli::HostCommand cmd) {
  // Every host command opens the secret store first, also those that touch no
  // secret, so a broken store shows before anything changes.
  VORN_CO_ASSIGN(auto inventory, HostInventory::open(ctx.home));
  if (auto* a = std::get_if<cli::HostAddArgs>(&cmd))
    co_return co_await host_add(ctx, json, inventory, *a);
  if (auto* l = std::get_if<cli::HostList>(&cmd)) co_return host_list(json, inventory, *l);
  if (auto* s = std::get_if<cli::HostShow>(&cmd)) co_return host_show(json, inventory, *s);
  if (auto* e = std::get_if<cli::HostEditArgs>(&cmd))
    co_return co_await host_edit(ctx, json, inventory, *e);
  if (auto* r = std::get_if<cli::HostRm>(&cmd))
    co_return co_await host_rm(ctx, json, inventory, *r);
  if (auto* p = std::get_if<cli::HostSetPassword>(&cmd)) {
    co_return co_await host_set_password(ctx, json, inventory, *p);
  }
  if (auto* i = std::get_if<cli::HostImport>(&cmd)) co_return host_import(json, inventory, *i);
  if (auto* c = std::get_if<cli::HostCheckConfig>(&cmd)) co_return host_check_config(json, *c);
  if (auto* t = std::get_if<cli::HostTest>(&cmd)) co_return co_await host_test(ctx, json, *t);
  if (auto* p = std::get_if<cli::HostPrune>(&cmd))
    co_return co_await host_prune(ctx, json, inventory, *p);
  if (auto* x = std::get_if<cli::HostExport>(&cmd)) co_return host_export(json, inventory, *x);
  if (auto* t = std::get_if<cli::HostTrust>(&cmd)) co_return co_await host_trust(ctx, json, *t);
  // The last alternative is fetched without a test, so a new subcommand needs its own branch
  // above; otherwise std::get throws here.
  co_return co_await host_disconnect(ctx, json, std::get<cli::HostDisconnect>(cmd));
}

// Secret commands work on the inventory alone and send no request, which is why this is a plain
// function that takes the data home and not a coroutine with a client context.
Result<std::int64_t> run_secret_command(const DataHome& home, bool json, const cli::SecretCommand& cmd) {
  VORN_ASSIGN(auto inventory, HostInventory::open(home));
  if (auto* s = std::get_if<cli::SecretSet>(&cmd)) {
    // The name is checked before anyone is asked for the value.
    VORN_TRY(validate_alias(s->name));
    WipedString value;
    {
      VORN_ASSIGN(auto got, prompt_secret(fmt::format("Value for secret {}: ", s->name), s->stdin));
      value.text = std::move(got);
    }
    VORN_TRY(inventory.set_user_secret(s->name, value.text));
    json::Object o;
    o.insert("stored", s->name);
    emit_value_or_text(json, json::Value(std::move(o)), fmt::format("secret {} stored\n", s->name));
    return 0;
  }
  if (std::holds_alternative<cli::SecretList>(cmd)) {
    VORN_ASSIGN(auto user, inventory.user_secret_names());
    std::string text;
    for (const std::string& n : user) text += n + "\n";
    // Only names are printed. JSON gives an empty array when there are none, and text says "no
    // secrets".
    emit_value_or_text(json, strings_value(user), user.empty() ? "no secrets\n" : text);
    return 0;
  }
  const auto& r = std::get<cli::SecretRm>(cmd);
  VORN_ASSIGN(auto removed, inventory.remove_user_secret(r.name));
  // Removing a name that does not exist is an error here, unlike clearing a host's password, which
  // ends with 0 in that case.
  if (!removed) return Error(ErrorCode::kNotFound, fmt::format("no secret '{}'", r.name));
  json::Object o;
  o.insert("removed", r.name);
  emit_value_or_text(json, json::Value(std::move(o)), fmt::format("secret {} removed\n", r.name));
  return 0;
}

}  // namespace vorn
