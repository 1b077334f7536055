/*
 * Checks that adds from concurrent threads sum exactly, and that values map to buckets by
 * inclusive upper bounds.
 */
#include "platform/stats.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ShardedCounters, SumsWhatManyThreadsAdd) {
  platform::ShardedCounters c(11);  // not a whole cache line: cells of neighbouring shards stay apart
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 10000; ++i) {
        c.add(0);
        c.add(10, static_cast<uint64_t>(t));
      }
    });
  }
  // The totals are exact only after every writer has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(0), 120000u);
  // Thread t adds t 10000 times, and 0 + 1 + ... + 11 = 66.
  EXPECT_EQ(c.value(10), 10000u * 66u);
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(c.value(i), 0u) << i;
}

TEST(ShardedCounters, BucketForTakesTheFirstBoundNotExceeded) {
  const int64_t bounds[] = {10, 20, 30};
  struct Case {
    int64_t v;
    size_t bucket;
  };
  // 31 exceeds all three bounds, so it gets index 3, one past the last bound.
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{10, 0}, Case{11, 1}, Case{20, 1}, Case{30, 2}, Case{31, 3}}) {
    EXPECT_EQ(platform::BucketFor(bounds, c.v), c.bucket) << c.v;
  }
  EXPECT_EQ(platform::BucketFor({}, 5), 0u);
}

}  // namespace
