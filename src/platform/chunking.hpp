// Content-defined chunking, for delta transfer: a file's bytes are cut where a
// rolling gear hash over the last bytes matches a mask, so an insertion or a
// deletion moves only the boundaries around it, and a client that holds an
// older version (or any file sharing content) fetches only the chunks it lacks.
//
// The cut rule (published, so that clients cut their own files alike): the
// gear table is the first 256 outputs of splitmix64 seeded with 0; per byte,
// fp = (fp << 1) + gear[byte]. The first `minSize` bytes of a chunk are not
// hashed; while the chunk is at most `avgSize` long a cut needs the top
// log2(avg)+1 bits of fp clear, past it the top log2(avg)-1 bits (normalised
// chunking); a chunk ends at
// `maxSize` or at the end of the file. Each chunk's digest is the first 16
// bytes of its SHA-256.
#pragma once

#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "platform/path_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace platform {

struct ChunkParams {
  uint32_t minSize = 8 * 1024;
  uint32_t avgSize = 16 * 1024;  // a power of two
  uint32_t maxSize = 64 * 1024;
};

// Sizes a chunker accepts: 64 <= min < avg < max <= 16 MiB, avg a power of two.
[[nodiscard]] bool ValidChunkParams(const ChunkParams& p);

// Finds chunk boundaries in a stream fed in pieces of any size.
class Chunker {
 public:
  explicit Chunker(ChunkParams p);
  // How many bytes of `data` belong to the current chunk: all of them when it
  // goes on past them, else up to and including its last byte, with `cut` set.
  size_t scan(std::span<const unsigned char> data, bool& cut);
  // Bytes of the current chunk scanned so far.
  [[nodiscard]] uint64_t pending() const { return len_; }

 private:
  ChunkParams p_;
  uint64_t maskSmall_;  // up to avgSize bytes: harder to match
  uint64_t maskLarge_;  // past avgSize: easier
  uint64_t fp_ = 0;
  uint64_t len_ = 0;
};

using ChunkDigest = std::array<unsigned char, 16>;

struct Chunk {
  uint32_t length = 0;
  ChunkDigest digest{};
};

// A file's chunk list: the parameters it was cut with, the whole file's size
// and SHA-256, and its chunks in order (their lengths add up to `size`).
struct ChunkList {
  ChunkParams params;
  uint64_t size = 0;
  Sha256Digest sha256{};
  std::vector<Chunk> chunks;
};

// Chunks taken together, so that a list of a big file can be compared a group
// at a time: a group ends after a chunk whose digest's first byte is a
// multiple of `kGroupModulus` (one chunk in 64), after `kGroupMaxChunks`
// chunks, or with the list. The cut depends on the chunks' content alone, so
// an edit changes only the groups around it. A group's digest is the first 16
// bytes of the SHA-256 of its chunks' digests, concatenated.
inline constexpr unsigned kGroupModulus = 64;
inline constexpr uint32_t kGroupMaxChunks = 256;

struct ChunkGroup {
  uint64_t bytes = 0;
  uint32_t count = 0;
  ChunkDigest digest{};
};

[[nodiscard]] std::vector<ChunkGroup> GroupChunks(std::span<const Chunk> chunks);

// Cuts bytes fed in order, in pieces of any size, into chunks with their digests.
class ChunkCutter {
 public:
  explicit ChunkCutter(ChunkParams p) : params_(p), chunker_(p) {}
  void feed(std::span<const unsigned char> data);
  // The chunks of everything fed; the cutter starts again empty.
  [[nodiscard]] std::vector<Chunk> finish();

 private:
  void close();
  ChunkParams params_;
  Chunker chunker_;
  Sha256 digest_;
  std::vector<Chunk> chunks_;
};

// Cuts `bytes` in memory.
[[nodiscard]] ChunkList ChunkBytes(std::span<const unsigned char> bytes, ChunkParams p);

// Cuts the first `size` bytes of the open file `fd` (fewer if it ends first)
// in one pass; the whole-file SHA-256 is taken on the same read. Blocking.
[[nodiscard]] std::expected<ChunkList, PathError> ChunkFile(FileHandle fd, uint64_t size, ChunkParams p);

}  // namespace platform
