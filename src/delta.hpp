// Chunk lists as the /file_chunks route answers them, and the lists kept in
// memory per file version. The cutting itself is platform::Chunker's.
#pragma once

#include "platform/chunking.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace syncsrv {

using platform::ChunkList;
using platform::ChunkParams;

// The chunk list as its route answers it:
// {"chunker":"gear-fastcdc-v1","digest":"sha256-128","min_size":..,"avg_size":..,
//  "max_size":..,"size":..,"sha256":"<hex>","lengths":[..],"digests":"<base64>"}
// where "digests" is every chunk's 16-byte digest, in order, concatenated and
// base64-encoded (standard alphabet, padded).
[[nodiscard]] std::string ChunkListJSON(const ChunkList& list);

// The list by groups of chunks (platform::GroupChunks), for a client that
// compares group digests first and asks for the chunks of the groups it lacks:
// the same first seven members, then "chunks" (how many in all) and per group
// its chunk count, byte length and digest: "group_chunks":[..],
// "group_sizes":[..],"group_digests":"<base64>".
[[nodiscard]] std::string ChunkGroupsJSON(const ChunkList& list);

// Chunk index ranges "A-B,C-D" (inclusive, ascending, not overlapping, at most
// kMaxChunkSpans of them, all below `count`), as first and last index.
inline constexpr size_t kMaxChunkSpans = 100;
using ChunkSpan = std::pair<size_t, size_t>;
[[nodiscard]] std::optional<std::vector<ChunkSpan>> ParseChunkSpans(std::string_view text, size_t count);
// The lengths and digests of the chunks in `spans`, in order: {"lengths":[..],"digests":"<base64>"}.
[[nodiscard]] std::string ChunkSpansJSON(const ChunkList& list, const std::vector<ChunkSpan>& spans);

// The strong entity tag of a chunk list: its file's SHA-256 and the parameters.
[[nodiscard]] std::string ChunkListETag(const ChunkList& list);

// Chunk lists kept on disk in the index folder (`<dir>/.chunks`), named by
// the file's SHA-256 and the chunk sizes, so that any file with that content
// finds its list: a copy, a rename, the same version after a restart. Caches:
// failures to write are ignored, and a damaged file is read as missing.
[[nodiscard]] std::string ChunkListFilesDir(const std::string& indexDir);
[[nodiscard]] std::optional<ChunkList> LoadChunkListFile(const std::string& indexDir, const platform::Sha256Digest& sha,
                                                         const ChunkParams& params, uint64_t size);
void SaveChunkListFile(const std::string& indexDir, const ChunkList& list);
// Removes the kept lists of contents no index lists any more: `keep` holds
// the SHA-256 (hex) of every indexed file.
void PruneChunkListFiles(const std::string& indexDir, const std::unordered_set<std::string>& keep);
// Removes the temporary files of list writes that a crash cut short (regular
// files named as the writer names them, nothing else) from the lists'
// folder; run at start, before anything writes there. The number removed.
size_t RemoveChunkListLeftovers(const std::string& indexDir);

// The SHA-256 that the project index file at `indexPath` lists for `rel`
// (from the project folder) at this size and modification time.
[[nodiscard]] std::optional<platform::Sha256Digest> IndexedDigest(const std::string& indexPath, std::string_view rel,
                                                                  int64_t size, int64_t mtimeNanos);

// Chunk lists cut on the read that hashes a big file (of at least
// `minFileSize` bytes) that changed or came while a project is indexed
// again: clients ask for those lists as soon as the change is announced.
// A project's first build cuts nothing (its files are cut on first request),
// so it costs what it did. Set once the delta settings are known; unset,
// index builds cut nothing.
struct ReindexCutting {
  int64_t minFileSize = 0;
  ChunkParams params;
};
void SetReindexCutting(std::optional<ReindexCutting> setting);
[[nodiscard]] std::optional<ReindexCutting> ReindexCuttingSetting();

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
    explicit Entry(ChunkList l);
    std::string etag;
    std::string body;    // the whole list
    std::string groups;  // by groups
    ChunkList list;      // for the chunks of some groups
    [[nodiscard]] size_t bytes() const;
  };
  explicit ChunkListCache(size_t maxBytes = 64u << 20, unsigned maxCuts = 1)
      : maxBytes_(maxBytes), maxCuts_(maxCuts == 0 ? 1 : maxCuts) {}
  [[nodiscard]] std::shared_ptr<const Entry> find(const Key& k) const;
  void store(const Key& k, std::shared_ptr<const Entry> e);

  // One cut per file version at a time: the first request for a version
  // leads and lands its entry (null when the cut failed); requests for the
  // same version meanwhile follow and take that entry.
  struct Flight {
    mutable std::mutex mu;  // guards the rest; held only to read or land
    bool landed = false;
    std::shared_ptr<const Entry> entry;
  };
  struct Joined {
    std::shared_ptr<Flight> flight;
    bool leader = false;
  };
  [[nodiscard]] Joined join(const Key& k);
  void land(const Key& k, const std::shared_ptr<Flight>& f, std::shared_ptr<const Entry> e);
  // Whether `f` has landed, and then its entry.
  [[nodiscard]] static std::optional<std::shared_ptr<const Entry>> landed(const Flight& f);

  // Cuts running at once are bounded: each takes a core or two for seconds.
  [[nodiscard]] bool tryStartCut();
  void endCut();
  [[nodiscard]] uint64_t cutsStarted() const { return cutsStarted_.load(); }

 private:
  const size_t maxBytes_;
  mutable std::mutex mu_;  // guards the rest; held only to look up or store
  std::map<Key, std::shared_ptr<const Entry>> entries_;
  std::deque<Key> order_;  // oldest first
  size_t bytes_ = 0;
  std::map<Key, std::shared_ptr<Flight>> flights_;  // guarded by mu_
  const unsigned maxCuts_;
  std::atomic<unsigned> cuts_{0};
  std::atomic<uint64_t> cutsStarted_{0};
};

}  // namespace syncsrv
