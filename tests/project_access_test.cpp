#include "project_access.hpp"

#include "platform/change_epoch.hpp"
#include "platform/file.hpp"
#include "platform/host.hpp"
#include "storage.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using syncsrv::ProjectErrc;
using testsupport::TempDir;

// U+017F LATIN SMALL LETTER LONG S: lower-cases to itself but case-folds to "s".
const std::string kLongS = "\xC5\xBF";

// Windows' file names ignore case: two folders that differ only in case cannot both exist.
constexpr const char* kNoCaseTwins = "folders differing only in case cannot coexist on Windows";

// Unix nanoseconds `ago` before now.
int64_t nanosAgo(std::chrono::seconds ago) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() - ago).time_since_epoch())
      .count();
}

TEST(ParseProjectDescriptorTest, FolderNameGrammar) {
  struct Case {
    const char* name;
    std::string folder;
    std::string publicName;
    std::string password;
  };
  const Case cases[] = {
      {"plain", "Alpha", "Alpha", ""},
      {"protected", "Alpha_pw_", "Alpha", "pw"},
      {"public part with underscore", "A_B_pw_", "A_B", "pw"},
      {"one-byte parts", "a_b_", "a", "b"},
      {"ends in two underscores", "Alpha__", "Alpha__", ""},
      {"nothing before the separator", "_pw_", "_pw_", ""},
      {"single underscore at the end", "Alpha_", "Alpha_", ""},
      {"only underscores", "___", "___", ""},
      {"underscore alone", "_", "_", ""},
      {"empty", "", "", ""},
      {"underscore inside only", "A_B", "A_B", ""},
      {"dot public part", "._pw_", ".", "pw"},
      {"non-ASCII", kLongS + "_a_", kLongS, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = syncsrv::ParseProjectDescriptor(c.folder);
    EXPECT_EQ(d.InternalName, c.folder);
    EXPECT_EQ(d.PublicName, c.publicName);
    EXPECT_EQ(d.Password, c.password);
    EXPECT_EQ(d.RequiresPassword, !c.password.empty());
    EXPECT_EQ(syncsrv::PublicProjectName(c.folder), c.publicName);
  }
}

// The index file is named by the public name exactly as the folder gives it:
// a public name that itself has the protected form is never read again (the
// index of "data_v2__pw_" is not that of a folder "data").
TEST(ProjectJSONPathTest, NamedByThePublicNameAsItIs) {
  const syncsrv::PathsConfig paths{"/srv/root", "/srv/json/", "/srv/logs"};
  struct Case {
    const char* name;
    std::string folder;
    std::optional<std::string> want;  // the file in /srv/json, or none
  };
  const Case cases[] = {
      {"plain", "Alpha", "Alpha.json"},
      {"protected", "Alpha_pw_", "Alpha.json"},
      {"ends in two underscores", "A_B__", "A_B__.json"},
      {"public name ending in an underscore", "data_v2__pw_", "data_v2_.json"},
      {"public name holding \"__\"", "a__b_pw_", "a__b.json"},
      {"public name holding \"_pw_\"", "x_pw__y_", "x_pw_.json"},
      {"public name with a dot", "v1.2_pw_", "v1.2.json"},
      {"public name \"..\"", ".._pw_", "...json"},
      {"public name that would read as \".\" again", "._w__pw_", "._w_.json"},
      {"public name \".\": the instance-wide index's name", "._pw_", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = syncsrv::ParseProjectDescriptor(c.folder);
    EXPECT_EQ(syncsrv::ProjectIndexFileName(d), c.want);
    const auto path = syncsrv::ProjectJSONPath(paths, d);
    ASSERT_EQ(path.has_value(), c.want.has_value());
    if (path) {
      EXPECT_EQ(*path, "/srv/json/" + *c.want);
    }
  }
  syncsrv::ProjectDescriptor shared = syncsrv::ParseProjectDescriptor("Alpha");
  shared.IndexNameShared = true;
  EXPECT_EQ(syncsrv::ProjectJSONPath(paths, shared), std::nullopt);
}

std::vector<std::string> internalNames(const std::vector<syncsrv::ProjectDescriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.InternalName);
  return out;
}

TEST(ListProjectDescriptorsTest, SelectsDedupsAndSorts) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<std::string> want;
    bool caseTwins = false;  // some names differ only in case
  };
  const Case cases[] = {
      {"empty root", {}, {}, {}},
      {"files only", {}, {"a.txt", "Beta"}, {}},
      {"dot names are projects", {".hidden", "x"}, {}, {".hidden", "x"}},
      {"plain folder hides protected twin", {"Alpha", "Alpha_pw_"}, {}, {"Alpha"}},
      {"upper case sorts first and wins", {"Alpha", "alpha_pw_"}, {}, {"Alpha"}},
      {"case variants are all kept", {"alpha", "Alpha"}, {}, {"Alpha", "alpha"}, true},
      {"protected case variants are kept", {"Delta_x_", "delta_X_"}, {}, {"Delta_x_", "delta_X_"}, true},
      {"order ignores case", {"Gamma", "beta", "Alpha_pw_"}, {}, {"Alpha_pw_", "beta", "Gamma"}},
      {"long s and s are different keys", {kLongS + "_a_", "s_b_"}, {}, {"s_b_", kLongS + "_a_"}},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caseTwins && platform::kWindows) {
      skipped = true;
      continue;
    }
    TempDir root;
    for (const auto& d : c.dirs) fs::create_directory(root.path() / testsupport::Utf8Path(d));
    for (const auto& f : c.files) testsupport::WriteFile(root.path() / testsupport::Utf8Path(f), "x");
    auto got = syncsrv::ListProjectDescriptors(root.str());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(internalNames(*got), c.want);
  }
  if (skipped) GTEST_SKIP() << "rows with case twins: " << kNoCaseTwins;
}

// Folders whose index file names are one file (one name, or on Windows names
// equal but for case) are
// marked, so that neither has the file; all other folders keep their own.
TEST(ListProjectDescriptorsTest, IndexNamesEqualButForCaseAreShared) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> shared;  // folder names, in listing order
    bool caseTwins = false;
  };
  const Case cases[] = {
      {"public name reading as another", {"data", "data_v2__pw_", "x", "x_pw__y_"}, {}},
      {"same public name, passwords differ in case", {"a_x_", "a_X_"}, {"a_X_", "a_x_"}, true},
      // Case twins exist only where names keep their case: there each keeps its index.
      {"case twins", {"Alpha", "alpha"}, {}, true},
      {"long s and s", {kLongS + "_a_", "s_b_", "t"},
       platform::kWindows ? std::vector<std::string>{"s_b_", kLongS + "_a_"} : std::vector<std::string>{}},
      {"dotless i and i upper-case alike", {"\xC4\xB1_a_", "i_b_"},
       platform::kWindows ? std::vector<std::string>{"i_b_", "\xC4\xB1_a_"} : std::vector<std::string>{}},
      {"dot and dot-dot", {"._pw_", ".._pw_"}, {}},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caseTwins && platform::kWindows) {
      skipped = true;
      continue;
    }
    TempDir root;
    for (const auto& d : c.dirs) fs::create_directory(root.path() / testsupport::Utf8Path(d));
    auto got = syncsrv::ListProjectDescriptors(root.str());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> shared;
    for (const auto& d : *got) {
      if (d.IndexNameShared) shared.push_back(d.InternalName);
    }
    EXPECT_EQ(got->size(), c.dirs.size()) << "every folder is listed";
    EXPECT_EQ(shared, c.shared);
  }
  if (skipped) GTEST_SKIP() << "rows with case twins: " << kNoCaseTwins;
}

TEST(ListProjectDescriptorsTest, LinksAreNotProjectsAndNamesFollowTheOrder) {
  if (platform::kWindows) GTEST_SKIP() << "wine makes no symbolic links";
  TempDir root;
  fs::create_directory(root.path() / "beta");
  fs::create_directory(root.path() / "Gamma_pw_");
  fs::create_directory_symlink(root.path() / "beta", root.path() / "Linked");
  auto list = syncsrv::ListProjectDescriptors(root.str());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(internalNames(*list), (std::vector<std::string>{"beta", "Gamma_pw_"}));
  auto names = syncsrv::ListProjects(root.str());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"beta", "Gamma"}));
}

TEST(ListProjectDescriptorsTest, UnreadableRootIsThePlatformError) {
  TempDir dir;
  const std::string missing = (dir.path() / "nope").string();
  auto list = syncsrv::ListProjectDescriptors(missing);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), ProjectErrc::Other);
  EXPECT_EQ(list.error().message(), "open " + missing + ": no such file or directory");
  auto names = syncsrv::ListProjects(missing);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(), list.error().message());
  auto resolved = syncsrv::ResolveProjectDescriptor(missing, "Alpha");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), list.error().message());
}

// A listing may be reused while the root is unchanged, but every change to the
// root's entries must show at once, also right after a reused listing.
TEST(ListProjectDescriptorsTest, ChangesShowRightAfterAReusedListing) {
  testsupport::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "Alpha");
  auto names = [&] {
    auto list = syncsrv::ListProjects(root.string());
    return list ? *list : std::vector<std::string>{"<error>"};
  };
  // Set through the platform's own call: the standard library cannot date a folder on Windows.
  const int64_t past = nanosAgo(std::chrono::seconds(30));
  ASSERT_TRUE(testsupport::SetMtime(root, past));
  EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});  // settled: may come from the cache
  std::filesystem::create_directories(root / "Beta");
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
  std::filesystem::rename(root / "Beta", root / "Gamma_pw_");
  ASSERT_TRUE(testsupport::SetMtime(root, past - int64_t{5'000'000'000}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Gamma"}));
  std::filesystem::remove(root / "Alpha");
  EXPECT_EQ(names(), std::vector<std::string>{"Gamma"});
}

TEST(ResolveProjectDescriptorTest, FolderNameFirstThenPublicName) {
  TempDir root;
  for (const std::string& d : std::vector<std::string>{"Alpha", "Beta_pw_", "Delta_x_", "s_b_", kLongS + "_a_", "data",
                                                       "data_v2__pw_", "x", "x_pw__y_"}) {
    fs::create_directory(root.path() / testsupport::Utf8Path(d));
  }
  if (!platform::kWindows) fs::create_directory(root.path() / "delta_X_");  // kNoCaseTwins
  struct Case {
    const char* name;
    std::string requested;
    std::string want;  // folder name; empty when an error is expected
    ProjectErrc err = ProjectErrc::NotFound;
  };
  const Case cases[] = {
      {"blanks trimmed, case ignored", " alpha\t", "Alpha"},
      {"Unicode blanks trimmed", "\u00A0ALPHA\u3000", "Alpha"},
      {"full folder name in other case", "beta_PW_", "Beta_pw_"},
      {"public name of a protected folder", "BETA", "Beta_pw_"},
      // "\u017f.json" and "s.json" are one file on Windows, whose file
      // names ignore case: there both folders are ambiguous by every name.
      // Elsewhere the case twins "Delta_x_" and "delta_X_" keep an index each.
      {"case twins: the last one answers", "DELTA", platform::kWindows ? "Delta_x_" : "delta_X_"},
      {"case twins by folder name", "Delta_x_", "Delta_x_"},
      {"folder name with non-ASCII", kLongS + "_A_", platform::kWindows ? "" : kLongS + "_a_",
       ProjectErrc::Ambiguous},
      {"folder name whose index name folds with another", "s_b_", platform::kWindows ? "" : "s_b_",
       ProjectErrc::Ambiguous},
      {"long s and s both fold to S", "S", "", ProjectErrc::Ambiguous},
      {"public name ending in an underscore", "data_v2_", "data_v2__pw_"},
      {"the plain folder it once shared an index with", "DATA", "data"},
      {"public name holding \"_pw_\"", "x_pw_", "x_pw__y_"},
      {"the plain folder it reads as again", "x", "x"},
      {"unknown", "gamma", "", ProjectErrc::NotFound},
      {"blank", " \t ", "", ProjectErrc::NotFound},
      {"password alone", "pw", "", ProjectErrc::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = syncsrv::ResolveProjectDescriptor(root.str(), c.requested);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << got->InternalName;
      EXPECT_EQ(got.error(), c.err);
      EXPECT_EQ(got.error().message(),
                c.err == ProjectErrc::Ambiguous ? "project name is ambiguous" : "project not found");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->InternalName, c.want);
  }
}

}  // namespace

namespace {

// The kept listing is reused only once the sync root's modification time lies
// two seconds in the past: a folder created within the same clock tick as the
// listing must not go unseen. The clock is the test's; the root's mtime is set
// back after a change so that only the settling rule decides.
TEST(ProjectListingTest, ReusedOnlyOnceTheRootHasSettled) {
  struct Case {
    const char* name;
    int64_t clockAfterMtime;  // the clock's reading, relative to the root's mtime
    bool reused;              // the change made behind the listing's back stays unseen
  };
  const Case cases[] = {
      {"just before settling", syncsrv::ProjectListing::kSettledNanos - 1, false},
      {"exactly settled", syncsrv::ProjectListing::kSettledNanos, true},
      {"long settled", 3600'000'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir.path() / "Alpha");
    const int64_t mtimeNanos = nanosAgo(std::chrono::seconds(60));
    ASSERT_TRUE(testsupport::SetMtime(dir.path(), mtimeNanos));
    syncsrv::ProjectListing listing(dir.str(), [&] { return mtimeNanos + c.clockAfterMtime; });
    auto first = listing.list();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    fs::create_directory(dir.path() / "Beta");
    ASSERT_TRUE(testsupport::SetMtime(dir.path(), mtimeNanos));
    auto second = listing.list();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), c.reused ? 1u : 2u);
    auto beta = listing.resolve("beta");
    EXPECT_EQ(beta.has_value(), !c.reused);
  }
}

// A root younger than the settling time is listed again on every request
// unless a counter watches it; with one, name resolution keeps the list until
// the counter moves (here the counter watches another folder, so removing a
// project stays unseen until the age bound ends the trust).
TEST(ProjectListingTest, AnUnsettledRootIsKeptOnlyUnderACounter) {
  if (platform::kWindows) GTEST_SKIP() << "no change counters on Windows";
  TempDir dir;
  const fs::path root = dir.path() / "root", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root / "Alpha");
  fs::create_directories(elsewhere);
  const int64_t mtimeNanos = nanosAgo(std::chrono::seconds(60));
  ASSERT_TRUE(testsupport::SetMtime(root, mtimeNanos));
  int64_t clock = mtimeNanos + 1;  // just changed: never settled
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "under a counter" : "without a counter");
    fs::create_directories(root / "Alpha");
    syncsrv::ProjectListing listing(root.generic_string(), [&] { return clock; });
    if (counted) {
      auto epochs =
          std::make_shared<const platform::ChangeEpochs>(std::vector<std::string>{elsewhere.generic_string()});
      listing.watchWith(syncsrv::FolderEpoch{epochs, 0});
    }
    ASSERT_TRUE(listing.resolve("alpha"));
    fs::remove(root / "Alpha");
    EXPECT_EQ(listing.resolve("alpha").has_value(), counted);
    EXPECT_EQ(listing.list()->size(), 0u);  // the listing routes always look
    clock += syncsrv::kSettledNanos;
    EXPECT_FALSE(listing.resolve("alpha").has_value());
  }
}

// An index file's validator is reused without a stat only while something
// vouches for it: this process's own index writes, the folder's notifier and
// the age bound each end the trust at once. Without a notifier every lookup stats.
TEST(IndexValidatorsTest, TrustEndsWithAnOwnWriteAFolderChangeOrAge) {
  TempDir dir;
  const fs::path json = dir.path() / "json", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(json);
  fs::create_directories(elsewhere);
  const fs::path index = json / "Alpha.json";
  const std::string path = index.generic_string();
  testsupport::WriteFile(index, "[]\n");
  int64_t clock = nanosAgo(std::chrono::seconds(0));
  auto tagOf = [&](syncsrv::IndexValidators& v) {
    auto got = v.lookup(path);
    return got ? (*got)->etag : std::string("<") + got.error().text() + ">";
  };
  // Replaced behind the cache's back, as another program would: a new size.
  int generation = 0;
  auto replaceQuietly = [&] {
    testsupport::WriteFile(json / "next.tmp", std::string(static_cast<size_t>(10 + ++generation), 'x'));
    fs::rename(json / "next.tmp", index);
  };
  auto tagOnDisk = [&] {
    const auto st = platform::Stat(path);
    return st ? syncsrv::FileListETag(st->size, st->mtimeNanos) : std::string("<none>");
  };

  {
    SCOPED_TRACE("no notifier: every lookup stats");
    syncsrv::IndexValidators v([&] { return clock; });
    EXPECT_EQ(tagOf(v), tagOnDisk());
    replaceQuietly();
    EXPECT_EQ(tagOf(v), tagOnDisk());
  }
  if (platform::kWindows) GTEST_SKIP() << "no change counters on Windows: every lookup stats";
  {
    SCOPED_TRACE("a notifier on another folder: only own writes and age end the trust");
    auto epochs = std::make_shared<const platform::ChangeEpochs>(std::vector<std::string>{elsewhere.generic_string()});
    syncsrv::IndexValidators v([&] { return clock; });
    v.watchWith(syncsrv::FolderEpoch{epochs, 0});
    const std::string first = tagOf(v);
    EXPECT_EQ(first, tagOnDisk());
    replaceQuietly();
    EXPECT_EQ(tagOf(v), first);  // trusted: no stat was made
    syncsrv::NoteIndexWritten();
    EXPECT_EQ(tagOf(v), tagOnDisk());
    const std::string second = tagOnDisk();
    replaceQuietly();
    clock += syncsrv::kSettledNanos - 1;
    EXPECT_EQ(tagOf(v), second);
    clock += 1;
    EXPECT_EQ(tagOf(v), tagOnDisk());
    fs::remove(index);
    syncsrv::NoteIndexWritten();
    EXPECT_FALSE(v.lookup(path).has_value());
    testsupport::WriteFile(index, "[]\n");
  }
  {
    SCOPED_TRACE("a notifier on the index folder: another writer's change ends the trust");
    auto epochs = std::make_shared<const platform::ChangeEpochs>(std::vector<std::string>{json.generic_string()});
    syncsrv::IndexValidators v([&] { return clock; });
    v.watchWith(syncsrv::FolderEpoch{epochs, 0});
    EXPECT_EQ(tagOf(v), tagOnDisk());
    replaceQuietly();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tagOf(v) != tagOnDisk() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(tagOf(v), tagOnDisk());
  }
}

}  // namespace
