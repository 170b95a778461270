#include "client/in_process_engine.hpp"

#include <asio/this_coro.hpp>

#include "client/client_request.hpp"
#include "client/client_round_trip.hpp"
#include "core/async/async_mutex.hpp"
#include "engine/engine.hpp"
#include "engine/ssh/local_context.hpp"
#include "os/current_process.hpp"

namespace vorn {

class InProcessEngine {
 public:
  AsyncMutex creating;  // held while the engine is made
  std::shared_ptr<Engine> engine;
};

std::shared_ptr<InProcessEngine> ClientContext::make_in_process_slot() {
  return std::make_shared<InProcessEngine>();
}

asio::awaitable<Result<json::Value>> serve_in_process(InProcessEngine& slot, const DataHome& home,
                                                      const Request& request) {
  std::shared_ptr<Engine> engine;
  {
    VORN_CO_ASSIGN(MutexGuard guard, co_await slot.creating.lock());
    if (!slot.engine) {
      VORN_CO_ASSIGN(LocalContext context, open_local_context(home));
      slot.engine = Engine::create(std::move(context), false, co_await asio::this_coro::executor);
    }
    engine = slot.engine;
  }
  ClientInfo client;
  client.client_pid = os::current_pid();
  client.client_cwd = client_working_folder();
  auto call = Engine::handle(std::move(engine), request, std::move(client));
  co_return co_await std::move(call);
}

}  // namespace vorn
