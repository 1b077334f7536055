#include "platform/chunking.hpp"


#include <algorithm>
#include <bit>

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

ChunkDigest truncated(const Sha256Digest& d) {
  ChunkDigest out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

// Feeds `data` to the chunker and the digests; finished chunks go to `list`.
class ListBuilder {
 public:
  explicit ListBuilder(ChunkParams p) : chunker_(p) { list_.params = p; }

  void feed(std::span<const unsigned char> data) {
    whole_.update(data);
    list_.size += data.size();
    while (!data.empty()) {
      bool cut = false;
      const size_t n = chunker_.scan(data, cut);
      chunk_.update(data.first(n));
      data = data.subspan(n);
      if (cut) close(static_cast<uint32_t>(chunker_.pending()));
    }
  }

  ChunkList finish() {
    if (chunker_.pending() > 0) close(static_cast<uint32_t>(chunker_.pending()));
    list_.sha256 = whole_.finish();
    return std::move(list_);
  }

 private:
  void close(uint32_t length) {
    list_.chunks.push_back(Chunk{length, truncated(chunk_.finish())});
    chunker_ = Chunker(list_.params);
  }

  Chunker chunker_;
  Sha256 whole_, chunk_;
  ChunkList list_;
};

}  // namespace

bool ValidChunkParams(const ChunkParams& p) {
  return p.minSize >= 64 && p.minSize < p.avgSize && p.avgSize < p.maxSize && p.maxSize <= (16u << 20) &&
         std::has_single_bit(p.avgSize);
}

Chunker::Chunker(ChunkParams p) : p_(p) {
  const int bits = std::countr_zero(p.avgSize);
  maskSmall_ = topBits(bits + 2);
  maskLarge_ = topBits(bits - 2);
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
  for (; i < data.size(); ++i) {
    fp_ = (fp_ << 1) + kGear[data[i]];
    ++len_;
    const uint64_t mask = len_ <= p_.avgSize ? maskSmall_ : maskLarge_;
    if ((fp_ & mask) == 0 || len_ >= p_.maxSize) {
      cut = true;
      return i + 1;
    }
  }
  // A chunk shorter than minSize can only end with the data.
  return data.size();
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

ChunkList ChunkBytes(std::span<const unsigned char> bytes, ChunkParams p) {
  ListBuilder b(p);
  b.feed(bytes);
  return b.finish();
}

std::expected<ChunkList, PathError> ChunkFile(FileHandle fd, uint64_t size, ChunkParams p) {
  ListBuilder b(p);
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kReadBlock, std::max<uint64_t>(size, 1))));
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - offset));
    auto n = PRead(fd, std::span<char>(buf.data(), want), offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    b.feed(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buf.data()), *n));
    offset += *n;
  }
  return b.finish();
}

}  // namespace platform
