#include "support/login_gate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/eventually.hpp"

namespace vorn::test {

LoginGate::LoginGate() { ::chmod(dir_.str().c_str(), 0777); }

std::string LoginGate::force_command() const {
  // It also stops waiting once the test's folder is gone, so a test that fails
  // with the gate closed leaves no loop behind on the host.
  const std::string d = dir_.str();
  return "ForceCommand echo >> " + d + "/arrived; until [ -e " + d + "/open ] || [ ! -d " + d +
         " ]; do sleep 0.02; done; eval \"$SSH_ORIGINAL_COMMAND\"";
}

void LoginGate::open() const { write_file(dir_ / "open", ""); }

void LoginGate::close() const {
  std::error_code ec;
  std::filesystem::remove(dir_ / "open", ec);
}

int LoginGate::arrivals() const {
  const std::string text = read_file(dir_ / "arrived");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool LoginGate::wait_arrivals(int count) const {
  return eventually([&] { return arrivals() >= count; });
}

}  // namespace vorn::test
