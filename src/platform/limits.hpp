// Process resource limits, the processors this process may run on, and the
// memory allocator's policy (including large zero-filled blocks straight from
// the kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] int64_t AvailableProcessors();

// Memory for build-sized buffers: below 1 MiB from the ordinary heap, above it
// a private mapping advised to use huge pages (a fault per 2 MiB instead of per
// 4 KiB when first touched). Throws std::bad_alloc when none is to be had.
// FreeBig must be given the size that AllocateBig was.
[[nodiscard]] void* AllocateBig(size_t bytes);
void FreeBig(void* p, size_t bytes) noexcept;

// An allocator on AllocateBig/FreeBig for containers that grow to build size:
// fresh memory touched page by page costs a fault per 4 KiB, which on virtual
// machines is most of a rebuild's time.
template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateBig(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeBig(p, n * sizeof(T)); }
  friend bool operator==(const BigAllocator&, const BigAllocator&) { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace platform
