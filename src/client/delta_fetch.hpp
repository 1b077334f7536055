// Delta transfer of one big file: the server's chunk list of its current
// version, the chunks the client already holds (the old version at the same
// path, or any file the chunk store knows), the rest fetched as byte ranges,
// all assembled in order into a part file whose SHA-256 must be the listed
// one. Whatever goes wrong, the caller downloads the file whole instead.
#pragma once

#include "client/chunk_store.hpp"
#include "client/file_list.hpp"
#include "client/http_client.hpp"
#include "platform/chunking.hpp"
#include "platform/root.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// Files from this size on are asked for their chunk list (the server's default threshold).
inline constexpr int64_t kDeltaMinSize = 1 << 20;
// Ranges in one request: below the cap servers put on a request's ranges.
inline constexpr size_t kRangesPerRequest = 99;
// The most chunks one answer may list (the whole list, or the chunks of some
// groups; more are asked for in several requests) and the most groups a list
// may have: what the client holds of a list stays within some tens of MB,
// whatever the file's size claims. The whole list then serves files up to
// about 16 GiB at the usual sizes, the list by groups about 256 GiB.
inline constexpr uint64_t kMaxListChunks = 1u << 20;
inline constexpr uint64_t kMaxListGroups = 1u << 18;

// The chunk list by groups: the sizes it was cut with, how many chunks in
// all, and its groups (platform::GroupChunks), which tile the file.
struct ChunkGroups {
  platform::ChunkParams params;
  size_t chunks = 0;
  std::vector<platform::ChunkGroup> groups;
};

// A chunk list read as it arrives, checked entry by entry against what its
// file's size and the accepted chunk sizes allow (AcceptedChunkParams): a
// list with more entries, longer chunks or more bytes than that is refused
// at the first entry past the bound, before the rest is read. It keeps the
// parsed entries (20 bytes a chunk, 32 a group), never the text.
class ChunkListReader {
 public:
  // The first answer for a file listed with `size` and `sha256`: the whole
  // list, or the list by groups (the route's "?groups=1"), whichever it is.
  ChunkListReader(uint64_t size, const Digest& sha256);
  // The chunks of the groups `asked` (indexes into `groups.groups`, ascending), as "?chunks=" answers them.
  ChunkListReader(const ChunkGroups& groups, std::vector<size_t> asked);
  ~ChunkListReader();
  ChunkListReader(const ChunkListReader&) = delete;
  ChunkListReader& operator=(const ChunkListReader&) = delete;

  // The next piece of the answer; an error refuses the list (feed no more).
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view data);
  // The answer ended: the checks that need all of it.
  [[nodiscard]] std::expected<void, std::string> finish();
  // After finish: which form the first answer had, and what it held.
  [[nodiscard]] bool byGroups() const;
  [[nodiscard]] platform::ChunkList takeList();
  [[nodiscard]] ChunkGroups takeGroups();
  [[nodiscard]] std::vector<platform::Chunk> takeChunks();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole answer read at once, as ChunkListReader reads it: the whole list,
// the list by groups, and the chunks of the groups `asked`, each checked:
// known cut rule and digest, accepted sizes, the file's size and digest,
// chunk lengths within the sizes that tile the file (each group's chunks
// tile it and make up its digest).
[[nodiscard]] std::expected<platform::ChunkList, std::string> ParseChunkList(std::string_view body, uint64_t size,
                                                                             const Digest& sha256);
[[nodiscard]] std::expected<ChunkGroups, std::string> ParseChunkGroups(std::string_view body, uint64_t size,
                                                                       const Digest& sha256);
[[nodiscard]] std::expected<std::vector<platform::Chunk>, std::string> ParseGroupChunks(
    std::string_view body, const ChunkGroups& list, std::span<const size_t> asked);

// The largest chunk list accepted for a file of `size` bytes: as many entries
// as chunks of the smallest accepted minimum size fit in it (at most
// kMaxListChunks), each at its widest.
[[nodiscard]] uint64_t MaxChunkListBytes(uint64_t size);

struct ByteSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// The spans in order, neighbours merged, grouped `perRequest` to a request.
[[nodiscard]] std::vector<std::vector<ByteSpan>> BatchRanges(std::vector<ByteSpan> spans, size_t perRequest);

struct DeltaFile {
  std::string listTarget;   // GET for the chunk list
  std::string bytesTarget;  // GET with Range for the file's bytes
  Headers headers;          // sent with both (the project password)
  std::string rel;          // the file's path below DIR
  int64_t size = 0;
  Digest sha256{};
};

struct DeltaResult {
  enum class Kind {
    Done,        // the part file holds the verified new version
    NotOffered,  // no chunk list, or nothing held locally: download whole
    Refused,     // the list or an answer was not acceptable
    Failed,      // a transfer or local error
  };
  Kind kind = Kind::Failed;
  std::string why;
  int64_t received = 0;  // body bytes of the list and the ranges
  int64_t reused = 0;    // bytes taken from local files
  // On Done: the new version's chunks, cut from the bytes written with the list's sizes.
  std::vector<platform::Chunk> chunks;
};

// Assembles `file` into `partPath` below `stateDir` (replacing anything there),
// taking chunks from files below `root` as `store` knows them; the old
// version at the file's own path is cut (and recorded) when the store has no
// record of it. On anything but Done the part file is removed.
[[nodiscard]] asio::awaitable<DeltaResult> FetchByDelta(Connection& conn, const DeltaFile& file,
                                                        const platform::Root& root, const platform::Root& stateDir,
                                                        const std::string& partPath, ChunkStore& store);

}  // namespace client
