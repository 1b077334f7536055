// Which local files hold which chunks, kept in DIR/.syncsrv-client/chunks, so
// that a delta can take chunks from any file the client has: a renamed or
// copied file costs nothing. A record names its file by path, size and
// modification time; one that no longer matches is not used, and the
// whole-file digest checked after assembly guards against a file changed
// behind an unchanged time. Everything in it can be rebuilt: a damaged store
// is read as empty.
#pragma once

#include "platform/chunking.hpp"
#include "platform/root.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace client {

// The chunk sizes the client takes from a server and keeps in its store:
// smaller chunks cost more to list, look up and record than they can save
// (a list of 64-byte chunks is many times the size of the changes it finds).
inline constexpr uint32_t kMinChunkMinSize = 2 << 10;
inline constexpr uint32_t kMinChunkAvgSize = 8 << 10;
inline constexpr uint32_t kMaxChunkMaxSize = 16 << 20;
// Sizes the chunker accepts, within the bounds above.
[[nodiscard]] bool AcceptedChunkParams(const platform::ChunkParams& p);

class ChunkStore {
 public:
  struct Source {
    std::string path;
    uint64_t offset = 0;
    uint32_t length = 0;
    int64_t fileSize = 0;
    int64_t fileMtimeNanos = 0;
  };

  [[nodiscard]] static ChunkStore Load(const platform::Root& stateDir);
  // Writes the store when it changed since it was loaded or saved.
  [[nodiscard]] std::expected<void, std::string> save(const platform::Root& stateDir);

  [[nodiscard]] const platform::ChunkParams& params() const { return params_; }
  // Chunks cut with other sizes never match: switching drops every record.
  // Sizes outside AcceptedChunkParams are not taken (false; nothing changes).
  [[nodiscard]] bool useParams(const platform::ChunkParams& p);

  // Records the chunks of `path` as it is now (`size`, `mtimeNanos`),
  // replacing an earlier record. Their lengths must add up to `size`.
  void record(std::string_view path, int64_t size, int64_t mtimeNanos, std::span<const platform::Chunk> chunks);
  void forget(std::string_view path);
  // The recorded chunks of `path` when its record is of that size and time.
  [[nodiscard]] const std::vector<platform::Chunk>* chunksOf(std::string_view path, int64_t size,
                                                             int64_t mtimeNanos) const;
  // A recorded place of the chunk with this digest and length, or nothing.
  [[nodiscard]] std::optional<Source> find(const platform::ChunkDigest& digest, uint32_t length);
  // A recorded place of the group of chunks (platform::GroupChunks) with this
  // digest and byte length, with the group's chunks; or nothing.
  struct GroupSource {
    Source source;
    std::vector<platform::Chunk> chunks;
  };
  [[nodiscard]] std::optional<GroupSource> findGroup(const platform::ChunkDigest& digest, uint64_t bytes);
  // Keeps the records for which `keep(path, size, mtimeNanos)` holds.
  void prune(const std::function<bool(std::string_view, int64_t, int64_t)>& keep);

  [[nodiscard]] size_t files() const { return files_.size(); }

 private:
  struct FileRecord {
    int64_t size = 0;
    int64_t mtimeNanos = 0;
    std::vector<platform::Chunk> chunks;
  };
  struct Place {
    const std::string* path;
    const FileRecord* file;
    uint64_t offset;
    uint64_t length;
    size_t firstChunk;  // for a group: its chunks in the file's record
    uint32_t count;
  };
  struct DigestHash {
    size_t operator()(const platform::ChunkDigest& d) const;
  };
  void index();

  platform::ChunkParams params_{};
  std::map<std::string, FileRecord, std::less<>> files_;
  size_t chunks_ = 0;
  bool dirty_ = false;
  bool indexed_ = false;
  std::unordered_map<platform::ChunkDigest, Place, DigestHash> byDigest_;
  std::unordered_map<platform::ChunkDigest, Place, DigestHash> groups_;
};

}  // namespace client
