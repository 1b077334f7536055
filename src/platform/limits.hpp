// Process resource limits and the memory allocator's policy.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit (a server holds
// one per connection) and returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Sets the C allocator up for a server with many threads: at most `arenas`
// malloc arenas (at least 2) for all threads together. Call before starting
// threads. Does nothing and returns false when the environment (MALLOC_*
// variables or glibc.malloc tunables) already configures the allocator, or when
// the allocator refuses.
bool TuneAllocator(unsigned arenas);

}  // namespace platform
