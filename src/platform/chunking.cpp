#include "platform/chunking.hpp"


#include <algorithm>
#include <bit>
#include <future>
#include <optional>
#include <utility>

namespace platform {

namespace {

constexpr uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t state = 0;
  for (auto& v : g) v = splitmix64(state);
  return g;
}

constexpr std::array<uint64_t, 256> kGear = makeGear();

// The top `bits` bits of a 64-bit word: in a gear hash they depend on the
// last 64 bytes, the low ones on only the last few.
constexpr uint64_t topBits(int bits) { return bits <= 0 ? 0 : ~uint64_t{0} << (64 - bits); }

constexpr size_t kReadBlock = 1 << 20;
constexpr uint64_t kDigestBeside = 8 << 20;  // smaller files are not worth a thread

ChunkDigest truncated(const Sha256Digest& d) {
  ChunkDigest out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

// Feeds `data` to the cutter (and the whole file's digest); the chunks go to the list.
class ListBuilder {
 public:
  // `whole`: take the whole file's digest too (else the caller does).
  ListBuilder(ChunkParams p, bool whole) : cutter_(p), whole(whole) { list_.params = p; }

  void feed(std::span<const unsigned char> data) {
    if (whole) whole_.update(data);
    list_.size += data.size();
    cutter_.feed(data);
  }

  ChunkList finish() {
    list_.chunks = cutter_.finish();
    if (whole) list_.sha256 = whole_.finish();
    return std::move(list_);
  }

 private:
  ChunkCutter cutter_;
  const bool whole;
  Sha256 whole_;
  ChunkList list_;
};

// The SHA-256 of the first `size` bytes of `fd` (fewer if it ends first), and how many there were.
std::expected<std::pair<Sha256Digest, uint64_t>, PathError> digestOf(FileHandle fd, uint64_t size) {
  Sha256 sha;
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kReadBlock, std::max<uint64_t>(size, 1))));
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - offset));
    auto n = PRead(fd, std::span<char>(buf.data(), want), offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    sha.update(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buf.data()), *n));
    offset += *n;
  }
  return std::pair{sha.finish(), offset};
}

}  // namespace

bool ValidChunkParams(const ChunkParams& p) {
  return p.minSize >= 64 && p.minSize < p.avgSize && p.avgSize < p.maxSize && p.maxSize <= (16u << 20) &&
         std::has_single_bit(p.avgSize);
}

Chunker::Chunker(ChunkParams p) : p_(p) {
  const int bits = std::countr_zero(p.avgSize);
  maskSmall_ = topBits(bits + 1);
  maskLarge_ = topBits(bits - 1);
}

size_t Chunker::scan(std::span<const unsigned char> data, bool& cut) {
  cut = false;
  size_t i = 0;
  // The first minSize bytes are only counted.
  if (len_ < p_.minSize) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(p_.minSize - len_, data.size()));
    len_ += skip;
    i = skip;
  }
  // A tight loop per mask, rather than a choice of mask per byte: bytes that
  // bring the chunk to at most avgSize need the harder mask. Each loop runs
  // from `i` up to the chunk length `limit` (or the data's end) and says
  // where the chunk ends, if it does.
  const unsigned char* bytes = data.data();
  auto hashUpTo = [&](uint64_t limit, uint64_t mask) -> std::optional<size_t> {
    const size_t end = static_cast<size_t>(std::min<uint64_t>(data.size(), i + (limit - len_)));
    uint64_t fp = fp_;
    for (size_t j = i; j < end; ++j) {
      fp = (fp << 1) + kGear[bytes[j]];
      if ((fp & mask) == 0) {
        fp_ = fp;
        len_ += j + 1 - i;
        return j + 1;
      }
    }
    fp_ = fp;
    len_ += end - i;
    i = end;
    return std::nullopt;
  };
  if (len_ < p_.avgSize) {
    if (auto at = hashUpTo(p_.avgSize, maskSmall_)) {
      cut = true;
      return *at;
    }
  }
  if (i < data.size()) {
    if (auto at = hashUpTo(p_.maxSize, maskLarge_)) {
      cut = true;
      return *at;
    }
    if (len_ >= p_.maxSize) {
      cut = true;
      return i;
    }
  }
  // A chunk shorter than minSize can only end with the data.
  return data.size();
}

void ChunkCutter::feed(std::span<const unsigned char> data) {
  while (!data.empty()) {
    bool cut = false;
    const size_t n = chunker_.scan(data, cut);
    digest_.update(data.first(n));
    data = data.subspan(n);
    if (cut) close();
  }
}

std::vector<Chunk> ChunkCutter::finish() {
  if (chunker_.pending() > 0) close();
  return std::exchange(chunks_, {});
}

void ChunkCutter::close() {
  chunks_.push_back(Chunk{static_cast<uint32_t>(chunker_.pending()), truncated(digest_.finish())});
  chunker_ = Chunker(params_);
}

ChunkList ChunkBytes(std::span<const unsigned char> bytes, ChunkParams p) {
  ListBuilder b(p, true);
  b.feed(bytes);
  return b.finish();
}

std::vector<ChunkGroup> GroupChunks(std::span<const Chunk> chunks) {
  std::vector<ChunkGroup> groups;
  Sha256 digest;
  ChunkGroup g;
  for (const Chunk& c : chunks) {
    digest.update(std::span<const unsigned char>(c.digest));
    g.bytes += c.length;
    ++g.count;
    if (c.digest[0] % kGroupModulus == 0 || g.count == kGroupMaxChunks) {
      g.digest = truncated(digest.finish());
      groups.push_back(g);
      g = ChunkGroup{};
    }
  }
  if (g.count > 0) {
    g.digest = truncated(digest.finish());
    groups.push_back(g);
  }
  return groups;
}


std::expected<ChunkList, PathError> ChunkFile(FileHandle fd, uint64_t size, ChunkParams p) {
  // A big file's whole digest is taken beside the cut, on a thread of its
  // own: the two passes take about as long as each other.
  const bool beside = size >= kDigestBeside;
  std::future<std::expected<std::pair<Sha256Digest, uint64_t>, PathError>> whole;
  if (beside) whole = std::async(std::launch::async, [fd, size] { return digestOf(fd, size); });
  ListBuilder b(p, !beside);
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kReadBlock, std::max<uint64_t>(size, 1))));
  uint64_t offset = 0;
  std::optional<PathError> failed;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - offset));
    auto n = PRead(fd, std::span<char>(buf.data(), want), offset);
    if (!n) {
      failed = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    b.feed(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buf.data()), *n));
    offset += *n;
  }
  auto digest = beside ? whole.get() : std::pair<Sha256Digest, uint64_t>{};
  if (failed) return std::unexpected(std::move(*failed));
  ChunkList list = b.finish();
  if (beside) {
    if (!digest) return std::unexpected(std::move(digest.error()));
    // A file that changed length between the two reads: its digest again,
    // over what the cut saw the length of.
    if (digest->second != list.size) {
      digest = digestOf(fd, list.size);
      if (!digest) return std::unexpected(std::move(digest.error()));
    }
    list.sha256 = digest->first;
  }
  return list;
}

}  // namespace platform
