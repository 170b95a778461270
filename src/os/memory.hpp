#pragma once
// The heap of a long-lived process (the daemon, the MCP server): how much free
// memory the allocator may keep for itself.

namespace vorn::os {

/// Caps the allocator's separate heaps. glibc gives threads heaps of their own (up to
/// eight per core), and each keeps the memory freed in it; a handful of workers that
/// mostly wait need no more than two. Call before the threads start.
void limit_heap_arenas(int arenas);

/// Hands the heap's free pages back to the system, as after a burst of work.
void release_free_memory();

}  // namespace vorn::os
