/*
 * Deals threads to counter shards in turn, sums the shards for readers, and finds buckets by
 * binary search.
 */
#include "platform/stats.hpp"

#include <algorithm>

namespace platform {

// Rounds up to whole lines: 9 counters at 8 per line take 2 lines per shard.
ShardedCounters::ShardedCounters(size_t n)
    : n_(n),
      linesPerShard_(std::max<size_t>(1, (n + kPerLine - 1) / kPerLine)),
      lines_(std::make_unique<Line[]>(kShards * linesPerShard_)) {}

uint64_t ShardedCounters::value(size_t i) const {
  uint64_t sum = 0;
  for (size_t s = 0; s < kShards; ++s) sum += cell(s, i).load(std::memory_order_relaxed);
  return sum;
}

size_t ShardedCounters::shardOfThisThread() {
  static std::atomic<size_t> next{0};
  // The ninth thread shares shard 0 with the first, so adds must stay atomic.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

size_t BucketFor(std::span<const int64_t> bounds, int64_t v) {
  // With bounds {10, 20}, 10 gives 0, 11 gives 1 and 21 gives 2.
  return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}

}  // namespace platform
