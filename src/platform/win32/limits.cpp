#include "platform/limits.hpp"

#include <bit>
#include <new>
#include <thread>

#include <windows.h>

namespace platform {

// Windows has no per-process descriptor limit to raise: files and sockets are
// kernel handles, and a process may hold up to 2^24 of them (the kernel's
// handle table limit; the C runtime's stdio limit does not apply to handles).
// That figure is reported as the limit in force.
uint64_t RaiseOpenFileLimit() { return uint64_t{1} << 24; }

// The Windows heap (low-fragmentation, per-heap locks) has no arenas to bound.
bool TuneAllocator(unsigned /*arenas*/) { return false; }

int64_t AvailableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask covers the process's processor group (up to 64 processors).
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<unsigned long long>(process));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {
constexpr size_t kBigAllocation = size_t{1} << 20;
}  // namespace

// Large blocks come committed and zero-filled from VirtualAlloc and go back to
// the system on VirtualFree. Large pages would need a privilege that a service
// account seldom holds, so ordinary pages are used.
void* AllocateBig(size_t bytes) {
  if (bytes < kBigAllocation) return ::operator new(bytes);
  void* p = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeBig(void* p, size_t bytes) noexcept {
  if (bytes < kBigAllocation) {
    ::operator delete(p);
  } else if (p != nullptr) {
    VirtualFree(p, 0, MEM_RELEASE);
  }
}

}  // namespace platform
