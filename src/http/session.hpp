// The connection's own types, shared by the files of the server: a session
// (one connection's read-serve loop, in session.cpp), its deadline, the
// request parser and a parked answer. The server (server.cpp) owns the
// sessions; the stop and the timeouts (stop_and_timeouts.cpp) reach into them.
// Nothing outside src/http/ includes this header.
#pragma once

#include "http/server.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;


// Read-buffer room while a request body streams in.
inline constexpr size_t kBodyReadSize = 256 * 1024;

// How long a stop waits for a request that had arrived on an idle connection
// but was not read yet.
inline constexpr int64_t kStopGraceNs = 1'000'000'000;

// Once a stop has begun, a read or write that makes no progress for this long
// ends its connection: a client that trickles a body or stops reading an
// answer must not hold the stop to its limit. Work that takes longer keeps
// the whole limit.
inline constexpr std::chrono::milliseconds kStopStall{1000};

// Once a stop has begun, a request body still being read must keep arriving at
// this rate (bytes per second) on average, after one kStopStall of slack: its
// whole budget is a second plus what its bytes take at this rate, so a body of
// a declared length gets at most a second plus that length's time. A modest
// rate: a sound upload on a slow line keeps it, a trickle does not.
inline constexpr uint64_t kStopBodyRate = 64 * 1024;

// Beast keeps a field's name and value lengths in 16 bits and throws from inside
// its read operation for longer ones; refuse them first.
inline constexpr size_t kMaxFieldBytes = 65533;

inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// When a connection's current step (a read or a write) must be done by.
// Written on the session's io thread, read by the server's sweeper.
class Deadline {
 public:
  explicit Deadline(const Server& server) : server_(server) {}
  // A step begins that may take `d` (0: no limit); a stopping server allows
  // it kStopStall at most.
  void arm(std::chrono::milliseconds d) {
    if (server_.stopping() && (d.count() <= 0 || d > kStopStall)) d = kStopStall;
    ns_.store(d.count() > 0 ? steadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() : kNoLimit,
              std::memory_order_relaxed);
  }
  void clear() { ns_.store(kNone, std::memory_order_relaxed); }
  // The step under way, if any, must be done by `latestNs`.
  void tighten(int64_t latestNs) {
    const int64_t d = ns_.load(std::memory_order_relaxed);
    if (d != kNone && d > latestNs) ns_.store(latestNs, std::memory_order_relaxed);
  }
  bool expired(int64_t nowNs) const {
    const int64_t d = ns_.load(std::memory_order_relaxed);
    return d != kNone && d <= nowNs;
  }

 private:
  static constexpr int64_t kNone = 0;  // no step under way
  static constexpr int64_t kNoLimit = INT64_MAX;
  const Server& server_;
  std::atomic<int64_t> ns_{kNone};
};

// Beast's request parser with every field bounded below the length its field
// store can hold (see kMaxFieldBytes); trailer fields pass here too.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value, error_code& ec) override {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

// What a request that left its answer to its connection keeps while it waits:
// the deferred answer and what the answer's writer needs, nothing of the
// parser, the request or the handler chain.
struct ParkedAnswer {
  std::unique_ptr<DeferredAnswer> deferred;
  std::string method;
  unsigned version = 11;
  bool keepAlive = true;
  unsigned status = 200;
  Fields headers;  // set on the answer before the handler deferred it
  // For the observer: when the head was complete, the route, its note.
  int64_t startNs = 0;
  int route = -1;
  std::unique_ptr<AnswerObserver::Note> note;
};

// The body of a request that has been read to its end.
class NoBody final : public BodyReader {
 public:
  asio::awaitable<std::expected<size_t, error_code>> readSome(std::span<char>) override { co_return 0; }
  std::optional<uint64_t> declaredLength() const override { return 0; }
};

class SocketWriter;

class Session final : public std::enable_shared_from_this<Session>, public Connection {
 public:
  Session(Server& server, tcp::socket socket)
      : server_(server),
        limits_(server.limits()),
        socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        buf_(limits_.maxHeaderBytes + kBodyReadSize),
        deadline_(server) {
    server_.addSession(this);
  }
  ~Session() override { server_.removeSession(this); }

  // The connection from its first byte to its close. Never throws.
  asio::awaitable<void> run();

  // The following run on the session's io thread.
  // The server stops: close an idle connection, end a long wait, hold a read
  // or write of a request in progress to kStopStall. Comes again and again
  // until the connection ends, so it also does the sweeper's work at a finer tick.
  void onStop();
  // The sweeper saw the deadline pass: close, unless it moved meanwhile.
  void onDeadline();

  bool expired(int64_t nowNs) const { return deadline_.expired(nowNs); }
  const asio::any_io_executor& executor() const { return ex_; }

  asio::cancellation_slot beginLongWait() override {
    if (!longWait_) {
      longWait_ = true;
      watchHangup();
    }
    return waitSignal_.slot();
  }
  bool clientGone() const override { return clientGone_; }

 private:
  friend class SocketWriter;
  friend class ParserBodyReader;

  asio::awaitable<void> serve();
  void readPeer();
  // Until the next request's first bytes are buffered; false when the
  // connection ends (closed, stopping, or idle past its deadline).
  asio::awaitable<bool> readFirstBytes(bool first);
  // One request from its head (its first bytes read) to its answer; false when
  // the connection ends. A request that leaves its answer to the connection
  // comes back in `parked`.
  asio::awaitable<bool> serveRequest(std::unique_ptr<ParkedAnswer>& parked);
  // Waits until a deferred answer may be ready, its deadline passes, the
  // client hangs up or the server stops.
  asio::awaitable<void> waitDeferred(DeferredAnswer& deferred);
  // Writes a parked answer once waitDeferred has returned; false when the
  // connection ends.
  asio::awaitable<bool> answerParked(ParkedAnswer& parked);
  asio::awaitable<void> sendPlainError(std::string_view status, std::string_view body);
  asio::awaitable<void> lingeringClose();
  // True when the next request has begun to arrive (read ahead, or waiting in
  // the kernel) behind the current one, whose body (if `current` is given) is
  // read to its end. At a stop such a request is still answered.
  bool nextRequestArrived(const RequestParser* current);
  // Tells the server's observer, if any, about a finished answer.
  void observed(int route, const SocketWriter& writer, int64_t startNs, AnswerObserver::Note* note) const;
  void closeSocket() {
    error_code ec;
    // A write parked in the kernel (an overlapped send on Windows) is
    // cancelled first: not every system ends it at the close alone.
    socket_.cancel(ec);
    socket_.close(ec);
  }
  void watchHangup();
  void onReadable(error_code ec, unsigned generation);
  void pollReadable();
  void hangUp();
  void endLongWait();
  // The head of the next request from buffered bytes only: the client has
  // closed its side, so nothing more will come.
  // Feeds the bytes already read to the parser until the head is complete;
  // `used` counts the bytes the head took.
  error_code parseBufferedHead(RequestParser& parser, size_t& used);

  Server& server_;
  const ServerLimits& limits_;
  tcp::socket socket_;
  const asio::any_io_executor ex_;
  beast::flat_buffer buf_;  // bytes read ahead of the parser; bounded
  Deadline deadline_;
  tcp::endpoint peer_;  // read once per connection
  bool peerKnown_ = false;
  bool idle_ = true;        // between requests or reading a head: a stop closes it
  bool lingering_ = false;  // only draining before the close: a stop closes it at once
  int64_t stopGraceUntilNs_ = 0;  // until when a stop lets an arrived request be read
  bool longWait_ = false;   // a handler waits for an event; the socket is watched
  bool watching_ = false;   // a readiness wait for the watch is outstanding
  bool clientGone_ = false;
  // The client's end of stream was read. Nothing is read after it: the reactor
  // (edge-triggered) would not report the end a second time, so a read then never ends.
  bool peerClosed_ = false;
  unsigned watchGeneration_ = 0;
  asio::cancellation_signal waitSignal_;
};

}  // namespace http
