// Fuzz target for a connection's read loop: raw bytes from a client, through the
// server's own session (head parsing, framing rules, limits, body reading,
// pipelining, early answers, lingering close, the long-wait hang-up watch).
//
// Input: one control byte, then the bytes a client sends before it shuts its
// writing side. Byte 0 picks the head limit. Every input is one connection over
// a socket pair served by a real http::Server with a few routes.
//
// Beyond "no crash": the server answers with a well-formed status line, always
// ends the connection once the client has finished sending, and unregisters it.
#include "http/router.hpp"
#include "http/server.hpp"

#include "check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using fuzz::check;
using fuzz::printable;

constexpr size_t kHeadLimits[] = {64 * 1024, 1024, 200, 64};

http::Router& router() {
  static http::Router r = [] {
    http::Router r;
    r.handle("GET", "/hello", {[](http::Context& ctx) -> asio::awaitable<void> {
               co_await ctx.send(200, "text/plain", "hi");
             }});
    r.handle("POST", "/echo", {[](http::Context& ctx) -> asio::awaitable<void> {
               auto body = co_await ctx.readBody(4096);
               if (!body) {
                 co_await ctx.send(body.error() == boost::beast::http::error::body_limit ? 413 : 400, "text/plain", "no");
                 co_return;
               }
               co_await ctx.send(200, "application/octet-stream", *body);
             }});
    // Answers without reading the body.
    r.handle("POST", "/early", {[](http::Context& ctx) -> asio::awaitable<void> {
               co_await ctx.send(403, "text/plain", "no");
             }});
    // A short long poll: the client's end of stream ends it early.
    r.handle("GET", "/wait", {[](http::Context& ctx) -> asio::awaitable<void> {
               auto slot = ctx.longWait();
               asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
               (void)co_await t.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
               if (!ctx.clientGone()) co_await ctx.send(200, "text/plain", "waited");
             }});
    return r;
  }();
  return r;
}

struct Servers {
  std::unique_ptr<http::Server> byLimit[std::size(kHeadLimits)];
};

http::Server& serverFor(uint8_t control) {
  static Servers s;
  auto& slot = s.byLimit[control % std::size(kHeadLimits)];
  if (!slot) {
    http::ServerOptions o;
    o.ioThreads = 2;
    o.blockingThreads = 1;
    o.limits.maxHeaderBytes = kHeadLimits[control % std::size(kHeadLimits)];
    o.limits.maxConnections = 64;
    // Long enough never to cut a fuzz input short; they bound a stuck connection.
    o.limits.headerTimeout = o.limits.bodyIdleTimeout = o.limits.sendIdleTimeout = o.limits.keepAliveTimeout =
        std::chrono::seconds(5);
    slot = std::make_unique<http::Server>([](http::Context& ctx) { return router().serve(ctx); }, o);
    slot->start();
  }
  return *slot;
}

// Everything the peer sends until it closes; nullopt when it neither closes nor
// sends for `limit`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) return std::nullopt;
    if (r < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  http::Server& server = serverFor(data[0]);
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  server.serveConnection(sv[0]);
  // The whole input fits the socket buffer (inputs are small); a server that
  // stops reading early does not block this write for long.
  for (size_t off = 0; off < sent.size();) {
    ssize_t n = ::send(sv[1], sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  auto got = readToEnd(sv[1], std::chrono::seconds(4));
  ::close(sv[1]);
  check(got.has_value(), "the connection was not ended after the client finished", printable(sent.substr(0, 300)));

  // Whatever the client sent, the server speaks HTTP: a status line with a
  // three-digit code, and a head that ends.
  if (!got->empty()) {
    const bool statusLine = (got->starts_with("HTTP/1.1 ") || got->starts_with("HTTP/1.0 ")) && got->size() > 12 &&
                            std::isdigit(static_cast<unsigned char>((*got)[9])) &&
                            std::isdigit(static_cast<unsigned char>((*got)[10])) &&
                            std::isdigit(static_cast<unsigned char>((*got)[11])) && (*got)[12] == ' ';
    check(statusLine, "answer without a status line", printable(got->substr(0, 200)));
    check(got->find("\r\n\r\n") != std::string::npos, "answer head never ended", printable(got->substr(0, 200)));
  }

  // The session unregisters once its connection has ended.
  for (int i = 0; i < 2000 && server.connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  check(server.connections() == 0, "a session outlived its connection", printable(sent.substr(0, 300)));
  return 0;
}
