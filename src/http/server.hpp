// Asynchronous HTTP/1.1 server on Boost.Beast with C++20 coroutines.
//
// Threads:
//  - io threads (one per core) run every connection's coroutine: parse, route,
//    call handlers and write answers. They never block on the disk for long.
//  - a worker pool runs blocking work that handlers hand off with
//    Context::runBlocking (index builds, directory walks, file writes); the
//    request's coroutine is resumed on its io thread with the result.
//  - the main thread starts and stops the server.
// A request that waits (a long poll) is a suspended coroutine waiting on a timer
// or notification: it holds no thread and costs only its coroutine frame.
//
// Keep-alive and pipelining are supported. What one client may hold or send is
// bounded by ServerLimits (head size, connections, idle times); request bodies
// are bounded by the handlers that read them (Context::readBody). A long poll
// (Context::longWait) is not idle: its own wait governs it, and the connection
// watches for the client's hang-up meanwhile. Shutdown stops accepting, closes
// idle connections, answers long waits at once and waits for requests in
// progress up to a limit; a read or write that makes no progress for a second
// meanwhile ends its connection, and so does a request body that does not
// keep arriving at a modest rate.
//
// Nothing a client sends ends the process: every failure inside a connection
// ends that connection only.
#pragma once

#include "http/context.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Bounds per connection. A zero duration turns that timeout off.
struct ServerLimits {
  size_t maxHeaderBytes = 64 * 1024;  // request line and fields; larger heads get 414 or 431
  size_t maxConnections = 0;          // 0: derived from the descriptor limit
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};    // from a head's first byte to its end
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(60)};  // without progress reading a body
  std::chrono::milliseconds sendIdleTimeout{std::chrono::seconds(60)};  // without progress writing
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(75)}; // between requests
  // After an early answer the client may still be sending: its bytes are read
  // and dropped for up to this long, so that the kernel does not answer them
  // with a reset that destroys the answer before the client has read it. Zero:
  // closed at once.
  std::chrono::milliseconds lingerTime{std::chrono::seconds(5)};
  BodyLimits body;
};

struct ServerOptions {
  unsigned ioThreads = 0;        // 0: one per logical processor (at least 2)
  unsigned blockingThreads = 0;  // 0: four per logical processor (at least 8)
  ServerLimits limits;
  // Told about every answered request; none by default.
  std::shared_ptr<AnswerObserver> observer;
};

class Session;

class Server {
 public:
  using RootHandler = std::function<asio::awaitable<void>(Context&)>;

  Server(RootHandler root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (an IPv6 literal in brackets). On failure the text reads
  // like "listen tcp 127.0.0.1:9813: bind: address already in use".
  [[nodiscard]] std::expected<asio::ip::tcp::endpoint, std::string> listen(const std::string& address);
  // Starts the io threads (and accepting, if listen succeeded).
  void start();
  // Serves an already connected stream socket as if it had been accepted; the
  // server owns the descriptor from now on. Tests and fuzzing feed one end of a
  // socket pair this way.
  void serveConnection(asio::ip::tcp::socket::native_handle_type fd);
  // Graceful stop: no new connections, idle ones closed, in-progress requests
  // awaited up to `limit` (one whose reading or writing stalls for a second,
  // or whose body arrives slower than a modest rate, is closed). A request
  // that has already arrived behind one in progress is answered too. False
  // when the limit passed first.
  [[nodiscard]] bool shutdown(std::chrono::milliseconds limit);
  // True when every io thread ran a posted no-op within `timeout`; false while
  // one of them is stuck (a handler that blocks it, a deadlock) or before start.
  [[nodiscard]] bool responsive(std::chrono::milliseconds timeout);

  asio::any_io_executor blockingExecutor() { return pool_.get_executor(); }
  // The limits in force (maxConnections resolved).
  const ServerLimits& limits() const { return limits_; }
  // Open client connections.
  size_t connections() const { return active_.load(); }

  // Used by sessions.
  bool stopping() const { return stopping_.load(); }
  // When the stop began (steady clock, ns); meaningful once stopping().
  int64_t stoppingSinceNs() const { return stoppingSinceNs_.load(); }
  void addSession(Session* s);
  void removeSession(Session* s);
  const RootHandler& root() const { return root_; }
  AnswerObserver* observer() const { return options_.observer.get(); }

 private:
  asio::awaitable<void> acceptLoop();
  void startSession(asio::ip::tcp::socket socket);
  asio::awaitable<void> sweepLoop();
  void runIoThread(asio::io_context& ioc);
  // The io context of the next connection: each io thread runs its own, and
  // connections are dealt out in turn, so that a connection's work never
  // crosses threads or takes a lock to stay in order.
  asio::io_context& nextContext();
  // Every registered session that is still alive. Takes mu_; the references are
  // dropped by the caller without it, since a last reference unregisters.
  std::vector<std::shared_ptr<Session>> liveSessions();

  RootHandler root_;
  ServerOptions options_;
  ServerLimits limits_;

  // Declared before the io contexts, so destroyed after them: a session whose
  // last reference sits in a context's queue when the server goes ends there,
  // and unregisters here.
  std::atomic<int64_t> stoppingSinceNs_{0};  // written before stopping_
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards sessions_; held only to add, remove or list, never while a session reference drops
  std::condition_variable cv_;
  std::set<Session*> sessions_;
  std::atomic<size_t> active_{0};
  std::atomic<bool> acceptPaused_{false};

  std::vector<std::unique_ptr<asio::io_context>> iocs_;  // one per io thread
  std::atomic<size_t> nextIoc_{0};
  asio::thread_pool pool_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  // The accept loop, the acceptor and slotFree_ live on the first io context
  // (one thread). While the loop waits for a free connection slot
  // acceptPaused_ is set, and a session that ends wakes it by cancelling slotFree_.
  asio::io_context::executor_type acceptEx_;
  asio::steady_timer slotFree_;
};

}  // namespace http
