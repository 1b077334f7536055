#include "platform/timers.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

namespace {

using Key = std::pair<TimerQueue::Clock::time_point, uint64_t>;  // deadline, then arming order

struct queueState {
  std::mutex mu;  // guards due, nextId and stopping
  std::condition_variable cv;
  std::map<Key, std::function<void()>> due;
  uint64_t nextId = 0;
  bool stopping = false;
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

// A function on a thread of its own; inline when no thread can be had, since a
// late run beats a lost one.
void launch(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    (*task)();
  }
}

void runQueue(queueState& s) {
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
    lk.unlock();
    launch(std::move(fn));
    lk.lock();
  }
}

class threadTimerQueue final : public TimerQueue {
 public:
  threadTimerQueue() : s_(std::make_shared<queueState>()), thread_([s = s_] { runQueue(*s); }) {}
  ~threadTimerQueue() override {
    {
      std::lock_guard lk(s_->mu);
      s_->stopping = true;
      s_->due.clear();
    }
    s_->cv.notify_all();
    thread_.join();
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
