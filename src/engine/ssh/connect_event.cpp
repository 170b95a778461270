/*
 * Turns the outcome of a connection attempt into a flat JSON object and adds advice to the errors
 * of failed attempts. The two note functions take an Error by value and return it with only its
 * hint changed, so code and message stay as the diagnosis worded them. Both pass through errors
 * other than CONNECT and TIMEOUT, and those whose hint already contains "(TUN)". Nothing here does
 * I/O or keeps state; the current time comes in as an argument.
 */
#include "engine/ssh/connect_event.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace vorn {

json::Value connect_event_fields(std::string_view alias, const std::optional<std::string>& via,
                                 const Host& host, bool replaced, const SshConn* conn,
                                 const Error* error, std::uint64_t failed_ms) {
  json::Object o;
  o.insert("host", json::Value(alias));
  o.insert("via", via ? json::Value(*via) : json::Value(nullptr));
  o.insert("target", json::Value(fmt::format("{}@{}:{}", host.user, host.host, host.port)));
  o.insert("jump", host.jump ? json::Value(*host.jump) : json::Value(nullptr));
  // Only whether a ProxyCommand is set goes into the object, not its text.
  o.insert("proxy_command", json::Value(host.proxy_command.has_value()));
  o.insert("replaced", json::Value(replaced));
  o.insert("ok", json::Value(conn != nullptr));
  // `conn` decides the outcome: when it is set, `error` and `failed_ms` are ignored. A failure
  // without an `error` still gets "ms" but neither error field.
  if (conn != nullptr) {
    o.insert("ms", json::Value(conn->connect_ms));
    o.insert("auth_ms", json::Value(conn->auth_ms));
    o.insert("auth", json::Value(conn->auth));
  } else {
    o.insert("ms", json::Value(failed_ms));
    if (error != nullptr) {
      o.insert("error_code", json::Value(std::string(error_code_name(error->code))));
      o.insert("error", json::Value(error->message));
    }
  }
  return json::Value(std::move(o));
}

std::string short_timestamp(std::string_view text) {
  // Text that is too short, or whose byte 16 falls inside a UTF-8 character, comes back whole.
  // "2024-05-01T12:34:56Z" becomes "2024-05-01 12:34".
  if (text.size() < 16 || !utf8_is_boundary(text, 16)) return std::string(text);
  std::string out(text.substr(0, 16));
  for (char& c : out) {
    if (c == 'T') c = ' ';
  }
  return out;
}

Error add_last_success_note(Error e, const Host& host, Instant now) {
  if (e.code != ErrorCode::kConnect && e.code != ErrorCode::kTimeout) return e;
  if (host.unsaved) return e;
  if (e.hint && e.hint->find("(TUN)") != std::string::npos) return e;
  std::string address = fmt::format("{}:{}", host.host, host.port);
  std::string note;
  if (host.facts && host.facts->last_ok) {
    const auto& f = *host.facts;
    // A success recorded without an address counts as this address. The port is compared too:
    // "web:22" against "web:2222" takes the other branch.
    if (!f.last_addr || *f.last_addr == address) {
      note = fmt::format(
          "last ok {} at this address: server down, address changed (cloud IP, released "
          "machine) or firewall changed; ask the user for the current address, then `vorn host "
          "edit {} --host NEW`",
          short_timestamp(*f.last_ok), host.alias);
    } else {
      note = fmt::format("last ok {} at {} (address since changed: verify it)",
                         short_timestamp(*f.last_ok), *f.last_addr);
    }
  } else {
    note = "no successful connection recorded: check address/port";
  }
  if (host.expires) {
    // An expiry that doesn't parse is skipped; one equal to `now` counts as expired.
    if (auto t = parse_rfc3339(*host.expires); t && t->instant <= now) {
      note = fmt::format("host expired {} (probably released; `vorn host rm {}`); {}",
                         short_timestamp(*host.expires), host.alias, note);
    }
  }
  e.hint = e.hint ? fmt::format("{}; {}", *e.hint, note) : note;
  return e;
}

Error add_stalled_note(Error e, const Host& host, ConnectHints hints) {
  if (e.code != ErrorCode::kConnect && e.code != ErrorCode::kTimeout) return e;
  if (e.hint && e.hint->find("(TUN)") != std::string::npos) return e;
  const std::string next =
      hints == ConnectHints::kHostTest
          ? std::string("check the host from its console, or the path to it from another network")
          : fmt::format("see what the connection does with `vorn host test {}`", host.alias);
  // Replaces any earlier hint, where add_last_success_note appends to it.
  e.hint = fmt::format(
      "{} answered at this address until its connection stalled just before: the host, its sshd "
      "or the network path to it is down or stalled now; retry in a while, or {}",
      host.alias, next);
  return e;
}

}  // namespace vorn
