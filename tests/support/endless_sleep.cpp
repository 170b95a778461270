#include "support/endless_sleep.hpp"

#include <unistd.h>

#include "harness/process_run.hpp"

namespace vorn::test {

std::string EndlessSleeps::next() {
  // The pid keeps apart the numbers of test processes that run at once, the count a
  // process's own; the smallest is over eleven days.
  handed_out_.push_back("sleep " + std::to_string(1000000 + ::getpid() % 100000 * 10 +
                                                  static_cast<long>(handed_out_.size())));
  return handed_out_.back();
}

void EndlessSleeps::end_all() {
  for (const std::string& command : handed_out_) {
    (void)run_program({"pkill", "-f", "^" + command + "$"});
  }
}

bool EndlessSleeps::running(const std::string& command) {
  return run_program({"pgrep", "-f", "^" + command + "$"}).exit_code == 0;
}

}  // namespace vorn::test
