// Turns changes made on disk under an instance's sync root into re-indexing: the
// change notifier and a periodic poll arm one timer per project folder, and the
// timers call the instance's callbacks.
#pragma once

#include "platform/notify.hpp"
#include "platform/timers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace syncsrv {

using ProjectChangedFunc = std::function<std::expected<void, std::string>(const std::string& folderName)>;
using RefreshAllFunc = std::function<std::expected<void, std::string>()>;

// Seams for tests; an empty member means the real facility.
struct WatcherDeps {
  std::shared_ptr<platform::TimerQueue> timers;
  std::unique_ptr<platform::ChangeNotifier> notifier;
};

class Watcher {
 public:
  using Duration = platform::TimerQueue::Clock::duration;

  const std::string root;                       // cleaned sync root
  const std::chrono::seconds debounceSeconds;   // quiet period for writes and for the refresh of all projects
  const std::chrono::milliseconds immediateDelay{120};  // for creations, removals, renames and poll findings
  const std::chrono::seconds pollInterval;

  // Stops if still running, then waits for callbacks that are running.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches every directory under the root, takes the first marks, starts the
  // event loop and the poll. Failures are ignored. Call once. In the
  // background, the watches and marks are set up on the watcher's own thread
  // (a large tree takes tens of milliseconds), so the caller can go on serving;
  // a change made meanwhile is found by the watches or by the first poll.
  enum class StartMode { Now, InBackground };
  void Start(StartMode mode = StartMode::Now);
  // Cancels every pending timer (running callbacks finish) and closes the
  // notifier; the error of closing it. Call once.
  [[nodiscard]] std::expected<void, std::string> Stop();

  // Notifier events handled and polls of the project folders run, for monitoring.
  [[nodiscard]] uint64_t EventsSeen() const { return events_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t PollsRun() const { return polls_.load(std::memory_order_relaxed); }

  // The machinery below runs on the watcher's own tasks; public for tests.
  // Maps one notifier event to the timers of its project (and of all projects).
  void handleEvent(const platform::NotifyEvent& ev);
  // Arms the project's timer; without `replace` a pending timer absorbs the
  // request. While the project's callback runs, the request marks it for one
  // more run, armed with the debounce when the callback returns.
  void scheduleWith(const std::string& project, Duration delay, bool replace);
  void scheduleImmediate(const std::string& project);
  void scheduleDebounced(const std::string& project);
  // (Re)arms the refresh of all projects, which afterwards re-walks the watches.
  void scheduleAll();
  // Watches `dir` and every folder below it (none when it is no folder, or a link).
  void watchTree(const std::string& dir);
  // The notifier dropped events: the next poll re-walks the watches and
  // compares every file's size and time, not only the folders' times.
  void noteLostEvents();
  // Stores the current marks, folder times and file marks (none when the root
  // cannot be listed).
  void initProjectDirMarks();
  // Schedules every project whose folder times changed, appeared or vanished
  // since the last call; after lost events also every project whose files
  // changed since its last marks (taken at the start, before each of its
  // callbacks and by such polls).
  void scanProjectDirChanges();

 private:
  struct armedTimer {
    uint64_t id = 0;
    std::shared_ptr<platform::Timer> timer;
  };

  friend std::expected<std::unique_ptr<Watcher>, std::string> NewWatcher(std::string, int64_t, ProjectChangedFunc,
                                                                         RefreshAllFunc, WatcherDeps);
  Watcher(std::string root, int64_t debounceSeconds, ProjectChangedFunc cb, RefreshAllFunc refreshAll,
          std::unique_ptr<platform::ChangeNotifier> notifier, std::shared_ptr<platform::TimerQueue> timerQueue);

  void runLoop();
  void addWatchesBelow(bool includeRoot);  // every folder under the root
  [[nodiscard]] armedTimer armLocked(Duration delay, std::function<void(uint64_t id)> fn);
  void cancelLocked(armedTimer& t);
  void armTickLocked(platform::TimerQueue::Clock::time_point at);
  void tick(platform::TimerQueue::Clock::time_point at);
  void fireProject(const std::string& project, uint64_t id);
  void fireAll(uint64_t id);
  void taskDone();

  const std::unique_ptr<platform::ChangeNotifier> notifier_;  // one watch per directory
  // Guards timers_, running_, projectDirMarks_, projectFileMarks_,
  // lostEvents_, allTimer_, tickTimer_, stopSignal_ and nextTimerId_; never
  // held in a callback or walk.
  std::mutex mu_;
  std::map<std::string, armedTimer> timers_;  // project folder -> pending timer
  // Project folders whose callback runs -> whether a change arrived meanwhile
  // (then the callback runs once more after the debounce).
  std::map<std::string, bool> running_;
  std::map<std::string, int64_t> projectDirMarks_;
  std::map<std::string, uint64_t> projectFileMarks_;  // treeFilesMark by project folder
  bool lostEvents_ = false;  // since the last poll
  const ProjectChangedFunc cb_;
  const RefreshAllFunc refreshAll_;
  bool stopSignal_ = false;
  std::optional<armedTimer> allTimer_;
  std::optional<armedTimer> tickTimer_;
  uint64_t nextTimerId_ = 0;

  const std::shared_ptr<platform::TimerQueue> clock_;
  std::thread loop_;

  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> polls_{0};

  std::mutex tasksMu_;  // guards tasks_: timers armed and not yet finished or cancelled
  std::condition_variable tasksIdle_;
  int tasks_ = 0;
};

// A watcher for `root`; a debounce of 0 or less means 2 seconds, a missing
// refreshAll does nothing. Fails only when no notifier can be created. Nothing is watched yet.
[[nodiscard]] std::expected<std::unique_ptr<Watcher>, std::string> NewWatcher(std::string root, int64_t debounceSeconds,
                                                                              ProjectChangedFunc cb,
                                                                              RefreshAllFunc refreshAll,
                                                                              WatcherDeps deps = {});

// Newest modification time, in nanoseconds since the Unix epoch, of `dir` and
// every directory below it (links not followed, files not counted, unreadable
// directories skipped with their contents); 0 when none could be read.
[[nodiscard]] int64_t maxDirectoryMtime(const std::string& dir);

// maxDirectoryMtime of every directory directly under `root` (not of links to
// one), by entry name; the error when `root` cannot be listed.
[[nodiscard]] std::expected<std::map<std::string, int64_t>, std::error_code> collectProjectDirMarks(
    const std::string& root);

// A digest of the path, kind, size and modification time of `dir` and every
// entry below it (links not followed below `dir`): it changes when anything is
// added, removed, resized or given another time, a file written in place too.
[[nodiscard]] uint64_t treeFilesMark(const std::string& dir);

// treeFilesMark of every directory directly under `root`, as collectProjectDirMarks.
[[nodiscard]] std::expected<std::map<std::string, uint64_t>, std::error_code> collectProjectFileMarks(
    const std::string& root);

}  // namespace syncsrv
