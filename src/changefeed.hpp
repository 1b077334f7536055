// Per-instance revisioned log of project changes that long-polling clients
// read. In memory only: a restart begins again at revision 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace syncsrv {

// Lower-cased project names a client follows; nullopt follows every project.
using ProjectFilter = std::optional<std::set<std::string>>;

struct changeEvent {
  uint64_t Revision = 0;
  std::string Project;
  int64_t TimeNanos = 0;  // when it was noted, on the wall clock (Unix nanoseconds)
};

struct ChangeSnapshot {
  uint64_t revision = 0;
  bool hasChanges = false;
  bool fullResync = false;
  std::vector<std::string> projects;  // sorted in byte order, never absent

  friend bool operator==(const ChangeSnapshot&, const ChangeSnapshot&) = default;
};

// A one-shot notification that wakes every request waiting on it. A waiter is
// one entry here and one timer in its io thread's timer queue; it holds no
// thread.
class changeNotification {
 public:
  using Timer = boost::asio::steady_timer;
  using Entry = std::list<std::shared_ptr<Timer>>::iterator;

  // Wakes every current waiter by cancelling its timer on the timer's own
  // executor; later adds fail.
  void fire();
  // Registers `timer` to be woken; false (nothing registered) once fired.
  bool add(const std::shared_ptr<Timer>& timer, Entry& entry);
  // Leaves the list, unless fire() already took it.
  void remove(Entry entry);

 private:
  using Timers = std::vector<std::shared_ptr<Timer>>;
  // Cancels timers[from...] (all on one executor), a slice at a time.
  static void wakeFrom(const std::shared_ptr<const Timers>& timers, size_t from);

  std::mutex mu_;  // guards fired_ and waiters_; held only to add, remove or fire
  bool fired_ = false;
  std::list<std::shared_ptr<Timer>> waiters_;
};

// Where a waiting request is registered, while it is.
struct changeWait {
  std::shared_ptr<changeNotification> notify;
  changeNotification::Entry entry;
};

class changeFeed {
 public:
  explicit changeFeed(int maxEvents = 4096);

  // Records a change of `project` and wakes every waiter; the new revision.
  uint64_t noteProjectChanged(const std::string& project);
  // The changes after `since` that pass `filter`, at once.
  [[nodiscard]] ChangeSnapshot snapshot(uint64_t since, const ProjectFilter& filter);
  // As snapshot, but first waits up to `wait` for a relevant change; a
  // cancellation on `stop` ends the wait early with the snapshot of that moment.
  boost::asio::awaitable<ChangeSnapshot> waitSnapshot(uint64_t since, std::chrono::nanoseconds wait,
                                                      ProjectFilter filter, boost::asio::cancellation_slot stop = {});

  // Registers `timer` to be cancelled (on its own executor) at the next change,
  // unless the snapshot for `since` and `filter` already has something to
  // answer: then false and nothing is registered. A woken waiter calls
  // disarm and, if the snapshot still has nothing for it, arms again.
  [[nodiscard]] bool arm(uint64_t since, const ProjectFilter& filter,
                         const std::shared_ptr<changeNotification::Timer>& timer, changeWait& wait);
  void disarm(changeWait& wait);
  // Requests armed now, for monitoring.
  [[nodiscard]] int64_t waiting() const { return armed_.load(std::memory_order_relaxed); }
  // The latest `n` changes still in the window, newest first.
  [[nodiscard]] std::vector<changeEvent> recentChanges(size_t n);
  // The revision of the latest change (0 before the first).
  [[nodiscard]] uint64_t currentRevision();

  // How long an answer text built for a snapshot is handed to other requests
  // that get the same snapshot (same revision, `since` and filter).
  static constexpr std::chrono::milliseconds kAnswerReuse{200};
  // The answer text for `snap` (taken for `since` and `filter`): built by
  // `build`, or the one built for the same snapshot less than kAnswerReuse
  // before `now`.
  // The waiters one change wakes, or one common deadline ends, ask together;
  // all but the first skip building it.
  [[nodiscard]] std::shared_ptr<const std::string> answerFor(const ChangeSnapshot& snap, uint64_t since,
                                                             const ProjectFilter& filter,
                                                             const std::function<std::string()>& build,
                                                             std::chrono::steady_clock::time_point now =
                                                                 std::chrono::steady_clock::now());

 private:
  [[nodiscard]] ChangeSnapshot snapshotLocked(uint64_t since, const ProjectFilter& filter) const;

  struct builtAnswer {
    uint64_t revision = 0;
    uint64_t since = 0;
    ProjectFilter filter;
    std::chrono::steady_clock::time_point builtAt;
    std::shared_ptr<const std::string> text;
  };
  std::mutex answerMu_;  // guards answer_; held only to look up or store, never while building
  std::optional<builtAnswer> answer_;

  std::mutex mu_;  // guards everything below; bounded work only, never held while waiting
  uint64_t revision_ = 0;
  std::atomic<int64_t> armed_{0};  // not under mu_: counted as arm and disarm succeed
  const int maxEvents_;
  std::deque<changeEvent> events_;  // oldest first, consecutive revisions ending at revision_
  std::shared_ptr<changeNotification> notify_;
};

[[nodiscard]] std::shared_ptr<changeFeed> newChangeFeed(int maxEvents = 4096);

}  // namespace syncsrv
