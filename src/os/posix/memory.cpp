#include "os/memory.hpp"

#include <malloc.h>

namespace vorn::os {

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace vorn::os
