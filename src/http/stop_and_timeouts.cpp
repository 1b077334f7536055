// How connections end: the stop (idle connections closed, long waits ended,
// requests in progress held to a stall limit), the sweeper that closes a
// connection whose step ran past its deadline, and the io threads' liveness probe.
#include "http/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace http {

using asio::as_tuple;
using asio::use_awaitable;

void Session::onStop() {
  if (idle_) {
    // A request that has begun to arrive (read ahead, or still in the
    // kernel) is still read and answered: the parse of a buffered head, too,
    // finishes in a later step of this thread. The stop comes again and again
    // meanwhile, so the grace is bounded in time, not in looks; with nothing
    // sent, the connection closes at once.
    error_code ec;
    if (!lingering_ && (buf_.size() != 0 || (socket_.available(ec) > 0 && !ec))) {
      const int64_t now = steadyNowNs();
      if (stopGraceUntilNs_ == 0) stopGraceUntilNs_ = now + kStopGraceNs;
      if (now < stopGraceUntilNs_) return;
    }
    closeSocket();
  } else if (longWait_) {
    waitSignal_.emit(asio::cancellation_type::terminal);
  } else {
    const int64_t now = steadyNowNs();
    deadline_.tighten(now + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopStall).count());
    if (deadline_.expired(now)) closeSocket();
  }
}

void Session::onDeadline() {
  if (deadline_.expired(steadyNowNs())) closeSocket();
}

// Closes the connections whose current step ran past its deadline. One sweep
// over all connections now and then costs less than a timer per connection.
asio::awaitable<void> Server::sweepLoop() {
  using namespace std::chrono;
  milliseconds shortest = seconds(1);
  for (auto t : {limits_.headerTimeout, limits_.bodyIdleTimeout, limits_.sendIdleTimeout, limits_.keepAliveTimeout})
    if (t.count() > 0) shortest = std::min(shortest, t);
  const milliseconds tick = std::clamp(shortest / 4, milliseconds(50), milliseconds(1000));
  asio::steady_timer timer(acceptEx_);
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    const int64_t now = steadyNowNs();
    std::vector<std::shared_ptr<Session>> expired;
    {
      std::lock_guard lock(mu_);
      for (Session* s : sessions_) {
        if (!s->expired(now)) continue;
        if (auto self = s->weak_from_this().lock()) expired.push_back(std::move(self));
      }
    }
    // Outside the lock: dropping the last reference to a session unregisters it.
    for (auto& self : expired) asio::post(self->executor(), [self] { self->onDeadline(); });
  }
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stoppingSinceNs_ = steadyNowNs();
  stopping_ = true;
  if (acceptor_) {
    asio::post(acceptEx_, [this] {
      error_code ec;
      acceptor_->close(ec);
      slotFree_.cancel();
    });
  }
  for (;;) {
    // Idle connections are closed on their own io thread, long waits are ended;
    // busy ones finish their request and then see `stopping_`. Re-check
    // regularly, since a connection that just finished a request becomes idle
    // and one that just parsed a head may begin a long wait.
    for (auto& self : liveSessions()) asio::post(self->executor(), [self] { self->onStop(); });
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    std::unique_lock lock(mu_);
    // Every connection that ends wakes this; the next round waits its turn.
    if (cv_.wait_until(lock, next, [this] { return sessions_.empty(); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool Server::responsive(std::chrono::milliseconds timeout) {
  // Shared with the posted no-ops: one that runs after the wait gave up finds
  // its state still there.
  struct Probe {
    std::mutex mu;  // guards pending
    std::condition_variable cv;
    size_t pending;
  };
  auto probe = std::make_shared<Probe>();
  probe->pending = iocs_.size();
  for (auto& ioc : iocs_) {
    asio::post(*ioc, [probe] {
      std::lock_guard lock(probe->mu);
      if (--probe->pending == 0) probe->cv.notify_all();
    });
  }
  std::unique_lock lock(probe->mu);
  return probe->cv.wait_for(lock, timeout, [&] { return probe->pending == 0; });
}

}  // namespace http
