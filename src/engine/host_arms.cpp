// host_test, host_trust and key_deploy: the engine's own host handlers over its
// context and pool.

#include "core/ipc/record_codec.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/hosts/host_trust.hpp"
#include "engine/hosts/key_deploy.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"

namespace vorn {

// The engine is taken by value so that the coroutine frame keeps it alive while the test is
// suspended; the context and pool are passed on as plain references.
ArmResult arm_host_test(std::shared_ptr<Engine> engine, req::HostTest params) {
  VORN_CO_ASSIGN(auto result,
                 co_await host_test(*engine->ctx(), *engine->pool(), std::move(params.host)));
  co_return to_value(result);
}

// The result is handed on unchanged, with no to_value step as in arm_host_test. The strings are
// moved because this frame has no further use for them.
ArmResult arm_host_trust(std::shared_ptr<Engine> engine, req::HostTrust params) {
  co_return co_await host_trust(*engine->ctx(), *engine->pool(), std::move(params.host),
                                std::move(params.fingerprint));
}

ArmResult arm_key_deploy(std::shared_ptr<Engine> engine, req::KeyDeploy params) {
  co_return co_await key_deploy(*engine->ctx(), *engine->pool(), std::move(params.host),
                                std::move(params.key));
}

}  // namespace vorn
