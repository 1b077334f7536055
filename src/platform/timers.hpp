// A clock with one-shot timers whose functions run on tasks of their own.
// Injected where waiting matters, so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// One armed function of a TimerQueue.
class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the function from running; true when this call did so (false once it has started).
  virtual bool Stop() = 0;
};

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimerQueue() = default;
  // The queue's notion of now.
  [[nodiscard]] virtual Clock::time_point Now() = 0;
  // Runs `fn` once, on a task of its own, `delay` from now unless stopped first.
  [[nodiscard]] virtual std::shared_ptr<Timer> AfterFunc(Clock::duration delay, std::function<void()> fn) = 0;
};

// Real time. One thread waits for the earliest deadline, whatever the number of
// timers; due functions run on the queue's own threads, one each while up to 16
// run at once, reused after. Destroying the queue drops the timers that have
// not fired and waits for the functions that run.
[[nodiscard]] std::shared_ptr<TimerQueue> NewTimerQueue();

}  // namespace platform
