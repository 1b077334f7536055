#include "platform/root.hpp"

#include "platform/host.hpp"
#include "platform/names.hpp"
#include "platform/tempfile.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr const char* kNoLinks = "no symbolic links or pipes to make under wine, and the Windows root follows none";

// The names in `dir`, sorted.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string readAll(const platform::OpenedFile& f) {
  std::string got(64, '\0');
  auto n = platform::PRead(f.file.handle(), std::span<char>(got.data(), got.size()), 0);
  got.resize(n ? *n : 0);
  return got;
}

// A root with a file, a folder, links that stay inside and links that lead out,
// and a pipe (where the system has them); a file beside the root that must stay
// out of reach.
struct Tree {
  TempDir dir;
  fs::path root = dir.path() / "root";
  Tree() {
    testsupport::WriteFile(dir.path() / "secret.txt", "secret");
    testsupport::WriteFile(dir.path() / "root2" / "x.txt", "sibling");
    testsupport::WriteFile(root / "a.txt", "a");
    testsupport::WriteFile(root / "sub" / "b.txt", "b");
    if (platform::kWindows) return;
    fs::create_symlink("../a.txt", root / "sub" / "up.txt");          // inside, through ..
    fs::create_symlink("sub", root / "s");                              // folder link, inside
    fs::create_symlink("../secret.txt", root / "out.txt");              // relative, out
    fs::create_symlink(dir.path() / "secret.txt", root / "abs.txt");  // absolute, out
    fs::create_symlink("..", root / "parent");                          // folder link, out
    fs::create_symlink("loop", root / "loop");
    testsupport::MakeFifo(root / "pipe");
  }
};

enum class Want { Ok, Outside, Missing, Refused };

struct ResolveCase {
  const char* name;
  std::string rel;
  Want want;
  std::string content;  // for Ok
};

void expectResolved(const platform::Root& root, const ResolveCase& c) {
  auto f = root.openRead(c.rel);
  switch (c.want) {
    case Want::Ok:
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(readAll(*f), c.content);
      break;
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

TEST(RootTest, ResolutionStaysBeneathTheRoot) {
  Tree t;
  const ResolveCase cases[] = {
      {"plain file", "a.txt", Want::Ok, "a"},
      {"leading separator stays below", "/sub/b.txt", Want::Ok, "b"},
      {"dot-dot that stays inside", "sub/../a.txt", Want::Ok, "a"},
      {"dot-dot out", "../secret.txt", Want::Outside, ""},
      {"sibling named like the root", "../root2/x.txt", Want::Outside, ""},
      {"missing", "nope.txt", Want::Missing, ""},
      {"NUL cuts nothing short", std::string("a.txt\0.png", 10), Want::Refused, ""},
      {"a folder is no file", "sub", Want::Refused, ""},
  };
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    auto root = platform::Root::Open(t.root.string(), resolver);
    ASSERT_TRUE(root);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (resolver == platform::Resolver::Walk ? " (walk)" : " (kernel)"));
      expectResolved(*root, c);
    }
  }
}

TEST(RootTest, LinksAreFollowedOnlyInside) {
  if (platform::kWindows) GTEST_SKIP() << kNoLinks;
  Tree t;
  const ResolveCase cases[] = {
      {"link inside through ..", "sub/up.txt", Want::Ok, "a"},
      {"folder link inside", "s/b.txt", Want::Ok, "b"},
      {"relative link out", "out.txt", Want::Outside, ""},
      {"absolute link out", "abs.txt", Want::Outside, ""},
      {"folder link out", "parent/secret.txt", Want::Outside, ""},
      {"a pipe is refused, never waited on", "pipe", Want::Refused, ""},
      {"link loop", "loop", Want::Refused, ""},
  };
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    auto root = platform::Root::Open(t.root.string(), resolver);
    ASSERT_TRUE(root);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (resolver == platform::Resolver::Walk ? " (walk)" : " (kernel)"));
      expectResolved(*root, c);
    }
  }
}

// A chain of links is followed up to the kernel's own limit of 40, not one more.
TEST(RootTest, LinkChainsUpToTheLimit) {
  if (platform::kWindows) GTEST_SKIP() << kNoLinks;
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

TEST(RootTest, ChangesThroughLinksStayBeneathTheRoot) {
  if (platform::kWindows) GTEST_SKIP() << kNoLinks;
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

    // Inside, they work; removing a link removes the link only.
    ASSERT_TRUE(root->mkdirAll("s/new/deeper"));
    EXPECT_TRUE(fs::is_directory(t.root / "sub" / "new" / "deeper"));
    ASSERT_TRUE(root->removeAll("abs.txt"));
    EXPECT_FALSE(fs::is_symlink(t.root / "abs.txt"));
    EXPECT_EQ(testsupport::ReadFile(t.dir.path() / "secret.txt"), "secret");
    ASSERT_TRUE(root->removeAll("sub"));
    EXPECT_TRUE(fs::is_symlink(t.root / "s")) << "a link to a removed folder stays a link";
  }
}

TEST(RootTest, ChangesStayBeneathTheRoot) {
  for (auto resolver : {platform::Resolver::Auto, platform::Resolver::Walk}) {
    SCOPED_TRACE(resolver == platform::Resolver::Walk ? "walk" : "kernel");
    Tree t;
    auto root = platform::Root::Open(t.root.string(), resolver);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->removeAll(".")) << "the root itself is never removed";
    auto out = root->mkdirAll("../new");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().outside);
    EXPECT_FALSE(fs::exists(t.dir.path() / "new"));

    ASSERT_TRUE(root->mkdirAll("sub/new/deeper"));
    EXPECT_TRUE(fs::is_directory(t.root / "sub" / "new" / "deeper"));
    auto clash = root->mkdirAll("a.txt/x");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().text(), "mkdir " + platform::DisplayPath((t.root / "a.txt").generic_string()) + ": not a directory");
    ASSERT_TRUE(root->rename("a.txt", "sub/new/a.txt"));
    EXPECT_EQ(testsupport::ReadFile(t.root / "sub" / "new" / "a.txt"), "a");
    // A read-only file goes with its folder.
    fs::permissions(t.root / "sub" / "b.txt", fs::perms::owner_read);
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
  // Windows keeps no permission bits.
  if (!platform::kWindows) {
    EXPECT_EQ(fs::status(dir.path() / "f.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  // A failing fill keeps the old file and leaves nothing behind.
  auto failed = root->replace("f.json", options, [](platform::FileHandle) -> std::expected<void, platform::PathError> {
    return std::unexpected(platform::MakePathError("write", "f.json", EIO));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "f.json"), "new");
  // So does a folder in the way.
  fs::create_directory(dir.path() / "d");
  EXPECT_FALSE(root->replace("d", options, [](platform::FileHandle fd) { return platform::WriteAll(fd, "x", "d"); }));
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"d", "f.json"}));
}

// A file made elsewhere gets its name in one step: an open file by a second
// name (linkIn), a scratch file by a move (moveIn); and a replaced file's
// successor is always newer, even when the old one claims a future time.
TEST(RootTest, FinishedFilesTakeTheirPlace) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "state" / "part", "downloaded");
  testsupport::WriteFile(dir.path() / "root" / "f.txt", "old");
  auto state = platform::Root::Open((dir.path() / "state").string());
  auto root = platform::Root::Open((dir.path() / "root").string());
  ASSERT_TRUE(state && root);
  const platform::Root::ReplaceOptions options{0644, ".tmp-", ".tmp"};

  std::optional<platform::OpenedFile> part;
  if (auto opened = state->openRead("part")) part = std::move(*opened);
  ASSERT_TRUE(part);
  auto linked = root->linkIn(part->file.handle(), "f.txt", options);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "root" / "f.txt"), "downloaded");
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "state" / "part"), "downloaded") << "the other name stays";

  auto scratch = platform::CreateTempFile(dir.str(), "scratch-");
  ASSERT_TRUE(scratch) << scratch.error().text();
  ASSERT_TRUE(platform::WriteAll(scratch->handle(), "moved", scratch->path()));
  scratch->close();
  ASSERT_TRUE(root->mkdirAll("sub"));
  auto moved = root->moveIn(scratch->path(), "sub/m.txt", 0644);
  ASSERT_TRUE(moved) << moved.error().text();
  scratch->disown();
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "root" / "sub" / "m.txt"), "moved");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"root", "state"}));

  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(dir.path() / "root" / "f.txt", future);
  auto before = root->lstat("f.txt");
  ASSERT_TRUE(before);
  platform::Root::ReplaceOptions newer = options;
  newer.newerThanReplaced = true;
  part.reset();  // under wine a file still open cannot be replaced
  auto replaced = root->replace("f.txt", newer, [](platform::FileHandle fd) { return platform::WriteAll(fd, "v2", "f.txt"); });
  ASSERT_TRUE(replaced) << replaced.error().text();
  auto after = root->lstat("f.txt");
  ASSERT_TRUE(after);
  EXPECT_GT(after->mtimeNanos, before->mtimeNanos);
  EXPECT_LE(after->mtimeNanos - before->mtimeNanos, 1000) << "by the smallest step the file system keeps";
  EXPECT_EQ(namesIn(dir.path() / "root"), (std::set<std::string>{"f.txt", "sub"}));
}

// A replacing file ends later than the file it replaced by the smallest step
// the file system keeps, also when its own time is exactly the old one's (a
// write in the same clock tick); a file already later keeps its own time.
TEST(RootTest, ReplacementEndsStrictlyNewer) {
  const int64_t step = platform::kWindows ? 100 : 1;  // the file system's finest time step
  constexpr int64_t kOld = 1'700'000'000'000'000'500;
  struct Case {
    const char* name;
    int64_t own;  // the new file's time once written
    int64_t want;
  };
  const Case cases[] = {
      {"own time equal to the replaced one: one step past", kOld, kOld + step},
      {"own time earlier: one step past", kOld - 3600'000'000'000, kOld + step},
      {"own time one step later: kept", kOld + step, kOld + step},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = platform::Root::Open(dir.str());
    ASSERT_TRUE(root);
    testsupport::WriteFile(dir.path() / "f.txt", "v1");
    ASSERT_TRUE(testsupport::SetMtime(dir.path() / "f.txt", kOld));
    platform::Root::ReplaceOptions options;
    options.newerThanReplaced = true;
    auto replaced = root->replace("f.txt", options, [&c](platform::FileHandle fd) -> std::expected<void, platform::PathError> {
      if (auto w = platform::WriteAll(fd, "v2", "f.txt"); !w) return w;
      EXPECT_TRUE(testsupport::SetMtime(fd, c.own));
      return {};
    });
    ASSERT_TRUE(replaced) << replaced.error().text();
    auto after = root->lstat("f.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mtimeNanos, c.want);
    EXPECT_EQ(testsupport::ReadFile(dir.path() / "f.txt"), "v2");
  }
}

// Appends land at the end of a plain file of its own below the root, and nowhere else.
TEST(RootTest, AppendsOnlyToAFileOfItsOwn) {
  TempDir dir;
  auto root = platform::Root::Open(dir.str());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->mkdirAll("log"));
  for (const char* line : {"one\n", "two\n"}) {
    auto f = root->openAppend("log/a.log", 0644);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(platform::WriteAll(f->handle(), line, "a.log"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "log" / "a.log"), "one\ntwo\n");
  auto folder = root->openAppend("log", 0644);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  fs::create_hard_link(dir.path() / "log" / "a.log", dir.path() / "other.log");
  auto linked = root->openAppend("log/a.log", 0644);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, EMLINK);
}

// Paths past Windows' old 260-character limit work like any other.
TEST(RootTest, LongPaths) {
  TempDir dir;
  auto root = platform::Root::Open(dir.str());
  ASSERT_TRUE(root);
  std::string folder;
  for (int i = 0; i < 5; ++i) folder += (folder.empty() ? "" : "/") + std::string(60, static_cast<char>('a' + i));
  const std::string file = folder + "/" + std::string(80, 'f') + ".txt";
  ASSERT_GT(root->full(file).size(), 400u);
  ASSERT_TRUE(root->mkdirAll(folder));
  auto w = root->replace(file, {}, [](platform::FileHandle fd) { return platform::WriteAll(fd, "deep", "f"); });
  ASSERT_TRUE(w) << w.error().text();
  auto f = root->openRead(file);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(readAll(*f), "deep");
  ASSERT_TRUE(root->rename(file, "near.txt"));
  EXPECT_TRUE(root->stat("near.txt"));
  ASSERT_TRUE(root->removeAll(std::string(60, 'a')));
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"near.txt"}));
}

// Names Windows cannot keep as plain names. There each is refused, or reaches
// the same file as here; on Linux they are ordinary names. Either way the file
// stays below the root.
TEST(RootTest, HostileNamesStayInside) {
  struct Case {
    const char* name;
    std::string rel;
    bool windowsRefuses;
  };
  const Case cases[] = {
      {"device name", "CON", true},
      {"device name, lower case, extension", "con.txt", true},
      {"device name, trailing blank", "NUL ", true},
      {"device name, two extensions", "lpt1.tar.gz", true},
      {"device name, superscript digit", "COM\xC2\xB9", true},
      {"console device", "conout$", true},
      {"device name as a folder", "aux/x.txt", true},
      {"default data stream", "a.txt::$DATA", true},
      {"named stream", "a.txt:hidden", true},
      {"drive-relative path", "C:x", true},
      {"trailing dot", "a.txt.", true},
      {"trailing blank", "a.txt ", true},
      {"folder with a trailing dot", "d./x.txt", true},
      {"wildcard", "a*.txt", true},
      {"redirection characters", "a<b>.txt", true},
      {"control character", "a\x01.txt", true},
      {"device namespace", "//./COM1", true},
      {"long-path namespace", "//?/C:/x", true},
      {"long-path namespace, backslashes", "\\\\?\\C:\\x", true},
      {"UNC path", "//server/share/x", true},
      {"8.3 look-alike that is the long name", "a~1.txt", false},
      {"longer than a device name", "CONSOLE.txt", false},
      {"COM without a digit", "COMA", false},
      {"dots inside", "a.b.txt", false},
      {"trailing dot-dot cleaned away", "x/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::WindowsRefusesPath(c.rel), c.windowsRefuses) << c.rel;
    TempDir dir;
    const fs::path rootDir = dir.path() / "root";
    fs::create_directory(rootDir);
    auto root = platform::Root::Open(rootDir.string());
    ASSERT_TRUE(root);
    const std::string parent = platform::DirName(c.rel);
    const auto made = parent == "." ? std::expected<void, platform::PathError>{} : root->mkdirAll(parent);
    auto w = made ? root->replace(c.rel, {}, [](platform::FileHandle fd) { return platform::WriteAll(fd, "x", "f"); })
                  : std::expected<void, platform::PathError>(std::unexpected(made.error()));
    if (platform::kWindows && c.windowsRefuses) {
      ASSERT_FALSE(w) << c.rel;
      EXPECT_FALSE(w.error().outside);
      EXPECT_EQ(w.error().code, EINVAL) << w.error().text();
      auto r = root->openRead(c.rel);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ENOENT) << r.error().text();
      EXPECT_TRUE(namesIn(rootDir).empty());
    } else if (c.rel == "x/..") {
      EXPECT_FALSE(w) << "the root itself is never replaced";
    } else {
      ASSERT_TRUE(w) << w.error().text();
      auto r = root->openRead(c.rel);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(readAll(*r), "x");
      EXPECT_FALSE(namesIn(rootDir).empty());
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"root"})) << "nothing beside the root";
  }
}

// Letter case: Windows reaches one file by names that differ only in case, and
// making the other spelling makes nothing new; Linux keeps both.
TEST(RootTest, LetterCaseFollowsTheFileSystem) {
  TempDir dir;
  auto root = platform::Root::Open(dir.str());
  ASSERT_TRUE(root);
  for (const char* name : {"f.txt", "F.TXT"}) {
    ASSERT_TRUE(root->replace(name, {}, [&](platform::FileHandle fd) { return platform::WriteAll(fd, name, "f"); }));
  }
  ASSERT_TRUE(root->mkdirAll("d/e"));
  ASSERT_TRUE(root->mkdirAll("D/E"));
  EXPECT_EQ(namesIn(dir.path()).size(), platform::kWindows ? 2u : 4u);
  auto f = root->openRead("f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), platform::kWindows ? "F.TXT" : "f.txt");
}

}  // namespace
