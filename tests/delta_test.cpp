#include "delta.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Chunking, ListAnswerAndTag) {
  const std::string abc = "abc";
  const platform::ChunkList list = platform::ChunkBytes(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(abc.data()), abc.size()), platform::ChunkParams{});
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 ...; its first 16 bytes in base64.
  EXPECT_EQ(syncsrv::ChunkListJSON(list),
            R"({"chunker":"gear-fastcdc-v1","digest":"sha256-128","min_size":8192,"avg_size":16384,)"
            R"("max_size":65536,"size":3,)"
            R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("lengths":[3],"digests":"ungWv48Bz+pBQUDeXa4iIw=="})");
  EXPECT_EQ(syncsrv::ChunkListETag(list),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad-8192-16384-65536\"");
}

// Ranges are inclusive chunk indexes, all below the count: the last chunk is
// the last one that may be named, one past it never.
TEST(Chunking, RangesEndAtTheLastChunk) {
  struct Case {
    const char* text;
    size_t count;
    bool valid;
  };
  const Case cases[] = {
      {"4-4", 5, true},  {"0-4", 5, true},   {"0-0", 1, true},   {"0-3,4-4", 5, true},
      {"5-5", 5, false}, {"0-5", 5, false},  {"4-5", 5, false},  {"0-0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " of " + std::to_string(c.count));
    const auto got = syncsrv::ParseChunkSpans(c.text, c.count);
    EXPECT_EQ(got.has_value(), c.valid);
    if (got) {
      EXPECT_LT(got->back().second, c.count);
    }
  }
}

}  // namespace
