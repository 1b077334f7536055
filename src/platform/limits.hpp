// Process resource limits and the memory allocator's policy.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit (a server holds
// one per connection) and returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Sets the C allocator up for a long-running server: at most `arenas` malloc
// arenas (at least 2), and blocks of 128 KiB or more always mapped on their own,
// so that they go back to the system when freed. Call before starting threads.
// Does nothing and returns false when the environment (MALLOC_* variables or
// glibc.malloc tunables) already configures the allocator, or when the
// allocator refuses a setting.
bool TuneAllocator(unsigned arenas);

}  // namespace platform
