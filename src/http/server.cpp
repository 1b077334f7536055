#include "http/server.hpp"

#include "http/uri.hpp"
#include "platform/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cerrno>
#include <ctime>
#include <iostream>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Answers smaller than this go out in one piece with a Content-Length; larger
// ones are streamed (chunked unless the handler declared a length).
constexpr size_t kBufferBeforeStreaming = 64 * 1024;

// Read-buffer room while a request body streams in.
constexpr size_t kBodyReadSize = 256 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}

  asio::awaitable<void> run();

  // Runs on the session's strand: closes the connection when it is between requests.
  void closeIfIdle() {
    if (idle_) {
      error_code ec;
      socket_.close(ec);
    }
  }
  tcp::socket& socket() { return socket_; }

 private:
  friend class SocketWriter;
  friend class ParserBodyReader;
  Server& server_;
  tcp::socket socket_;
  bool idle_ = true;
};

// The writer at the bottom of every chain: buffers small answers, frames large
// ones, and sends file bodies with sendfile.
class SocketWriter final : public ResponseWriter {
 public:
  SocketWriter(tcp::socket& socket, const Request& req, bool keepAlive)
      : socket_(socket), headOnly_(req.method == "HEAD"), http10_(req.version == 10), keepAlive_(keepAlive) {}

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

  asio::awaitable<error_code> sendFile(int fd, uint64_t offset, uint64_t length) override {
    if (err_) co_return err_;
    if (length == 0 || !bodyAllowedForStatus(status_)) co_return error_code{};
    if (!committed_) co_await commit(false);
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
        if (n.error() == EAGAIN || n.error() == EWOULDBLOCK) {
          auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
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
  void forceClose() { closeAfter_ = true; }

 private:
  static std::string chunkHeader(uint64_t n) {
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%llx\r\n", static_cast<unsigned long long>(n));
    return std::string(buf, static_cast<size_t>(len));
  }

  asio::awaitable<void> sendRaw(std::string_view data) {
    if (err_) co_return;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), as_tuple(use_awaitable));
    err_ = ec;
  }

  asio::awaitable<void> sendBody(std::string_view data) {
    if (headOnly_) co_return;
    sent_ += data.size();
    if (chunked_) {
      std::string hdr = chunkHeader(data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(hdr), asio::buffer(data), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(socket_, bufs, as_tuple(use_awaitable));
      err_ = ec;
    } else {
      co_await sendRaw(data);
    }
  }

  // Decides the framing, sends the head and whatever body is buffered.
  asio::awaitable<void> commit(bool final) {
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
    if (!keepAlive_) closeAfter_ = true;
    if (headers_.find(bhttp::field::date) == headers_.end()) headers_.set(bhttp::field::date, httpDate());
    if (closeAfter_) headers_.set(bhttp::field::connection, "close");
    else if (http10_) headers_.set(bhttp::field::connection, "keep-alive");

    std::string head = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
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
    if (headOnly_ || body.empty()) {
      co_await sendRaw(head);
    } else if (chunked_) {
      std::string hdr = chunkHeader(body.size());
      std::array<asio::const_buffer, 4> bufs{asio::buffer(head), asio::buffer(hdr), asio::buffer(body), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(socket_, bufs, as_tuple(use_awaitable));
      err_ = ec;
      sent_ += body.size();
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
      auto [ec, n] = co_await asio::async_write(socket_, bufs, as_tuple(use_awaitable));
      err_ = ec;
      sent_ += body.size();
    }
  }

  tcp::socket& socket_;
  const bool headOnly_;
  const bool http10_;
  const bool keepAlive_;
  Fields headers_;
  unsigned status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;
  std::string buf_;
  error_code err_;
};

// Streams the body of the current request out of the parser.
class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(tcp::socket& socket, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser, bool expectContinue)
      : socket_(socket), buf_(buf), parser_(parser), expectContinue_(expectContinue) {}

  asio::awaitable<std::expected<size_t, error_code>> readSome(std::span<char> out) override {
    if (out.empty()) co_return 0;
    if (parser_.is_done()) co_return 0;
    if (expectContinue_ && !continueSent_) {
      // The client waits for this before sending the body (curl does for large uploads).
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), as_tuple(use_awaitable));
      if (ec) co_return std::unexpected(ec);
    }
    // Body bytes pass through the connection's read buffer, which reads at most
    // its free capacity per call; give it room for large reads (an upload of
    // gigabytes in 512-byte reads would cost millions of wake-ups).
    if (buf_.capacity() < kBodyReadSize) buf_.reserve(kBodyReadSize);
    for (;;) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buf_, parser_, as_tuple(use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec);
      size_t got = out.size() - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  // True when the client was told to send a body it has not sent yet.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !parser_.is_done(); }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
};

namespace {

asio::awaitable<void> sendPlainError(tcp::socket& socket, std::string_view statusLine, std::string_view body) {
  std::string msg = "HTTP/1.1 ";
  msg += statusLine;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += body;
  co_await asio::async_write(socket, asio::buffer(msg), as_tuple(use_awaitable));
}

}  // namespace

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  server_.addSession(this);
  // The peer does not change for the life of the connection: one system call, not one per request.
  error_code peerError;
  const tcp::endpoint peer = socket_.remote_endpoint(peerError);
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() == 0) {
      idle_ = true;
      if (server_.stopping()) break;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (ec) break;
    }
    idle_ = false;

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await bhttp::async_read_header(socket_, buf, parser, as_tuple(use_awaitable));
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await sendPlainError(socket_, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        } else if (ec.category() == error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await sendPlainError(socket_, "400 Bad Request", "400 Bad Request");
        }
        break;
      }
    }
    // Nothing read ahead (the usual case): give the buffer back rather than
    // hold it through a long poll or an idle keep-alive; a later read takes a new one.
    if (buf.size() == 0) buf.shrink_to_fit();

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg.base()) req.headers.insert(f.name_string(), f.value());
    req.remote = peer;
    req.remoteKnown = !peerError;
    Target t = SplitTarget(req.target);
    req.rawPath = t.rawPath;
    req.rawQuery = t.rawQuery;
    req.host = !t.host.empty() ? t.host : req.header("Host");
    if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end() && t.host.empty()) {
      co_await sendPlainError(socket_, "400 Bad Request", "400 Bad Request: missing required Host header");
      break;
    }
    auto decoded = PercentDecode(req.rawPath);
    if (!decoded) {
      co_await sendPlainError(socket_, "400 Bad Request", "400 Bad Request");
      break;
    }
    req.path = std::move(*decoded);

    const bool expectContinue = req.version == 11 && containsTokenCI(req.header("Expect"), "100-continue");
    SocketWriter writer(socket_, req, msg.keep_alive());
    ParserBodyReader body(socket_, buf, parser, expectContinue);
    Context ctx(req, writer, body, server_.blockingExecutor());
    try {
      co_await server_.root()(ctx);
    } catch (const std::exception& e) {
      // Recovery middleware normally catches handler failures; this is the last line.
      std::cerr << "http: unhandled failure: " << e.what() << "\n";
      if (!writer.written()) writer.writeHeader(500);
      writer.forceClose();
    }
    co_await writer.finish();
    if (writer.closeAfter()) break;

    if (!parser.is_done()) {
      if (body.bodyWithheld()) break;
      // Skip what the handler left unread, up to a point; beyond that, closing is cheaper.
      // On the heap: an array here would live in every connection's coroutine
      // frame, 16 KiB for each idle or long-polling connection.
      std::vector<char> scratch(16 * 1024);
      size_t drained = 0;
      bool ok = true;
      while (!parser.is_done() && ok) {
        auto n = co_await body.readSome(std::span<char>(scratch.data(), scratch.size()));
        ok = n.has_value() && (drained += *n) < (4u << 20);
      }
      if (!ok) break;
    }
    if (server_.stopping()) break;
  }
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  server_.removeSession(this);
}

namespace {

unsigned defaultIoThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

}  // namespace

Server::Server(RootHandler root, ServerOptions options)
    : root_(std::move(root)),
      options_(options),
      ioc_(static_cast<int>(options.ioThreads ? options.ioThreads : defaultIoThreads())),
      pool_(options.blockingThreads ? options.blockingThreads : std::max(8u, 4 * defaultIoThreads())) {}

Server::~Server() {
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
}

std::expected<tcp::endpoint, std::string> Server::listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::unexpected("listen tcp: address " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected("listen tcp: address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return std::unexpected("listen tcp: address " + address + ": too many colons in address");
  }
  char* end = nullptr;
  long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535)
    return std::unexpected("listen tcp: address " + port + ": invalid port");

  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(portNum));
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return std::unexpected("listen tcp: lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
    }
  }
  acceptor_.emplace(ioc_);
  error_code ec;
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acceptor_->set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor_.reset();
    return std::unexpected(prefix + "socket: " + ec.message());
  }
  acceptor_->bind(ep, ec);
  if (ec) {
    acceptor_.reset();
    std::string m = ec.message();
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::unexpected(prefix + "bind: " + m);
  }
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    return std::unexpected(prefix + "listen: " + ec.message());
  }
  return acceptor_->local_endpoint();
}

void Server::start() {
  if (acceptor_) asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  unsigned n = options_.ioThreads ? options_.ioThreads : defaultIoThreads();
  for (unsigned i = 0; i < n; ++i)
    threads_.emplace_back([this] {
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
}

asio::awaitable<void> Server::acceptLoop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(ioc_), as_tuple(use_awaitable));
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;  // e.g. out of descriptors: keep serving the connections we have
    }
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    auto ex = session->socket().get_executor();
    asio::co_spawn(ex, [session]() -> asio::awaitable<void> {
      try {
        co_await session->run();
      } catch (const std::exception& e) {
        std::cerr << "http: connection failure: " << e.what() << "\n";
      }
    }, asio::detached);
  }
}

void Server::addSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.insert(s);
}

void Server::removeSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  cv_.notify_all();
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stopping_ = true;
  if (acceptor_) {
    asio::post(ioc_, [this] {
      error_code ec;
      acceptor_->close(ec);
    });
  }
  std::unique_lock lock(mu_);
  for (;;) {
    // Idle connections are closed on their own strand; busy ones finish their
    // request and then see `stopping_`. Re-check regularly, since a connection
    // that just finished a request becomes idle.
    for (Session* s : sessions_) {
      auto self = s->shared_from_this();
      asio::post(s->socket().get_executor(), [self] { self->closeIfIdle(); });
    }
    if (sessions_.empty()) return true;
    auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    cv_.wait_until(lock, wake);
    if (sessions_.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace http
