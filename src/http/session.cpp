#include "http/session.hpp"

#include "http/uri.hpp"
#include "platform/calendar.hpp"
#include "platform/file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string_view>

namespace http {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Answers smaller than this go out in one piece with a Content-Length; larger
// ones are streamed (chunked unless the handler declared a length).
constexpr size_t kBufferBeforeStreaming = 64 * 1024;

// The first read of a request: most heads fit; Beast grows the buffer for the rest.
constexpr size_t kFirstRead = 1024;
constexpr size_t kHeadReserve = 512;

// Makes synchronous operations on `socket` answer would_block instead of
// waiting; false when that cannot be had. One system call per connection.
bool readyForTries(tcp::socket& socket) {
  if (socket.non_blocking()) return true;
  error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

// True for the error of a try that found nothing to do yet.
bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Unread body left by a handler that is skipped to keep the connection; beyond
// it closing is cheaper.
constexpr uint64_t kDrainLimit = 4u << 20;

// The Date of an answer; formatted once per second per io thread.
const std::string& httpDate() {
  thread_local std::time_t formattedAt = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formattedAt) {
    const std::tm tm = platform::UtcCalendar(now);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    formattedAt = now;
  }
  return text;
}

bool bodyAllowedForStatus(unsigned status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

bool containsTokenCI(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < needle.size() && eq; ++j)
      eq = std::tolower(static_cast<unsigned char>(haystack[i + j])) == std::tolower(static_cast<unsigned char>(needle[j]));
    if (eq) return true;
  }
  return false;
}

}  // namespace

// The writer at the bottom of every chain: buffers small answers, frames large
// ones, and sends file bodies with sendfile.
class SocketWriter final : public ResponseWriter {
 public:
  // `parser` is the request's, while its body may still be unread; null for
  // an answer whose request was read to its end.
  SocketWriter(Session& session, const Request& req, bool keepAlive, const RequestParser* parser = nullptr)
      : session_(session),
        parser_(parser),
        server_(session.server_),
        socket_(session.socket_),
        deadline_(session.deadline_),
        idle_(session.limits_.sendIdleTimeout),
        headOnly_(req.method == "HEAD"),
        http10_(req.version == 10),
        keepAlive_(keepAlive) {}

  Fields& header() override { return headers_; }
  void writeHeader(unsigned status) override {
    if (!committed_) status_ = status;
  }
  unsigned status() const override { return status_; }
  bool written() const override { return committed_ || !buf_.empty(); }

  asio::awaitable<error_code> write(std::string_view data) override {
    if (err_) co_return err_;
    if (data.empty()) co_return error_code{};
    if (!bodyAllowedForStatus(status_)) co_return error_code{};
    if (!committed_) {
      buf_.append(data);
      if (buf_.size() >= kBufferBeforeStreaming) co_await commit(false);
      co_return err_;
    }
    co_await sendBody(data);
    co_return err_;
  }

  asio::awaitable<error_code> sendFile(platform::FileHandle fd, uint64_t offset, uint64_t length) override {
    if (err_) co_return err_;
    if (length == 0 || !bodyAllowedForStatus(status_)) co_return error_code{};
    if (!committed_) co_await commit(false, /*fileFollows=*/!headOnly_ && !chunkedWithoutLength());
    if (err_) co_return err_;
    if (headOnly_) co_return error_code{};
    if (chunked_) {
      std::string hdr = chunkHeader(length);
      co_await sendRaw(hdr);
    }
    // Asio made the descriptor non-blocking at its first asynchronous operation;
    // setting it again would cost an ioctl per file.
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, err_);
    while (!err_ && length > 0) {
      auto n = platform::SendFileSome(socket_.native_handle(), fd, offset, length);
      if (!n) {
        if (n.error() == ENOSYS) {  // no zero-copy step on this system
          co_await sendFileByReads(fd, offset, length);
          break;
        }
        if (n.error() == EAGAIN || n.error() == EWOULDBLOCK) {
          deadline_.arm(idle_);
          auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
          deadline_.clear();
          err_ = ec;
          continue;
        }
        err_ = error_code(n.error(), boost::system::system_category());
        break;
      }
      if (*n == 0) {  // the file shrank under us; the framing can no longer be kept
        err_ = asio::error::eof;
        break;
      }
      offset += *n;
      length -= *n;
      sent_ += *n;
      wire_ += *n;
    }
    if (!err_ && chunked_) co_await sendRaw("\r\n");
    co_return err_;
  }

  asio::awaitable<error_code> flush() override {
    if (!err_ && !committed_) co_await commit(false);
    co_return err_;
  }

  asio::awaitable<error_code> finish() override {
    if (err_) co_return err_;
    if (!committed_) {
      co_await commit(true);
    } else if (chunked_) {
      co_await sendRaw("0\r\n\r\n");
    }
    if (declared_ && sent_ < *declared_ && !headOnly_) closeAfter_ = true;
    co_return err_;
  }

  bool closeAfter() const { return closeAfter_ || err_.failed(); }
  // Bytes that reached the socket: head, framing and body.
  uint64_t bytesWritten() const { return wire_; }
  // Ends the connection after this answer; announced with "Connection: close"
  // when the head has not gone out yet.
  void forceClose() { closeAfter_ = true; }

 private:
  static std::string chunkHeader(uint64_t n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%llx\r\n", static_cast<unsigned long long>(n));
    return std::string(buf, static_cast<size_t>(len));
  }

  // Every write to the socket goes through here, under the send deadline.
  template <class Buffers>
  asio::awaitable<void> writeAll(const Buffers& bufs) {
    if (err_) co_return;
    // What the send buffer takes at once is written without a wait: most
    // answers then cost one send and no trip through the event loop.
    size_t done = 0;
    if (readyForTries(socket_)) {
      error_code ec;
      done = asio::write(socket_, bufs, ec);
      wire_ += done;
      if (!ec) co_return;
      if (!wouldBlock(ec)) {
        err_ = ec;
        co_return;
      }
    }
    boost::beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(done);
    deadline_.arm(idle_);
    auto [ec, n] = co_await asio::async_write(socket_, rest, as_tuple(use_awaitable));
    deadline_.clear();
    err_ = ec;
    wire_ += n;
  }

  asio::awaitable<void> sendRaw(std::string_view data) { co_await writeAll(asio::buffer(data)); }

  // The file's bytes read into a buffer and written, where the system cannot
  // send from the file itself.
  asio::awaitable<void> sendFileByReads(platform::FileHandle fd, uint64_t offset, uint64_t length) {
    std::string buf(static_cast<size_t>(std::min<uint64_t>(length, 256 * 1024)), '\0');
    while (!err_ && length > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
      auto n = platform::PRead(fd, std::span<char>(buf.data(), want), offset);
      if (!n) {
        err_ = error_code(n.error().code, boost::system::system_category());
        break;
      }
      if (*n == 0) {  // the file shrank under us; the framing can no longer be kept
        err_ = asio::error::eof;
        break;
      }
      const uint64_t before = wire_;
      co_await writeAll(asio::buffer(buf.data(), *n));
      sent_ += wire_ - before;
      offset += *n;
      length -= *n;
    }
  }

  // Sends `data` marked as followed by more, so that it leaves with the next
  // send's bytes; what the send buffer cannot take goes the usual way.
  asio::awaitable<void> sendAhead(std::string_view data) {
    if (err_) co_return;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, err_);
    if (err_) co_return;
    auto n = platform::SendSome(socket_.native_handle(), data, /*more=*/true);
    if (!n && n.error() != EAGAIN && n.error() != EWOULDBLOCK) {
      err_ = error_code(n.error(), boost::system::system_category());
      co_return;
    }
    const size_t done = n ? *n : 0;
    wire_ += done;
    if (done < data.size()) co_await sendRaw(data.substr(done));
  }

  asio::awaitable<void> sendBody(std::string_view data) {
    if (headOnly_) co_return;
    sent_ += data.size();
    if (chunked_) {
      std::string hdr = chunkHeader(data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(hdr), asio::buffer(data), asio::buffer("\r\n", 2)};
      co_await writeAll(bufs);
    } else {
      co_await sendRaw(data);
    }
  }

  // The answer will be framed by chunks: no length declared, HTTP/1.1.
  bool chunkedWithoutLength() const {
    return !http10_ && headers_.find(bhttp::field::content_length) == headers_.end();
  }

  // Decides the framing, sends the head and whatever body is buffered. With
  // `fileFollows` (a file body comes next and nothing is buffered) the head is
  // held back for the body's first segment, as a cork would.
  asio::awaitable<void> commit(bool final, bool fileFollows = false) {
    committed_ = true;
    const bool bodyOK = bodyAllowedForStatus(status_);
    auto cl = headers_.find(bhttp::field::content_length);
    if (!bodyOK) {
      headers_.erase(bhttp::field::transfer_encoding);
      if (status_ != 304) headers_.erase(bhttp::field::content_length);
      buf_.clear();
    } else if (cl != headers_.end()) {
      declared_ = std::strtoull(std::string(cl->value()).c_str(), nullptr, 10);
    } else if (final) {
      headers_.set(bhttp::field::content_length, std::to_string(buf_.size()));
      declared_ = buf_.size();
    } else if (!http10_) {
      chunked_ = true;
      headers_.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0 without a length: the end of the body is the close
    }
    // A stopping server serves no further request after this one (say so),
    // unless the next one has already arrived: that one is answered too, and
    // its own answer says it is the last.
    if (!keepAlive_ || (server_.stopping() && !session_.nextRequestArrived(parser_))) closeAfter_ = true;
    if (headers_.find(bhttp::field::date) == headers_.end()) headers_.set(bhttp::field::date, httpDate());
    if (closeAfter_) headers_.set(bhttp::field::connection, "close");
    else if (http10_) headers_.set(bhttp::field::connection, "keep-alive");

    std::string head;
    head.reserve(kHeadReserve);  // one allocation for a usual head, not one per doubling
    head = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    head += "\r\n";
    for (const auto& f : headers_) {
      head.append(f.name_string());
      head.append(": ");
      head.append(f.value());
      head.append("\r\n");
    }
    head += "\r\n";
    std::string body = std::move(buf_);
    buf_.clear();
    if (fileFollows && body.empty() && !chunked_) {
      co_await sendAhead(head);
    } else if (headOnly_ || body.empty()) {
      co_await sendRaw(head);
    } else if (chunked_) {
      std::string hdr = chunkHeader(body.size());
      std::array<asio::const_buffer, 4> bufs{asio::buffer(head), asio::buffer(hdr), asio::buffer(body), asio::buffer("\r\n", 2)};
      co_await writeAll(bufs);
      sent_ += body.size();
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      co_await writeAll(bufs);
      sent_ += body.size();
    }
  }

  Session& session_;
  const RequestParser* const parser_;
  const Server& server_;
  tcp::socket& socket_;
  Deadline& deadline_;
  const std::chrono::milliseconds idle_;
  const bool headOnly_;
  const bool http10_;
  const bool keepAlive_;
  Fields headers_;
  unsigned status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;  // body bytes, to check a declared length
  uint64_t wire_ = 0;
  std::string buf_;
  error_code err_;
};

namespace {

// Recovery middleware normally catches handler failures; this is the last
// line: a 500 if nothing went out yet, and the connection ends after it.
void answerFailed(SocketWriter& writer, const std::exception& e) {
  std::cerr << "http: unhandled failure: " << e.what() << "\n";
  if (!writer.written()) writer.writeHeader(500);
  writer.forceClose();
}

}  // namespace

// Streams the body of the current request out of the parser.
class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(Session& session, RequestParser& parser, bool expectContinue)
      : session_(session),
        parser_(parser),
        expectContinue_(expectContinue),
        beganStopping_(session.server_.stopping()) {}

  asio::awaitable<std::expected<size_t, error_code>> readSome(std::span<char> out) override {
    if (out.empty()) co_return 0;
    if (parser_.is_done()) co_return 0;
    auto& socket = session_.socket_;
    auto& buf = session_.buf_;
    auto& deadline = session_.deadline_;
    if (expectContinue_ && !continueSent_) {
      // The client waits for this before sending the body (curl does for large uploads).
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline.arm(session_.limits_.sendIdleTimeout);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), as_tuple(use_awaitable));
      deadline.clear();
      if (ec) co_return std::unexpected(ec);
    }
    // Body bytes pass through the connection's read buffer. The loop is Beast's
    // read_some with one bound more: a chunk-size line or trailer that does not
    // end within the head limit fails instead of filling the buffer.
    for (;;) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      bool needInput = buf.size() == 0;
      if (!needInput) {
        error_code ec;
        const size_t used = parser_.put(buf.data(), ec);
        buf.consume(used);
        if (ec == bhttp::error::need_buffer) ec = {};  // `out` is full
        if (ec && ec != bhttp::error::need_more) co_return std::unexpected(ec);
        const size_t got = out.size() - parser_.get().body().size;
        if (got > 0 || parser_.is_done()) co_return got;
        needInput = ec == bhttp::error::need_more || used == 0;
      }
      if (!needInput) continue;  // framing consumed (a chunk header); parse on
      if (buf.size() >= session_.limits_.maxHeaderBytes) co_return std::unexpected(error_code(bhttp::error::header_limit));
      if (session_.peerClosed_) co_return std::unexpected(endOfBody());
      const int64_t budget = stopBudgetNs();
      if (budget != kNoBudget && steadyNowNs() >= budget) {
        session_.closeSocket();
        co_return std::unexpected(error_code(asio::error::timed_out));
      }
      const size_t room = std::min(kBodyReadSize, buf.max_size() - buf.size());
      deadline.arm(session_.limits_.bodyIdleTimeout);
      if (budget != kNoBudget) deadline.tighten(budget);
      auto [ec, n] = co_await socket.async_read_some(buf.prepare(room), as_tuple(use_awaitable));
      deadline.clear();
      buf.commit(n);
      // A read under way when the stop began counts from the stop.
      if (stopBudgetNs() != kNoBudget) stopBytes_ += n;
      if (ec == asio::error::eof) {
        session_.peerClosed_ = true;
        co_return std::unexpected(endOfBody());
      }
      if (ec) co_return std::unexpected(ec);
    }
  }

  std::optional<uint64_t> declaredLength() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return *n;
  }

  // The client closed its side before the body ended.
  error_code endOfBody() {
    error_code ec;
    parser_.put_eof(ec);
    return ec ? ec : error_code(bhttp::error::partial_message);
  }

  // True when the client was told to send a body it has not sent yet.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !parser_.is_done(); }

 private:
  static constexpr int64_t kNoBudget = INT64_MAX;

  // Until when the body may still be read: no bound before a stop; from the
  // stop (or, for a request begun during it, from its first read) a second
  // plus what the bytes read since take at kStopBodyRate. Only arriving bytes
  // buy time, so neither a trickle nor a large declared length can hold the
  // stop, while a body that keeps coming at that rate is read to its end.
  int64_t stopBudgetNs() {
    const Server& server = session_.server_;
    if (!server.stopping()) return kNoBudget;
    if (budgetFromNs_ == 0) budgetFromNs_ = beganStopping_ ? steadyNowNs() : server.stoppingSinceNs();
    const uint64_t whole = stopBytes_ / kStopBodyRate;
    const uint64_t part = stopBytes_ % kStopBodyRate;
    constexpr uint64_t kSecondNs = 1'000'000'000;
    const uint64_t earnedNs =
        std::min<uint64_t>(whole, INT64_MAX / 4 / kSecondNs) * kSecondNs + part * kSecondNs / kStopBodyRate;
    return budgetFromNs_ + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopStall).count() +
           static_cast<int64_t>(earnedNs);
  }

  Session& session_;
  RequestParser& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  const bool beganStopping_;  // the request's head was read during the stop
  int64_t budgetFromNs_ = 0;   // when the stop's budget began; 0: no stop seen yet
  uint64_t stopBytes_ = 0;     // body bytes read since then
};

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How the body of a request with this head is framed (RFC 9112 section 6).
// Empty when it is sound; otherwise the status line of the refusal.
std::string_view framingFault(const bhttp::request<bhttp::buffer_body>& msg) {
  std::vector<std::string> codings;
  bool hasTE = false;
  for (const auto& f : msg.base()) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    hasTE = true;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = trimOWS(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      item = trimOWS(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(lowerAscii(item));
    }
  }
  if (!hasTE) return {};
  // A length beside a coding is the classic smuggling form; HTTP/1.0 has no codings.
  if (msg.find(bhttp::field::content_length) != msg.end() || msg.version() != 11) return "400 Bad Request";
  // Without chunked last the body's end cannot be known.
  if (codings.empty() || codings.back() != "chunked") return "400 Bad Request";
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return "400 Bad Request";
  }
  // gzip and the like under chunked: framed, but not a coding we undo.
  if (codings.size() > 1) return "501 Not Implemented";
  return {};
}

}  // namespace

asio::awaitable<void> Session::sendPlainError(std::string_view status, std::string_view body) {
  std::string msg = "HTTP/1.1 ";
  msg += status;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  msg += std::to_string(body.size());
  msg += "\r\nConnection: close\r\n\r\n";
  msg += body;
  deadline_.arm(limits_.sendIdleTimeout);
  (void)co_await asio::async_write(socket_, asio::buffer(msg), as_tuple(use_awaitable));
  deadline_.clear();
}

error_code Session::parseBufferedHead(RequestParser& parser, size_t& consumed) {
  error_code ec;
  while (!ec && !parser.is_header_done()) {
    const size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    consumed += used;
    if (ec == bhttp::error::need_more || (!ec && used == 0)) ec = bhttp::error::partial_message;
  }
  return ec;
}

bool Session::nextRequestArrived(const RequestParser* current) {
  if (current && !current->is_done()) return false;  // its own body comes first
  if (buf_.size() != 0) return true;
  if (peerClosed_) return false;
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

void Session::observed(int route, const SocketWriter& writer, int64_t startNs, AnswerObserver::Note* note) const {
  AnswerObserver* const observer = server_.observer();
  if (!observer) return;
  observer->answered({route, writer.status(), writer.bytesWritten(), steadyNowNs() - startNs}, note);
}

asio::awaitable<void> Session::lingeringClose() {
  idle_ = true;  // nothing more is answered: a stop may close it at once
  lingering_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || peerClosed_ || limits_.lingerTime.count() <= 0) co_return;
  // The whole linger is one deadline; it ends early at the client's close.
  deadline_.arm(limits_.lingerTime);
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
    if (rec) break;
  }
  deadline_.clear();
}

void Session::watchHangup() {
  if (watching_ || !longWait_ || clientGone_) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), gen = watchGeneration_](error_code ec) { self->onReadable(ec, gen); });
  // Queued first, then looked: bytes or an end of stream that arrived before
  // the wait was queued raise no new readiness event (the reactor is
  // edge-triggered). Looked at from the io context's queue, so that a hang-up found
  // at once reaches a wait the handler is about to begin.
  asio::post(ex_, [self = shared_from_this(), gen = watchGeneration_] {
    if (gen == self->watchGeneration_ && self->longWait_) self->pollReadable();
  });
}

void Session::onReadable(error_code ec, unsigned generation) {
  if (generation != watchGeneration_) return;  // the long wait is over
  watching_ = false;
  if (ec) {
    hangUp();
    return;
  }
  watchHangup();
}

void Session::pollReadable() {
  error_code ec;
  socket_.non_blocking(true, ec);
  // Bytes of a pipelined next request are kept for after the answer; the end
  // of the stream is the hang-up. A small probe: a waiting connection holds no buffer.
  char chunk[2048];
  while (!ec) {
    const size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return;  // full: the rest waits in the kernel, the wait runs its course
    const size_t n = socket_.read_some(asio::buffer(chunk, std::min(room, sizeof chunk)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) break;
    asio::buffer_copy(buf_.prepare(n), asio::buffer(chunk, n));
    buf_.commit(n);
  }
  if (ec == asio::error::eof) peerClosed_ = true;
  hangUp();
}

void Session::hangUp() {
  if (clientGone_) return;
  clientGone_ = true;
  waitSignal_.emit(asio::cancellation_type::terminal);
}

void Session::endLongWait() {
  if (!longWait_) return;
  longWait_ = false;
  ++watchGeneration_;
  waitSignal_.slot().clear();
  if (watching_) {
    watching_ = false;
    error_code ec;
    socket_.cancel(ec);  // only the watch is outstanding between handler and answer
  }
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  try {
    co_await serve();
  } catch (const std::exception& e) {
    // A failure outside any handler (an allocation, a parser): this connection ends, the process goes on.
    std::cerr << "http: connection failure: " << e.what() << "\n";
  }
  endLongWait();
  deadline_.clear();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

asio::awaitable<void> Session::serve() {
  readPeer();
  // This frame lives as long as the connection: each step has its own, held
  // only while that step runs (an idle connection holds no request frame, a
  // parked answer none at all).
  for (bool first = true;; first = false) {
    if (!co_await readFirstBytes(first)) co_return;
    std::unique_ptr<ParkedAnswer> parked;
    if (!co_await serveRequest(parked)) co_return;
    if (parked) {
      // Only the wait's own small frame while it waits; the writer's after.
      co_await waitDeferred(*parked->deferred);
      if (!co_await answerParked(*parked)) co_return;
    }
    // At a stop, a request already read behind this one is still answered
    // (readFirstBytes ends the connection when there is none); its answer
    // says that it is the last.
  }
}

void Session::readPeer() {
  // The peer does not change for the life of the connection: one system call, not one per request.
  error_code ec;
  peer_ = socket_.remote_endpoint(ec);
  peerKnown_ = !ec;
}

asio::awaitable<bool> Session::readFirstBytes(bool first) {
  idle_ = true;
  if (buf_.size() != 0) co_return true;
  if (peerClosed_) co_return false;
  if (server_.stopping()) {
    // A connection accepted just before the stop may not have read its request yet.
    error_code ec;
    if (socket_.available(ec) == 0 || ec) co_return false;
  }
  // A new connection has the head's time to send it; a kept-alive one may idle longer.
  // A read rather than a readiness wait: bytes that arrived while the last
  // answer was written raised their readiness event before a wait was queued.
  // (Asio tries the read at once; a read of our own first measured slower: the
  // try mostly finds nothing on a kept-alive connection and costs a call more.)
  deadline_.arm(first ? limits_.headerTimeout : limits_.keepAliveTimeout);
  auto [ec, n] = co_await socket_.async_read_some(buf_.prepare(kFirstRead), as_tuple(use_awaitable));
  if (ec) co_return false;
  buf_.commit(n);
  co_return true;
}

asio::awaitable<void> Session::waitDeferred(DeferredAnswer& deferred) {
  // A hang-up ends the wait (no answer follows); a stop answers as if the wait
  // had run out.
  auto timer = std::make_shared<DeferredAnswer::Timer>(ex_);
  bool stopped = false;
  asio::cancellation_slot stop = beginLongWait();
  stop.assign([&stopped, timer](asio::cancellation_type) {
    stopped = true;
    timer->cancel();
  });
  while (!stopped && !clientGone_ && std::chrono::steady_clock::now() < deferred.deadline() && deferred.arm(timer)) {
    timer->expires_at(deferred.deadline());
    (void)co_await timer->async_wait(as_tuple(use_awaitable));
    deferred.disarm();
  }
  stop.clear();
}

asio::awaitable<bool> Session::answerParked(ParkedAnswer& parked) {
  if (clientGone_) {
    endLongWait();
    co_return false;
  }
  Request req;
  req.method = std::move(parked.method);
  req.version = parked.version;
  req.remote = peer_;
  req.remoteKnown = peerKnown_;
  SocketWriter writer(*this, req, parked.keepAlive);
  writer.header() = std::move(parked.headers);
  writer.writeHeader(parked.status);
  NoBody body;
  Context ctx(req, writer, body, server_.blockingExecutor(), this, limits_.body);
  try {
    co_await parked.deferred->answer(ctx);
  } catch (const std::exception& e) {
    answerFailed(writer, e);
  }
  endLongWait();
  deadline_.clear();
  co_await writer.finish();
  observed(parked.route, writer, parked.startNs, parked.note.get());
  co_return !writer.closeAfter();
}

asio::awaitable<bool> Session::serveRequest(std::unique_ptr<ParkedAnswer>& parked) {
  deadline_.arm(limits_.headerTimeout);

  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  {
    error_code ec;
    size_t headBytes = 0;
    if (peerClosed_) {
      ec = parseBufferedHead(parser, headBytes);
    } else {
      auto [rec, n] = co_await bhttp::async_read_header(socket_, buf_, parser, as_tuple(use_awaitable));
      ec = rec;
      headBytes = n;
    }
    // The parser bounds the request line and the fields each on their own;
    // the limit is on the whole head.
    if (!ec && headBytes > limits_.maxHeaderBytes) {
      deadline_.clear();
      co_await sendPlainError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      co_await lingeringClose();
      co_return false;
    }
    if (ec) {
      deadline_.clear();
      if (ec == bhttp::error::header_limit) {
        // A head whose first line does not end within the limit is an
        // over-long request line. The parser takes a finished line out of
        // the buffer when it gets to it (its target is then set), or leaves
        // it there while it waits for the head's end.
        const auto data = buf_.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const bool lineEnded = !parser.get().target().empty() ||
                               seen.substr(0, limits_.maxHeaderBytes).find('\n') != std::string_view::npos;
        if (!lineEnded) {
          co_await sendPlainError("414 URI Too Long", "414 URI Too Long");
        } else {
          co_await sendPlainError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        }
        co_await lingeringClose();
      } else if (ec.category() == error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await sendPlainError("400 Bad Request", "400 Bad Request");
        co_await lingeringClose();
      }
      co_return false;
    }
  }
  deadline_.clear();
  idle_ = false;
  // Nothing read ahead (the usual case): give the buffer back rather than
  // hold it through a long poll or an idle keep-alive; a later read takes a new one.
  if (buf_.size() == 0) buf_.shrink_to_fit();

  auto& msg = parser.get();
  if (std::string_view fault = framingFault(msg); !fault.empty()) {
    co_await sendPlainError(fault, fault);
    co_await lingeringClose();
    co_return false;
  }
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? 10 : 11;
  const bool keepAlive = msg.keep_alive();
  const bool hostSent = msg.find(bhttp::field::host) != msg.end();
  // The fields move to the request rather than being copied one by one: the
  // parser needs only its own state from here on (trailers, if any, go to
  // its emptied fields).
  req.headers = std::move(static_cast<Fields&>(msg.base()));
  req.remote = peer_;
  req.remoteKnown = peerKnown_;
  Target t = SplitTarget(req.target);
  req.rawPath = t.rawPath;
  req.rawQuery = t.rawQuery;
  req.host = !t.host.empty() ? t.host : req.header("Host");
  if (msg.version() == 11 && !hostSent && t.host.empty()) {
    co_await sendPlainError("400 Bad Request", "400 Bad Request: missing required Host header");
    co_await lingeringClose();
    co_return false;
  }
  auto decoded = PercentDecode(req.rawPath);
  if (!decoded) {
    co_await sendPlainError("400 Bad Request", "400 Bad Request");
    co_await lingeringClose();
    co_return false;
  }
  req.path = std::move(*decoded);

  const bool expectContinue = req.version == 11 && containsTokenCI(req.header("Expect"), "100-continue");
  AnswerObserver* const observer = server_.observer();
  const int64_t startNs = observer ? steadyNowNs() : 0;
  std::unique_ptr<AnswerObserver::Note> note = observer ? observer->begin(req) : nullptr;
  SocketWriter writer(*this, req, keepAlive, &parser);
  ParserBodyReader body(*this, parser, expectContinue);
  Context ctx(req, writer, body, server_.blockingExecutor(), this, limits_.body);
  try {
    co_await server_.root()(ctx);
    if (auto deferred = ctx.takeDeferred()) {
      if (parser.is_done() && !writer.written()) {
        // The usual case: nothing of this request is needed any more but
        // what its answer will need; serve() waits with this frame gone.
        parked = std::make_unique<ParkedAnswer>();
        parked->deferred = std::move(deferred);
        parked->method = std::move(req.method);
        parked->version = req.version;
        parked->keepAlive = keepAlive;
        parked->status = writer.status();
        parked->headers = std::move(writer.header());
        parked->startNs = startNs;
        parked->route = ctx.route;
        parked->note = std::move(note);
        co_return true;
      }
      // A body still to read or an answer begun: wait here.
      co_await waitDeferred(*deferred);
      if (!clientGone_) co_await deferred->answer(ctx);
    }
  } catch (const std::exception& e) {
    answerFailed(writer, e);
  }
  endLongWait();
  deadline_.clear();

  // The handler left (part of) the body unread. A little is skipped after the
  // answer to keep the connection; more, or a body the client was told to hold
  // back, ends the connection, announced in the answer.
  bool unread = !parser.is_done();
  if (unread) {
    const auto remaining = parser.content_length_remaining();
    if (body.bodyWithheld() || !remaining || *remaining > kDrainLimit) writer.forceClose();
  }
  co_await writer.finish();
  observed(ctx.route, writer, startNs, note.get());
  if (writer.closeAfter()) {
    if (unread) co_await lingeringClose();
    co_return false;
  }
  if (unread) {
    // On the heap: an array here would live in every connection's coroutine
    // frame, 16 KiB for each idle or long-polling connection.
    std::vector<char> scratch(16 * 1024);
    while (!parser.is_done()) {
      auto n = co_await body.readSome(std::span<char>(scratch.data(), scratch.size()));
      if (!n) co_return false;
    }
  }
  co_return true;
}

}  // namespace http
