#include "platform/root.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A root with a file, a folder, links that stay inside and links that lead out,
// and a pipe; a file beside the root that must stay out of reach.
struct Tree {
  TempDir dir;
  fs::path root = dir.path() / "root";
  Tree() {
    testsupport::WriteFile(dir.path() / "secret.txt", "secret");
    testsupport::WriteFile(dir.path() / "root2" / "x.txt", "sibling");
    testsupport::WriteFile(root / "a.txt", "a");
    testsupport::WriteFile(root / "sub" / "b.txt", "b");
    fs::create_symlink("../a.txt", root / "sub" / "up.txt");          // inside, through ..
    fs::create_symlink("sub", root / "s");                              // folder link, inside
    fs::create_symlink("../secret.txt", root / "out.txt");              // relative, out
    fs::create_symlink(dir.path() / "secret.txt", root / "abs.txt");  // absolute, out
    fs::create_symlink("..", root / "parent");                          // folder link, out
    fs::create_symlink("loop", root / "loop");
    ::mkfifo((root / "pipe").c_str(), 0600);
  }
};

enum class Want { Ok, Outside, Missing, Refused };

TEST(RootTest, ResolutionStaysBeneathTheRoot) {
  Tree t;
  struct Case {
    const char* name;
    std::string rel;
    Want want;
    std::string content;  // for Ok
  };
  const Case cases[] = {
      {"plain file", "a.txt", Want::Ok, "a"},
      {"leading separator stays below", "/sub/b.txt", Want::Ok, "b"},
      {"link inside through ..", "sub/up.txt", Want::Ok, "a"},
      {"folder link inside", "s/b.txt", Want::Ok, "b"},
      {"dot-dot that stays inside", "sub/../a.txt", Want::Ok, "a"},
      {"dot-dot out", "../secret.txt", Want::Outside, ""},
      {"sibling named like the root", "../root2/x.txt", Want::Outside, ""},
      {"relative link out", "out.txt", Want::Outside, ""},
      {"absolute link out", "abs.txt", Want::Outside, ""},
      {"folder link out", "parent/secret.txt", Want::Outside, ""},
      {"missing", "nope.txt", Want::Missing, ""},
      {"NUL cuts nothing short", std::string("a.txt\0.png", 10), Want::Refused, ""},
      {"a pipe is refused, never waited on", "pipe", Want::Refused, ""},
      {"a folder is no file", "sub", Want::Refused, ""},
      {"link loop", "loop", Want::Refused, ""},
  };
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    auto root = platform::Root::Open(t.root.string(), resolver);
    ASSERT_TRUE(root);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (resolver == platform::Resolver::Walk ? " (walk)" : " (kernel)"));
      auto f = root->openRead(c.rel);
      switch (c.want) {
        case Want::Ok: {
          ASSERT_TRUE(f) << f.error().text();
          std::string got(64, '\0');
          got.resize(static_cast<size_t>(::pread(f->file.handle(), got.data(), got.size(), 0)));
          EXPECT_EQ(got, c.content);
          break;
        }
        case Want::Outside:
          ASSERT_FALSE(f);
          EXPECT_TRUE(f.error().outside) << f.error().text();
          break;
        case Want::Missing:
          ASSERT_FALSE(f);
          EXPECT_EQ(f.error().code, ENOENT);
          EXPECT_FALSE(f.error().outside);
          break;
        case Want::Refused:
          ASSERT_FALSE(f);
          EXPECT_FALSE(f.error().outside) << f.error().text();
          break;
      }
    }
  }
}

// A chain of links is followed up to the kernel's own limit of 40, not one more.
TEST(RootTest, LinkChainsUpToTheLimit) {
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    SCOPED_TRACE(resolver == platform::Resolver::Walk ? "walk" : "kernel");
    TempDir dir;
    testsupport::WriteFile(dir.path() / "a.txt", "a");
    // l<i> -> l<i+1> -> ... -> l41 -> a.txt: opening l<i> follows 42 - i links.
    fs::create_symlink("a.txt", dir.path() / "l41");
    for (int i = 40; i >= 1; --i) fs::create_symlink("l" + std::to_string(i + 1), dir.path() / ("l" + std::to_string(i)));
    auto root = platform::Root::Open(dir.str(), resolver);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->openRead("l2")) << "40 links";
    auto over = root->openRead("l1");
    ASSERT_FALSE(over) << "41 links";
    EXPECT_EQ(over.error().code, ELOOP);
  }
}

TEST(RootTest, ChangesStayBeneathTheRoot) {
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    SCOPED_TRACE(resolver == platform::Resolver::Walk ? "walk" : "kernel");
    Tree t;
    auto root = platform::Root::Open(t.root.string(), resolver);
    ASSERT_TRUE(root);
    // Through a link that leads out, nothing is made, moved or removed.
    auto made = root->mkdirAll("parent/new/deeper");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().outside);
    EXPECT_FALSE(fs::exists(t.dir.path() / "new"));
    auto moved = root->rename("parent/secret.txt", "stolen.txt");
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().outside);
    auto removed = root->removeAll("parent/secret.txt");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().outside);
    EXPECT_FALSE(root->removeAll(".")) << "the root itself is never removed";

    // Inside, they work; removing a link removes the link only.
    ASSERT_TRUE(root->mkdirAll("s/new/deeper"));
    EXPECT_TRUE(fs::is_directory(t.root / "sub" / "new" / "deeper"));
    auto clash = root->mkdirAll("a.txt/x");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().text(), "mkdir " + (t.root / "a.txt").string() + ": not a directory");
    ASSERT_TRUE(root->rename("a.txt", "sub/new/a.txt"));
    EXPECT_EQ(testsupport::ReadFile(t.root / "sub" / "new" / "a.txt"), "a");
    ASSERT_TRUE(root->removeAll("abs.txt"));
    EXPECT_FALSE(fs::is_symlink(t.root / "abs.txt"));
    EXPECT_EQ(testsupport::ReadFile(t.dir.path() / "secret.txt"), "secret");
    ASSERT_TRUE(root->removeAll("sub"));
    EXPECT_FALSE(fs::exists(t.root / "sub"));
    EXPECT_EQ(root->removeAll("sub").error().code, ENOENT);
  }
}

TEST(RootTest, ReplaceIsWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "f.json", "old content that is longer");
  auto root = platform::Root::Open(dir.str());
  ASSERT_TRUE(root);
  const platform::Root::ReplaceOptions options{0644, "f.json.", ".tmp"};
  auto ok = root->replace("f.json", options, [](platform::FileHandle fd) { return platform::WriteAll(fd, "new", "f.json"); });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "f.json"), "new");
  EXPECT_EQ(fs::status(dir.path() / "f.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A failing fill keeps the old file and leaves nothing behind.
  auto failed = root->replace("f.json", options, [](int) -> std::expected<void, platform::PathError> {
    return std::unexpected(platform::MakePathError("write", "f.json", EIO));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "f.json"), "new");
  // So does a folder in the way.
  fs::create_directory(dir.path() / "d");
  EXPECT_FALSE(root->replace("d", options, [](platform::FileHandle fd) { return platform::WriteAll(fd, "x", "d"); }));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"d", "f.json"}));
}

}  // namespace
