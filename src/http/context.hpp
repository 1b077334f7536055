// The request context every middleware and handler receives: the parsed
// request, a replaceable response writer, path parameters, a per-request
// key/value store and the chain position (next / abort).
#pragma once

#include "platform/file.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

namespace asio = boost::asio;
using Fields = boost::beast::http::fields;
using boost::system::error_code;

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // raw request-target
  std::string host;          // Host header, or the host of an absolute target
  std::string rawPath;       // path as sent (percent escapes kept)
  std::string path;          // percent-decoded path, used for routing
  std::string rawQuery;      // after '?', undecoded
  unsigned version = 11;     // 10 or 11
  Fields headers;
  asio::ip::tcp::endpoint remote;
  bool remoteKnown = false;

  // First value of a header, empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // The same as a view into the request, valid while the request is.
  [[nodiscard]] std::string_view headerView(std::string_view name) const;
  // "ip:port" of the peer ("[v6]:port" for IPv6), empty when unknown.
  [[nodiscard]] std::string remoteAddr() const;
  // Request line and headers as received, for diagnostics.
  [[nodiscard]] std::string head() const;
};

// Incremental access to the request body. readSome returns 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<std::expected<size_t, error_code>> readSome(std::span<char> buf) = 0;
  // The length the client declared (Content-Length), nullopt when chunked or unknown.
  [[nodiscard]] virtual std::optional<uint64_t> declaredLength() const { return std::nullopt; }
};

// What a request may ask of the connection it arrived on.
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts a long wait: until the request ends, the connection watches for the
  // client's hang-up and for the server's stop, and either emits a cancellation
  // on the returned slot. One slot per request.
  virtual asio::cancellation_slot beginLongWait() = 0;
  // True once the client hung up during a long wait: an answer would be lost.
  [[nodiscard]] virtual bool clientGone() const = 0;
};

// Caps on request bodies that handlers read into memory.
struct BodyLimits {
  uint64_t json = 1u << 20;  // JSON bodies
  uint64_t form = 10u << 20; // URL-encoded forms
};

// Where a handler's answer goes. Headers may change until the response is
// committed (the first body bytes leave or the handler finishes); the status
// may change until then too, later calls are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& header() = 0;
  virtual void writeHeader(unsigned status) = 0;
  virtual unsigned status() const = 0;
  // True once any body byte has been written or the head has gone out.
  virtual bool written() const = 0;
  virtual asio::awaitable<error_code> write(std::string_view data) = 0;
  // Sends `length` bytes of the open file `fd` from `offset`. Writers that do not
  // transform the body send it without copying through user space.
  virtual asio::awaitable<error_code> sendFile(platform::FileHandle fd, uint64_t offset, uint64_t length);
  // Sends the head and any buffered body now; the answer is then streamed
  // (chunked unless a Content-Length was set).
  virtual asio::awaitable<error_code> flush() { co_return error_code{}; }
  // Ends the body (flushes buffers and framing).
  virtual asio::awaitable<error_code> finish() = 0;
};

// What the connection knows of a request once its answer is complete.
struct AnswerRecord {
  int route = -1;          // the router's index of the route that matched, -1 for none
  unsigned status = 0;
  uint64_t bytes = 0;      // reached the client's socket: head, framing and body
  int64_t durationNs = 0;  // from the complete head to the answer's last byte
};

// Told about every answered request (counters, an access log). Runs on the io
// threads: it must be cheap, never block and never throw.
class AnswerObserver {
 public:
  // What an observer keeps of a request until its answer, if anything.
  struct Note {
    virtual ~Note() = default;
  };
  virtual ~AnswerObserver() = default;
  // At the complete head, before any handler; the note comes back with answered().
  [[nodiscard]] virtual std::unique_ptr<Note> begin(const Request&) { return nullptr; }
  virtual void answered(const AnswerRecord& record, Note* note) noexcept = 0;
};

// Marks an answer as one that no cache may store or serve without asking again.
void SetNoCache(Fields& headers);

class Context;

// An answer a handler leaves to the connection (a long poll): the request then
// waits with none of the handler chain's frames held, only this object and
// one timer, and the connection writes the answer when it may be ready.
class DeferredAnswer {
 public:
  using Timer = asio::steady_timer;
  virtual ~DeferredAnswer() = default;
  // The latest moment the answer is written.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // Registers `timer` to be cancelled, on its own executor, when the answer
  // may be ready; false (nothing registered) when it is ready now.
  [[nodiscard]] virtual bool arm(const std::shared_ptr<Timer>& timer) = 0;
  // Undoes arm once the timer ran out or was cancelled.
  virtual void disarm() = 0;
  // Writes the answer: when it is ready, the deadline passed or the server stops.
  virtual asio::awaitable<void> answer(Context& ctx) = 0;
};

// Handlers and middleware are coroutines, and one compiler rule holds for all
// of them: g++ 12 can destroy a non-trivial temporary twice when it appears
// inside a co_await full-expression. Bind such temporaries (strings, vectors,
// results of calls) to a local before co_awaiting on an expression that uses
// them:
//   const std::string body = Encode(x);
//   co_await ctx.json(200, body);  // not: co_await ctx.json(200, Encode(x));
// Trivially destructible arguments (integers, a string_view of a literal) are safe.
using Handler = std::function<asio::awaitable<void>(Context&)>;

class Context {
 public:
  Context(Request& req, ResponseWriter& w, BodyReader& body, asio::any_io_executor blocking,
          Connection* conn = nullptr, BodyLimits limits = {})
      : req(req), writer(&w), body_(body), blocking_(std::move(blocking)), conn_(conn), limits_(limits) {}

  Request& req;
  ResponseWriter* writer;  // middleware may wrap it for the rest of the chain
  std::map<std::string, std::string, std::less<>> params;
  int route = -1;  // the router's index of the route that matched, -1 for none

  // Per-request key/value store.
  void set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  [[nodiscard]] const std::any* get(std::string_view key) const;

  // Runs the remaining handlers of the chain; returns when they are done.
  asio::awaitable<void> next();
  // Stops the chain: handlers after the current one do not run.
  void abort() { index_ = kAborted; }
  [[nodiscard]] bool aborted() const { return index_ >= kAborted; }
  void setChain(const std::vector<Handler>* chain) { chain_ = chain; index_ = -1; }

  [[nodiscard]] std::string param(std::string_view name) const;
  [[nodiscard]] std::string query(std::string_view key) const;

  // Writes a complete answer with the given content type.
  asio::awaitable<void> send(unsigned status, std::string_view contentType, std::string_view body);
  // Compact JSON text answer; keeps a Content-Type the handler already set.
  asio::awaitable<void> json(unsigned status, std::string_view jsonText);
  // Stops the chain and answers {"error": message}.
  asio::awaitable<void> abortWithError(unsigned status, std::string_view message);

  BodyReader& body() { return body_; }
  // Reads the whole remaining body; beast::http::error::body_limit when it is (or
  // is declared to be) longer than `maxBytes`, without reading on past that.
  asio::awaitable<std::expected<std::string, error_code>> readBody(uint64_t maxBytes);
  // The caps for bodies read into memory.
  [[nodiscard]] const BodyLimits& bodyLimits() const { return limits_; }

  // For a request that waits long for an event (a long poll): bind the wait to
  // the returned slot; its cancellation means "stop waiting now", because the
  // client hung up (then clientGone()) or the server stops (then answer as if
  // the wait had run out). An empty slot when there is no connection.
  asio::cancellation_slot longWait() { return conn_ ? conn_->beginLongWait() : asio::cancellation_slot{}; }
  [[nodiscard]] bool clientGone() const { return conn_ && conn_->clientGone(); }
  // Leaves the answer to the connection, which waits as `answer` says once the
  // chain has returned.
  void defer(std::unique_ptr<DeferredAnswer> answer) { deferred_ = std::move(answer); }
  [[nodiscard]] std::unique_ptr<DeferredAnswer> takeDeferred() { return std::move(deferred_); }

  // Runs blocking work (disk walks, hashing, file writes) on the worker pool and
  // resumes this request's coroutine with the result; io threads never block.
  template <class F>
  auto runBlocking(F f) -> asio::awaitable<decltype(f())> {
    using R = decltype(f());
    // A local, not a temporary in the co_await expression: g++ 12 would destroy
    // that twice, and `f` may hold what a double destruction breaks (a
    // reference count, say).
    auto task = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(blocking_, std::move(task), asio::use_awaitable);
  }
  asio::any_io_executor blockingExecutor() const { return blocking_; }

 private:
  static constexpr int kAborted = 1 << 30;
  BodyReader& body_;
  asio::any_io_executor blocking_;
  Connection* conn_;
  BodyLimits limits_;
  std::map<std::string, std::any, std::less<>> values_;
  std::unique_ptr<DeferredAnswer> deferred_;
  const std::vector<Handler>* chain_ = nullptr;
  int index_ = -1;
};

}  // namespace http
