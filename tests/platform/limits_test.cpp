// The allocator set-up for the server: threads share a bounded number of
// malloc arenas instead of getting one each.
#include "platform/limits.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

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

}  // namespace
