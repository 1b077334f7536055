#include "watcher.hpp"

#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NotifyCreate;
using platform::NotifyRemove;
using platform::NotifyRename;
using platform::NotifyWrite;
using syncsrv::Watcher;

// Time that moves only when the test says so; due functions run inside Advance,
// on the test's thread, at their deadline.
class FakeTimers final : public platform::TimerQueue {
 public:
  Clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::shared_ptr<platform::Timer> AfterFunc(Clock::duration delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    const Key key{now_ + delay, next_++};
    due_.emplace(key, std::move(fn));
    return std::make_shared<fakeTimer>(this, key);
  }
  void Advance(Clock::duration d) {
    std::unique_lock lk(mu_);
    const auto target = now_ + d;
    while (!due_.empty() && due_.begin()->first.first <= target) {
      auto it = due_.begin();
      now_ = it->first.first;
      auto fn = std::move(it->second);
      due_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
    now_ = target;
  }
  void AdvanceTo(std::chrono::milliseconds sinceStart) { Advance(sinceStart - ElapsedMs()); }
  std::chrono::milliseconds ElapsedMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - Clock::time_point{});
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return due_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  struct fakeTimer final : platform::Timer {
    fakeTimer(FakeTimers* q, Key k) : q(q), key(k) {}
    bool Stop() override {
      std::lock_guard lk(q->mu_);
      return q->due_.erase(key) > 0;
    }
    FakeTimers* q;
    Key key;
  };
  std::mutex mu_;
  Clock::time_point now_{};
  uint64_t next_ = 0;
  std::map<Key, std::function<void()>> due_;
};

// Records the watches asked for; delivers nothing but, on request, a report
// that events were lost.
class FakeNotifier final : public platform::ChangeNotifier {
 public:
  std::expected<void, std::error_code> Add(std::string_view dir) override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    added_.emplace_back(dir);
    return {};
  }
  std::expected<std::vector<platform::NotifyEvent>, platform::NotifyError> Next() override {
    std::unique_lock lk(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return closed_ || lose_; });
    if (closed_) return std::unexpected(platform::NotifyError::Closed);
    lose_ = false;
    lostAtRead_ = reads_;
    return std::unexpected(platform::NotifyError::LostEvents);
  }
  // Reports lost events to the watcher's loop and waits until it has handled
  // them (it came back for more).
  bool LoseEvents() {
    std::unique_lock lk(mu_);
    const uint64_t before = lostAtRead_;
    lose_ = true;
    cv_.notify_all();
    return cv_.wait_for(lk, 10s, [&] { return lostAtRead_ != before && reads_ > lostAtRead_; });
  }
  std::expected<void, std::error_code> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> TakeAdded() {
    std::lock_guard lk(mu_);
    auto out = std::move(added_);
    added_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool lose_ = false;
  uint64_t reads_ = 0;       // calls of Next so far
  uint64_t lostAtRead_ = 0;  // the call that last reported lost events
  std::vector<std::string> added_;
};

// The kernel's notifier behind a gate: while the test holds it, a batch read
// waits before the watcher gets it. Records the watches asked for and the
// batches handed out, so that a test knows when the watcher has handled
// everything up to a given event.
class GatedNotifier final : public platform::ChangeNotifier {
 public:
  explicit GatedNotifier(std::unique_ptr<platform::ChangeNotifier> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::error_code> Add(std::string_view dir) override {
    auto r = inner_->Add(dir);
    std::lock_guard lk(mu_);
    if (r) added_.emplace_back(dir);
    return r;
  }
  std::expected<std::vector<platform::NotifyEvent>, platform::NotifyError> Next() override {
    {
      std::lock_guard lk(mu_);
      ++reads_;  // the batch before this call is handled
    }
    cv_.notify_all();
    auto r = inner_->Next();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !held_ || closed_; });
    if (r) {
      ++batches_;
      for (const auto& e : *r) seen_.emplace(e.path, batches_);
    }
    return r;
  }
  std::expected<void, std::error_code> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  void Hold(bool on) {
    {
      std::lock_guard lk(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  // Waits until an event for `path` has been handed out and handled.
  bool WaitHandled(const std::string& path) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      auto it = seen_.find(path);
      return it != seen_.end() && reads_ > it->second;
    });
  }
  bool WasAdded(const std::string& dir) {
    std::lock_guard lk(mu_);
    return std::find(added_.begin(), added_.end(), dir) != added_.end();
  }

 private:
  const std::unique_ptr<platform::ChangeNotifier> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool closed_ = false;
  uint64_t reads_ = 0;
  uint64_t batches_ = 0;
  std::multimap<std::string, uint64_t> seen_;  // event path -> batch that carried it
  std::vector<std::string> added_;
};

// A watcher on a temp root with fake time and a fake notifier. Each callback is
// recorded as "project@ms" and each refresh of all projects as "*@ms".
struct Rig {
  // The "/" form, as the watcher keeps its root and names the folders it watches.
  explicit Rig(int64_t debounce = 2, std::unique_ptr<platform::ChangeNotifier> real = nullptr)
      : root(tmp.path().generic_string()) {
    std::unique_ptr<platform::ChangeNotifier> n = std::move(real);
    if (!n) {
      auto fake = std::make_unique<FakeNotifier>();
      notifier = fake.get();
      n = std::move(fake);
    }
    auto w = syncsrv::NewWatcher(
        root, debounce,
        [this](const std::string& p) -> std::expected<void, std::string> {
          record(p);
          if (onCall) onCall(p);
          return std::unexpected("errors are dropped");
        },
        [this]() -> std::expected<void, std::string> {
          record("*");
          return {};
        },
        syncsrv::WatcherDeps{clock, std::move(n)});
    EXPECT_TRUE(w);
    watcher = std::move(*w);
  }
  void record(const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back(what + "@" + std::to_string(clock->ElapsedMs().count()));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // "%" in `path` stands for the root.
  void event(const std::string& path, uint8_t kinds) {
    std::string p = path;
    if (auto at = p.find('%'); at != std::string::npos) p.replace(at, 1, root);
    watcher->handleEvent({p, kinds});
  }

  testsupport::TempDir tmp;
  std::string root;
  std::shared_ptr<FakeTimers> clock = std::make_shared<FakeTimers>();
  FakeNotifier* notifier = nullptr;  // owned by the watcher; none with a real notifier
  std::function<void(const std::string&)> onCall;
  std::mutex mu;
  std::vector<std::string> calls;
  std::unique_ptr<Watcher> watcher;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + " ";
  return out;
}

TEST(Watcher, EventRulesAndTimers) {
  struct Step {
    int atMs;
    const char* path;  // "%" is the root
    uint8_t kinds;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const uint8_t C = NotifyCreate, W = NotifyWrite, R = NotifyRemove, N = NotifyRename, A = platform::NotifyAttribute;
  const Case cases[] = {
      {"burst of writes: one callback after the last",
       {{0, "%/P/content/a", W}, {500, "%/P/content/a", W}, {1000, "%/P/content/b", W}, {1900, "%/P/content/a", W}},
       {"P@3900"}},
      {"second create absorbed by the pending timer", {{0, "%/P/content/a", C}, {50, "%/P/content/b", C}}, {"P@120"}},
      {"write replaces a pending immediate timer", {{0, "%/P/content/a", C}, {60, "%/P/content/a", W}}, {"P@2060"}},
      {"create absorbed by a pending debounce", {{0, "%/P/content/a", W}, {100, "%/P/content/b", C}}, {"P@2000"}},
      {"after a callback a create arms anew", {{0, "%/P/a", C}, {200, "%/P/b", C}}, {"P@120", "P@320"}},
      {"projects are independent", {{0, "%/A/x", C}, {10, "%/B/y", W}}, {"A@120", "B@2010"}},
      {"remove and rename inside a project are immediate", {{0, "%/A/x", R}, {0, "%/B/y", N}}, {"A@120", "B@120"}},
      {"first segment names the project", {{0, "%/P/content/deep/er/x", C}}, {"P@120"}},
      {"backslash ends the segment too", {{0, "%/P\\x", C}}, {"P@120"}},
      {"folder created under the root", {{0, "%/New", C}}, {"New@120", "*@2000"}},
      {"file created under the root", {{0, "%/readme.txt", C}}, {"readme.txt@120", "*@2000"}},
      {"project folder removed", {{0, "%/P", R}}, {"P@120", "*@2000"}},
      {"project folder renamed", {{0, "%/Old", N}, {0, "%/New", C}}, {"Old@120", "New@120", "*@2000"}},
      {"refresh waits for quiet under the root", {{0, "%/A", C}, {1500, "%/B", C}}, {"A@120", "B@1620", "*@3500"}},
      {"write directly under the root refreshes nothing", {{0, "%/readme.txt", W}}, {"readme.txt@2000"}},
      {"attribute change alone", {{0, "%/P/x", A}}, {}},
      {"attribute with write", {{0, "%/P/x", A | W}}, {"P@2000"}},
      {"the root itself", {{0, "%", R}, {0, "%", C}, {0, "%/", N}}, {}},
      {"outside the root", {{0, "%/../elsewhere/P", C}, {0, "%-sibling/P", C}, {0, "/", C}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const auto& s : c.steps) {
      rig.clock->AdvanceTo(std::chrono::milliseconds(s.atMs));
      rig.event(s.path, s.kinds);
    }
    rig.clock->Advance(30s);
    EXPECT_EQ(rig.Calls(), c.want) << "got: " << joined(rig.Calls());
  }
}

TEST(Watcher, EventsWhileACallbackRuns) {
  struct Case {
    const char* name;
    uint8_t kindsDuringFirstCall;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Nothing during the call: the create at 1000 arms a new timer as usual.
      {"quiet call", 0, {"P@120", "P@1120"}},
      // The call may already have walked past a change made while it runs: it
      // runs again after the debounce, and that timer absorbs the create at 1000.
      {"create during the call runs it again", NotifyCreate, {"P@120", "P@2120"}},
      {"write during the call runs it again", NotifyWrite, {"P@120", "P@2120"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    bool first = true;
    rig.onCall = [&](const std::string&) {
      if (std::exchange(first, false) && c.kindsDuringFirstCall != 0) rig.event("%/P/b", c.kindsDuringFirstCall);
    };
    rig.event("%/P/a", NotifyCreate);
    rig.clock->AdvanceTo(1000ms);
    rig.event("%/P/c", NotifyCreate);
    rig.clock->Advance(30s);
    EXPECT_EQ(rig.Calls(), c.want) << "got: " << joined(rig.Calls());
  }
}

TEST(Watcher, StopCancelsPendingWork) {
  Rig rig;
  rig.onCall = [&](const std::string& p) {
    if (p == "A") {
      EXPECT_TRUE(rig.watcher->Stop());
      rig.record("A-finished");  // a running callback completes
    }
  };
  rig.event("%/A/x", NotifyCreate);  // fires at 120 and stops the watcher
  rig.event("%/B/x", NotifyWrite);   // pending until 2000
  rig.event("%/New", NotifyCreate);  // project at 120, refresh at 2000
  rig.clock->Advance(30s);
  rig.event("%/C/x", NotifyCreate);  // after Stop nothing is armed any more
  rig.watcher->scheduleAll();
  rig.clock->Advance(30s);
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"A@120", "A-finished@120"}));
  EXPECT_TRUE(rig.notifier->Closed());
  EXPECT_EQ(rig.clock->Pending(), 0u);
}

TEST(Watcher, DebounceAndPollIntervalFromConfiguration) {
  struct Case {
    int64_t configured;
    int64_t debounce, poll;
  };
  const Case cases[] = {{0, 2, 2}, {-5, 2, 2}, {1, 1, 2}, {2, 2, 2}, {10, 10, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    Rig rig(c.configured);
    EXPECT_EQ(rig.watcher->debounceSeconds.count(), c.debounce);
    EXPECT_EQ(rig.watcher->pollInterval.count(), c.poll);
    EXPECT_EQ(rig.watcher->immediateDelay, 120ms);
    rig.event("%/P/x", NotifyWrite);
    rig.clock->Advance(30s);
    EXPECT_EQ(rig.Calls(), std::vector<std::string>{"P@" + std::to_string(c.debounce * 1000)});
  }
}

// Sets a path's modification time (without following links) to `sec` seconds after the epoch.
void setMtime(const fs::path& p, int64_t sec) {
  ASSERT_TRUE(testsupport::SetMtime(p, sec * 1'000'000'000, /*followLink=*/false)) << p;
}

// A link `link` to the folder `target`, where the test may make one: under wine
// (and on Windows without the right to make links) there is none, and the
// listing has no link to leave out.
void linkFolder(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (!platform::kWindows) {
    ASSERT_FALSE(ec) << ec.message();
  }
}

// Every directory under `root` (itself included) back to one old time, so that
// any later change is sure to move a mark whatever the timestamp granularity.
void ageTree(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) setMtime(e.path(), 1'000'000);
  setMtime(root, 1'000'000);
}

TEST(Watcher, MaxDirectoryMtimeCountsDirectoriesOnly) {
  if (platform::kWindows) GTEST_SKIP() << "needs a symbolic link to a folder, which the test cannot make there";
  testsupport::TempDir tmp, outside;
  const auto top = tmp.path() / "top";
  fs::create_directories(top / "a" / "b");
  fs::create_directories(top / "c");
  testsupport::WriteFile(top / "a" / "f", "x");
  fs::create_directory_symlink(outside.path(), top / "link");
  setMtime(top, 1000);
  setMtime(top / "a", 3000);
  setMtime(top / "a" / "b", 2000);
  setMtime(top / "a" / "f", 9000);  // a file: not counted
  setMtime(outside.path(), 8000);   // behind a link: not followed
  setMtime(top / "c", 5000);
  const bool canLockOut = testsupport::PermissionsLockOut();
  if (canLockOut) fs::permissions(top / "c", fs::perms::none);  // cannot be listed: skipped
  EXPECT_EQ(syncsrv::maxDirectoryMtime(top.string()), (canLockOut ? 3000 : 5000) * 1'000'000'000LL);
  if (canLockOut) fs::permissions(top / "c", fs::perms::owner_all);
  EXPECT_EQ(syncsrv::maxDirectoryMtime((tmp.path() / "missing").string()), 0);
}

TEST(Watcher, PollMarksOnlyDirectoriesDirectlyUnderTheRoot) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "A" / "content");
  fs::create_directories(tmp.path() / "B");
  testsupport::WriteFile(tmp.path() / "f.txt", "x");
  linkFolder(tmp.path() / "A", tmp.path() / "L");
  ageTree(tmp.path());
  setMtime(tmp.path() / "B", 2'000'000);
  auto marks = syncsrv::collectProjectDirMarks(tmp.str());
  ASSERT_TRUE(marks);
  const std::map<std::string, int64_t> want = {{"A", 1'000'000'000'000'000LL}, {"B", 2'000'000'000'000'000LL}};
  EXPECT_EQ(*marks, want);
  EXPECT_FALSE(syncsrv::collectProjectDirMarks((tmp.path() / "missing").string()));
}

TEST(Watcher, PollSchedulesChangedNewAndVanishedProjects) {
  Rig rig;
  const fs::path root = rig.root;
  for (const char* p : {"A/content/sub", "B/content", "C/content", "Same/content"}) fs::create_directories(root / p);
  testsupport::WriteFile(root / "C" / "content" / "f", "old");
  ageTree(root);
  rig.watcher->initProjectDirMarks();

  fs::create_directory(root / "A" / "content" / "sub" / "new");  // deep, where no watch need be
  fs::remove_all(root / "B");
  testsupport::WriteFile(root / "C" / "content" / "f", "new content");  // a file's content moves no directory
  fs::create_directories(root / "D");
  rig.watcher->scanProjectDirChanges();
  rig.clock->Advance(1s);
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"A@120", "B@120", "D@120"}));

  rig.watcher->scanProjectDirChanges();  // nothing new since
  fs::rename(root, root.string() + "-away");  // root unreadable: the marks stay
  rig.watcher->scanProjectDirChanges();
  fs::rename(root.string() + "-away", root);
  rig.watcher->scanProjectDirChanges();
  rig.clock->Advance(1s);
  EXPECT_EQ(rig.Calls().size(), 3u) << joined(rig.Calls());
}

TEST(Watcher, StartWatchesEveryDirectoryAndPollsEveryInterval) {
  Rig rig;
  const fs::path root = rig.root;
  fs::create_directories(root / "A" / "content" / "sub");
  fs::create_directories(root / "B");
  testsupport::WriteFile(root / "f.txt", "x");
  linkFolder(root / "A", root / "L");
  ageTree(root);

  rig.watcher->Start();
  const auto r = rig.root;
  EXPECT_EQ(rig.notifier->TakeAdded(),
            (std::vector<std::string>{r, r + "/A", r + "/A/content", r + "/A/content/sub", r + "/B"}));

  fs::create_directory(root / "A" / "content" / "sub" / "new");
  rig.clock->Advance(1900ms);
  EXPECT_TRUE(rig.Calls().empty());
  rig.clock->Advance(100ms);  // the tick at 2000 notes A
  rig.clock->Advance(120ms);
  fs::create_directory(root / "B" / "new");
  rig.clock->Advance(2s);  // and the tick at 4000 notes B
  rig.clock->Advance(1s);
  EXPECT_EQ(rig.Calls(), (std::vector<std::string>{"A@2120", "B@4120"}));
  EXPECT_TRUE(rig.watcher->Stop());
  EXPECT_TRUE(rig.notifier->Closed());
  EXPECT_EQ(rig.clock->Pending(), 0u) << "the ticker is stopped too";
}

TEST(Watcher, NewFolderIsWatchedDownToItsLastFolderAtOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs, files;  // made before the event, below the root
    bool linkToOutside = false;            // P/content/ln: a link to a folder elsewhere
    const char* event;                     // the created path; "%" is the root
    std::vector<const char*> wantAdded;    // at once, below the root
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      {"tree moved into a project", {"P/content/tree/sub/leaf"}, {"P/content/tree/sub/mid.txt"}, false,
       "%/P/content/tree", {"P/content/tree", "P/content/tree/sub", "P/content/tree/sub/leaf"}, {"P@120"}},
      {"new project folder with a tree", {"New/sub/deeper"}, {}, false, "%/New", {"New", "New/sub", "New/sub/deeper"},
       {"New@120", "*@2000"}},
      {"a file", {"P/content"}, {"P/content/f"}, false, "%/P/content/f", {}, {"P@120"}},
      {"a link to a folder elsewhere", {"P/content"}, {}, true, "%/P/content/ln", {}, {"P@120"}},
      {"gone again before it was handled", {"P/content"}, {}, false, "%/P/content/gone", {}, {"P@120"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    testsupport::TempDir outside;
    const fs::path root = rig.root;
    for (const char* d : c.dirs) fs::create_directories(root / d);
    for (const char* f : c.files) testsupport::WriteFile(root / f, "x");
    fs::create_directories(outside.path() / "o" / "sub");
    if (c.linkToOutside) linkFolder(outside.path() / "o", root / "P" / "content" / "ln");
    rig.event(c.event, NotifyCreate);
    std::vector<std::string> want;
    for (const char* a : c.wantAdded) want.push_back(rig.root + "/" + a);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rig.notifier->TakeAdded(), want);
    rig.clock->Advance(1900ms);  // before the refresh of all projects re-walks the watches
    EXPECT_TRUE(rig.notifier->TakeAdded().empty());
    rig.clock->Advance(30s);
    EXPECT_EQ(rig.Calls(), c.wantCalls) << "got: " << joined(rig.Calls());
  }
}

// The names of the projects called back since call number `from`, sorted and unique.
std::vector<std::string> calledSince(Rig& rig, size_t from) {
  std::vector<std::string> out;
  const auto calls = rig.Calls();
  for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].substr(0, calls[i].rfind('@')));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Real notifier, fake time: a tree that arrives in a project is watched down to
// its last folder, so a file changed in place deep inside it is re-indexed
// after the usual debounce, not never.
TEST(Watcher, TreeArrivingInAProjectIsWatchedThroughout) {
  struct Case {
    const char* name;
    // Makes the tree below P/content; `gate` may hold the watcher's reads meanwhile.
    std::function<void(const fs::path& content, const fs::path& outside, GatedNotifier& gate)> arrive;
    const char* deepFile;  // below P/content, appended to afterwards
  };
  const auto prepared = [](const fs::path& o) {
    fs::create_directories(o / "tree" / "sub");
    fs::create_directories(o / "tree" / "a" / "b" / "c");
    testsupport::WriteFile(o / "tree" / "top.txt", "top");
    testsupport::WriteFile(o / "tree" / "sub" / "mid.txt", "mid");
    testsupport::WriteFile(o / "tree" / "a" / "b" / "c" / "deep.txt", "deep");
  };
  const Case cases[] = {
      {"tree moved in from outside the root",
       [&](const fs::path& content, const fs::path& o, GatedNotifier&) {
         prepared(o);
         fs::rename(o / "tree", content / "tree");
       },
       "tree/sub/mid.txt"},
      {"moved-in tree, three levels down",
       [&](const fs::path& content, const fs::path& o, GatedNotifier&) {
         prepared(o);
         fs::rename(o / "tree", content / "tree");
       },
       "tree/a/b/c/deep.txt"},
      // The watcher handles the folder's creation only after its subfolders and
      // files exist, none of which it saw an event for.
      {"folders and files made below a new folder before it is handled",
       [](const fs::path& content, const fs::path&, GatedNotifier& gate) {
         gate.Hold(true);
         fs::create_directory(content / "new");
         fs::create_directories(content / "new" / "sub" / "deeper");
         testsupport::WriteFile(content / "new" / "sub" / "deeper" / "f.txt", "f");
         gate.Hold(false);
       },
       "new/sub/deeper/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto real = platform::NewChangeNotifier();
    ASSERT_TRUE(real) << real.error().message();
    auto gated = std::make_unique<GatedNotifier>(std::move(*real));
    GatedNotifier& gate = *gated;
    Rig rig(2, std::move(gated));
    testsupport::TempDir outside;
    const fs::path root = rig.root;
    const fs::path content = root / "P" / "content";
    fs::create_directories(content);
    fs::create_directories(root / "zz-sync");
    // Everything the watcher reads before a new file in zz-sync is handled once
    // that file's event is (one queue, in order).
    int syncs = 0;
    auto sync = [&] {
      const fs::path marker = root / "zz-sync" / std::to_string(++syncs);
      testsupport::WriteFile(marker, "");
      return gate.WaitHandled(marker.generic_string());
    };
    rig.watcher->Start();
    ASSERT_TRUE(sync());

    c.arrive(content, outside.path(), gate);
    ASSERT_TRUE(sync());
    const std::string deepDir = (content / c.deepFile).parent_path().generic_string();
    EXPECT_TRUE(gate.WasAdded(deepDir)) << deepDir;
    rig.clock->Advance(30s);
    EXPECT_EQ(calledSince(rig, 0), (std::vector<std::string>{"P", "zz-sync"}));

    const size_t before = rig.Calls().size();
    {
      std::ofstream out(content / c.deepFile, std::ios::binary | std::ios::app);
      out << " appended";
    }
    ASSERT_TRUE(sync());
    rig.clock->Advance(3s);  // the debounce of a write
    if (platform::kWindows) continue;  // see below
    EXPECT_EQ(calledSince(rig, before), (std::vector<std::string>{"P", "zz-sync"}));
  }
  if (platform::kWindows) GTEST_SKIP() << "the watches were checked; wine's recursive watch may see nothing inside a folder moved into it";
}

// When the notifier drops events, the next poll compares every file's size and
// time with the marks taken before: a file changed in place moves no folder's
// time, and a folder made meanwhile has no watch yet.
TEST(Watcher, PollAfterLostEventsComparesFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    bool duringCallback;  // made while P's callback runs (after a write event in P)
    std::vector<std::string> want;        // projects called back after the loss
    const char* wantWatched = nullptr;    // a folder the poll must add a watch for
  };
  const auto append = [](const fs::path& p) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << "+";
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, false, {}},
      {"appended in place", [&](const fs::path& r) { append(r / "P/content/f.txt"); }, false, {"P"}},
      {"appended, time put back",
       [&](const fs::path& r) {
         append(r / "P/content/sub/g.txt");
         setMtime(r / "P/content/sub/g.txt", 2'000'000);
       },
       false, {"P"}},
      {"same size, another time", [](const fs::path& r) { setMtime(r / "P/content/f.txt", 2'000'100); }, false, {"P"}},
      {"in another project", [&](const fs::path& r) { append(r / "Q/content/h.txt"); }, false, {"Q"}},
      {"folder made meanwhile",
       [](const fs::path& r) {
         fs::create_directories(r / "P/content/late/er");
         testsupport::WriteFile(r / "P/content/late/er/x", "x");
       },
       false, {"P"}, "P/content/late/er"},
      // The marks taken for this poll must predate the callback's own walk.
      {"appended while the callback ran", [&](const fs::path& r) { append(r / "P/content/f.txt"); }, true, {"P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const fs::path root = rig.root;
    fs::create_directories(root / "P/content/sub");
    fs::create_directories(root / "Q/content");
    for (const char* f : {"P/content/f.txt", "P/content/sub/g.txt", "Q/content/h.txt"}) {
      testsupport::WriteFile(root / f, "old");
      setMtime(root / f, 2'000'000);
    }
    ageTree(root);
    rig.watcher->Start();
    (void)rig.notifier->TakeAdded();
    bool done = false;  // outlives the branch: the callback stays set for the polls below
    if (c.duringCallback) {
      rig.onCall = [&](const std::string&) {
        if (!std::exchange(done, true)) c.change(root);
      };
      rig.event("%/P/content/f.txt", NotifyWrite);
      rig.clock->Advance(2500ms);  // the callback ran at 2000 and made the change
      ASSERT_TRUE(done);
    } else {
      c.change(root);
    }
    ageTree(root);  // the same folder times as before the change
    const size_t before = rig.Calls().size();
    ASSERT_TRUE(rig.notifier->LoseEvents());
    rig.clock->Advance(2s);  // the next tick, and its immediate timers
    rig.clock->Advance(500ms);
    EXPECT_EQ(calledSince(rig, before), c.want);
    if (c.wantWatched) {
      const auto added = rig.notifier->TakeAdded();
      EXPECT_NE(std::find(added.begin(), added.end(), rig.root + "/" + c.wantWatched), added.end()) << joined(added);
    }
  }
}

// Real notifier and real time: a change on disk reaches the callbacks.
TEST(Watcher, RealDirectory_Slow) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "P" / "content");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  auto note = [&](const std::string& what) {
    {
      std::lock_guard lk(mu);
      calls.push_back(what);
    }
    cv.notify_all();
  };
  auto w = syncsrv::NewWatcher(
      tmp.str(), 1,
      [&](const std::string& p) -> std::expected<void, std::string> {
        note(p);
        return {};
      },
      [&]() -> std::expected<void, std::string> {
        note("*");
        return {};
      });
  ASSERT_TRUE(w) << w.error();
  (*w)->Start();
  auto waitFor = [&](const std::string& what) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return std::find(calls.begin(), calls.end(), what) != calls.end(); });
  };
  testsupport::WriteFile(tmp.path() / "P" / "content" / "a.txt", "hello");
  EXPECT_TRUE(waitFor("P"));
  fs::create_directory(tmp.path() / "Q");
  EXPECT_TRUE(waitFor("Q"));
  EXPECT_TRUE(waitFor("*"));
  EXPECT_TRUE((*w)->Stop());
}

}  // namespace
