// forward_add, forward_list and forward_stop: the daemon's held port forwards.

#include "core/async/blocking_impl.hpp"
#include "core/ipc/forward_spec.hpp"
#include "core/ipc/record_codec.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/forward/forward.hpp"
#include "engine/forward/forward_table.hpp"
#include "engine/ssh/local_context.hpp"
#include "store/host_store.hpp"

namespace vorn {

ArmResult arm_forward_add(std::shared_ptr<Engine> engine, req::ForwardAdd params) {
  if (!engine->daemon()) {
    co_return Error::usage("port forwarding requires the daemon (drop --no-daemon)");
  }
  DataHome home = engine->ctx()->home;
  auto resolve = [&home, &params]() { return HostStore(home).resolve(params.host); };
  // Only the error matters here: an unknown host ends the request before any spec is parsed. The
  // lambda borrows `home` and `params`, which stay in the coroutine frame during the wait.
  VORN_CO_TRY(co_await run_blocking(resolve));
  const int given = int(params.local.has_value()) + int(params.remote.has_value()) +
                    int(params.dynamic.has_value());
  // Giving both -L and -R makes 2 and giving none makes 0; both are refused. Past this point one
  // option is set, so the last branch of each choice below can dereference `dynamic` untested.
  if (given != 1) co_return Error::usage("give exactly one of -L, -R or -D");
  ForwardKind kind = params.local    ? ForwardKind::kLocal
                     : params.remote ? ForwardKind::kRemote
                                     : ForwardKind::kDynamic;
  const std::string& text = params.local    ? *params.local
                            : params.remote ? *params.remote
                                            : *params.dynamic;
  VORN_CO_ASSIGN(Spec spec, parse_forward_spec(kind, text));
  // The host name is moved away only now, after the resolve above has read it.
  VORN_CO_ASSIGN(auto added, co_await add_port_forward(
                                 *engine->forwards(), engine->pool(), std::move(params.host),
                                 std::move(spec), engine->executor(), {}, engine->daemon_log()));
  co_return to_value(added);
}

ArmResult arm_forward_list(std::shared_ptr<Engine> engine, req::ForwardList) {
  // The table lock is released when list() returns, so the encoding works on a copy and holds up
  // no other table call.
  const std::vector<ForwardInfo> list = engine->forwards()->list();
  co_return list_to_value<ForwardInfo>(list);
}

ArmResult arm_forward_stop(std::shared_ptr<Engine> engine, req::ForwardStop params) {
  VORN_CO_ASSIGN(auto stopped,
                 co_await stop_port_forward(*engine->forwards(), std::move(params.id)));
  co_return to_value(stopped);
}

}  // namespace vorn
