// Counters that many threads add to on every request without taking a lock:
// each thread adds to one of a few shards, each shard on cache lines of its
// own, and a reader sums the shards. Reading is rare (a scrape), adding is hot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform {

// A fixed set of `n` 64-bit counters, addressed by index.
class ShardedCounters {
 public:
  explicit ShardedCounters(size_t n);
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  void add(size_t i, uint64_t v = 1) { cell(shardOfThisThread(), i).fetch_add(v, std::memory_order_relaxed); }
  // The sum over all shards; concurrent adds may or may not be in it.
  [[nodiscard]] uint64_t value(size_t i) const;
  [[nodiscard]] size_t size() const { return n_; }

 private:
  static constexpr size_t kShards = 8;
  // The calling thread's shard, fixed on its first use.
  static size_t shardOfThisThread();
  static constexpr size_t kPerLine = 64 / sizeof(std::atomic<uint64_t>);
  struct alignas(64) Line {
    std::atomic<uint64_t> v[kPerLine] = {};
  };
  std::atomic<uint64_t>& cell(size_t shard, size_t i) { return lines_[shard * linesPerShard_ + i / kPerLine].v[i % kPerLine]; }
  const std::atomic<uint64_t>& cell(size_t shard, size_t i) const {
    return lines_[shard * linesPerShard_ + i / kPerLine].v[i % kPerLine];
  }

  size_t n_;
  size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
};

// The index of the first upper bound that `v` does not exceed, or
// bounds.size() when it exceeds them all (the "+Inf" bucket). Bounds ascend.
[[nodiscard]] size_t BucketFor(std::span<const int64_t> bounds, int64_t v);

}  // namespace platform
