#include "changefeed.hpp"

#include "platform/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace syncsrv {

namespace asio = boost::asio;

void changeNotification::fire() {
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mu_);
    fired_ = true;
    waiters.swap(waiters_);
  }
  // Each timer is cancelled on its own executor, so the waiting coroutine sees
  // the cancellation in order with its other work. One batch per executor
  // (there are as many as io threads): thousands of waiters cost each thread
  // one wake-up, not one each.
  std::vector<std::pair<asio::any_io_executor, Timers>> batches;
  for (auto& t : waiters) {
    auto ex = t->get_executor();
    auto it = std::find_if(batches.begin(), batches.end(), [&ex](const auto& b) { return b.first == ex; });
    if (it == batches.end()) it = batches.insert(batches.end(), {std::move(ex), {}});
    it->second.push_back(std::move(t));
  }
  for (auto& [ex, timers] : batches) {
    asio::post(ex, [timers = std::make_shared<const Timers>(std::move(timers))] { wakeFrom(timers, 0); });
  }
}

void changeNotification::wakeFrom(const std::shared_ptr<const Timers>& timers, size_t from) {
  // A slice at a time: the slice's answers are written, and their memory given
  // back, before the next slice wakes, so that thousands of waiters never all
  // hold an answer in the making at once.
  constexpr size_t kSlice = 64;
  const size_t to = std::min(timers->size(), from + kSlice);
  for (size_t i = from; i < to; ++i) (*timers)[i]->cancel();
  if (to < timers->size()) asio::post((*timers)[to]->get_executor(), [timers, to] { wakeFrom(timers, to); });
}

bool changeNotification::add(const std::shared_ptr<Timer>& timer, Entry& entry) {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  waiters_.push_front(timer);
  entry = waiters_.begin();
  return true;
}

void changeNotification::remove(Entry entry) {
  std::lock_guard lock(mu_);
  if (!fired_) waiters_.erase(entry);
}

changeFeed::changeFeed(int maxEvents) : maxEvents_(maxEvents), notify_(std::make_shared<changeNotification>()) {}

std::shared_ptr<changeFeed> newChangeFeed(int maxEvents) { return std::make_shared<changeFeed>(maxEvents); }

uint64_t changeFeed::noteProjectChanged(const std::string& project) {
  std::shared_ptr<changeNotification> fired;
  uint64_t rev;
  {
    std::lock_guard lock(mu_);
    rev = ++revision_;
    // Read under the lock: the times follow the order of the revisions (unless
    // the clock itself is set back).
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    events_.push_back({rev, project, now});
    // A full window drops its oldest event only: no copy of the window per change.
    while (events_.size() > static_cast<size_t>(std::max(maxEvents_, 0))) events_.pop_front();
    fired = std::exchange(notify_, std::make_shared<changeNotification>());
  }
  fired->fire();
  return rev;
}

ChangeSnapshot changeFeed::snapshotLocked(uint64_t since, const ProjectFilter& filter) const {
  ChangeSnapshot snap;
  snap.revision = revision_;
  if (revision_ < since) {
    snap.fullResync = true;
    return snap;
  }
  if (events_.empty()) return snap;
  const uint64_t oldest = events_.front().Revision;
  if (since + 1 < oldest) {
    snap.fullResync = true;
    if (filter) snap.projects.assign(filter->begin(), filter->end());  // a std::set iterates sorted
    return snap;
  }
  // Revisions are consecutive, so the first event after `since` is found by index.
  std::set<std::string_view> taken;
  for (size_t i = static_cast<size_t>(since + 1 - oldest); i < events_.size(); ++i) {
    const std::string& p = events_[i].Project;
    if (filter && !filter->contains(platform::ToLower(platform::TrimSpace(p)))) continue;
    if (taken.insert(p).second) snap.projects.push_back(p);
  }
  if (!snap.projects.empty()) {
    std::sort(snap.projects.begin(), snap.projects.end());
    snap.hasChanges = true;
  }
  return snap;
}

ChangeSnapshot changeFeed::snapshot(uint64_t since, const ProjectFilter& filter) {
  std::lock_guard lock(mu_);
  return snapshotLocked(since, filter);
}

bool changeFeed::arm(uint64_t since, const ProjectFilter& filter,
                     const std::shared_ptr<changeNotification::Timer>& timer, changeWait& wait) {
  for (;;) {
    std::shared_ptr<changeNotification> notify;
    {
      std::lock_guard lock(mu_);
      const ChangeSnapshot snap = snapshotLocked(since, filter);
      if (snap.hasChanges || snap.fullResync) return false;
      notify = notify_;
    }
    // Fired between the snapshot and here: look again.
    if (notify->add(timer, wait.entry)) {
      wait.notify = std::move(notify);
      armed_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
}

std::vector<changeEvent> changeFeed::recentChanges(size_t n) {
  std::lock_guard lock(mu_);
  const size_t take = std::min(n, events_.size());
  return std::vector<changeEvent>(events_.rbegin(), events_.rbegin() + static_cast<std::ptrdiff_t>(take));
}

uint64_t changeFeed::currentRevision() {
  std::lock_guard lock(mu_);
  return revision_;
}

void changeFeed::disarm(changeWait& wait) {
  if (!wait.notify) return;
  wait.notify->remove(wait.entry);
  wait.notify.reset();
  armed_.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<ChangeSnapshot> changeFeed::waitSnapshot(uint64_t since, std::chrono::nanoseconds wait,
                                                         ProjectFilter filter, asio::cancellation_slot stop) {
  if (wait <= std::chrono::nanoseconds::zero()) co_return snapshot(since, filter);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto timer = std::make_shared<changeNotification::Timer>(co_await asio::this_coro::executor);
  // The slot's owner emits on this coroutine's executor, so the flag needs no lock.
  bool stopped = false;
  if (stop.is_connected()) {
    stop.assign([&stopped, timer](asio::cancellation_type) {
      stopped = true;
      timer->cancel();
    });
  }
  changeWait registered;
  while (!stopped && std::chrono::steady_clock::now() < deadline && arm(since, filter, timer, registered)) {
    timer->expires_at(deadline);
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    disarm(registered);
  }
  if (stop.is_connected()) stop.clear();
  co_return snapshot(since, filter);
}

std::shared_ptr<const std::string> changeFeed::answerFor(const ChangeSnapshot& snap, uint64_t since,
                                                         const ProjectFilter& filter,
                                                         const std::function<std::string()>& build,
                                                         std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(answerMu_);
    if (answer_ && answer_->revision == snap.revision && answer_->since == since && now - answer_->builtAt < kAnswerReuse &&
        answer_->filter == filter)
      return answer_->text;
  }
  auto text = std::make_shared<const std::string>(build());
  std::lock_guard lock(answerMu_);
  answer_ = builtAnswer{snap.revision, since, filter, now, text};
  return text;
}

}  // namespace syncsrv
