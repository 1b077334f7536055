// The allocator set-up for the server: threads share a bounded number of
// malloc arenas instead of getting one each; build-sized blocks on either side
// of the size where they come straight from the system.
#include "platform/limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

// Blocks from the system are zero-filled and writable to their last byte, and
// FreeBig takes each back by the size it was given.
TEST(BigBlocks, WritableToTheEndAndZeroFromTheSystem) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (size_t bytes : {size_t{1}, kMiB - 1, kMiB, 3 * kMiB + 5}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(platform::AllocateBig(bytes));
    ASSERT_NE(p, nullptr);
    if (bytes >= kMiB) {
      EXPECT_TRUE(std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; }));
    }
    std::fill(p, p + bytes, 0xA5);
    EXPECT_EQ(p[bytes - 1], 0xA5);
    platform::FreeBig(p, bytes);
  }
  EXPECT_GE(platform::AvailableProcessors(), 1);
  EXPECT_GT(platform::RaiseOpenFileLimit(), 0u);
}

// Arenas are glibc's; its malloc_info is the only way to count them.
#if defined(__GLIBC__)

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

void* volatile escaped;  // keeps the compiler from dropping a malloc/free pair

int arenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++n) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  }
  std::free(text);
  return n;
}

TEST(Allocator, ThreadsShareBoundedArenas) {
  if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator stands in for malloc";
  if (!platform::TuneAllocator(2)) GTEST_SKIP() << "the environment configures the allocator";

  // Eight threads allocating at the same time would otherwise get an arena each.
  constexpr int kThreads = 8;
  std::latch allocated(kThreads + 1);
  std::latch counted(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* p = std::malloc(64);
      escaped = p;
      allocated.count_down();
      counted.wait();
      std::free(p);
    });
  }
  allocated.arrive_and_wait();
  EXPECT_LE(arenaCount(), 2);
  EXPECT_GE(arenaCount(), 1);
  counted.count_down();
}

#endif  // __GLIBC__

}  // namespace
