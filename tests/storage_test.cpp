#include "storage.hpp"

#include "platform/fs.hpp"
#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The lexical confinement on its own: the handlers' second line of defence
// (the root handle) would hide a fault here, so it is held to its edges directly.
// The result is the program's own form ("/" as separator, also on Windows).
TEST(SecureJoin, ConfinesToTheBase) {
  // On Windows a path is absolute only with its drive (or share).
  const std::string fsRoot = platform::kWindows ? "C:/" : "/";
  const std::string base = fsRoot + "srv/sync/root";
  const std::string cwd = std::filesystem::current_path().generic_string();
  const std::string cwdDrive = cwd.substr(0, 2);
  struct Case {
    const char* name;
    std::string base;
    std::string rel;
    std::optional<std::string> want;  // nullopt: "path outside base"
  };
  const Case cases[] = {
      {"two elements", base, "a/b", base + "/a/b"},
      {"empty path is the base", base, "", base},
      {"dot is the base", base, ".", base},
      {"leading slash stays below", base, "/a", base + "/a"},
      {"backslashes separate", base, "a\\b", base + "/a/b"},
      {"dot-dot inside", base, "a/../b", base + "/b"},
      {"base with a trailing slash", base + "/", "a", base + "/a"},
      {"relative base made absolute", "data/root", "a", cwd + "/data/root/a"},
      {"climbing out", base, "../x", std::nullopt},
      {"climbing out with backslashes", base, "..\\x", std::nullopt},
      {"climbing out after going in", base, "a/../../x", std::nullopt},
      {"sibling named like the base plus 2", base, "../root2/x", std::nullopt},
      {"sibling named like the base plus 2 itself", base, "../root2", std::nullopt},
      {"back into the base by its own name", base, "../root", base},
      {"below the base by its own name", base, "../root/a", base + "/a"},
      {"root as base takes everything", fsRoot, "etc/x", fsRoot + "etc/x"},
      {"root as base: dot-dot stops at the root", fsRoot, "../x", fsRoot + "x"},
      {"NUL in the path", base, "a\0b"s, std::nullopt},
      {"NUL after dot-dot", base, "..\0/x"s, std::nullopt},
      {"NUL in the base", base + "\0x"s, "a", std::nullopt},
  };
  // A drive or a share inside the request path is only a name below the base.
  const Case windowsCases[] = {
      {"drive letter stays below", base, "D:/x", base + "/D:/x"},
      {"dot-dot stops at a drive inside the path", base, "D:\\..\\..\\x", base + "/D:/x"},
      {"share stays below", base, "\\\\server\\share\\x", base + "/server/share/x"},
      {"rooted base gets the working directory's drive", "/srv/sync/root", "a", cwdDrive + "/srv/sync/root/a"},
      {"base with backslashes", "C:\\srv\\sync\\root", "a", base + "/a"},
      {"share as base", "//server/share/root", "../x", std::nullopt},
      {"share root as base: dot-dot stops at the share", "//server/share", "../x", "//server/share/x"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (platform::kWindows) all.insert(all.end(), std::begin(windowsCases), std::end(windowsCases));
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto got = syncsrv::SecureJoin(c.base, c.rel);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), "path outside base");
    }
  }
}

}  // namespace

namespace {

// Only the server's own temporary names are removed after a crash: the digit
// run is 1 to 10 long; an upload's name carries the tag of a run recorded as
// the server's, and a user's file of any other name is never one.
TEST(TempNames, OnlyTheServersOwn) {
  const std::string tag = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::vector<std::string> tags = {tag};
  struct Case {
    std::string name;
    bool writer;
    bool upload;
  };
  const Case cases[] = {
      {"A.json.1.tmp", true, false},
      {"A.json.1234567890.tmp", true, false},
      {"A.json.12345678901.tmp", false, false},
      {"A.json..tmp", false, false},
      {".42.tmp", false, false},
      {"notes.tmp", false, false},
      {".tmp", false, false},
      {"clients.json.tmp", true, false},
      {"clients_deleted.json.tmp", true, false},
      {"other.json.tmp", false, false},
      {".syncsrv." + tag + ".42.upload", false, true},
      {".syncsrv." + tag + ".1234567890.upload", false, true},
      {".syncsrv." + tag + ".12345678901.upload", false, false},
      {".syncsrv." + tag + "..upload", false, false},
      {".syncsrv." + tag + ".4x2.upload", false, false},
      {".syncsrv." + other + ".42.upload", false, false},
      {".syncsrv." + tag.substr(1) + ".42.upload", false, false},
      {"syncsrv." + tag + ".42.upload", false, false},
      // A user's files that look like what older versions left behind.
      {".notes.2024.upload", false, false},
      {".a.txt.42.upload", false, false},
      {".42.upload", false, false},
      {".keep.upload", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncsrv::IsWriterTempName(c.name), c.writer);
    EXPECT_EQ(syncsrv::IsUploadTempName(c.name, tags), c.upload);
  }
  EXPECT_FALSE(syncsrv::IsUploadTempName(".syncsrv." + tag + ".42.upload", {}));
  // This process's own names carry its tag.
  const auto own = syncsrv::UploadTempOptions(0644);
  EXPECT_TRUE(syncsrv::IsUploadTempName(own.tempPrefix + "7" + own.tempSuffix,
                                        std::vector<std::string>{syncsrv::UploadRunTag()}));
}

}  // namespace
