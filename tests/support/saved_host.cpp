#include "support/saved_host.hpp"

#include <utility>

namespace vorn::test {

Host saved_host(std::string alias, std::string address) {
  Host h;
  h.alias = std::move(alias);
  h.host = std::move(address);
  h.user = "u";
  return h;
}

}  // namespace vorn::test
