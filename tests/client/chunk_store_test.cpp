#include "client/chunk_store.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
  again.useParams(platform::ChunkParams{1024, 4096, 16384});
  EXPECT_EQ(again.files(), 0u);

  // Damaged: cut short, or a record whose lengths do not add up. Read as empty.
  const std::string saved = testsupport::ReadFile(dir.path() / "chunks");
  testsupport::WriteFile(dir.path() / "chunks", saved.substr(0, saved.size() - 3));
  EXPECT_EQ(client::ChunkStore::Load(*stateDir).files(), 0u);
  std::string bad = saved;
  bad[bad.find("b.bin") + 5] ^= 1;  // the size of b.bin
  testsupport::WriteFile(dir.path() / "chunks", bad);
  EXPECT_EQ(client::ChunkStore::Load(*stateDir).files(), 0u);
}

}  // namespace
