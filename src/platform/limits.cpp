#include "platform/limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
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
  // arena keeps what its threads freed. After the first large block is freed it
  // also raises its mapping threshold to that block's size (and the trim
  // threshold to twice that), so from then on megabyte-sized temporary buffers
  // (index text, request bodies) are carved from the arena of whichever worker
  // thread used them and stay there: one or two megabytes in every arena, little
  // of it in use. Fixed thresholds end the raising; fewer arenas end the
  // multiplication. Small blocks come from each thread's cache and rarely take
  // an arena lock, so sharing arenas costs little.
  constexpr int kLargeBlock = 128 * 1024;
  bool ok = ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(arenas, 2u, 1024u))) == 1;
  ok = ::mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1 && ok;
  ok = ::mallopt(M_TRIM_THRESHOLD, kLargeBlock) == 1 && ok;
  return ok;
}

}  // namespace platform
