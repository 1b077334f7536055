// Lexical path rules on both systems (Windows adds volumes, backslashes and
// paths that are rooted without being absolute), and the file operations on
// real files in a scratch folder.
#include "platform/fs.hpp"

#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Which system a row's expectations hold on. The same input can need two rows: "C:/x/.." cleans to
// "C:" on POSIX, where the colon is an ordinary character, but to "C:/" on Windows.
enum class On { Both, Posix, Windows };

// A Windows row gives true == kWindows and a POSIX row false == kWindows, so each runs on its own
// system only.
bool runsHere(On on) {
  if (on == On::Both) return true;
  return (on == On::Windows) == platform::kWindows;
}

// DirName cleans whatever precedes the last separator, while BaseName takes the last element
// uncleaned after dropping trailing separators. So "a//b/./c/" has dir "a/b/c" and base "c", and
// "x/.." has dir "x" and base ".."; joining the two need not give the path back.
TEST(PathRules, CleanDirBaseAbs) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
    bool abs;
    On on;
  };
  const Case cases[] = {
      {"", ".", ".", ".", false, On::Both},
      {".", ".", ".", ".", false, On::Both},
      {"a/b/../c", "a/c", "a", "c", false, On::Both},
      {"a//b/./c/", "a/b/c", "a/b/c", "c", false, On::Both},
      {"../../x", "../../x", "../..", "x", false, On::Both},
      {"a/../../x", "../x", "..", "x", false, On::Both},
      {"x/..", ".", "x", "..", false, On::Both},
      {"./.././y/", "../y", "../y", "y", false, On::Both},

      {"/", "/", "/", "/", true, On::Posix},
      {"/a/../..", "/", "/", "..", true, On::Posix},
      {"//a//b", "/a/b", "/a", "b", true, On::Posix},
      {"a\\b/../c", "c", ".", "c", false, On::Posix},
      {"C:/x/..", "C:", "C:/x", "..", false, On::Posix},
      {"a/../c:/x", "c:/x", "c:", "x", false, On::Posix},

      // A drive: "C:/" is its root, "C:x" is relative to the drive's own working directory.
      {"C:/", "C:/", "C:/", "/", true, On::Windows},
      {"C:\\a\\..\\..", "C:/", "C:/", "..", true, On::Windows},
      {"c:\\Users\\\\me\\.\\", "c:/Users/me", "c:/Users/me", ".", true, On::Windows},
      {"C:", "C:.", "C:.", ".", false, On::Windows},
      {"C:x/../../y", "C:../y", "C:..", "y", false, On::Windows},
      {"C:/x/..", "C:/", "C:/x", "..", true, On::Windows},
      {"a\\b/../c", "a/c", "a", "c", false, On::Windows},
      // One separator roots a path on the working directory's volume: not absolute.
      {"/x", "/x", "/", "x", false, On::Windows},
      {"\\x\\\\y\\", "/x/y", "/x/y", "y", false, On::Windows},
      {"/a/../..", "/", "/", "..", false, On::Windows},
      // A UNC share is part of the root.
      {"//server/share", "//server/share/", "//server/share/", "/", true, On::Windows},
      {"\\\\server\\share\\a\\..\\..", "//server/share/", "//server/share/", "..", true, On::Windows},
      {"//server/share/a//b", "//server/share/a/b", "//server/share/a", "b", true, On::Windows},
      {"//server", "/server", "/", "server", false, On::Windows},
      // Cleaning never turns a relative path into one on a drive.
      {"a/../c:/x", "./c:/x", "./c:", "x", false, On::Windows},
  };
  for (const Case& c : cases) {
    if (!runsHere(c.on)) continue;
    SCOPED_TRACE(std::string("path \"") + c.in + "\"");
    EXPECT_EQ(platform::CleanPath(c.in), c.clean);
    EXPECT_EQ(platform::DirName(c.in), c.dir);
    EXPECT_EQ(platform::BaseName(c.in), c.base);
    EXPECT_EQ(platform::IsAbsPath(c.in), c.abs);
    // The normal form is a fixed point and names the same place.
    EXPECT_EQ(platform::CleanPath(c.clean), c.clean);
    EXPECT_EQ(platform::IsAbsPath(c.clean), c.abs);
  }
}

// Empty elements are dropped, the rest joined with "/" and the result cleaned: "a", "", "../b"
// becomes "a/../b" and then "b". Nothing but empty elements gives an empty string, not ".". A join
// must not create a new kind of root either: "/" with "/server/share" keeps a single leading
// slash, and on Windows "C:" with "x" stays drive-relative as "C:x".
TEST(PathRules, Join) {
  struct Case {
    // The backing arrays live as long as `cases` because the rows are brace-initialised in place.
    // A row copied somewhere that outlives the table would dangle.
    std::initializer_list<std::string_view> elems;
    const char* want;
    On on;
  };
  const Case cases[] = {
      {{"a", "b"}, "a/b", On::Both},
      {{"", ""}, "", On::Both},
      {{"a", "", "../b"}, "b", On::Both},
      {{"/a", "b/"}, "/a/b", On::Both},
      {{"/", "/server/share"}, "/server/share", On::Both},
      {{"", "x", "/y"}, "x/y", On::Both},
      {{"C:", "x"}, "C:/x", On::Posix},
      {{"C:", "x"}, "C:x", On::Windows},
      {{"C:", "/x"}, "C:/x", On::Windows},
      {{"C:/", "x\\y"}, "C:/x/y", On::Windows},
      {{"C:/base", "..\\..\\x"}, "C:/x", On::Windows},
      {{"\\", "\\server\\share"}, "/server/share", On::Windows},
      {{"//server/share", "..", "x"}, "//server/share/x", On::Windows},
      {{"C:/base", "a/../c:/x"}, "C:/base/c:/x", On::Windows},
  };
  for (const Case& c : cases) {
    if (!runsHere(c.on)) continue;
    std::string shown;
    // Quoting each element keeps empty ones visible in a failure message.
    for (std::string_view e : c.elems) shown.append("\"").append(e).append("\" ");
    SCOPED_TRACE(shown);
    EXPECT_EQ(platform::JoinPath(c.elems), c.want);
  }
}

// The working directory and the program's own path come back absolute in the
// program's form, and relative paths are completed from the former.
TEST(PathRules, AbsPathUsesTheWorkingDirectory) {
  auto wd = platform::WorkingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(platform::IsAbsPath(*wd)) << *wd;
  EXPECT_EQ(platform::CleanPath(*wd), *wd);
  // Completion and cleaning both apply: the "x/.." part vanishes, leaving the working directory
  // plus "y".
  EXPECT_EQ(platform::AbsPath("x/../y"), platform::JoinPath({*wd, "y"}));

  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(platform::IsAbsPath(*exe)) << *exe;
  // Matching only the prefix lets a suffix such as ".exe" through, but the test binary's name must
  // still begin this way, so renaming the build target breaks this line.
  EXPECT_TRUE(platform::BaseName(*exe).starts_with("platform_fs_test")) << *exe;
  EXPECT_EQ(platform::KindOf(*exe), platform::FileKind::Regular);

  if (!platform::kWindows) return;
  // "/x" lands on the working directory's drive, "C:x" on that drive's working directory.
  const std::string drive = wd->substr(0, 2);
  // The drive prefix comes from the working directory itself, so the expectation holds on
  // whichever drive the tests run.
  EXPECT_EQ(platform::AbsPath("/x/./y"), drive + "/x/y");
  EXPECT_EQ(platform::AbsPath(drive + "y"), platform::JoinPath({*wd, "y"}));
  // The share belongs to the root, so ".." cannot climb above it and "x" lands directly beneath.
  EXPECT_EQ(platform::AbsPath("\\\\server\\share\\..\\x"), "//server/share/x");
}

// An unset variable reads as nullopt. HomeDir signals a missing home with an empty string instead,
// which skips the remaining checks.
TEST(Env, VariablesAndHome) {
  EXPECT_EQ(platform::GetEnv("SYNCSRV_FS_TEST_NEVER_SET"), std::nullopt);
  auto path = platform::GetEnv("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->empty());

  const std::string home = platform::HomeDir();
  if (home.empty()) GTEST_SKIP() << "no home directory in this environment";
  EXPECT_TRUE(platform::IsAbsPath(home)) << home;
  if (platform::kWindows) {
    EXPECT_EQ(home.find('\\'), std::string::npos) << home;
  }
}

// A scratch folder named in the program's form.
class FsTest : public ::testing::Test {
 protected:
  // Two random numbers in the name keep concurrent test runs out of each other's folders.
  void SetUp() override {
    std::random_device rd;
    dir_ = stdfs::temp_directory_path() / ("syncsrv-fs-" + std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(dir_);
  }
  // The error_code overload keeps a failed cleanup from throwing out of the fixture. remove_all
  // deletes symbolic links themselves, not what they point to.
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // Goes through UTF-8 rather than string(), which on Windows would convert to the active code
  // page and could mangle names such as "ä". The generic form supplies the forward slashes.
  static std::string programForm(const stdfs::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
  }
  // `rel` is UTF-8 with "/".
  stdfs::path native(std::string_view rel) const {
    return dir_ / stdfs::path(std::u8string(rel.begin(), rel.end())).make_preferred();
  }
  // `rel` is appended uncleaned, so tests can hand spellings like "./d/../f" or a trailing slash
  // straight to the function under test.
  std::string path(std::string_view rel = {}) const {
    return rel.empty() ? programForm(dir_) : programForm(dir_) + "/" + std::string(rel);
  }
  // Parent folders are made as needed. Binary mode keeps sizes exact on Windows, and the temporary
  // stream closes at the end of the statement, so the content is in place before the test goes on.
  void write(std::string_view rel, std::string_view content) const {
    stdfs::create_directories(native(rel).parent_path());
    std::ofstream(native(rel), std::ios::binary) << content;
  }

  stdfs::path dir_;
};

// With "f" a regular file, creating "f/g/h" must fail naming "f", the element in the way, rather
// than the full path requested.
TEST_F(FsTest, MkdirAllCreatesParentsAndNamesTheBlocker) {
  ASSERT_TRUE(platform::MkdirAll(path("a/b/c")).has_value());
  EXPECT_EQ(platform::KindOf(path("a/b/c")), platform::FileKind::Directory);
  EXPECT_TRUE(platform::MkdirAll(path("a/b/c/")).has_value()) << "existing folder";

  write("f", "x");
  auto r = platform::MkdirAll(path("f/g/h"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_EQ(r.error().text(), "mkdir " + platform::DisplayPath(path("f")) + ": " + platform::ErrnoText(ENOTDIR));
}

// Byte order of UTF-8 names, whatever order the system lists them in
// ("Z" before "a", "b.txt" before the folder "b"'s contents, "ä" last).
TEST_F(FsTest, ListingsAndWalksAreInByteOrder) {
  // Every file has a different size, from 1 to 6 bytes, so the walk's size column also proves
  // which file each entry describes.
  write("a", "1");
  write("Z", "22");
  write("b.txt", "333");
  write("b/c", "4444");
  write("b/d/e", "55555");
  write("\xC3\xA4", "666666");
  // An empty folder shows up in the listing and in the directory walk, but contributes nothing to
  // the file walk.
  stdfs::create_directories(native("f"));

  auto listed = platform::ReadDirSorted(path());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& e : *listed) {
    names.push_back(e.name);
    const bool folder = e.name == "b" || e.name == "f";
    EXPECT_EQ(e.type, folder ? platform::EntryType::Directory : platform::EntryType::Regular) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "b.txt", "f", "\xC3\xA4"}));

  std::vector<std::pair<std::string, int64_t>> files;
  platform::WalkNoFollow(path(), [&](std::string_view rel, const platform::PathInfo& info) {
    files.emplace_back(rel, info.size);
    EXPECT_EQ(info.type, platform::EntryType::Regular) << rel;
    // The bound is 1.5e9 seconds expressed in nanoseconds. A current Unix time given in
    // microseconds or coarser units falls far below it, so a unit mix-up fails here.
    EXPECT_GT(info.mtimeNanos, int64_t{1'500'000'000} * 1'000'000'000) << rel;
  });
  // Order follows the whole relative path, not folder by folder: "b.txt" precedes "b/c" because
  // "." (0x2E) sorts before "/" (0x2F). The listing above has "b" before "b.txt" instead, since
  // there the bare names are compared.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, int64_t>>{
                       {"Z", 2}, {"a", 1}, {"b.txt", 3}, {"b/c", 4}, {"b/d/e", 5}, {"\xC3\xA4", 6}}));

  std::vector<std::string> dirs;
  platform::Walk(path(), {.files = false, .directories = true},
                 [&](std::string_view rel, const platform::PathInfo& info) {
                   dirs.emplace_back(rel);
                   EXPECT_EQ(info.type, platform::EntryType::Directory) << rel;
                 });
  // With directories requested, the root itself comes first under an empty path.
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "b", "b/d", "f"}));

  // A root that is a file is reported once, with an empty path.
  std::vector<std::string> single;
  platform::WalkNoFollow(path("b/c"), [&](std::string_view rel, const platform::PathInfo& info) {
    single.emplace_back(rel);
    EXPECT_EQ(info.size, 4);
  });
  EXPECT_EQ(single, std::vector<std::string>{""});
}

// Both systems must report the same errno values and the same "open path: reason" text, so callers
// need no Windows branch.
TEST_F(FsTest, ListingErrorsReadAsOnPosix) {
  write("file", "x");
  struct Case {
    const char* rel;
    int code;
  };
  for (const Case& c : {Case{"missing", ENOENT}, Case{"file", ENOTDIR}}) {
    SCOPED_TRACE(c.rel);
    auto r = platform::ReadDirSorted(path(c.rel));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text(), "open " + platform::DisplayPath(path(c.rel)) + ": " + platform::ErrnoText(c.code));
  }
}

TEST_F(FsTest, StatTellsKindSizeAndIdentity) {
  write("f", "hello");
  // The "d/.." spellings below need this folder: a POSIX lookup enters `d` before stepping back
  // out, and fails if it is missing.
  stdfs::create_directories(native("d"));
  auto f = platform::Stat(path("f"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->type, platform::EntryType::Regular);
  EXPECT_EQ(f->size, 5);
  auto again = platform::Lstat(path("./d/../f"));
  ASSERT_TRUE(again.has_value());
  // Inode and device together identify a file, so a different spelling, and Lstat in place of
  // Stat, must give the same pair.
  EXPECT_EQ(again->inode, f->inode);
  EXPECT_EQ(again->device, f->device);
  EXPECT_EQ(again->mtimeNanos, f->mtimeNanos);

  auto d = platform::Stat(path("d"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, platform::EntryType::Directory);
  EXPECT_NE(d->inode, f->inode);

  auto missing = platform::Lstat(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().op, "lstat");
  // KindOf has no error result; a path that does not exist is simply the kind Missing.
  EXPECT_EQ(platform::KindOf(path("nope")), platform::FileKind::Missing);
  EXPECT_EQ(platform::KindOf(path("d")), platform::FileKind::Directory);

  // The resolved spelling names the same file.
  auto real = platform::ResolveSymlinks(path("d/../f"));
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(platform::IsAbsPath(*real)) << *real;
  auto viaReal = platform::Stat(*real);
  ASSERT_TRUE(viaReal.has_value()) << *real;
  // Identity is compared instead of text because the temp folder may itself be reached through a
  // link, making the resolved path differ from path("f").
  EXPECT_EQ(viaReal->inode, f->inode);
}

TEST_F(FsTest, RemoveTakesFilesReadOnlyFilesAndEmptyFolders) {
  write("f", "x");
  write("ro", "x");
  // Clearing the write bits sets the read-only attribute on Windows, which makes a plain delete
  // fail there. On POSIX the containing folder's permissions decide, so the file's own mode does
  // not matter.
  stdfs::permissions(native("ro"), stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
                     stdfs::perm_options::remove);
  write("full/x", "x");
  stdfs::create_directories(native("empty"));

  struct Case {
    const char* rel;
    int code;  // 0: removed
  };
  for (const Case& c : {Case{"f", 0}, Case{"ro", 0}, Case{"empty", 0}, Case{"full", ENOTEMPTY}, Case{"gone", ENOENT}}) {
    SCOPED_TRACE(c.rel);
    auto r = platform::Remove(path(c.rel));
    if (c.code == 0) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(platform::KindOf(path(c.rel)), platform::FileKind::Missing);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text(), "remove " + platform::DisplayPath(path(c.rel)) + ": " + platform::ErrnoText(c.code));
    }
  }
}

// Whole files past the size where AllocateBig maps memory, appended through a handle.
TEST_F(FsTest, WriteAllAndReadWholeFileRoundTrip) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks identical. Adding i
  // / 4096 shifts each block by one, so swapped or repeated neighbouring blocks show up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  {
    auto f = platform::OpenAppend(path("big"), 0644);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(platform::WriteAll(f->handle(), content, path("big")).has_value());
  }
  auto read = platform::ReadWholeFile(path("big"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->view() == content);
  // A failed read turns into an empty string, which cannot equal the content, so it fails the
  // comparison without touching a missing value.
  EXPECT_EQ(platform::ReadFile(path("big")).value_or(""), content);

  auto dir = platform::ReadFile(path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().code, EISDIR);
}

// Links below the root are entries of their own, never entered; the root
// itself is followed only when asked.
TEST_F(FsTest, WalkNeverFollowsLinksBelowTheRoot) {
  // The link's target lies outside "tree", so "x" could only appear in that walk if the link were
  // followed.
  write("real/x", "x");
  stdfs::create_directories(native("tree"));
  std::error_code ec;
  stdfs::create_directory_symlink(native("real"), native("tree/link"), ec);
  // Attempted only after the first link succeeds, so `ec` still holds the first failure for the
  // skip message. Creating links can need a privilege on Windows.
  if (!ec) stdfs::create_directory_symlink(native("real"), native("rootlink"), ec);
  if (ec || !stdfs::is_symlink(native("tree/link"))) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  std::vector<std::pair<std::string, platform::EntryType>> seen;
  auto record = [&](std::string_view rel, const platform::PathInfo& info) { seen.emplace_back(rel, info.type); };
  platform::Walk(path("tree"), {.files = true, .directories = true}, record);
  // The link is listed with its own type, and the absence of "link/x" shows that it was not
  // entered.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, platform::EntryType>>{
                      {"", platform::EntryType::Directory}, {"link", platform::EntryType::Symlink}}));

  seen.clear();
  platform::WalkNoFollow(path("rootlink"), record);
  // An unfollowed root link is reported like a single file: once, with an empty path, although
  // this walk reports no directories.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, platform::EntryType>>{{"", platform::EntryType::Symlink}}));

  seen.clear();
  platform::Walk(path("rootlink"), {.followRoot = true}, record);
  // Once followed, the root acts as a folder: its file is named relative to it, and the root gets
  // no entry because directories were not requested.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, platform::EntryType>>{{"x", platform::EntryType::Regular}}));
}

}  // namespace
