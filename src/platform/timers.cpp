#include "platform/timers.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Key = std::pair<TimerQueue::Clock::time_point, uint64_t>;  // deadline, then arming order

// More functions than this at once wait for one of them to end.
constexpr size_t kMaxRunners = 16;

struct queueState {
  std::mutex mu;  // guards due, nextId, stopping, ready, runners and idle
  std::condition_variable cv;       // the clock thread: a new earliest deadline, or stopping
  std::condition_variable work;     // the runners: a function is ready, or stopping
  std::map<Key, std::function<void()>> due;
  uint64_t nextId = 0;
  bool stopping = false;
  std::deque<std::function<void()>> ready;  // due functions not yet taken by a runner
  std::vector<std::thread> runners;         // started on demand, joined by the queue's destructor
  size_t idle = 0;                          // runners waiting for work
};

class queuedTimer final : public Timer {
 public:
  queuedTimer(std::weak_ptr<queueState> s, Key key) : s_(std::move(s)), key_(key) {}
  bool Stop() override {
    auto s = s_.lock();
    if (!s) return false;
    std::lock_guard lk(s->mu);
    return s->due.erase(key_) > 0;
  }

 private:
  std::weak_ptr<queueState> s_;
  Key key_;
};

void runReady(queueState& s) {
  std::unique_lock lk(s.mu);
  for (;;) {
    ++s.idle;
    s.work.wait(lk, [&s] { return s.stopping || !s.ready.empty(); });
    --s.idle;
    if (s.ready.empty()) return;  // stopping, and nothing left that has fired
    auto fn = std::move(s.ready.front());
    s.ready.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // what the function holds goes before the runner waits again
    lk.lock();
  }
}

// Hands a due function to an idle runner, or to a new one while there are
// fewer than kMaxRunners; a function that waits for another one must not hold
// it up. Runs it inline when no thread can be had, since a late run beats a
// lost one. Called with the lock held.
void launchLocked(const std::shared_ptr<queueState>& state, std::unique_lock<std::mutex>& lk,
                  std::function<void()> fn) {
  queueState& s = *state;
  s.ready.push_back(std::move(fn));
  if (s.idle >= s.ready.size()) {
    s.work.notify_one();
    return;
  }
  if (s.runners.size() < kMaxRunners) {
    try {
      // The runner keeps the state alive: it may outlive the queue (see the destructor).
      s.runners.emplace_back([state] { runReady(*state); });
      return;
    } catch (const std::system_error&) {
    }
  }
  if (!s.runners.empty()) return;  // the runners there are take it in turn
  auto inline_ = std::move(s.ready.back());
  s.ready.pop_back();
  lk.unlock();
  inline_();
  lk.lock();
}

void runQueue(const std::shared_ptr<queueState>& state) {
  queueState& s = *state;
  std::unique_lock lk(s.mu);
  while (!s.stopping) {
    if (s.due.empty()) {
      s.cv.wait(lk);
      continue;
    }
    auto first = s.due.begin();
    const auto deadline = first->first.first;
    if (TimerQueue::Clock::now() < deadline) {
      s.cv.wait_until(lk, deadline);
      continue;
    }
    auto fn = std::move(first->second);
    s.due.erase(first);
    launchLocked(state, lk, std::move(fn));
  }
}

class threadTimerQueue final : public TimerQueue {
 public:
  threadTimerQueue() : s_(std::make_shared<queueState>()), thread_([s = s_] { runQueue(s); }) {}
  ~threadTimerQueue() override {
    std::vector<std::thread> runners;
    {
      std::lock_guard lk(s_->mu);
      s_->stopping = true;
      s_->due.clear();
    }
    s_->cv.notify_all();
    s_->work.notify_all();
    thread_.join();
    {
      std::lock_guard lk(s_->mu);
      runners.swap(s_->runners);
    }
    for (auto& t : runners) {
      // The last owner may let go of the queue inside one of its own functions.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  threadTimerQueue(const threadTimerQueue&) = delete;
  threadTimerQueue& operator=(const threadTimerQueue&) = delete;

  Clock::time_point Now() override { return Clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Clock::duration delay, std::function<void()> fn) override {
    Key key;
    bool earliest = false;
    {
      std::lock_guard lk(s_->mu);
      key = {Clock::now() + delay, s_->nextId++};
      earliest = s_->due.empty() || key < s_->due.begin()->first;
      s_->due.emplace(key, std::move(fn));
    }
    if (earliest) s_->cv.notify_one();
    return std::make_shared<queuedTimer>(s_, key);
  }

 private:
  std::shared_ptr<queueState> s_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<TimerQueue> NewTimerQueue() { return std::make_shared<threadTimerQueue>(); }

}  // namespace platform
