#include "platform/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// A flag that tests wait for with a bound instead of sleeping.
class Signal {
 public:
  // Notifies under the lock: the waiter may destroy the Signal as soon as it wakes.
  void raise() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

TEST(Timers, EachFunctionRunsOnATaskOfItsOwn) {
  auto q = platform::NewTimerQueue();
  Signal secondRan, firstDone;
  // The first function waits for the second one: on a shared thread this would
  // never finish.
  auto a = q->AfterFunc(1ms, [&] {
    if (secondRan.waitFor(5s)) firstDone.raise();
  });
  auto b = q->AfterFunc(20ms, [&] { secondRan.raise(); });
  EXPECT_TRUE(firstDone.waitFor(10s));
  EXPECT_FALSE(a->Stop()) << "a timer that has run cannot be stopped";
}

TEST(Timers, StoppedTimerNeverRuns) {
  auto q = platform::NewTimerQueue();
  std::atomic<bool> stoppedRan = false;
  Signal later;
  auto s = q->AfterFunc(10ms, [&] { stoppedRan = true; });
  EXPECT_TRUE(s->Stop());
  EXPECT_FALSE(s->Stop()) << "only the first stop prevents the run";
  auto l = q->AfterFunc(50ms, [&] { later.raise(); });
  ASSERT_TRUE(later.waitFor(10s));
  EXPECT_FALSE(stoppedRan);
}

TEST(Timers, DestroyingTheQueueDropsPendingTimers) {
  std::atomic<bool> ran = false;
  std::shared_ptr<platform::Timer> t;
  {
    auto q = platform::NewTimerQueue();
    t = q->AfterFunc(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(ran);
}

}  // namespace
