// The copy arm: the mode checked, every host of the request connected once (sources
// first, then the destination), their sudo passwords looked up, then the copy.

#include <asio/this_coro.hpp>

#include "core/async/cancel.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/secure_memory.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/request_cut_off.hpp"

namespace vorn {
namespace {

// The request's hosts; their passwords are wiped with them.
struct OwnedHosts {
  CopyHostTable table;
  OwnedHosts() = default;
  OwnedHosts(const OwnedHosts&) = delete;
  OwnedHosts& operator=(const OwnedHosts&) = delete;
  ~OwnedHosts() {
    for (auto& [name, h] : table) {
      if (h.password) secure_wipe(*h.password);
    }
  }
};

}  // namespace

ArmResult arm_copy(std::shared_ptr<Engine> engine, req::Copy params) {
  VORN_CO_ASSIGN(auto mode, parse_copy_mode(params.mode));
  OwnedHosts hosts;
  std::vector<const Endpoint*> endpoints;
  for (const auto& s : params.srcs) endpoints.push_back(&s);
  endpoints.push_back(&params.dst);
  for (const Endpoint* e : endpoints) {
    if (!e->host || hosts.table.contains(*e->host)) continue;
    auto connecting = connect_host_with_sudo(*engine->ctx(), *engine->pool(), *e->host, params.sudo,
                                             ConnectFailure::kNamingHost);
    auto target = co_await std::move(connecting);
    if (!target.ok()) co_return std::move(target).error();
    CopyHost h;
    h.conn = target->conn;
    h.sudo = target->plan.applies;
    if (target->plan.password) {
      h.password = *target->plan.password;
      secure_wipe(*target->plan.password);
    }
    hosts.table.emplace(*e->host, std::move(h));
  }
  std::string again;
  auto copying = run_copy(mode, hosts.table, std::move(params.srcs), std::move(params.dst),
                          std::move(params.opts), &again);
  auto outcome = co_await std::move(copying);
  if (!outcome.ok() && engine->cutting_off() && again != kCopyAgainHint) {
    // Cut off by the stop, as the audit's frame would answer, but with the rerun that
    // finishes the copy where it began.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none || is_cancelled_error(outcome.error()))
      co_return copy_cut_off_error(std::move(again));
  }
  VORN_CO_ASSIGN(auto result, std::move(outcome));
  co_return to_value(result);
}

}  // namespace vorn
