// The copy arm: the mode checked, every host of the request connected once (sources
// first, then the destination), their sudo passwords looked up, then the copy.

#include "core/ipc/record_codec.hpp"
#include "core/secure_memory.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/remote/engine_secrets.hpp"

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
  auto mode = parse_copy_mode(params.mode);
  if (!mode.ok()) co_return std::move(mode).error();
  OwnedHosts hosts;
  std::vector<const Endpoint*> endpoints;
  for (const auto& s : params.srcs) endpoints.push_back(&s);
  endpoints.push_back(&params.dst);
  for (const Endpoint* e : endpoints) {
    if (!e->host || hosts.table.contains(*e->host)) continue;
    auto connecting = connect_host(*engine->ctx(), *engine->pool(), *e->host);
    auto target = co_await std::move(connecting);
    if (!target.ok()) co_return prefix_with_host(std::move(target).error(), *e->host);
    CopyHost h;
    h.conn = target->conn;
    auto planning = sudo_password_if_needed(*engine->ctx(), target->host, params.sudo);
    auto plan = co_await std::move(planning);
    if (!plan.ok()) co_return std::move(plan).error();
    h.sudo = plan->applies;
    if (plan->password) {
      h.password = *plan->password;
      secure_wipe(*plan->password);
    }
    hosts.table.emplace(*e->host, std::move(h));
  }
  auto copying = run_copy(*mode, hosts.table, std::move(params.srcs), std::move(params.dst),
                          std::move(params.opts));
  auto result = co_await std::move(copying);
  if (!result.ok()) co_return std::move(result).error();
  co_return to_value(*result);
}

}  // namespace vorn
