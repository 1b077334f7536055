/*
 * Gives tests a blocking HTTP client, an in-process server and the parts of Process and
 * NotifySocket that need no system calls of their own. Request composes the text of a request and
 * hands it to RawRequest, which parses one response, while RawExchange returns the bytes unparsed.
 * The client calls open a new connection each time and share no state. For a child server the
 * usual order is FreePort, start the Process, waitForPort, then requests.
 */
#include "support/test_support.hpp"

#include "platform/host.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <zlib.h>

namespace testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Field names match without regard to case. A missing header and an empty one both give ""; has()
// tells them apart.
std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : std::string(it->value());
}

bool Response::has(const std::string& name) const { return headers.find(name) != headers.end(); }

std::optional<Response> RawRequest(unsigned short port, const std::string& raw, bool headOnly) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  asio::write(sock, asio::buffer(raw), ec);
  if (ec) return std::nullopt;
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default body limit, which would turn a large response into an error.
  parser.body_limit(boost::none);
  // A HEAD response may announce a Content-Length without sending a body; the parser would
  // otherwise wait for those bytes.
  parser.skip(headOnly);
  bhttp::read(sock, buf, parser, ec);
  if (ec) return std::nullopt;
  Response r;
  auto& msg = parser.get();
  r.status = msg.result_int();
  // insert keeps repeated fields, such as several Set-Cookie lines, where set would leave only the
  // last.
  for (const auto& f : msg.base()) r.headers.insert(f.name_string(), f.value());
  r.body = msg.body();
  r.chunked = msg.chunked();
  return r;
}

std::string RawExchange(unsigned short port, const std::string& raw, bool endAfter) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  // A write error does not end the exchange: the server may have answered and closed early, and
  // what it sent can still be read.
  asio::write(sock, asio::buffer(raw), ec);
  if (endAfter) sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string all;
  char buf[16384];
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    // End of stream and a reset both stop the loop, and the bytes gathered so far are returned.
    if (ec) break;
    all.append(buf, n);
  }
  return all;
}

std::optional<Response> Request(unsigned short port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    // The match is exact, so a caller who replaces the default must spell the name "Host".
    if (k == "Host") hasHost = true;
    raw += k + ": " + v + "\r\n";
  }
  if (!hasHost) raw += "Host: localhost\r\n";
  // A POST states its length even when the body is empty; other methods do so only with a body.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  return RawRequest(port, raw, method == "HEAD");
}

std::optional<std::string> Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib expect a gzip wrapper instead of its
  // own.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Input that is cut short ends the loop too: with nothing left to read, inflate returns
    // Z_BUF_ERROR, which fails the check for Z_STREAM_END below. Decoding stops at the end of the
    // first gzip member.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::unique_ptr<http::Server> StartLoopbackServer(http::Server::RootHandler root, unsigned short* port,
                                                 http::ServerLimits limits,
                                                 std::shared_ptr<http::AnswerObserver> observer) {
  auto server = std::make_unique<http::Server>(std::move(root), http::ServerOptions{2, 2, limits, std::move(observer)});
  // Port 0 lets the system choose; the real port is known once listen returns, before start.
  auto ep = server->listen("127.0.0.1:0");
  if (!ep) {
    ADD_FAILURE() << ep.error();
    return nullptr;
  }
  *port = ep->port();
  server->start();
  return server;
}

unsigned short FreePort() {
  asio::io_context ioc;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> below(20000, 32000);  // Linux hands out 32768 and up, Windows 49152 and up
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<unsigned short>(below(pick));
    boost::system::error_code ec;
    tcp::acceptor a(ioc);
    a.open(tcp::v4(), ec);
    // Binding is the test for a free port. The acceptor closes when it leaves scope, which
    // releases the port for the child.
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  // After 200 misses the system chooses, this time from its ephemeral range.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string ServerBinary() {
  const char* p = std::getenv("SYNCSRV_BIN");
  return p ? p : "syncsrv";
}

namespace {

// A child's output as the program wrote it: on Windows the C runtime writes
// its standard streams in text mode, which ends each line with "\r\n".
std::string childOutput(std::string text) {
  if (!platform::kWindows) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" directly before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string Process::out() const { return childOutput(ReadFile(logs_.path() / "stdout")); }
std::string Process::err() const { return childOutput(ReadFile(logs_.path() / "stderr")); }

bool Process::waitForPort(unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    // A zero limit checks for an exit without blocking. An exit found here is remembered, so a
    // later wait() still returns the code.
    if (wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool NotifySocket::waitFor(const std::string& want, std::chrono::milliseconds limit, std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // `limit` covers the whole search, so each receive gets only the time left. Stopping at zero
    // also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) return false;
    auto m = receive(left);
    if (!m) return false;
    // Recorded before the comparison, so `*seen` includes the matching message too.
    if (seen) *seen += *m + "\n";
    if (*m == want) return true;
  }
}

}  // namespace testsupport
