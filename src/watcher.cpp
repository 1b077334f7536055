#include "watcher.hpp"

#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace syncsrv {

namespace {

// `path` relative to `root` (both clean); nullopt when it lies outside.
std::optional<std::string> relativeTo(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  const std::string prefix = root == "/" ? root : root + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

namespace {

// Visits `dir` and every directory below it with its full path and mtime. Only
// the folder handed in may be reached through a link, and only with
// `followRoot`; files cost nothing beyond their directory entry.
template <class Visit>
void walkDirectories(const std::string& dir, Visit visit, bool followRoot = true) {
  platform::WalkOptions options;
  options.files = false;
  options.directories = true;
  options.followRoot = followRoot;
  platform::Walk(dir, options, [&](std::string_view rel, const platform::PathInfo& info) {
    visit(rel.empty() ? dir : platform::JoinPath({dir, rel}), info.mtimeNanos);
  });
}

// FNV-1a, fed field by field.
struct fnv64 {
  uint64_t h = 14695981039346656037ULL;
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  }
  void add(std::string_view s) { add(s.data(), s.size() + 1); }  // with its NUL, so "a"+"bc" != "ab"+"c"
  void add(int64_t v) { add(&v, sizeof v); }
};

// Marks of every directory directly under `root` (not of links to one), by name.
template <class Mark>
auto collectMarks(const std::string& root, Mark mark)
    -> std::expected<std::map<std::string, decltype(mark(root))>, std::error_code> {
  // A listing cut short is no listing: partial marks would report vanished projects.
  auto entries = platform::ReadDirSorted(root);
  if (!entries) return std::unexpected(std::error_code(entries.error().code, std::system_category()));
  std::map<std::string, decltype(mark(root))> marks;
  for (auto& e : *entries) {
    if (e.type != platform::EntryType::Directory) continue;
    auto m = mark(platform::JoinPath({root, e.name}));
    marks.emplace(std::move(e.name), m);
  }
  return marks;
}

// Brings `old` to `current` and appends to `noted` every name whose mark
// changed, appeared or vanished. Both maps are sorted: one merge pass does it.
template <class V>
void mergeMarks(std::map<std::string, V>& old, const std::map<std::string, V>& current,
                std::vector<std::string>& noted) {
  auto o = old.begin();
  auto c = current.begin();
  while (o != old.end() || c != current.end()) {
    if (c == current.end() || (o != old.end() && o->first < c->first)) {
      noted.push_back(o->first);
      o = old.erase(o);
    } else if (o == old.end() || c->first < o->first) {
      noted.push_back(c->first);
      old.emplace_hint(o, c->first, c->second);
      ++c;
    } else {
      if (o->second != c->second) {
        noted.push_back(c->first);
        o->second = c->second;
      }
      ++o;
      ++c;
    }
  }
}

}  // namespace

int64_t maxDirectoryMtime(const std::string& dir) {
  int64_t newest = 0;
  walkDirectories(dir, [&newest](const std::string&, int64_t m) { newest = std::max(newest, m); });
  return newest;
}

uint64_t treeFilesMark(const std::string& dir) {
  platform::WalkOptions options;
  options.files = true;
  options.directories = true;
  options.followRoot = true;
  fnv64 h;
  // The walk visits in byte order of the paths, so equal trees hash alike.
  platform::Walk(dir, options, [&h](std::string_view rel, const platform::PathInfo& info) {
    h.add(rel);
    h.add(static_cast<int64_t>(info.type));
    h.add(info.type == platform::EntryType::Directory ? int64_t{0} : info.size);
    h.add(info.mtimeNanos);
  });
  return h.h;
}

std::expected<std::map<std::string, int64_t>, std::error_code> collectProjectDirMarks(const std::string& root) {
  return collectMarks(root, [](const std::string& dir) { return maxDirectoryMtime(dir); });
}

std::expected<std::map<std::string, uint64_t>, std::error_code> collectProjectFileMarks(const std::string& root) {
  return collectMarks(root, [](const std::string& dir) { return treeFilesMark(dir); });
}

std::expected<std::unique_ptr<Watcher>, std::string> NewWatcher(std::string root, int64_t debounceSeconds,
                                                                ProjectChangedFunc cb, RefreshAllFunc refreshAll,
                                                                WatcherDeps deps) {
  if (!deps.notifier) {
    auto n = platform::NewChangeNotifier();
    if (!n) return std::unexpected(n.error().message());
    deps.notifier = std::move(*n);
  }
  if (!deps.timers) deps.timers = platform::NewTimerQueue();
  return std::unique_ptr<Watcher>(new Watcher(std::move(root), debounceSeconds, std::move(cb), std::move(refreshAll),
                                               std::move(deps.notifier), std::move(deps.timers)));
}

Watcher::Watcher(std::string rootPath, int64_t debounce, ProjectChangedFunc projectChanged, RefreshAllFunc refreshAllFn,
                 std::unique_ptr<platform::ChangeNotifier> notifier, std::shared_ptr<platform::TimerQueue> timerQueue)
    : root(platform::CleanPath(rootPath)),
      debounceSeconds(debounce > 0 ? debounce : 2),
      pollInterval(std::max<int64_t>(debounceSeconds.count(), 2)),
      notifier_(std::move(notifier)),
      cb_(projectChanged ? std::move(projectChanged)
                         : [](const std::string&) -> std::expected<void, std::string> { return {}; }),
      refreshAll_(refreshAllFn ? std::move(refreshAllFn) : []() -> std::expected<void, std::string> { return {}; }),
      clock_(std::move(timerQueue)) {}

Watcher::~Watcher() {
  bool running = false;
  {
    std::lock_guard lk(mu_);
    running = !stopSignal_;
  }
  if (running) (void)Stop();
  std::unique_lock lk(tasksMu_);
  tasksIdle_.wait(lk, [this] { return tasks_ == 0; });
}

void Watcher::Start(StartMode mode) {
  auto setUp = [this] {
    (void)notifier_->Add(root);
    addWatchesBelow(false);
    initProjectDirMarks();
    std::lock_guard lk(mu_);
    if (!stopSignal_) armTickLocked(clock_->Now() + pollInterval);
  };
  if (mode == StartMode::InBackground) {
    // A Stop during the set-up closes the notifier: the remaining adds fail
    // and the loop ends at its first read.
    loop_ = std::thread([this, setUp] {
      setUp();
      runLoop();
    });
    return;
  }
  setUp();
  loop_ = std::thread([this] { runLoop(); });
}

std::expected<void, std::string> Watcher::Stop() {
  std::expected<void, std::error_code> closed;
  {
    std::lock_guard lk(mu_);
    stopSignal_ = true;
    for (auto& [_, t] : timers_) cancelLocked(t);
    timers_.clear();
    for (auto* t : {&allTimer_, &tickTimer_}) {
      if (*t) cancelLocked(**t);
      t->reset();
    }
    closed = notifier_->Close();
  }
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  if (!closed) return std::unexpected(closed.error().message());
  return {};
}

void Watcher::runLoop() {
  for (;;) {
    auto batch = notifier_->Next();
    if (!batch) {
      if (batch.error() == platform::NotifyError::Closed) return;
      if (batch.error() == platform::NotifyError::LostEvents) noteLostEvents();
      continue;
    }
    for (const auto& ev : *batch) handleEvent(ev);
  }
}

void Watcher::handleEvent(const platform::NotifyEvent& ev) {
  using namespace platform;
  events_.fetch_add(1, std::memory_order_relaxed);
  const std::string path = CleanPath(ev.path);
  const auto rel = relativeTo(root, path);
  if (!rel || rel->empty() || *rel == ".") return;
  // A new directory, or one moved in with a whole tree inside, is watched at
  // once down to its last folder: nothing below it sent an event of its own.
  // The project's callback is armed only after, so whatever landed in those
  // folders before their watches existed is found by its walk.
  if (ev.has(NotifyCreate)) watchTree(path);
  const bool structural = ev.has(NotifyCreate | NotifyRemove | NotifyRename);
  if (!structural && !ev.has(NotifyWrite)) return;  // attribute changes alone never alter an index
  // Either separator ends the project segment, so paths spelled for Windows map alike.
  const size_t sep = rel->find_first_of("/\\");
  const std::string project = rel->substr(0, sep);
  if (project.empty() || project == ".") return;

  if (structural) {
    scheduleImmediate(project);
  } else {
    scheduleDebounced(project);
  }
  // An entry directly under the root appeared, vanished or was renamed: the set of
  // projects itself changed.
  if (sep == std::string::npos && structural) scheduleAll();
}

void Watcher::scheduleImmediate(const std::string& project) { scheduleWith(project, immediateDelay, false); }

void Watcher::scheduleDebounced(const std::string& project) { scheduleWith(project, debounceSeconds, true); }

void Watcher::scheduleWith(const std::string& project, Duration delay, bool replace) {
  std::lock_guard lk(mu_);
  if (stopSignal_) return;
  // The running callback may already have walked past this change: it runs
  // again after, with the debounce.
  if (auto r = running_.find(project); r != running_.end()) {
    r->second = true;
    return;
  }
  auto it = timers_.find(project);
  if (it != timers_.end()) {
    if (!replace) return;
    cancelLocked(it->second);
  }
  timers_[project] = armLocked(delay, [this, project](uint64_t id) { fireProject(project, id); });
}

void Watcher::scheduleAll() {
  std::lock_guard lk(mu_);
  if (stopSignal_) return;
  if (allTimer_) cancelLocked(*allTimer_);
  allTimer_ = armLocked(debounceSeconds, [this](uint64_t id) { fireAll(id); });
}

void Watcher::fireProject(const std::string& project, uint64_t id) {
  {
    std::lock_guard lk(mu_);
    // A timer replaced after it had begun to fire gives way to its successor.
    auto it = timers_.find(project);
    if (stopSignal_ || it == timers_.end() || it->second.id != id) return;
    timers_.erase(it);
    running_[project] = false;
  }
  // The marks a poll after lost events compares with, taken before the
  // callback's own walk: a change that walk might miss moves them. A name that
  // is no folder (any more) has no mark, as in the poll's listing.
  const std::string dir = platform::JoinPath({root, project});
  const auto info = platform::Lstat(dir);
  const bool isDir = info && info->type == platform::EntryType::Directory;
  const uint64_t mark = isDir ? treeFilesMark(dir) : 0;
  {
    std::lock_guard lk(mu_);
    if (isDir) {
      projectFileMarks_[project] = mark;
    } else {
      projectFileMarks_.erase(project);
    }
  }
  (void)cb_(project);
  std::lock_guard lk(mu_);
  auto r = running_.find(project);
  const bool dirty = r != running_.end() && r->second;
  if (r != running_.end()) running_.erase(r);
  if (dirty && !stopSignal_) {
    timers_[project] = armLocked(debounceSeconds, [this, project](uint64_t next) { fireProject(project, next); });
  }
}

void Watcher::fireAll(uint64_t id) {
  (void)refreshAll_();
  // A safety net: any folder whose watch the event's own walk missed (made
  // again under a name it had just walked, say) gets one here.
  addWatchesBelow(true);
  std::lock_guard lk(mu_);
  if (allTimer_ && allTimer_->id == id) allTimer_.reset();
}

void Watcher::watchTree(const std::string& dir) {
  // Not through a link: what lies behind one is not part of the tree.
  walkDirectories(dir, [this](const std::string& d, int64_t) { (void)notifier_->Add(d); }, /*followRoot=*/false);
}

void Watcher::noteLostEvents() {
  std::lock_guard lk(mu_);
  lostEvents_ = true;
}

void Watcher::addWatchesBelow(bool includeRoot) {
  walkDirectories(root, [this, includeRoot](const std::string& dir, int64_t) {
    if (includeRoot || dir != root) (void)notifier_->Add(dir);
  });
}

void Watcher::initProjectDirMarks() {
  auto marks = collectProjectDirMarks(root);
  auto fileMarks = collectProjectFileMarks(root);
  std::lock_guard lk(mu_);
  projectDirMarks_ = marks ? std::move(*marks) : std::map<std::string, int64_t>{};
  projectFileMarks_ = fileMarks ? std::move(*fileMarks) : std::map<std::string, uint64_t>{};
}

void Watcher::scanProjectDirChanges() {
  polls_.fetch_add(1, std::memory_order_relaxed);
  bool deep = false;
  {
    std::lock_guard lk(mu_);
    deep = std::exchange(lostEvents_, false);
  }
  std::vector<std::string> noted;
  if (deep) {
    // Events were dropped: folders made meanwhile have no watch, and a file
    // changed in place moved no folder's time. Watches first, so that what
    // changes after this walk is reported again; then every file's size and
    // time against the marks taken before the loss.
    addWatchesBelow(true);
    auto files = collectProjectFileMarks(root);
    if (!files) {
      std::lock_guard lk(mu_);
      lostEvents_ = true;  // the root is unreadable right now: the next poll tries again
      return;
    }
    std::lock_guard lk(mu_);
    mergeMarks(projectFileMarks_, *files, noted);
  }
  auto current = collectProjectDirMarks(root);
  if (current) {
    std::lock_guard lk(mu_);
    mergeMarks(projectDirMarks_, *current, noted);
  }  // else the root is unreadable right now; keep the old marks
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  for (const auto& p : noted) scheduleImmediate(p);
}

Watcher::armedTimer Watcher::armLocked(Duration delay, std::function<void(uint64_t id)> fn) {
  const uint64_t id = ++nextTimerId_;
  {
    std::lock_guard lk(tasksMu_);
    ++tasks_;
  }
  auto t = clock_->AfterFunc(delay, [this, id, fn = std::move(fn)] {
    struct done {
      Watcher* w;
      ~done() { w->taskDone(); }
    } guard{this};
    fn(id);
  });
  return {id, std::move(t)};
}

void Watcher::cancelLocked(armedTimer& t) {
  if (t.timer && t.timer->Stop()) taskDone();
  t.timer.reset();
}

void Watcher::armTickLocked(platform::TimerQueue::Clock::time_point at) {
  tickTimer_ = armLocked(at - clock_->Now(), [this, at](uint64_t) { tick(at); });
}

void Watcher::tick(platform::TimerQueue::Clock::time_point at) {
  scanProjectDirChanges();
  std::lock_guard lk(mu_);
  if (stopSignal_) return;
  // Keep the cadence of a ticker: a walk longer than the interval drops ticks
  // instead of queueing them.
  auto next = at + pollInterval;
  const auto now = clock_->Now();
  if (next <= now) next += ((now - next) / pollInterval + 1) * pollInterval;
  armTickLocked(next);
}

void Watcher::taskDone() {
  std::lock_guard lk(tasksMu_);
  if (--tasks_ == 0) tasksIdle_.notify_all();
}

}  // namespace syncsrv
