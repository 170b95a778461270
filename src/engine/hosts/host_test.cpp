#include "engine/hosts/host_test.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/ipc/line_filters.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/exec/exec.hpp"
#include "engine/remote/remote_script.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

constexpr std::chrono::seconds kProbeLimit{20};

// System name, kernel release, machine, host name and pretty name, one a line,
// then the locale lines. The pretty name: PRETTY_NAME of os-release without its quotes (taken
// off by the shell: a host's PATH may lack tr); sw_vers (macOS has no os-release) runs
// exactly when that printed nothing.
constexpr std::string_view kFactsScript =
    "uname -s; uname -r; uname -m; hostname; "
    "grep '^PRETTY_NAME=' /etc/os-release 2>/dev/null | cut -d= -f2- | "
    "{ if IFS= read -r l; then while :; do case $l in *\\\"*) l=${l%%\\\"*}${l#*\\\"};; *) break;; "
    "esac; done; printf '%s\\n' \"$l\"; cat; else sw_vers -productName 2>/dev/null; fi; }"
    "; echo \"CHARMAP=$(locale charmap 2>/dev/null)\"; echo \"UTF8LOC=$(locale -a 2>/dev/null | "
    "grep -i -m1 -E '^(C|en_US)\\.utf-?8$')\"";

}  // namespace

asio::awaitable<Result<ConnectedHost>> connect_host(LocalContext& context, Pool& pool,
                                                    std::string host_arg) {
  const DataHome home = context.home;
  auto resolve = [&home, &host_arg]() { return HostStore(home).resolve(host_arg); };
  VORN_CO_ASSIGN(auto resolved, co_await run_blocking(resolve));
  VORN_CO_ASSIGN(auto conn, co_await pool.get(host_arg));
  co_return ConnectedHost{std::move(resolved), std::move(conn)};
}

asio::awaitable<Result<SudoConnectedHost>> connect_host_with_sudo(LocalContext& context, Pool& pool,
                                                                  std::string host_arg, bool sudo,
                                                                  ConnectFailure failure) {
  auto connected = co_await connect_host(context, pool, host_arg);
  if (!connected.ok()) {
    if (failure == ConnectFailure::kNamingHost) {
      co_return prefix_with_host(std::move(connected).error(), host_arg);
    }
    co_return std::move(connected).error();
  }
  auto plan = co_await sudo_password_if_needed(context, connected->host, sudo);
  if (!plan.ok()) co_return std::move(plan).error();
  co_return SudoConnectedHost{std::move(connected->host), std::move(connected->conn),
                              std::move(plan).value()};
}

std::optional<std::string> facts_line_value(std::string_view output, std::string_view prefix) {
  LineSplitter lines(output);
  while (auto line = lines.next()) {
    if (line->size() < 8 || line->substr(0, 8) != prefix) continue;
    const std::string_view value = trim_white_space(line->substr(8));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

Facts parse_probe_facts(std::string_view output) {
  Facts facts;
  std::optional<std::string>* by_position[] = {&facts.os, &facts.kernel, &facts.arch,
                                               &facts.hostname, &facts.os_pretty};
  LineSplitter lines(output);
  for (auto* field : by_position) {
    auto line = facts_lines_next(lines);
    if (!line) break;
    *field = std::string(*line);
  }
  if (facts.os) facts.os = ascii_lower(*facts.os);
  facts.charmap = facts_line_value(output, "CHARMAP=");
  facts.utf8_locale = facts_line_value(output, "UTF8LOC=");
  return facts;
}

asio::awaitable<Result<HostTestResult>> host_test(LocalContext& context, Pool& pool,
                                                  std::string host_arg) {
  co_await pool.disconnect(host_arg);
  VORN_CO_ASSIGN(PooledConn conn, co_await pool.get(host_arg, ConnectHints::kHostTest));

  // A probe that fails or times out still makes a test that connected a success.
  auto probe = co_await run_remote_script_checked(conn, std::string(kFactsScript), kProbeLimit);
  Facts facts = parse_probe_facts(probe.ok() ? std::string_view(*probe) : std::string_view());
  facts.last_ok = local_rfc3339(std::chrono::system_clock::now());

  const DataHome home = context.home;
  auto resolve = [&home, &host_arg]() { return HostStore(home).resolve(host_arg); };
  auto resolved = co_await run_blocking(resolve);
  if (resolved.ok()) facts.last_addr = fmt::format("{}:{}", resolved->host, resolved->port);

  // Only a saved alias has facts to replace; a target or configuration host
  // leaves hosts.toml untouched.
  if (!resolved.ok() || !resolved->unsaved) {
    auto store = [&home, &host_arg, &facts]() {
      (void)HostStore(home).save_facts(host_arg, facts);  // a failure changes nothing here
      return 0;
    };
    co_await run_blocking(store);
  }

  std::optional<std::string> host_key;
  if (conn->host_key_outcome && conn->host_key_outcome->kind == HostKeyOutcome::Kind::kNewKey) {
    host_key = fmt::format(
        "new host key trusted on first use: {}{}", conn->host_key_outcome->fingerprint,
        conn->host_key_outcome->saved ? "" : " (NOT saved: known_hosts is not writable)");
  }
  // This answer carries the notice: a later exec on the connection must not repeat it.
  (void)format_new_host_key_notice(*conn);

  co_return HostTestResult{
      host_arg,    true, conn->auth, conn->connect_ms, std::move(facts), std::move(host_key),
      conn->banner};
}

}  // namespace vorn
