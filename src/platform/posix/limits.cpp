#include "platform/limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <new>
#include <thread>

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace platform {

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

// An operator who set the allocator up by hand keeps that set-up.
bool allocatorConfiguredByEnvironment() {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_",
                           "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

}  // namespace

bool TuneAllocator(unsigned arenas) {
  if (allocatorConfiguredByEnvironment()) return false;
  // glibc gives each new thread an arena of its own, up to eight per core, and an
  // arena keeps what its threads freed. Once a large block has been freed, glibc
  // also serves blocks up to that size (index text, request bodies: a megabyte
  // or so) from the arenas instead of mapping them, and keeps up to twice that
  // at each arena's top. With a pool of worker threads taking turns at index
  // builds, every arena ends up holding one or two megabytes, little of it in
  // use: most of the server's resident memory. Fewer arenas keep that to a few
  // megabytes. The raised threshold itself stays: the retained blocks are
  // reused warm, whereas handing them back to the system would make every build
  // fault its pages in again, which on a virtual machine doubled the processor
  // time of a small project's rebuild. Small blocks come from each thread's
  // cache and rarely take an arena lock, so sharing arenas costs little.
  return ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(arenas, 2u, 1024u))) == 1;
}

int64_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {
constexpr size_t kBigAllocation = size_t{1} << 20;
}  // namespace

void* AllocateBig(size_t bytes) {
  if (bytes < kBigAllocation) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: ordinary pages where refused
  return p;
}

void FreeBig(void* p, size_t bytes) noexcept {
  if (bytes < kBigAllocation) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}

}  // namespace platform
