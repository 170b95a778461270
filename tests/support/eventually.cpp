#include "support/eventually.hpp"

#include <chrono>
#include <thread>

namespace vorn::test {

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vorn::test
