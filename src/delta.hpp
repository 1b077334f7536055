// Chunk lists as the /file_chunks route answers them, and the lists kept in
// memory per file version. The cutting itself is platform::Chunker's.
#pragma once

#include "platform/chunking.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace syncsrv {

using platform::ChunkList;
using platform::ChunkParams;

// The chunk list as its route answers it:
// {"chunker":"gear-fastcdc-v1","digest":"sha256-128","min_size":..,"avg_size":..,
//  "max_size":..,"size":..,"sha256":"<hex>","lengths":[..],"digests":"<base64>"}
// where "digests" is every chunk's 16-byte digest, in order, concatenated and
// base64-encoded (standard alphabet, padded).
[[nodiscard]] std::string ChunkListJSON(const ChunkList& list);

// The strong entity tag of a chunk list: its file's SHA-256 and the parameters.
[[nodiscard]] std::string ChunkListETag(const ChunkList& list);

// Rendered chunk lists kept in memory by the identity of the file version
// they describe (device, inode, size, modification time), so that a second
// request for an unchanged file costs no read. Bounded by the bytes of the
// answers kept; the oldest go first.
class ChunkListCache {
 public:
  struct Key {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, mtimeNanos = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::string etag;
    std::string body;
  };
  explicit ChunkListCache(size_t maxBytes = 64u << 20) : maxBytes_(maxBytes) {}
  [[nodiscard]] std::shared_ptr<const Entry> find(const Key& k) const;
  void store(const Key& k, std::shared_ptr<const Entry> e);

 private:
  const size_t maxBytes_;
  mutable std::mutex mu_;  // guards the rest; held only to look up or store
  std::map<Key, std::shared_ptr<const Entry>> entries_;
  std::deque<Key> order_;  // oldest first
  size_t bytes_ = 0;
};

}  // namespace syncsrv
