#include "support/test_users.hpp"

#include <fstream>

namespace vorn::test {

std::string test_user_password(const std::string& name) {
  std::ifstream in("/etc/vorn-test/" + name);
  std::string pw;
  std::getline(in, pw);
  return pw;
}

}  // namespace vorn::test
