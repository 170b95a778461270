#include "os/wipe.hpp"

#include <string.h>

namespace vorn::os {

void wipe(void* p, std::size_t n) {
  // explicit_bzero wants a valid pointer even for no bytes.
  if (n > 0) ::explicit_bzero(p, n);
}

}  // namespace vorn::os
