#include "core/ipc/request.hpp"

namespace vorn {

std::optional<std::size_t> request_method_index(std::string_view name) {
  for (std::size_t i = 0; i < kRequestMethodNames.size(); ++i) {
    if (kRequestMethodNames[i] == name) return i;
  }
  return std::nullopt;
}

bool request_method_is_unit(std::size_t method) {
  switch (method) {
    case 0:   // ping
    case 1:   // shutdown
    case 2:   // daemon_status
    case 13:  // operation_list
    case 23:  // session_list
    case 43:  // forward_list
      return true;
    default:
      return false;
  }
}

}  // namespace vorn
