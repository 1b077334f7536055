// Per-instance revisioned log of project changes that long-polling clients
// read. In memory only: a restart begins again at revision 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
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
};

struct ChangeSnapshot {
  uint64_t revision = 0;
  bool hasChanges = false;
  bool fullResync = false;
  std::vector<std::string> projects;  // sorted in byte order, never absent

  friend bool operator==(const ChangeSnapshot&, const ChangeSnapshot&) = default;
};

// A one-shot notification that wakes every coroutine waiting on it. Waiters
// cost one timer each and hold no thread.
class changeNotification {
 public:
  // Wakes every current waiter; later waits on this object return at once.
  void fire();
  // Suspends until fire(), `deadline` or a cancellation emitted on `stop`,
  // whichever comes first; false when `stop` ended it. `stop` must be emitted
  // on the waiting coroutine's executor.
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline,
                                         boost::asio::cancellation_slot stop = {});

 private:
  std::mutex mu_;  // guards fired_ and waiters_; held only to add, remove or fire
  bool fired_ = false;
  std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;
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

  // How long an answer text built for a snapshot is handed to other requests
  // that get the same snapshot (same revision, `since` and filter).
  static constexpr std::chrono::milliseconds kAnswerReuse{200};
  // The answer text for `snap` (taken for `since` and `filter`): built by
  // `build`, or the one built for the same snapshot less than kAnswerReuse ago.
  // The waiters one change wakes, or one common deadline ends, ask together;
  // all but the first skip building it.
  [[nodiscard]] std::shared_ptr<const std::string> answerFor(const ChangeSnapshot& snap, uint64_t since,
                                                             const ProjectFilter& filter,
                                                             const std::function<std::string()>& build);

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
  const int maxEvents_;
  std::vector<changeEvent> events_;  // oldest first, consecutive revisions ending at revision_
  std::shared_ptr<changeNotification> notify_;
};

[[nodiscard]] std::shared_ptr<changeFeed> newChangeFeed(int maxEvents = 4096);

}  // namespace syncsrv
