/*
 * Checks the client's parsing of chunk lists against JSON built by the server's own functions, so
 * both sides are held to one format. A list comes either whole, with a length and digest for each
 * chunk, or by groups, whose chunks are then asked for separately and verified against the group
 * digests. Honest answers must parse to the same values, and edited copies must be refused. The
 * same bodies are also fed in small pieces through ChunkListReader. The last test covers how byte
 * ranges are merged and split into requests.
 */
#include "client/delta_fetch.hpp"

#include "delta.hpp"
#include "support/test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Cuts with the default sizes, which the parser must accept for the untouched lists to pass.
platform::ChunkList cut(const std::string& bytes) {
  return platform::ChunkBytes(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
      platform::ChunkParams{});
}

// The server's own answer for a file is accepted as it stands, and each kind
// of tampering with it is refused.
TEST(ChunkListParse, TheServersAnswerAndTamperedOnes) {
  const std::string file = testsupport::PseudoRandom(1 << 20, 7);
  const platform::ChunkList list = cut(file);
  // The edits below change the first, second and last lengths, which have to be different chunks.
  ASSERT_GT(list.chunks.size(), 3u);
  const std::string body = syncsrv::ChunkListJSON(list);
  // The size and sha256 come from the caller and the body has to agree with them, which is what
  // the "another size" and "another sha256" cases rely on.
  auto parsed = client::ParseChunkList(body, file.size(), list.sha256);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->chunks.size(), list.chunks.size());
  for (size_t i = 0; i < list.chunks.size(); ++i) {
    EXPECT_EQ(parsed->chunks[i].length, list.chunks[i].length);
    EXPECT_EQ(parsed->chunks[i].digest, list.chunks[i].digest);
  }

  using Edit = std::function<void(boost::json::object&)>;
  // The reference return type matters: a deduced one would return a copy, and the edits would be
  // lost.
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
         // Moves all but 100 bytes of the first chunk into the second. The total stays right, so
         // the refusal has to come from the limits on a single length.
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
      {"a minimum below the sizes the client takes", [](boost::json::object& o) { o["min_size"] = 1024; }},
      {"an average below the sizes the client takes", [](boost::json::object& o) { o["avg_size"] = 4096; o["min_size"] = 2048; }},
      {"a maximum above the sizes the client takes", [](boost::json::object& o) { o["max_size"] = (16 << 20) + 1; }},
      {"the groups' members beside the lengths", [](boost::json::object& o) { o["chunks"] = 3; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh parse of the honest body, so edits don't add up.
    auto v = boost::json::parse(body).as_object();
    c.edit(v);
    auto r = client::ParseChunkList(boost::json::serialize(v), file.size(), list.sha256);
    EXPECT_FALSE(r) << c.name;
  }
  EXPECT_FALSE(client::ParseChunkList("[]", file.size(), list.sha256));
  // The closing brace is replaced by a second "size" with the correct value, so the repetition
  // alone is the reason to refuse.
  EXPECT_FALSE(client::ParseChunkList(body.substr(0, body.size() - 1) + ",\"size\":" + std::to_string(file.size()) + "}",
                                      file.size(), list.sha256))
      << "a member given twice";
  EXPECT_FALSE(client::ParseChunkList(body + "{}", file.size(), list.sha256)) << "more after the list";
  EXPECT_TRUE(client::ParseChunkList(body + "\n", file.size(), list.sha256)) << "a blank after the list";
  EXPECT_FALSE(client::ParseChunkList("{", file.size(), list.sha256));
  // The bound leaves room for the widest honest lists, all chunks of the
  // smallest size the client takes and every chunk a group of its own, in
  // either form; and it stops growing with the size a list claims.
  platform::ChunkList widest;
  // The smallest sizes give the most chunks for a file, and so the longest list of lengths and
  // digests.
  widest.params = {client::kMinChunkMinSize, client::kMinChunkAvgSize, client::kMaxChunkMaxSize};
  widest.size = 64u << 20;
  widest.chunks.resize(widest.size / client::kMinChunkMinSize);
  for (size_t i = 0; i < widest.chunks.size(); ++i) {
    widest.chunks[i].length = client::kMinChunkMinSize;
    widest.chunks[i].digest.fill(static_cast<unsigned char>(i * 37 + 11));
    widest.chunks[i].digest[0] = 0;  // each chunk ends a group
  }
  EXPECT_LE(syncsrv::ChunkListJSON(widest).size(), client::MaxChunkListBytes(widest.size));
  EXPECT_LE(syncsrv::ChunkGroupsJSON(widest).size(), client::MaxChunkListBytes(widest.size));
  // A claimed size of 2^40 bytes gets the same bound as 2^36, and that bound is below 64 MiB. A
  // huge claim therefore can't raise the amount of list a client would take in.
  EXPECT_EQ(client::MaxChunkListBytes(uint64_t{1} << 40), client::MaxChunkListBytes(uint64_t{1} << 36));
  EXPECT_LT(client::MaxChunkListBytes(uint64_t{1} << 40), 64u << 20);
}

// The list by groups, and the chunks of some groups, as the server answers
// them; and each kind of tampering refused.
TEST(ChunkListParse, GroupsAndTheirChunks) {
  const std::string file = testsupport::PseudoRandom(8 << 20, 9);
  const platform::ChunkList list = cut(file);
  const std::string body = syncsrv::ChunkGroupsJSON(list);
  auto groups = client::ParseChunkGroups(body, file.size(), list.sha256);
  ASSERT_TRUE(groups) << groups.error();
  // Group 2 is used below, so there must be at least three groups.
  ASSERT_GT(groups->groups.size(), 2u);
  EXPECT_EQ(groups->chunks, list.chunks.size());

  // The chunks of groups 0 and 2, as "?chunks=" answers them.
  const size_t g0 = groups->groups[0].count, g1 = groups->groups[1].count, g2 = groups->groups[2].count;
  // Spans are chunk indexes with both ends included. If the groups held 3, 4 and 5 chunks, group 0
  // would be 0 to 2 and group 2 would be 7 to 11.
  const std::vector<syncsrv::ChunkSpan> spans = {{0, g0 - 1}, {g0 + g1, g0 + g1 + g2 - 1}};
  const std::string some = syncsrv::ChunkSpansJSON(list, spans);
  const std::vector<size_t> asked = {0, 2};
  auto chunks = client::ParseGroupChunks(some, *groups, asked);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), g0 + g2);
  // The chunks come back as one run in the order asked. Index g0 is therefore the first chunk of
  // group 2, which sits at g0 + g1 in the full list because group 1 was skipped.
  EXPECT_EQ((*chunks)[g0].digest, list.chunks[g0 + g1].digest);
  EXPECT_FALSE(client::ParseGroupChunks(some, *groups, std::vector<size_t>{0, 1})) << "another group's chunks";
  // Chunks 1 to g0 are as many as group 0 holds, so the count alone can't reveal the shift.
  EXPECT_FALSE(client::ParseGroupChunks(syncsrv::ChunkSpansJSON(list, {{1, g0}}), *groups, std::vector<size_t>{0}))
      << "shifted by one chunk";
  // One byte of one chunk's digest changed: the same lengths and the same
  // grouping (a group ends by its last digest's first byte), another group digest.
  platform::ChunkList oneByteOff = list;
  oneByteOff.chunks[g0 + g1].digest[7] ^= 1;
  EXPECT_FALSE(client::ParseGroupChunks(syncsrv::ChunkSpansJSON(oneByteOff, spans), *groups, asked))
      << "a chunk digest one byte off";

  using Edit = std::function<void(boost::json::object&)>;
  auto arr = [](boost::json::object& o, const char* k) -> boost::json::array& { return o[k].as_array(); };
  auto num = [](const boost::json::value& v) { return v.to_number<int64_t>(); };
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"another chunk count", [](boost::json::object& o) { o["chunks"] = o["chunks"].to_number<int64_t>() + 1; }},
      {"more chunks than the sizes allow", [](boost::json::object& o) { o["chunks"] = 1 << 30; }},
      {"a group of no chunks",
       [&](boost::json::object& o) {
         // Group 0's count goes to group 1, so the total number of chunks still matches while one
         // group is empty.
         arr(o, "group_chunks")[1] = num(arr(o, "group_chunks")[1]) + num(arr(o, "group_chunks")[0]);
         arr(o, "group_chunks")[0] = 0;
       }},
      {"a group of too many chunks",
       [&](boost::json::object& o) { arr(o, "group_chunks")[0] = platform::kGroupMaxChunks + 1; }},
      {"sizes that do not add up", [&](boost::json::object& o) { arr(o, "group_sizes")[0] = num(arr(o, "group_sizes")[0]) + 1; }},
      {"a group larger than its chunks can be",
       [&](boost::json::object& o) {
         // A chunk holds at most 65536 bytes here, so a group of n chunks can't exceed n * 65536.
         // This is one byte more.
         arr(o, "group_sizes")[0] = num(arr(o, "group_chunks")[0]) * 65536 + 1;
       }},
      {"a group smaller than its chunks can be",
       [&](boost::json::object& o) {
         // Group 0 keeps a single byte and the rest goes to group 1. The sizes still add up to the
         // file, so only the limits for each group can tell.
         const int64_t moved = num(arr(o, "group_sizes")[0]) - 1;
         arr(o, "group_sizes")[0] = 1;
         arr(o, "group_sizes")[1] = num(arr(o, "group_sizes")[1]) + moved;
       }},
      {"a digest missing", [](boost::json::object& o) {
         std::string d(o["group_digests"].as_string());
         // 24 characters are six whole base64 quads, so what remains still splits into quads and
         // the fault is the missing bytes.
         o["group_digests"] = d.substr(0, d.size() - 24);
       }},
      {"arrays of different lengths", [&](boost::json::object& o) { arr(o, "group_sizes").pop_back(); }},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(body).as_object();
    c.edit(v);
    EXPECT_FALSE(client::ParseChunkGroups(boost::json::serialize(v), file.size(), list.sha256)) << c.name;
  }
}

// An answer arrives in pieces cut anywhere (inside a key, a number, a base64
// quad): read piece by piece, it gives what it gives read whole.
TEST(ChunkListParse, ReadAsItArrivesInPiecesOfAnySize) {
  const std::string file = testsupport::PseudoRandom(2 << 20, 11);
  const platform::ChunkList list = cut(file);
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {{"the whole list", syncsrv::ChunkListJSON(list)}, {"by groups", syncsrv::ChunkGroupsJSON(list)}};
  for (const auto& c : cases) {
    // Pieces of 1, 3 and 7 don't line up with base64 quads and so split them at shifting places.
    // 4096 gives pieces that hold many values at once.
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // A reader serves one answer: feed until the body ends, then finish, and only then take the
      // result.
      client::ChunkListReader reader(file.size(), list.sha256);
      for (size_t at = 0; at < c.body.size(); at += piece) {
        // substr stops at the end of the body, so the last piece may be shorter.
        auto fed = reader.feed(std::string_view(c.body).substr(at, piece));
        ASSERT_TRUE(fed) << fed.error();
      }
      auto done = reader.finish();
      ASSERT_TRUE(done) << done.error();
      // The reader finds out from the body which form it was given, and this decides which of the
      // two take calls applies.
      if (reader.byGroups()) {
        const auto groups = reader.takeGroups();
        // The expected groups are worked out anew from the chunks, not read back from the JSON.
        const auto want = platform::GroupChunks(list.chunks);
        ASSERT_EQ(groups.groups.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(groups.groups[i].count, want[i].count);
          EXPECT_EQ(groups.groups[i].bytes, want[i].bytes);
          EXPECT_EQ(groups.groups[i].digest, want[i].digest);
        }
      } else {
        const auto got = reader.takeList();
        ASSERT_EQ(got.chunks.size(), list.chunks.size());
        for (size_t i = 0; i < list.chunks.size(); ++i) {
          EXPECT_EQ(got.chunks[i].length, list.chunks[i].length);
          EXPECT_EQ(got.chunks[i].digest, list.chunks[i].digest);
        }
      }
    }
  }
  // Cut short anywhere, it is refused at the end.
  client::ChunkListReader reader(file.size(), list.sha256);
  const std::string body = syncsrv::ChunkListJSON(list);
  // A prefix of a valid list isn't wrong yet, so feed accepts it. Only finish knows that nothing
  // more will come, and its result must be checked before anything is taken.
  ASSERT_TRUE(reader.feed(std::string_view(body).substr(0, body.size() - 30)));
  EXPECT_FALSE(reader.finish());
}

TEST(ChunkListParse, RangesMergedAndBatched) {
  using client::ByteSpan;
  // Sorted, 0+10 and 10+5 touch and become 0+15, 100+10 and 110+1 become 100+11, 200+1 stands
  // alone, and the empty range at 300 is dropped. Three ranges at two per batch make two batches.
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
  // Ranges of 5 bytes start every 10, so the 5-byte gaps keep them from merging and all 250
  // remain.
  for (uint64_t i = 0; i < 250; ++i) many.push_back({i * 10, 5});
  auto capped = client::BatchRanges(many, client::kRangesPerRequest);
  // At 99 ranges per request, 250 split into 99, 99 and 52.
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(capped[0].size(), 99u);
  EXPECT_EQ(capped[2].size(), 52u);
}

}  // namespace
