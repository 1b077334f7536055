#include "client/chunk_store.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

using testsupport::TempDir;

platform::Chunk chunk(uint32_t length, unsigned char tag) {
  platform::Chunk c;
  c.length = length;
  c.digest.fill(tag);
  return c;
}

TEST(ChunkStore, FindsChunksAcrossFilesAndSurvivesASaveOrDamage) {
  TempDir dir;
  auto stateDir = platform::Root::Open(dir.str());
  ASSERT_TRUE(stateDir);
  client::ChunkStore store = client::ChunkStore::Load(*stateDir);
  EXPECT_EQ(store.files(), 0u);
  const std::vector<platform::Chunk> a = {chunk(100, 1), chunk(50, 2)};
  const std::vector<platform::Chunk> b = {chunk(70, 3)};
  store.record("dir/a.bin", 150, 11, a);
  store.record("b.bin", 70, 22, b);
  auto found = store.find(a[1].digest, 50);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "dir/a.bin");
  EXPECT_EQ(found->offset, 100u);
  EXPECT_EQ(found->fileMtimeNanos, 11);
  EXPECT_FALSE(store.find(a[1].digest, 51)) << "same digest, other length";
  EXPECT_TRUE(store.chunksOf("b.bin", 70, 22));
  EXPECT_FALSE(store.chunksOf("b.bin", 70, 23));

  ASSERT_TRUE(store.save(*stateDir));
  client::ChunkStore again = client::ChunkStore::Load(*stateDir);
  EXPECT_EQ(again.files(), 2u);
  ASSERT_TRUE(again.find(b[0].digest, 70));
  EXPECT_EQ(again.find(b[0].digest, 70)->path, "b.bin");

  // A record replaced, pruned or of other sizes is gone.
  again.record("b.bin", 150, 33, a);
  EXPECT_EQ(again.find(b[0].digest, 70), std::nullopt);
  again.prune([](std::string_view path, int64_t, int64_t) { return path != "dir/a.bin"; });
  EXPECT_EQ(again.files(), 1u);
  EXPECT_EQ(again.find(a[0].digest, 100)->path, "b.bin");
  // Sizes the client does not take are not taken: the records stay.
  for (const platform::ChunkParams p : {platform::ChunkParams{1024, 8192, 65536}, platform::ChunkParams{2048, 4096, 65536},
                                        platform::ChunkParams{8192, 16384, 32u << 20}, platform::ChunkParams{64, 128, 256}}) {
    SCOPED_TRACE(std::to_string(p.minSize) + "/" + std::to_string(p.avgSize) + "/" + std::to_string(p.maxSize));
    EXPECT_FALSE(again.useParams(p));
    EXPECT_EQ(again.files(), 1u);
    EXPECT_EQ(again.params().minSize, platform::ChunkParams{}.minSize);
  }
  EXPECT_TRUE(again.useParams(platform::ChunkParams{2048, 8192, 16u << 20}));
  EXPECT_EQ(again.files(), 0u);

  // Damaged: cut short, or a record whose lengths do not add up. Read as empty.
  const std::string saved = testsupport::ReadFile(dir.path() / "chunks");
  testsupport::WriteFile(dir.path() / "chunks", saved.substr(0, saved.size() - 3));
  EXPECT_EQ(client::ChunkStore::Load(*stateDir).files(), 0u);
  std::string bad = saved;
  bad[bad.find("b.bin") + 5] ^= 1;  // the size of b.bin
  testsupport::WriteFile(dir.path() / "chunks", bad);
  EXPECT_EQ(client::ChunkStore::Load(*stateDir).files(), 0u);

  // Kept by an older client with sizes this one does not take: read as empty,
  // and replaced at the next save.
  std::string tiny = saved;
  const uint32_t tinyMin = 64;
  std::memcpy(tiny.data() + std::string_view("syncsrv-client chunks 1\n").size(), &tinyMin, sizeof tinyMin);
  testsupport::WriteFile(dir.path() / "chunks", tiny);
  client::ChunkStore fromTiny = client::ChunkStore::Load(*stateDir);
  EXPECT_EQ(fromTiny.files(), 0u);
  EXPECT_EQ(fromTiny.params().minSize, platform::ChunkParams{}.minSize);
  ASSERT_TRUE(fromTiny.save(*stateDir));
  EXPECT_NE(testsupport::ReadFile(dir.path() / "chunks"), tiny);
}

}  // namespace
