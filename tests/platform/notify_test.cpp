#include "platform/notify.hpp"

#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::ChangeNotifier;
using platform::NotifyEvent;
using namespace std::chrono_literals;

// Paths as the program spells them: "/" separators on every system.
std::string slash(const fs::path& p) { return p.generic_string(); }

std::unique_ptr<ChangeNotifier> newNotifier() {
  auto n = platform::NewChangeNotifier();
  if (!n) ADD_FAILURE() << "NewChangeNotifier: " << n.error().message();
  return n ? std::move(*n) : nullptr;
}

// "name kind" per event, the name relative to `base`.
std::string describe(const NotifyEvent& e, const std::string& base) {
  std::string out = e.path.starts_with(base + "/") ? e.path.substr(base.size() + 1) : e.path;
  const std::pair<uint8_t, const char*> names[] = {{platform::NotifyCreate, "create"},
                                                   {platform::NotifyWrite, "write"},
                                                   {platform::NotifyRemove, "remove"},
                                                   {platform::NotifyRename, "rename"},
                                                   {platform::NotifyAttribute, "attribute"}};
  for (const auto& [bit, name] : names)
    if (e.has(bit)) out += std::string(" ") + name;
  return out;
}

// Reads events until `done` holds for those read so far, or until `limit`
// passes (then the notifier is closed to end the wait).
std::vector<std::string> collect(ChangeNotifier& n, const std::string& base,
                                 const std::function<bool(const std::vector<std::string>&)>& done,
                                 std::chrono::milliseconds limit = 5s) {
  std::vector<std::string> got;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, limit, [&] { return finished; })) (void)n.Close();
  });
  for (;;) {
    auto r = n.Next();
    if (!r) {
      if (r.error() == platform::NotifyError::Closed) break;
      continue;
    }
    for (const auto& e : *r) got.push_back(describe(e, base));
    if (done(got)) break;
  }
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return got;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

TEST(Notify, ReportsKindsForEntriesOfAWatchedDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& outside)> setup, act;
    std::vector<std::string> want;
    std::vector<std::string> never;  // names that must not appear at all
    const char* windowsGap = nullptr;  // why Windows cannot report this row
  };
  const auto nop = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"create file", nop, [](auto& d, auto&) { testsupport::WriteFile(d / "a", ""); }, {"a create"}, {}},
      {"write", [](auto& d, auto&) { testsupport::WriteFile(d / "a", "1"); },
       [](auto& d, auto&) { testsupport::WriteFile(d / "a", "22"); }, {"a write"}, {}},
      {"remove", [](auto& d, auto&) { testsupport::WriteFile(d / "a", "1"); }, [](auto& d, auto&) { fs::remove(d / "a"); },
       {"a remove"}, {}},
      {"rename gives rename then create", [](auto& d, auto&) { testsupport::WriteFile(d / "a", "1"); },
       [](auto& d, auto&) { fs::rename(d / "a", d / "b"); }, {"a rename", "b create"}, {}},
      {"moved in from elsewhere", [](auto&, auto& o) { testsupport::WriteFile(o / "x", "1"); },
       [](auto& d, auto& o) { fs::rename(o / "x", d / "y"); }, {"y create"}, {}},
      {"attribute", [](auto& d, auto&) { testsupport::WriteFile(d / "a", "1"); },
       [](auto& d, auto&) { fs::permissions(d / "a", fs::perms::owner_read); }, {"a attribute"}, {},
       "attribute changes: Windows reports them as modifications, which the notifier leaves out"},
      {"new directory, but nothing deeper", nop,
       [](auto& d, auto&) {
         fs::create_directory(d / "sub");
         testsupport::WriteFile(d / "sub" / "x", "1");
       },
       {"sub create"}, {"sub/x"}},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (platform::kWindows && c.windowsGap) {
      skipped += std::string(c.name) + " (" + c.windowsGap + ") ";
      continue;
    }
    testsupport::TempDir dir, outside;
    c.setup(dir.path(), outside.path());
    auto n = newNotifier();
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->Add(slash(dir.path())));
    c.act(dir.path(), outside.path());
    // The sentinel comes last, so once it is seen everything before it has been read.
    testsupport::WriteFile(dir.path() / "zz-end", "");
    auto got = collect(*n, slash(dir.path()), [](const auto& g) { return contains(g, "zz-end create"); });
    ASSERT_TRUE(contains(got, "zz-end create")) << joined(got);
    for (const auto& w : c.want) EXPECT_TRUE(contains(got, w)) << "want " << w << " in " << joined(got);
    for (const auto& nv : c.never)
      for (const auto& g : got) EXPECT_FALSE(g.starts_with(nv)) << "unexpected " << g;
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows ran; skipped: " << skipped;
}

TEST(Notify, RemovingTheWatchedDirectoryReportsItself) {
  if (platform::kWindows) GTEST_SKIP() << "wine reports nothing when the watched directory itself is deleted";
  testsupport::TempDir dir;
  const auto w = dir.path() / "w";
  fs::create_directory(w);
  auto n = newNotifier();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Add(slash(w)));  // only the directory itself, not its parent
  fs::remove(w);
  auto got = collect(*n, slash(dir.path()), [](const auto& g) { return contains(g, "w remove"); });
  EXPECT_TRUE(contains(got, "w remove")) << joined(got);
}

TEST(Notify, WatchesFollowAFolderMovedWithinAndGoWithOneMovedOut) {
  testsupport::TempDir dir, outside;
  for (const char* d : {"in/sub", "out/sub"}) fs::create_directories(dir.path() / d);
  auto n = newNotifier();
  ASSERT_TRUE(n);
  for (const char* d : {"", "in", "in/sub", "out", "out/sub"}) ASSERT_TRUE(n->Add(slash(dir.path() / d)));
  fs::rename(dir.path() / "out", outside.path() / "out");
  fs::rename(dir.path() / "in", dir.path() / "moved");
  testsupport::WriteFile(dir.path() / "renamed", "");
  auto first = collect(*n, slash(dir.path()), [](const auto& g) { return contains(g, "renamed create"); });
  ASSERT_TRUE(contains(first, "renamed create")) << joined(first);

  testsupport::WriteFile(outside.path() / "out/sub/x", "");
  testsupport::WriteFile(dir.path() / "moved/sub/y", "");
  testsupport::WriteFile(dir.path() / "zz-end", "");
  auto got = collect(*n, slash(dir.path()), [](const auto& g) { return contains(g, "zz-end create"); });
  for (const auto& g : got) EXPECT_FALSE(g.starts_with("out/") || g.starts_with("in/")) << "stale path: " << g;
  if (platform::kWindows) GTEST_SKIP() << "wine's recursive watch sees nothing inside a folder renamed within it";
  EXPECT_TRUE(contains(got, "moved/sub/y create")) << joined(got);
}

// A notifier nobody reads while more changes arrive than the kernel queues
// reports the loss once its reader comes back, after the events it kept.
TEST(Notify, AQueueLeftUnreadReportsLostEvents_Slow) {
  if (platform::kWindows) GTEST_SKIP() << "the queue's bound is inotify's";
  const std::string bound = testsupport::ReadFile("/proc/sys/fs/inotify/max_queued_events");
  const long queued = std::strtol(bound.c_str(), nullptr, 10);
  if (queued <= 0 || queued > 200'000) GTEST_SKIP() << "max_queued_events: " << bound;
  testsupport::TempDir dir;
  auto n = newNotifier();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Add(slash(dir.path())));
  for (long i = 0; i <= queued; ++i) testsupport::WriteFile(dir.path() / std::to_string(i), "");

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {  // ends the reads should the loss never be reported
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, 10s, [&] { return finished; })) (void)n->Close();
  });
  size_t events = 0;
  bool lost = false;
  for (;;) {
    auto r = n->Next();
    if (r) {
      events += r->size();
      continue;
    }
    lost = r.error() == platform::NotifyError::LostEvents;
    break;
  }
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_TRUE(lost);
  EXPECT_LE(events, static_cast<size_t>(queued));
}

TEST(Notify, AddFailsForWhatIsNoDirectory) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "file", "");
  auto n = newNotifier();
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->Add(slash(dir.path() / "missing")));
  EXPECT_FALSE(n->Add(slash(dir.path() / "file")));
  EXPECT_TRUE(n->Add(slash(dir.path())));
  EXPECT_TRUE(n->Add(slash(dir.path()))) << "adding twice is harmless";
}

TEST(Notify, CloseWakesABlockedReaderAndEndsEverything) {
  testsupport::TempDir dir;
  auto n = newNotifier();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Add(slash(dir.path())));
  std::optional<platform::NotifyError> seen;
  std::thread reader([&] {
    auto r = n->Next();
    if (!r) seen = r.error();
  });
  EXPECT_TRUE(n->Close());
  reader.join();
  EXPECT_EQ(seen, platform::NotifyError::Closed);
  EXPECT_TRUE(n->Close()) << "a second close does nothing";
  EXPECT_FALSE(n->Add(slash(dir.path())));
  auto r = n->Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::NotifyError::Closed);
}

}  // namespace
