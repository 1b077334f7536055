/*
 * Tests how project folders under a sync root become JSON index files, from hashing single files
 * up to refreshing a whole instance. Many tests share one path: an Instance supplies temporary
 * root and index folders, file() plants content with a fixed modification time, a build runs, and
 * the bytes on disk are compared with text from entry() and indexText(). The concurrency tests
 * hold a build open through the hash-start hook and change files or add callers meanwhile. That
 * hook and the worker-count variable outlive a single call, so scope guards put them back when a
 * test ends. The last test starts the server binary and reads its standard error.
 */
#include "project.hpp"

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using syncsrv::ProjectErrc;
using testsupport::TempDir;

// A whole second, so an index prints it without a fraction: file() called without a time gives
// "mtime": 1700000000.
constexpr int64_t kT = 1700000000;
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Used only as a second hash of the same 64 characters as kAbcSHA: swapping one for the other
// changes an index's content but not its length.
const std::string kXSHA = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// Joins both parts into nanoseconds: 1700000000 and 250000000 give 1700000000250000000. Links are
// not followed, so a link gets its own time and its target keeps its own. The assertion returns
// from this helper only; a caller goes on after a failure here.
void setMtime(const fs::path& p, int64_t sec, long nsec) {
  ASSERT_TRUE(testsupport::SetMtime(p, sec * 1'000'000'000 + nsec, /*followLink=*/false)) << p;
}

// One instance's directories in a temp dir: root/ for projects, json/ for indexes.
struct Instance {
  // Must stay declared before `paths`, whose initializer calls tmp.path(); members are initialized
  // in the order of their declaration.
  TempDir tmp;
  // Filled by position: sync root, index folder, logs folder. The constructor creates the first
  // two but not the logs folder.
  syncsrv::PathsConfig paths{(tmp.path() / "root").string(), (tmp.path() / "json").string(),
                             (tmp.path() / "logs").string()};
  Instance() {
    fs::create_directories(root());
    fs::create_directories(json());
  }
  // Both accessors read `paths`, so helpers follow any change a test makes to that member. A test
  // that needs a broken setting alters a copy of the config instead.
  fs::path root() const { return paths.SyncRoot; }
  fs::path json() const { return paths.JSONOutputDir; }
  // root/rel with `content`, modified at sec.nsec.
  void file(const std::string& rel, const std::string& content, int64_t sec = kT, long nsec = 0) const {
    // Content goes first, because writing would replace the modification time that the next line
    // sets.
    testsupport::WriteFile(root() / rel, content);
    setMtime(root() / rel, sec, nsec);
  }
  std::string index(const std::string& name) const { return testsupport::ReadFile(json() / name); }
  // Takes in everything directly inside the index folder, subfolders and leftover files too, so
  // comparing the whole set also catches an unexpected extra name.
  std::set<std::string> jsonDirNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(json())) names.insert(e.path().filename().string());
    return names;
  }
};

// One index entry as written: `path` already escaped, `mtime` as printed.
std::string entry(const std::string& path, int64_t size, const std::string& mtime, const std::string& hash,
                  const std::string& series = "") {
  std::string s = "    {\n        \"relative_path\": \"" + path + "\",\n        \"size\": " + std::to_string(size) +
                  ",\n        \"mtime\": " + mtime + ",\n        \"hash\": \"" + hash + "\"";
  // The key is left out altogether when there is no series, as in the index of a single project;
  // the instance-wide index has it on its entries.
  if (!series.empty()) s += ",\n        \"series\": \"" + series + "\"";
  return s + "\n    }";
}

// Puts a comma after each entry but the last: for two entries, i = 0 adds ",\n" and i = 1 only
// "\n". An empty list is "[]" on one line, not an opened and closed pair of lines.
std::string indexText(const std::vector<std::string>& entries) {
  if (entries.empty()) return "[]\n";
  std::string s = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) s += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return s + "]\n";
}

// Sets an environment variable for one scope; nullopt unsets it.
class ScopedEnv {
 public:
  // The old value is copied into a string before anything is set, because the pointer from getenv
  // may not survive a change to the environment. `name` itself is kept as a pointer and must
  // outlive the object; the callers pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      testsupport::SetEnv(name, *value);
    } else {
      testsupport::UnsetEnv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty, as the two
  // states differ for a reader of the environment.
  ~ScopedEnv() {
    if (old_) {
      testsupport::SetEnv(name_, *old_);
    } else {
      testsupport::UnsetEnv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --- Hashing ---------------------------------------------------------------

TEST(ComputeSHA256Test, DigestsAndFailures) {
  TempDir dir;
  // Longer than one 32 KiB read, and not a multiple of it.
  std::string big(100000, '\0');
  // The pattern repeats every 251 bytes and 32768 leaves a remainder of 138 when divided by 251,
  // so successive reads begin at different points of it. A block lost, doubled or swapped would
  // change the digest. The size makes three full reads and 1696 bytes more.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  // The expected digest comes from hashing the same bytes in one piece in memory, so the file test
  // compares reading in parts with hashing at once.
  const platform::Sha256Digest md = platform::Sha256Of(big);
  const unsigned mdLen = md.size();
  std::string bigSHA;
  for (unsigned i = 0; i < mdLen; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, then low: a byte 0xba becomes "ba", in lower case like the digests in the
    // index.
    bigSHA += kHex[md[i] >> 4];
    bigSHA += kHex[md[i] & 0xF];
  }
  testsupport::WriteFile(dir.path() / "empty", "");
  testsupport::WriteFile(dir.path() / "abc", "abc");
  testsupport::WriteFile(dir.path() / "big", big);
  fs::create_directory(dir.path() / "sub");
  // Creation can fail where the platform has no such files; the fifo row is then skipped rather
  // than failed.
  const bool haveFifo = testsupport::MakeFifo(dir.path() / "fifo");
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // digest, or the error text
    bool ok;
  };
  const std::string missing = (dir.path() / "missing").string();
  const Case cases[] = {
      {"empty file", "empty", kEmptySHA, true},
      {"abc", "abc", kAbcSHA, true},
      {"several reads", "big", bigSHA, true},
      {"missing", "missing", "open " + missing + ": no such file or directory", false},
      {"directory", "sub", "open " + (dir.path() / "sub").string() + ": is a directory", false},
      // A pipe is refused at once: reading it would wait for a writer for ever.
      {"fifo", "fifo", "open " + (dir.path() / "fifo").string() + ": no such device or address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file == "fifo" && !haveFifo) continue;  // Windows has no named pipes in folders
    auto got = syncsrv::ComputeSHA256((dir.path() / c.file).string());
    // Has to stop the test on a mismatch: the next line reads the value or the error according to
    // c.ok, and reading the one that is not held is undefined.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}

TEST(HashWorkerCountTest, EnvironmentOverridesWithinBounds) {
  // The default depends on the machine, so it is measured first with the variable unset, and the
  // rows about ignored values are then compared with that measurement.
  int64_t defaultFor40 = 0;
  {
    // The inner block ends this guard before the table starts setting the variable, so the two
    // scopes do not overlap.
    ScopedEnv unset("SYNC_HASH_WORKERS", std::nullopt);
    defaultFor40 = syncsrv::hashWorkerCount(40);
    EXPECT_GE(defaultFor40, 2);
    EXPECT_LE(defaultFor40, 16);
    EXPECT_EQ(syncsrv::hashWorkerCount(0), 0);

    // Held to one processor, the default is still two workers.
    std::optional<int64_t> onOneProcessor;
    // The count is taken inside the callback, while the restriction to one processor holds. The
    // optional would show a callback that never ran, since an empty one does not equal 2.
    ASSERT_TRUE(testsupport::OnOneProcessor([&] { onOneProcessor = syncsrv::hashWorkerCount(40); }));
    EXPECT_EQ(onOneProcessor, 2);
  }
  struct Case {
    const char* name;
    const char* env;
    int64_t n;
    int64_t want;  // 0: the default for 40 jobs
  };
  // The bounds work together: the variable must be a number from 1 to 128, and the result is then
  // held to the number of jobs. "100" gives 40 for 40 jobs and 7 for 7. The 128 row uses 200 jobs
  // so that the job limit cannot hide the upper bound.
  const Case cases[] = {
      {"zero ignored", "0", 40, 0},
      {"above 128 ignored", "129", 40, 0},
      {"word ignored", "many", 40, 0},
      {"blanks ignored", "   ", 40, 0},
      {"trailing junk ignored", "3x", 40, 0},
      {"two signs ignored", "+-3", 40, 0},
      {"negative ignored", "-3", 40, 0},
      {"blanks around accepted", " 3 ", 40, 3},
      {"plus sign accepted", "+5", 40, 5},
      {"one", "1", 40, 1},
      {"128 accepted", "128", 200, 128},
      {"more than the processors", "100", 40, 40},
      {"at most one per job", "100", 7, 7},
      {"one job, one worker", "100", 1, 1},
      {"no jobs, no workers", "100", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SYNC_HASH_WORKERS", c.env);
    // Zero in `want` has two meanings, told apart by the job count. With 40 jobs it stands for the
    // measured default; in the "no jobs" row n is 0, so the zero is taken literally.
    EXPECT_EQ(syncsrv::hashWorkerCount(c.n), c.want == 0 && c.n == 40 ? defaultFor40 : c.want);
  }
}

TEST(RunHashJobsTest, MapsDigestsByIdxAndCountsFailures) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "a", "abc");
  testsupport::WriteFile(dir.path() / "b", "");
  testsupport::WriteFile(dir.path() / "gone", "x");
  // The indexes 7, 3, 11 and 5 are neither sorted nor consecutive, and 7 and 5 name the same file.
  // Results keyed by position or by path would not match the expected map.
  std::vector<syncsrv::hashJob> jobs = {
      {7, (dir.path() / "a").string(), {}},
      {3, (dir.path() / "gone").string(), {}},
      {11, (dir.path() / "b").string(), {}},
      {5, (dir.path() / "a").string(), {}},
  };
  fs::remove(dir.path() / "gone");  // deleted after it was queued
  // Asks for three workers for the four jobs, so the test does not hang on the processor count of
  // the machine.
  ScopedEnv env("SYNC_HASH_WORKERS", "3");
  auto got = syncsrv::runHashJobs(jobs);
  EXPECT_EQ(got.failed, 1);
  // Index 3 has no key at all: a failed job is counted, not stored with an empty digest. The empty
  // file under 11 is a success and has a digest like any other.
  EXPECT_EQ(got.digests, (std::unordered_map<int64_t, std::string>{{7, kAbcSHA}, {11, kEmptySHA}, {5, kAbcSHA}}));

  auto none = syncsrv::runHashJobs({});
  EXPECT_TRUE(none.digests.empty());
  EXPECT_EQ(none.failed, 0);
}

// --- Index files -----------------------------------------------------------

// The reading rules are the json layer's; here only that the entries come back
// with their own copies of the strings (decoded ones too) and that a failure
// passes on unchanged.
TEST(ParseFileInfoListTest, CopiesEntriesAndPassesErrorsOn) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty when the text must parse
    std::vector<syncsrv::FileInfo> want;
  };
  const Case cases[] = {
      {"null", "null", "", {}},
      {"plain and decoded strings", R"([{"relative_path":"content/a","size":3,"mtime":1.5,"hash":"h\u0031"},null])",
       "", {{"content/a", 3, 1.5, "h1"}, {}}},
      {"wrong type", R"([{"size":"1"}])", "cannot unmarshal string into field size of type int64", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = syncsrv::ParseFileInfoList(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // The sizes have to agree before the loop, which indexes the parsed list by positions of the
    // expected one.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].RelativePath, c.want[i].RelativePath);
      EXPECT_EQ((*got)[i].Size, c.want[i].Size);
      EXPECT_EQ((*got)[i].Mtime, c.want[i].Mtime);
      EXPECT_EQ((*got)[i].Hash, c.want[i].Hash);
    }
  }
}

TEST(GenerateProjectJSONForTest, ExampleBytes) {
  Instance inst;
  // A quarter of a second comes out as .2499998. Doubles near 1.7 billion are about 0.00000024
  // apart, and the expected text is the one just below 1700000000.25, although the quarter itself
  // could be held exactly.
  inst.file("P/content/empty.txt", "", kT, 250000000);
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());
  // Spelled out in full instead of going through entry() and indexText(), so that indentation, key
  // order and the final newline are fixed without relying on the helpers.
  EXPECT_EQ(inst.index("P.json"),
            "[\n"
            "    {\n"
            "        \"relative_path\": \"content/empty.txt\",\n"
            "        \"size\": 0,\n"
            "        \"mtime\": 1700000000.2499998,\n"
            "        \"hash\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "    }\n"
            "]\n");
}

TEST(GenerateProjectJSONForTest, ListsContentOnlyInByteOrderWithEscaping) {
  Instance inst;
  // The folder carries the "_pw_" ending while the index is read back as P.json, so this test also
  // covers the step from folder name to public name.
  const std::string p = "P_pw_/";
  // Windows refuses "<", ">" and '"' in names and holds no invalid UTF-8; wine makes no links.
  const bool posixNames = !platform::kWindows;
  // Lies beside the content folder, not in it, and so has no row below.
  inst.file(p + "outside.txt", "abc");
  inst.file(p + "content/.hidden", "abc");
  inst.file(p + "content/Fish & Chips.txt", "");
  if (posixNames) {
    inst.file(p + "content/a<b>.txt", "");
    inst.file(p + "content/bad\xFF.txt", "");
    inst.file(p + "content/q\"uote", "");
  }
  inst.file(p + "content/sub/deep/x.txt", "abc", kT + 1, 0);
  fs::create_directories(inst.root() / p / "content/emptydir");
  // Byte order applies to whole paths: '-' is 0x2D and '/' is 0x2F, so "sub-dir/y" comes before
  // "sub/deep/x.txt". A walk that merely sorted names folder by folder would visit "sub" first and
  // give the wrong order.
  fs::create_directories(inst.root() / p / "content/sub-dir");  // sorts before "sub/" in paths
  inst.file(p + "content/sub-dir/y", "");
  // A link's size is the length of the path stored in it. This link stores an absolute path below
  // the temp dir, which varies from run to run, so the number is computed. The relative
  // "sub/deep/x.txt" is 14 characters, the constant used in its row.
  const std::string dirlinkSize = std::to_string((inst.root() / p / "content/sub").string().size());
  if (posixNames) {
    fs::create_symlink("sub/deep/x.txt", inst.root() / p / "content/link");
    // Sets the time of the link itself; without this the row would show the moment the link was
    // made.
    setMtime(inst.root() / p / "content/link", kT, 0);
    fs::create_directory_symlink(inst.root() / p / "content/sub", inst.root() / p / "content/dirlink");
    setMtime(inst.root() / p / "content/dirlink", kT, 0);
  }

  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P_pw_").has_value());
  struct Row {
    std::string entry;
    bool posixOnly = false;
  };
  // Rows stand in the order expected in the file: '.' before 'F' before 'a', so upper case
  // precedes lower case. The linked folder has an empty hash because there are no file bytes to
  // read through it, and it is not descended into: no "dirlink/..." row exists. The folder
  // "emptydir" leaves no trace either.
  const Row rows[] = {
      {entry("content/.hidden", 3, "1700000000", kAbcSHA)},
      {entry("content/Fish \\u0026 Chips.txt", 0, "1700000000", kEmptySHA)},
      {entry("content/a\\u003cb\\u003e.txt", 0, "1700000000", kEmptySHA), true},
      {entry("content/bad\\ufffd.txt", 0, "1700000000", kEmptySHA), true},
      // Links are listed as themselves (size of the link) and hashed through.
      {entry("content/dirlink", std::stoll(dirlinkSize), "1700000000", ""), true},
      {entry("content/link", 14, "1700000000", kAbcSHA), true},
      {entry("content/q\\\"uote", 0, "1700000000", kEmptySHA), true},
      {entry("content/sub-dir/y", 0, "1700000000", kEmptySHA)},
      {entry("content/sub/deep/x.txt", 3, "1700000001", kAbcSHA)},
  };
  std::vector<std::string> want;
  for (const Row& r : rows) {
    if (posixNames || !r.posixOnly) want.push_back(r.entry);
  }
  EXPECT_EQ(inst.index("P.json"), indexText(want));
  // Skipping comes after the comparison, so the rows that apply on Windows have been checked by
  // then and the message only records what was left out.
  if (!posixNames) GTEST_SKIP() << "names Windows refuses and links did not run";
}

TEST(GenerateProjectJSONForTest, WithoutFilesTheIndexIsEmpty) {
  Instance inst;
  inst.file("NoContent/readme.txt", "abc");
  fs::create_directories(inst.root() / "EmptyContent/content/sub");
  inst.file("ContentIsFile/content", "abc");
  // No content folder, a content folder holding only folders, and a plain file named "content" are
  // all successes. Each must leave a written "[]" rather than no index or an error.
  for (const std::string name : {"NoContent", "EmptyContent", "ContentIsFile"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, name).has_value());
    EXPECT_EQ(inst.index(name + ".json"), "[]\n");
  }
}

TEST(GenerateProjectJSONForTest, ReusesDigestsOnlyOfProvablyUnchangedFiles) {
  // A marker rather than a time: sec() replaces it with the current second when the row runs,
  // since a value fixed earlier could fall outside the two-second window by then.
  constexpr int64_t kNow = -1;  // the second the row starts in
  constexpr int64_t kFuture = 1900000000;  // in 2030
  // The finest step of a file time: Windows keeps 100 ns.
  const long tick = platform::kWindows ? 100 : 1;
  struct Case {
    const char* name;
    int64_t secBefore;
    long nsecBefore;
    int64_t secAfter;
    long nsecAfter;
    std::string after;  // new content ("aaa" before)
    bool damageIndex;
    bool keepsOldDigest;
    // Zero leaves the index with the time its build gave it, which is the present and so far from
    // kT.
    int64_t indexSec = 0;  // the previous index's modification time, when set
    long indexNsec = 0;
  };
  // A digest may be reused only if size and time match the old entry and the file's time is more
  // than two seconds away from the index's, on either side. With the file at kT + 0.25 s, an index
  // at kT + 2.25 s is exactly two seconds off and forces hashing; one tick more on the index and
  // the old digest stands.
  const Case cases[] = {
      // Nothing tells such a rewrite apart: size and time are all the index keeps.
      {"same size and time, long before the index: old digest kept", kT, 250000000, kT, 250000000, "bbb", false, true},
      {"same second, other fraction: rehashed", kT, 250000000, kT, 750000000, "bbb", false, false},
      {"next second: rehashed", kT, 250000000, kT + 1, 250000000, "bbb", false, false},
      {"other size: rehashed", kT, 250000000, kT, 250000000, "bbbb", false, false},
      {"damaged previous index: rehashed", kT, 250000000, kT, 250000000, "bbb", true, false},
      // Modified in the clock tick the index was written in: the walk may have
      // seen it before a rewrite that kept size and time.
      {"same size and time as the index's own tick: rehashed", kNow, 0, kNow, 0, "bbb", false, false},
      // The window before the index's time is two seconds, its end excluded.
      {"exactly two seconds before the index: rehashed", kT, 250000000, kT, 250000000, "bbb", false, false, kT + 2,
       250000000},
      {"a tick earlier: old digest kept", kT, 250000000, kT, 250000000, "bbb", false, true, kT + 2, 250000000 + tick},
      // And as far after it: a clock a little ahead may have stamped both.
      {"exactly two seconds after the index: rehashed", kT, 250000000, kT, 250000000, "bbb", false, false, kT - 2,
       250000000},
      {"a tick later: old digest kept", kT, 250000000, kT, 250000000, "bbb", false, true, kT - 2, 250000000 - tick},
      // Dated in the future: a later write would have given it today's time.
      {"dated years after the index: old digest kept", kFuture, 0, kFuture, 0, "bbb", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto sec = [&](int64_t s) { return s == kNow ? now : s; };
    Instance inst;
    // First version of the file; the build below records the digest of "aaa" that the second build
    // may or may not reuse.
    inst.file("P/content/f", "aaa", sec(c.secBefore), c.nsecBefore);
    const std::string path = (inst.root() / "P/content/f").string();
    const auto before = syncsrv::ComputeSHA256(path);
    ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());
    // Rewrites the file between the two builds. Where size and time are repeated, as with "bbb"
    // for "aaa", the content has changed without the index being able to tell.
    inst.file("P/content/f", c.after, sec(c.secAfter), c.nsecAfter);
    // Has to come after the first build, which creates the index and stamps it, and before the
    // second, which compares against that stamp.
    if (c.indexSec != 0) setMtime(inst.json() / "P.json", c.indexSec, c.indexNsec);
    const auto after = syncsrv::ComputeSHA256(path);
    if (c.damageIndex) testsupport::WriteFile(inst.json() / "P.json", "[{\"relative_path\": \"content/f\",");
    ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());
    auto list = syncsrv::ParseFileInfoList(inst.index("P.json"));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    // Reuse is visible because the contents differ: a kept digest is that of "aaa" even though the
    // file now holds something else. A fresh hash gives the digest of the new content.
    EXPECT_EQ(list->front().Hash, c.keepsOldDigest ? *before : *after);
    // The size comes from the current file in every row: "bbbb" must show 4, not the 3 of the
    // previous index.
    EXPECT_EQ(list->front().Size, static_cast<int64_t>(c.after.size()));
  }
}

TEST(GenerateProjectJSONForTest, RebuildWithoutPreviousIndexGivesIdenticalBytes) {
  Instance inst;
  for (int i = 0; i < 20; ++i) {
    // Spreads twenty files of 0 to 19 bytes over three folders, with times from 0 to 234555 ns
    // past the second, so order, sizes and fractions all have something to get wrong.
    inst.file("P/content/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(i, 'x'), kT, i * 12345);
  }
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());
  const std::string first = inst.index("P.json");
  // Without an old index there is nothing to reuse, so the second build hashes all files anew; the
  // third finds an index again. All three must agree byte for byte.
  fs::remove(inst.json() / "P.json");
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());
  EXPECT_EQ(inst.index("P.json"), first);
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "P").has_value());  // all digests reused
  EXPECT_EQ(inst.index("P.json"), first);
}

TEST(GenerateProjectJSONForTest, FailuresWriteNothing) {
  Instance inst;
  inst.file("._pw_/content/a", "abc");
  inst.file("Plain/content/a", "abc");
  // The long s matches "s" when case is ignored, so this folder and "s_b_" share a public name. A
  // request for "S" then fits both and is refused instead of picking one.
  fs::create_directory(inst.root() / testsupport::Utf8Path("\xC5\xBF" "_a_"));  // long s
  fs::create_directory(inst.root() / "s_b_");
  // Serves as a tripwire: a project whose public name is "." would have "..json" as its index, and
  // the check after the loop shows whether anything wrote there.
  testsupport::WriteFile(inst.json() / "..json", "instance-wide\n");
  syncsrv::PathsConfig blankRoot = inst.paths;
  // A setting made of white space counts as blank just as the empty one below does; both are
  // refused even though the project "Plain" exists.
  blankRoot.SyncRoot = " \t";
  syncsrv::PathsConfig blankIndex = inst.paths;
  blankIndex.JSONOutputDir = "";
  struct Case {
    const char* name;
    const syncsrv::PathsConfig* paths;
    std::string project;
    std::string want;
  };
  // An ambiguous name has the same message as a missing project here. The two are told apart by
  // error code, which the loading test checks.
  const Case cases[] = {
      {"blank name", &inst.paths, " \t ", "project not found"},
      {"blank sync root", &blankRoot, "Plain", "invalid paths config"},
      {"blank index dir", &blankIndex, "Plain", "invalid paths config"},
      {"no such project", &inst.paths, "Nope", "project not found"},
      {"ambiguous name", &inst.paths, "S", "project not found"},
      // These would have their index written over the instance-wide "..json".
      {"public name is a dot", &inst.paths, "._pw_", "project not found"},
      {"dot as the requested name", &inst.paths, ".", "project not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = syncsrv::GenerateProjectJSONFor(*c.paths, c.project);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Checked once after all the rows: any index or temporary file left by one of the refusals would
  // show up as an extra name.
  EXPECT_EQ(inst.jsonDirNames(), (std::set<std::string>{"..json"}));
  EXPECT_EQ(inst.index("..json"), "instance-wide\n");
}

TEST(GenerateProjectJSONForTest, CallersDuringABuildShareTheNextOne) {
  Instance inst;
  inst.file("P/content/f", "x");
  // The hashing worker waits at the hook until the test lets it go: that holds the build open.
  std::promise<void> started;
  std::promise<void> release;
  // Shared, because several hashes wait on it. After the release later waits return at once, so
  // only the first build is held.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> hashed{0};
  syncsrv::SetHashStartHookForTesting([&](std::string_view) {
    // Only the first hash may fulfil the promise; a second set_value would throw inside the
    // worker.
    if (hashed.fetch_add(1) == 0) started.set_value();
    go.wait();
  });
  // Declared after the objects the hook refers to and before the threads. Destruction runs in
  // reverse, so the threads are joined first, the hook is cleared next, and the captured locals go
  // last.
  struct Unhook {
    ~Unhook() { syncsrv::SetHashStartHookForTesting({}); }
  } unhook;

  // Each thread writes its own slot, and the slots are read only after the joins, so no lock is
  // needed.
  std::optional<std::expected<void, syncsrv::ProjectError>> results[3];
  std::jthread first([&] { results[0] = syncsrv::GenerateProjectJSONFor(inst.paths, "P"); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready) << "the build never started hashing";
  // Changed after the running build has walked past: the callers that come
  // now must get an index that holds these changes.
  testsupport::WriteFile(inst.root() / "P/content/f", "y");
  testsupport::WriteFile(inst.root() / "P/content/g", "abc");
  std::jthread second([&] { results[1] = syncsrv::GenerateProjectJSONFor(inst.paths, "P"); });
  // The padded name must lead to the same queue as "P": blanks around a name are trimmed before
  // builds are matched up.
  std::jthread third([&] { results[2] = syncsrv::GenerateProjectJSONFor(inst.paths, " P "); });
  // Both late callers must be queued before the running build is let go. One arriving after it had
  // ended would start a build of its own, and the test would no longer show sharing.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       syncsrv::projectBuildWaiters(inst.paths, "P") < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(syncsrv::projectBuildWaiters(inst.paths, "P"), 2);
  release.set_value();
  first.join();
  second.join();
  third.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }
  // One hash of "x" and then two for f and g make three. Had the late callers built separately, f
  // and g would have been hashed twice, as their times lie too close to the index's for reuse,
  // making five.
  EXPECT_EQ(hashed.load(), 3) << "two builds: x, then y and g in the one the late callers share";
  EXPECT_EQ(syncsrv::projectBuildWaiters(inst.paths, "P"), 0);
  auto list = syncsrv::ParseFileInfoList(inst.index("P.json"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).RelativePath, "content/f");
  EXPECT_EQ(list->at(0).Hash, *syncsrv::ComputeSHA256((inst.root() / "P/content/f").string()));
  EXPECT_EQ(list->at(1).RelativePath, "content/g");
  EXPECT_EQ(list->at(1).Hash, kAbcSHA);
}

// Each index file is named once, by its project's public name as it is: a
// public name that itself has the protected form ("data_v2_", "x_pw_", "._w_")
// keeps its own file, never that of the shorter name inside it, and names that
// would be one file where names ignore case give no file to either folder.
TEST(GenerateProjectJSONForTest, IndexFilesNamedOnceByThePublicName) {
  Instance inst;
  inst.file("data/content/pub.txt", "abc");
  // Only the last "_pw_" part is taken off, leaving "data_v2_". Stripping again would give "data"
  // and put this project's list into the other one's file; the two contents differ so that a
  // mix-up would show.
  inst.file("data_v2__pw_/content/secret.txt", "");
  inst.file("x/content/x.txt", "abc");
  inst.file("x_pw__y_/content/y.txt", "");
  inst.file("._w__pw_/content/w.txt", "abc");
  inst.file(".._pw_/content/dots.txt", "");
  // This project's file would be "..json", which belongs to the whole instance, so it gets none.
  // Its neighbour ".." is allowed and owns "...json".
  inst.file("._pw_/content/dot.txt", "abc");
  const bool twins = !platform::kWindows;  // kNoCaseTwins
  if (twins) {
    // Both folders have the public name "a". Neither gets an index, even when asked for by its
    // full folder name further down.
    inst.file("a_x_/content/1.txt", "abc");
    inst.file("a_X_/content/2.txt", "");
  }
  // Left from before: a merged list that neither twin may be served.
  testsupport::WriteFile(inst.json() / "a.json", "[]\n");

  ASSERT_TRUE(syncsrv::RefreshAllJSONFor(inst.paths).has_value());
  // The old "a.json" is absent from the expected set: the refresh has to remove it, not just leave
  // it unwritten.
  EXPECT_EQ(inst.jsonDirNames(), (std::set<std::string>{"..json", "...json", "._w_.json", "data.json", "data_v2_.json",
                                                        "x.json", "x_pw_.json"}));
  struct Case {
    const char* file;
    std::string want;
  };
  // The position of two rows matters: the loop after this table reads cases[0] as data.json and
  // cases[2] as x.json.
  const Case cases[] = {
      {"data.json", indexText({entry("content/pub.txt", 3, "1700000000", kAbcSHA)})},
      {"data_v2_.json", indexText({entry("content/secret.txt", 0, "1700000000", kEmptySHA)})},
      {"x.json", indexText({entry("content/x.txt", 3, "1700000000", kAbcSHA)})},
      {"x_pw_.json", indexText({entry("content/y.txt", 0, "1700000000", kEmptySHA)})},
      {"._w_.json", indexText({entry("content/w.txt", 3, "1700000000", kAbcSHA)})},
      {"...json", indexText({entry("content/dots.txt", 0, "1700000000", kEmptySHA)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(inst.index(c.file), c.want);
  }
  // Built by either name, a project writes its own file only.
  for (const char* name : {"data_v2_", "DATA_V2__PW_", "x_pw_", "._w_"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, name).has_value());
    EXPECT_EQ(inst.index("data.json"), cases[0].want);
    EXPECT_EQ(inst.index("x.json"), cases[2].want);
  }
  if (twins) {
    // Covers the public name, one folder's exact name and a form that differs in case; none may
    // bring back "a.json".
    for (const char* name : {"a", "a_x_", "A_X_"}) {
      SCOPED_TRACE(name);
      auto got = syncsrv::GenerateProjectJSONFor(inst.paths, name);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "project not found");
    }
    EXPECT_FALSE(fs::exists(inst.json() / "a.json"));
  }
}

// A logs folder that is the index folder holds the client registry beside the
// index files: a project called "clients" gets no index file there, and the
// registry is never written over nor served as a list.
TEST(GenerateProjectJSONForTest, NoIndexOverTheClientRegistry) {
  Instance inst;
  inst.paths.LogsDir = inst.paths.JSONOutputDir;
  inst.file("clients_pw_/content/a", "abc");
  // The folder's spelling differs in case from "clients_deleted.json" yet is refused too, so
  // reserved names are compared without regard to case.
  inst.file("Clients_Deleted/content/b", "abc");
  const std::string registry = "[{\"client_id\":\"c1\"}]\n";
  testsupport::WriteFile(inst.json() / "clients.json", registry);
  testsupport::WriteFile(inst.json() / "clients_deleted.json", registry);
  for (const char* name : {"clients", "clients_pw_", "Clients_Deleted"}) {
    SCOPED_TRACE(name);
    auto got = syncsrv::GenerateProjectJSONFor(inst.paths, name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "project not found");
  }
  // A refresh removes index files that belong to no project, so the registry files would be at
  // risk from deletion as well as from being overwritten.
  ASSERT_TRUE(syncsrv::RefreshAllJSONFor(inst.paths).has_value());
  EXPECT_EQ(inst.index("clients.json"), registry);
  EXPECT_EQ(inst.index("clients_deleted.json"), registry);
  EXPECT_EQ(inst.jsonDirNames(), (std::set<std::string>{"..json", "clients.json", "clients_deleted.json"}));
}

// Builds of two projects whose public names read alike ("data_v2_" holds the
// protected form of "data") run apart: the second neither waits for the first
// nor takes its result.
TEST(GenerateProjectJSONForTest, BuildsOfDifferentIndexFilesRunApart) {
  Instance inst;
  inst.file("data/content/pub.txt", "abc");
  inst.file("data_v2__pw_/content/secret.txt", "abc");
  std::promise<void> pubStarted, secretStarted;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // Only the first project is held. The other just reports that it has started, which it can do
  // while the first is stuck only if builds do not queue behind each other. Each promise is
  // fulfilled once, as each project has one file and is built once.
  syncsrv::SetHashStartHookForTesting([&](std::string_view path) {
    if (path.find("secret.txt") != std::string_view::npos) {
      secretStarted.set_value();
      return;
    }
    pubStarted.set_value();
    go.wait();
  });
  struct Unhook {
    ~Unhook() { syncsrv::SetHashStartHookForTesting({}); }
  } unhook;
  std::optional<std::expected<void, syncsrv::ProjectError>> pub, secret;
  std::jthread first([&] { pub = syncsrv::GenerateProjectJSONFor(inst.paths, "data"); });
  // Kept in a variable instead of asserted on the spot: leaving the test here would skip the
  // release, and the first thread could then never be joined.
  const bool held = pubStarted.get_future().wait_for(10s) == std::future_status::ready;
  std::jthread second([&] { secret = syncsrv::GenerateProjectJSONFor(inst.paths, "data_v2_"); });
  const bool apart = secretStarted.get_future().wait_for(10s) == std::future_status::ready;
  // Comes before any assertion on the outcome, so both threads can finish whether or not the
  // builds ran apart.
  release.set_value();
  first.join();
  second.join();
  ASSERT_TRUE(held) << "the first build never started hashing";
  EXPECT_TRUE(apart) << "the second project's build waited for the first's";
  ASSERT_TRUE(pub && pub->has_value());
  ASSERT_TRUE(secret && secret->has_value());
  EXPECT_EQ(inst.index("data.json"), indexText({entry("content/pub.txt", 3, "1700000000", kAbcSHA)}));
  EXPECT_EQ(inst.index("data_v2_.json"), indexText({entry("content/secret.txt", 3, "1700000000", kAbcSHA)}));
}

// The executor, paths and name are taken by value and live in the coroutine's frame, since it is
// suspended long after co_spawn has returned. `out` is only a pointer, so the promise must outlive
// the coroutine.
boost::asio::awaitable<void> buildInto(boost::asio::any_io_executor pool, syncsrv::PathsConfig paths, std::string name,
                                       std::promise<std::expected<void, syncsrv::ProjectError>>* out) {
  auto r = co_await syncsrv::AsyncGenerateProjectJSONFor(std::move(pool), std::move(paths), std::move(name));
  out->set_value(std::move(r));
}

// Three callers: A's build runs, B queues the next one, C joins B's. When A's
// build ends C must still wait, for B's build, which began after C came: the
// one that ran when it came may have walked past its change. B and C wait
// awaiting, on no thread of their own, and B's build runs on the pool.
TEST(GenerateProjectJSONForTest, ALateCallerWaitsForTheQueuedBuildNotTheRunningOne) {
  Instance inst;
  inst.file("P/content/f", "x");
  // The first hash is A's, the second B's: each waits at the hook for its own release.
  std::mutex mu;  // guards hashed
  std::condition_variable hashing;
  int hashed = 0;
  std::promise<void> releases[2];
  const std::shared_future<void> gates[2] = {releases[0].get_future().share(), releases[1].get_future().share()};
  // Waits at most ten seconds for the n-th hash to begin. The predicate is checked under the lock,
  // so a hash that began before the call is not missed.
  auto hashesReach = [&](int n) {
    std::unique_lock lock(mu);
    return hashing.wait_for(lock, 10s, [&] { return hashed >= n; });
  };
  syncsrv::SetHashStartHookForTesting([&](std::string_view) {
    int n;
    {
      // The number is taken under the lock and the waiting is done outside it; holding the lock at
      // a gate would block hashesReach() and any other hash.
      std::lock_guard lock(mu);
      n = hashed++;
    }
    hashing.notify_all();
    // Hash 0 is A's and hash 1 the first of B's build. B has two files to hash, so a third passes
    // freely, but the build cannot end before gate 1 opens.
    if (n < 2) gates[n].wait();
  });
  using Result = std::expected<void, syncsrv::ProjectError>;
  std::promise<Result> b, c;
  std::future<Result> bDone = b.get_future(), cDone = c.get_future();
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // Keeps io.run() from returning while no coroutine has been spawned yet, which would end the I/O
  // thread before B and C arrive.
  auto work = boost::asio::make_work_guard(io);
  // Declared before the release guard on purpose: a future from std::async blocks in its
  // destructor until the task is done. The guard is destroyed first and opens the gates, so this
  // wait can end.
  std::future<Result> aDone;
  std::jthread ioThread([&io] { io.run(); });
  // Lets every build go first on every way out, so that no thread is left waiting.
  struct Release {
    std::promise<void>* p;
    decltype(work)* w;
    ~Release() {
      for (int i = 0; i < 2; ++i) {
        // On the normal way out both promises are already fulfilled, and setting one again throws;
        // the exception is swallowed so that the loop still reaches the other.
        try {
          p[i].set_value();
        } catch (const std::future_error&) {
        }
      }
      // Lets io.run() return once its work is done. The I/O thread, declared earlier, is joined
      // after this destructor and would otherwise wait without end.
      w->reset();
      syncsrv::SetHashStartHookForTesting({});
    }
  } releaseAtEnd{releases, &work};

  aDone = std::async(std::launch::async, [&] { return syncsrv::GenerateProjectJSONFor(inst.paths, "P"); });
  ASSERT_TRUE(hashesReach(1)) << "A never started hashing";
  // A has reached its hash and so has already listed the folder: it cannot know of g. Only a build
  // that begins later can satisfy B and C.
  testsupport::WriteFile(inst.root() / "P/content/f", "y");
  testsupport::WriteFile(inst.root() / "P/content/g", "abc");
  auto waitersReach = [&](int64_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         syncsrv::projectBuildWaiters(inst.paths, "P") < n && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    // Compares for equality although the loop waits for at least n, so a surplus waiter counts as
    // a failure too.
    return syncsrv::projectBuildWaiters(inst.paths, "P") == n;
  };
  boost::asio::co_spawn(io, buildInto(pool.get_executor(), inst.paths, "P", &b), boost::asio::detached);
  // B has to be registered before C is spawned, otherwise it would be open which of them queues
  // the build and which joins it.
  ASSERT_TRUE(waitersReach(1)) << "B did not queue";
  boost::asio::co_spawn(io, buildInto(pool.get_executor(), inst.paths, " P ", &c), boost::asio::detached);
  ASSERT_TRUE(waitersReach(2)) << "C did not join";

  releases[0].set_value();
  ASSERT_EQ(aDone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(aDone.get().has_value());
  // Shows that B's build is under way and stopped at its gate. Only from here does a pending C
  // mean something: A is finished, and the one build left to wait for is B's.
  ASSERT_TRUE(hashesReach(2)) << "B's build never started";
  // Grants 100 ms for a wrong early return to show itself. B needs no such time in the next check,
  // its build being known to be held.
  EXPECT_EQ(cDone.wait_for(100ms), std::future_status::timeout) << "C returned with the build that ran when it came";
  EXPECT_EQ(bDone.wait_for(0s), std::future_status::timeout);

  releases[1].set_value();
  ASSERT_EQ(bDone.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(cDone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(bDone.get().has_value());
  EXPECT_TRUE(cDone.get().has_value());
  EXPECT_EQ(syncsrv::projectBuildWaiters(inst.paths, "P"), 0);
  auto list = syncsrv::ParseFileInfoList(inst.index("P.json"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).Hash, *syncsrv::ComputeSHA256((inst.root() / "P/content/f").string()));
  EXPECT_EQ(list->at(1).Hash, kAbcSHA);
}

TEST(AtomicWriteJSONFileTest, ReplacesTargetWithPrivateFile) {
  TempDir dir;
  // Neither "new" nor "sub" exists, so the writer has to create the whole chain of folders.
  const std::string target = (dir.path() / "new/sub/A.json").string();
  const std::vector<syncsrv::FileInfo> entries = {{"content/a", 1, 1.5, kAbcSHA}};
  ASSERT_TRUE(syncsrv::atomicWriteJSONFile(target, entries).has_value());
  // The second write meets an existing file, which must be replaced without an error.
  ASSERT_TRUE(syncsrv::atomicWriteJSONFile(target, entries).has_value());
  EXPECT_EQ(testsupport::ReadFile(target), indexText({entry("content/a", 1, "1.5", kAbcSHA)}));
  if (!platform::kWindows) {  // where permission bits are kept
    // The file is for its owner alone, while the folder created for it can be entered and listed
    // by others.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir.path() / "new").permissions(), static_cast<fs::perms>(0755));
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "new/sub")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A.json"}));
}

// Entity tags of index files are made of size and modification time: a rewrite
// must never repeat both, even when the clock has not moved since the last one.
TEST(AtomicWriteJSONFileTest, RewritesNeverRepeatSizeAndTime) {
  TempDir dir;
  const std::string target = (dir.path() / "A.json").string();
  // Splits the time into seconds and remaining nanoseconds, so that a failure prints a readable
  // pair instead of one long number.
  auto mtimeOf = [&target] {
    const int64_t ns = platform::Stat(target).value_or(platform::PathInfo{}).mtimeNanos;
    return std::pair<int64_t, long>(ns / 1'000'000'000, static_cast<long>(ns % 1'000'000'000));
  };
  const long step = platform::kWindows ? 100 : 1;  // the file system's finest time step
  const std::vector<syncsrv::FileInfo> first = {{"content/a", 1, 1.5, kAbcSHA}};
  const std::vector<syncsrv::FileInfo> second = {{"content/a", 1, 1.5, kXSHA}};  // same length of text
  ASSERT_TRUE(syncsrv::atomicWriteJSONFile(target, first).has_value());
  // A clock stuck (or behind): the file on disk is an hour ahead of it.
  const int64_t ahead = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Starts at five steps so that the following writes have exact expectations: six for the next
  // and seven after that. With a current clock the new time would simply be later, and the rule
  // would go untested.
  setMtime(target, ahead, 5 * step);
  const auto size = fs::file_size(target);
  ASSERT_TRUE(syncsrv::atomicWriteJSONFile(target, second).has_value());
  // The size must be unchanged for the time check to mean anything: with equal sizes, the time
  // alone tells the two versions apart.
  EXPECT_EQ(fs::file_size(target), size);
  EXPECT_EQ(mtimeOf(), (std::pair<int64_t, long>(ahead, 6 * step))) << "one step past the file it replaced";
  // Writes the first text again. It must not regain its old time of five steps, or a reader
  // holding that pair would take the file for one it already knows.
  ASSERT_TRUE(syncsrv::atomicWriteJSONFile(target, first).has_value());
  EXPECT_EQ(mtimeOf(), (std::pair<int64_t, long>(ahead, 7 * step))) << "never back to an earlier pair either";
  EXPECT_EQ(testsupport::ReadFile(target), indexText({entry("content/a", 1, "1.5", kAbcSHA)}));
}

TEST(AtomicWriteJSONFileTest, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string target;  // below the temp dir
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"index dir cannot be created", "blocker/A.json", "mkdir "},
      {"target is a directory", "A.json", "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both obstacles are set up for each row, and the target picks one: "blocker/A.json" needs a
    // folder where a file is, and "A.json" is itself a folder with something in it.
    testsupport::WriteFile(dir.path() / "blocker", "a file where a directory should be");
    testsupport::WriteFile(dir.path() / "A.json/keep", "");
    auto got = syncsrv::atomicWriteJSONFile((dir.path() / c.target).string(), std::vector<syncsrv::FileInfo>{});
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, as it names the step that failed; the remainder contains paths
    // below the temp dir.
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
    // Searches the whole tree, since a temporary file could be left in any folder the writer
    // touched.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
}

// --- Loading and the instance-wide index ------------------------------------

TEST(LoadProjectIndexForTest, RebuildsOnceAndPassesResolutionErrorsOn) {
  Instance inst;
  inst.file("P/content/a", "abc");
  inst.file("Q/content/a", "abc");
  fs::create_directory(inst.root() / testsupport::Utf8Path("\xC5\xBF" "_a_"));  // long s
  fs::create_directory(inst.root() / "s_b_");
  // Cut off in the middle of an entry, so loading fails to parse it and must build the index once
  // before answering.
  testsupport::WriteFile(inst.json() / "P.json", "[{\"size\": 1,");  // damaged
  testsupport::WriteFile(inst.json() / "Q.json/keep", "");            // neither readable nor writable

  // Asked for in lower case, the project is still found as "P", and the rebuilt file keeps the
  // folder's spelling: P.json, not p.json.
  auto p = syncsrv::loadProjectIndexFor(inst.paths, "p");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->front().Hash, kAbcSHA);
  EXPECT_EQ(inst.index("P.json"), indexText({entry("content/a", 3, "1700000000", kAbcSHA)}));

  auto q = syncsrv::loadProjectIndexFor(inst.paths, "Q");
  ASSERT_FALSE(q.has_value());
  const std::string qPath = (inst.json() / "Q.json").string();
  const std::string msg = q.error().message();
  // The message carries both failures, the read and then the rebuild. The name of the temporary
  // file stands between them and varies, so only the beginning and the end are compared.
  EXPECT_TRUE(msg.starts_with("load index Q failed (read " + qPath + ": is a directory), regenerate failed (rename "))
      << msg;
  EXPECT_TRUE(msg.ends_with(" " + qPath + ": is a directory)")) << msg;

  auto ambiguous = syncsrv::loadProjectIndexFor(inst.paths, "S");
  ASSERT_FALSE(ambiguous.has_value());
  // Resolution errors come through as plain codes, not wrapped in the "load index ... failed" text
  // used for Q.
  EXPECT_EQ(ambiguous.error(), ProjectErrc::Ambiguous);
  auto missing = syncsrv::loadProjectIndexFor(inst.paths, "Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ProjectErrc::NotFound);
}

TEST(GenerateAllJSONForTest, SeriesInByteOrderWithProtectedProjects) {
  Instance inst;
  // With no projects at all the instance-wide file is still written, as an empty list.
  ASSERT_TRUE(syncsrv::GenerateAllJSONFor(inst.paths).has_value());
  EXPECT_EQ(inst.index("..json"), "[]\n");

  inst.file("alpha/content/z", "abc");
  inst.file("alpha/content/a", "");
  inst.file("Beta/content/b", "");
  inst.file("Gamma_pw_/content/g", "abc", kT, 500000000);
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(inst.paths, "alpha").has_value());
  // Of the three projects only alpha has an index at this point, and it is unreadable. Beta and
  // Gamma have none, so both reasons for building on demand are covered.
  testsupport::WriteFile(inst.json() / "alpha.json", "garbage");  // damaged: rebuilt by the load
  ASSERT_TRUE(syncsrv::GenerateAllJSONFor(inst.paths).has_value());
  // Series are ordered by byte, which puts "Beta" and "Gamma" before "alpha", and paths are
  // ordered within a series. The protected project appears under its public name, without "_pw_".
  EXPECT_EQ(inst.index("..json"), indexText({
                                      entry("content/b", 0, "1700000000", kEmptySHA, "Beta"),
                                      entry("content/g", 3, "1700000000.5", kAbcSHA, "Gamma"),
                                      entry("content/a", 0, "1700000000", kEmptySHA, "alpha"),
                                      entry("content/z", 3, "1700000000", kAbcSHA, "alpha"),
                                  }));
  // The damaged file is repaired on disk as well, and its entries have no series key: that is
  // added only in the instance-wide list.
  EXPECT_EQ(inst.index("alpha.json"), indexText({
                                          entry("content/a", 0, "1700000000", kEmptySHA),
                                          entry("content/z", 3, "1700000000", kAbcSHA),
                                      }));
}

TEST(RefreshAllJSONForTest, RemovesStaleFilesAndRebuildsEverything) {
  Instance inst;
  inst.file("Alpha/content/a", "abc");
  inst.file("Beta/content/b", "");
  inst.file("._pw_/content/secret", "abc");  // its index would be "..json": never written
  // A mix of names to remove and to keep. "Gamma.json" has no project, "notes.JSON" counts despite
  // its case, and "alpha.json" is not the exact name for "Alpha"; all three go. The ".tmp" file
  // does not end in ".json" and stays.
  for (const std::string name : {"Alpha.json", "Beta.json", "Gamma.json", "notes.JSON", "..json", "Alpha.json.17.tmp",
                                 "alpha.json"}) {
    testsupport::WriteFile(inst.json() / name, "old");
  }
  // A folder is left alone even though its name looks like a stale index.
  fs::create_directory(inst.json() / "old.json");

  ASSERT_TRUE(syncsrv::RefreshAllJSONFor(inst.paths).has_value());
  EXPECT_EQ(inst.jsonDirNames(),
            (std::set<std::string>{"..json", "Alpha.json", "Alpha.json.17.tmp", "Beta.json", "old.json"}));
  EXPECT_EQ(inst.index("Alpha.json"), indexText({entry("content/a", 3, "1700000000", kAbcSHA)}));
  EXPECT_EQ(inst.index("Beta.json"), indexText({entry("content/b", 0, "1700000000", kEmptySHA)}));
  // The project whose public name is "." is missing here as well, so its file is not listed under
  // any series.
  EXPECT_EQ(inst.index("..json"), indexText({
                                      entry("content/a", 3, "1700000000", kAbcSHA, "Alpha"),
                                      entry("content/b", 0, "1700000000", kEmptySHA, "Beta"),
                                  }));
  EXPECT_EQ(inst.index("Alpha.json.17.tmp"), "old");
}

TEST(RefreshAllJSONForTest, UnreadableSyncRootChangesNothing) {
  Instance inst;
  // Would be removed by a refresh that cleaned up before reading the sync root. Its survival shows
  // that the root is read first, and that a failure there ends the refresh.
  testsupport::WriteFile(inst.json() / "stale.json", "old");
  syncsrv::PathsConfig paths = inst.paths;
  paths.SyncRoot = (inst.tmp.path() / "missing").string();
  auto got = syncsrv::RefreshAllJSONFor(paths);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + paths.SyncRoot + ": no such file or directory");
  EXPECT_EQ(inst.jsonDirNames(), (std::set<std::string>{"stale.json"}));
}

// The real binary: each instance is refreshed in the background at start-up,
// and a failed refresh is one line on standard error.
TEST(InitialRefreshTest, BuildsIndexesAndReportsFailure) {
  TempDir dir;
  const fs::path json = dir.path() / "data/json";
  testsupport::WriteFile(dir.path() / "config.yml",
                         "instances:\n"
                         "  - hosts: [localhost]\n"
                         "    paths:\n"
                         "      sync_root: " + (dir.path() / "data/root").string() + "\n" +
                         "      json_output_dir: " + json.string() + "\n" +
                         "      logs_dir: " + (dir.path() / "data/logs").string() + "\n");
  testsupport::WriteFile(dir.path() / "data/root/P/content/a", "abc");
  // A folder of this name makes the final rename fail, while the index folder itself stays
  // writable, so one step of the refresh fails and the earlier ones can succeed.
  testsupport::WriteFile(json / "..json/keep", "");  // the instance-wide file cannot be replaced
  const unsigned short port = testsupport::FreePort();
  testsupport::Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(),
                         {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  // An open port does not mean the background refresh is over, so the test polls until something
  // appears on standard error or ten seconds have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       p.err().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  std::string err = p.err();
  std::erase(err, '\r');  // Windows' C library ends a text line in CR LF
  // The paths as the system's users write them.
  const std::string index = platform::DisplayPath(json.generic_string() + "/..json");
  // Ends in the dot after the index's name, because the varying part of the temporary file's name
  // follows. The ending is checked separately from ".tmp" on.
  const std::string line = "initial JSON refresh failed for instance=localhost: rename " + index + ".";
  EXPECT_TRUE(err.starts_with(line)) << err;
  EXPECT_TRUE(err.ends_with(".tmp " + index + ": is a directory\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The project's own index is there although the refresh as a whole failed, so that failure does
  // not undo the files already written.
  EXPECT_TRUE(fs::exists(json / "P.json"));
  if (platform::kWindows) {
    // Under wine a console interrupt from this process never reaches the child;
    // Windows.ConsoleInterruptStopsGracefully covers the graceful stop there.
    p.signal(testsupport::kSigKill);
    EXPECT_TRUE(p.wait(20s).has_value());
    return;
  }
  // An interrupt must lead to an orderly stop with exit code 0; the Windows branch kills the
  // process and checks only that it ended.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
