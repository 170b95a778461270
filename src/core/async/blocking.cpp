#include "core/async/blocking.hpp"

#include <asio/thread_pool.hpp>

namespace vorn {

asio::any_io_executor blocking_executor() {
  // Never destroyed: work may still be queued at static teardown.
  static auto* pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace vorn
