#include "platform/chunking.hpp"

#include "platform/file.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using platform::ChunkList;
using platform::ChunkParams;

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(gen());
  return v;
}

std::span<const unsigned char> view(const std::vector<unsigned char>& v) { return {v.data(), v.size()}; }

// Every chunk within its bounds (the last may be short), the lengths tiling the
// bytes, and each digest that of its own bytes.
void expectSound(const ChunkList& list, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(list.size, bytes.size());
  EXPECT_EQ(list.sha256, platform::Sha256Of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  uint64_t at = 0;
  for (size_t i = 0; i < list.chunks.size(); ++i) {
    const auto& c = list.chunks[i];
    EXPECT_LE(c.length, list.params.maxSize);
    if (i + 1 < list.chunks.size()) {
      EXPECT_GE(c.length, list.params.minSize) << "chunk " << i;
    }
    const auto d = platform::Sha256Of(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), c.length));
    EXPECT_TRUE(std::equal(c.digest.begin(), c.digest.end(), d.begin())) << "chunk " << i;
    at += c.length;
  }
  EXPECT_EQ(at, bytes.size());
}

// splitmix64's outputs, little-endian, as `n` bytes: an input anyone can make again.
std::vector<unsigned char> splitmixBytes(size_t n) {
  std::vector<unsigned char> v(n);
  uint64_t state = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<unsigned char>(z >> (8 * j));
  }
  return v;
}

// Where each chunk of `list` ends, from the start of the file.
std::vector<uint64_t> cutOffsets(const ChunkList& list) {
  std::vector<uint64_t> out;
  uint64_t at = 0;
  for (const auto& c : list.chunks) out.push_back(at += c.length);
  return out;
}

// Bytes covered by the chunks two lists share at their start and at their end.
std::pair<uint64_t, uint64_t> sharedEnds(const ChunkList& a, const ChunkList& b) {
  uint64_t front = 0, back = 0;
  for (size_t i = 0; i < a.chunks.size() && i < b.chunks.size(); ++i) {
    if (a.chunks[i].digest != b.chunks[i].digest) break;
    front += a.chunks[i].length;
  }
  for (size_t i = 1; i <= a.chunks.size() && i <= b.chunks.size(); ++i) {
    const auto& x = a.chunks[a.chunks.size() - i];
    if (x.digest != b.chunks[b.chunks.size() - i].digest) break;
    back += x.length;
  }
  return {front, back};
}

// An edit moves only the boundaries near it: the chunks before it and, a few
// chunks after it, the rest of the file come out the same.
TEST(Chunking, AnEditChangesOnlyTheChunksAroundIt) {
  const ChunkParams p;
  const auto original = randomBytes(6 << 20, 1);
  const ChunkList before = platform::ChunkBytes(view(original), p);
  expectSound(before, original);
  EXPECT_GT(before.chunks.size(), 160u);  // about 6 MiB / 16 KiB
  const auto piece = randomBytes(1 << 20, 2);
  struct Case {
    const char* name;
    size_t at;       // where the edit begins
    size_t removed;  // bytes of the original it replaces
    size_t inserted; // bytes of `piece` put there
  };
  const size_t mid = original.size() / 2;
  const Case cases[] = {
      {"insert at the start", 0, 0, 1000},
      {"insert in the middle", mid, 0, 1 << 20},
      {"insert at the end", original.size(), 0, 5000},
      {"overwrite in the middle", mid, 1 << 20, 1 << 20},
      {"remove the first MiB", 0, 1 << 20, 0},
      {"one byte in the middle", mid, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> edited(original.begin(), original.begin() + static_cast<ptrdiff_t>(c.at));
    edited.insert(edited.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(c.inserted));
    edited.insert(edited.end(), original.begin() + static_cast<ptrdiff_t>(c.at + c.removed), original.end());
    const ChunkList after = platform::ChunkBytes(view(edited), p);
    expectSound(after, edited);
    const auto [front, back] = sharedEnds(before, after);
    const uint64_t untouchedAfter = original.size() - c.at - c.removed;
    EXPECT_GE(front + p.maxSize, c.at);
    EXPECT_GE(back + 4 * uint64_t{p.maxSize}, untouchedAfter);
  }
}

// The bounds hold at their edges, and a stream fed in any pieces (or read from
// a file) cuts where the whole buffer does.
TEST(Chunking, BoundsAndStreamingAgree) {
  const ChunkParams small{64, 256, 1024};
  ASSERT_TRUE(platform::ValidChunkParams(small));
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    size_t chunks;  // 0: only checked for soundness
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {7}, 1},
      {"shorter than the minimum", randomBytes(63, 3), 1},
      {"exactly the maximum, all zeros", std::vector<unsigned char>(1024, 0), 1},
      {"zeros run to the maximum each time", std::vector<unsigned char>(10 * 1024, 0), 10},
      {"random", randomBytes(100'000, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkList whole = platform::ChunkBytes(view(c.bytes), small);
    expectSound(whole, c.bytes);
    if (c.chunks) {
      EXPECT_EQ(whole.chunks.size(), c.chunks);
    }
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      platform::Chunker chunker(small);
      std::vector<uint32_t> lengths;
      std::span<const unsigned char> rest = view(c.bytes);
      while (!rest.empty()) {
        bool cut = false;
        auto piece = rest.first(std::min(step, rest.size()));
        const size_t n = chunker.scan(piece, cut);
        rest = rest.subspan(n);
        if (cut) {
          lengths.push_back(static_cast<uint32_t>(chunker.pending()));
          chunker = platform::Chunker(small);
        }
      }
      if (chunker.pending()) lengths.push_back(static_cast<uint32_t>(chunker.pending()));
      ASSERT_EQ(lengths.size(), whole.chunks.size()) << "step " << step;
      for (size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(lengths[i], whole.chunks[i].length);
    }
  }
  testsupport::TempDir dir;
  // Small, and big enough for the whole digest to be taken on a thread of its own.
  for (const size_t size : {size_t{3} << 20, size_t{9} << 20}) {
    SCOPED_TRACE(size);
    const auto bytes = randomBytes(size, 5);
    testsupport::WriteFile(dir.path() / "f", std::string(bytes.begin(), bytes.end()));
    auto f = platform::OpenRead((dir.path() / "f").string());
    ASSERT_TRUE(f);
    auto fromFile = platform::ChunkFile(f->handle(), bytes.size(), ChunkParams{});
    ASSERT_TRUE(fromFile);
    const ChunkList inMemory = platform::ChunkBytes(view(bytes), ChunkParams{});
    // Only the size seen at open is read: a file that grows meanwhile cannot keep the reader going.
    auto prefix = platform::ChunkFile(f->handle(), size - 100'000, ChunkParams{});
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->size, size - 100'000);
    EXPECT_EQ(prefix->sha256,
              platform::Sha256Of(std::string_view(reinterpret_cast<const char*>(bytes.data()), size - 100'000)));
    EXPECT_EQ(fromFile->sha256, inMemory.sha256);
    ASSERT_EQ(fromFile->chunks.size(), inMemory.chunks.size());
    for (size_t i = 0; i < inMemory.chunks.size(); ++i) {
      EXPECT_EQ(fromFile->chunks[i].length, inMemory.chunks[i].length);
      EXPECT_EQ(fromFile->chunks[i].digest, inMemory.chunks[i].digest);
    }
  }

  const struct {
    ChunkParams p;
    bool valid;
  } params[] = {
      {{}, true},          {{63, 256, 1024}, false},   {{256, 256, 1024}, false}, {{64, 300, 1024}, false},
      {{64, 256, 256}, false}, {{64, 256, 16u << 20}, true}, {{64, 256, (16u << 20) + 1}, false},
  };
  for (const auto& c : params) EXPECT_EQ(platform::ValidChunkParams(c.p), c.valid) << c.p.minSize << "/" << c.p.avgSize;
}

// The cut points of a fixed input are part of the protocol: clients cut their
// own files by the same rule, and kept lists and clients' stores match only
// while the table, the masks and the size rules stay exactly as they are.
TEST(Chunking, CutPointsOfAFixedInputArePinned) {
  struct Case {
    const char* name;
    size_t size;
    ChunkParams params;
    std::vector<uint64_t> cuts;
  };
  const Case cases[] = {
      {"default sizes, 1 MiB",
       1 << 20,
       ChunkParams{},
       {17646,  50260,  67507,  81787,  91995,  112368, 131269, 154701, 209140,  225641,  243510,  259356,
        269908, 285993, 302497, 320092, 349551, 387931, 404960, 432049, 480761,  499406,  512624,  575549,
        621141, 640601, 654255, 677828, 694609, 704049, 749696, 770858, 799661,  816424,  838787,  851404,
        870670, 898995, 910111, 933298, 942675, 965610, 1009069, 1026171, 1045573, 1048576}},
      {"small sizes, 64 KiB",
       64 << 10,
       ChunkParams{1024, 4096, 16384},
       {6696, 17646, 19829, 21966, 27633, 31360, 32864, 47638, 50260, 58884, 64041, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = splitmixBytes(c.size);
    const ChunkList list = platform::ChunkBytes(view(bytes), c.params);
    EXPECT_EQ(cutOffsets(list), c.cuts);
  }
}

}  // namespace
