#include "client/delta_fetch.hpp"

#include "delta.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

std::string pseudoRandom(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

platform::ChunkList cut(const std::string& bytes) {
  return platform::ChunkBytes(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
      platform::ChunkParams{});
}

// The server's own answer for a file is accepted as it stands, and each kind
// of tampering with it is refused.
TEST(ChunkListParse, TheServersAnswerAndTamperedOnes) {
  const std::string file = pseudoRandom(1 << 20, 7);
  const platform::ChunkList list = cut(file);
  ASSERT_GT(list.chunks.size(), 3u);
  const std::string body = syncsrv::ChunkListJSON(list);
  auto parsed = client::ParseChunkList(body, file.size(), list.sha256);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->chunks.size(), list.chunks.size());
  for (size_t i = 0; i < list.chunks.size(); ++i) {
    EXPECT_EQ(parsed->chunks[i].length, list.chunks[i].length);
    EXPECT_EQ(parsed->chunks[i].digest, list.chunks[i].digest);
  }

  using Edit = std::function<void(boost::json::object&)>;
  auto lengths = [](boost::json::object& o) -> boost::json::array& { return o["lengths"].as_array(); };
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"another cut rule", [](boost::json::object& o) { o["chunker"] = "fixed"; }},
      {"another chunk digest", [](boost::json::object& o) { o["digest"] = "md5"; }},
      {"avg not a power of two", [](boost::json::object& o) { o["avg_size"] = 65535; }},
      {"min above avg", [](boost::json::object& o) { o["min_size"] = 131072; }},
      {"another size", [](boost::json::object& o) { o["size"] = (1 << 20) + 1; }},
      {"another sha256", [](boost::json::object& o) { o["sha256"] = std::string(64, '0'); }},
      {"lengths short of the size", [&](boost::json::object& o) { lengths(o).pop_back(); }},
      {"lengths past the size", [&](boost::json::object& o) { lengths(o).back() = lengths(o).back().to_number<int64_t>() + 1; }},
      {"a zero length", [&](boost::json::object& o) { lengths(o).back() = 0; }},
      {"a negative length", [&](boost::json::object& o) { lengths(o)[0] = -5; }},
      {"a chunk below the minimum in the middle",
       [&](boost::json::object& o) {
         auto& a = lengths(o);
         const int64_t first = a[0].to_number<int64_t>();
         a[0] = 100;
         a[1] = a[1].to_number<int64_t>() + first - 100;
       }},
      {"a chunk above the maximum", [&](boost::json::object& o) {
         auto& a = lengths(o);
         a[0] = a[0].to_number<int64_t>() + a[1].to_number<int64_t>() + 300000;
       }},
      {"digests for fewer chunks", [](boost::json::object& o) { o["digests"] = "AAAAAAAAAAAAAAAAAAAAAA=="; }},
      {"digests not base64", [](boost::json::object& o) { o["digests"] = std::string(o["digests"].as_string()).replace(0, 4, "!!!!"); }},
      {"lengths not an array", [](boost::json::object& o) { o["lengths"] = "1,2"; }},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(body).as_object();
    c.edit(v);
    auto r = client::ParseChunkList(boost::json::serialize(v), file.size(), list.sha256);
    EXPECT_FALSE(r) << c.name;
  }
  EXPECT_FALSE(client::ParseChunkList("[]", file.size(), list.sha256));
  EXPECT_FALSE(client::ParseChunkList("{", file.size(), list.sha256));
  // The bound leaves room for the smallest chunks the default sizes allow, and no more than 64 MiB.
  EXPECT_GT(client::MaxChunkListBytes(1u << 30), (1u << 30) / (16 * 1024) * 30);
  EXPECT_EQ(client::MaxChunkListBytes(uint64_t{1} << 40), 64u << 20);
}

TEST(ChunkListParse, RangesMergedAndBatched) {
  using client::ByteSpan;
  auto batches = client::BatchRanges({{100, 10}, {0, 10}, {10, 5}, {110, 1}, {200, 1}, {300, 0}}, 2);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0].offset, 0u);
  EXPECT_EQ(batches[0][0].length, 15u);
  EXPECT_EQ(batches[0][1].offset, 100u);
  EXPECT_EQ(batches[0][1].length, 11u);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].offset, 200u);

  std::vector<ByteSpan> many;
  for (uint64_t i = 0; i < 250; ++i) many.push_back({i * 10, 5});
  auto capped = client::BatchRanges(many, client::kRangesPerRequest);
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(capped[0].size(), 99u);
  EXPECT_EQ(capped[2].size(), 52u);
}

}  // namespace
