#include "client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace client {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMemoryBody = 256u << 20;  // a file list of a very large project still fits
constexpr auto kBodyTimeout = std::chrono::seconds(60);

}  // namespace

Connection::Connection(asio::any_io_executor ex, ServerAddress address, std::string hostHeader)
    : address_(std::move(address)), hostHeader_(std::move(hostHeader)), stream_(std::move(ex)) {}

void Connection::close() {
  boost::system::error_code ec;
  stream_.socket().close(ec);
  buffer_.clear();
  open_ = false;
}

asio::awaitable<std::expected<void, std::string>> Connection::connect() {
  asio::ip::tcp::resolver resolver(stream_.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(address_.host, address_.port, kTuple);
  if (rec) co_return std::unexpected("resolve " + address_.host + ": " + rec.message());
  stream_.expires_after(std::chrono::seconds(30));
  auto [cec, ep] = co_await stream_.async_connect(results, kTuple);
  if (cec) co_return std::unexpected("connect " + address_.host + ":" + address_.port + ": " + cec.message());
  open_ = true;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Reply, std::string>> Connection::exchange(bhttp::verb method, const std::string& target,
                                                                        const Headers& headers,
                                                                        const std::string& body,
                                                                        std::chrono::seconds timeout,
                                                                        const HeadCheck* check, const BodySink* sink,
                                                                        bool* sent) {
  *sent = false;
  if (!open_) {
    auto c = co_await connect();
    if (!c) co_return std::unexpected(c.error());
  }
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, hostHeader_);
  req.set(bhttp::field::user_agent, "syncsrv-client");
  for (const auto& [name, value] : headers) req.set(name, value);
  if (method == bhttp::verb::post || !body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  stream_.expires_after(timeout);
  auto [wec, wn] = co_await bhttp::async_write(stream_, req, kTuple);
  if (wec) co_return std::unexpected("send " + target + ": " + wec.message());

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  if (hec) co_return std::unexpected("read " + target + ": " + hec.message());
  *sent = true;
  Reply reply;
  reply.status = parser.get().result_int();
  reply.headers = static_cast<const bhttp::fields&>(parser.get());
  const bool toSink = sink && (reply.status == 200 || reply.status == 206);
  if (check && toSink) {
    if (auto ok = (*check)(reply); !ok) co_return std::unexpected(ok.error());
  }
  std::array<char, 1 << 16> chunk{};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    stream_.expires_after(std::max(timeout, std::chrono::seconds(kBodyTimeout)));
    auto [rec, rn] = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec) co_return std::unexpected("read " + target + ": " + rec.message());
    const size_t got = chunk.size() - parser.get().body().size;
    if (got == 0) continue;
    if (toSink) {
      if (auto ok = (*sink)(std::string_view(chunk.data(), got)); !ok) co_return std::unexpected(ok.error());
    } else {
      if (reply.body.size() + got > kMaxMemoryBody) co_return std::unexpected("answer to " + target + " too large");
      reply.body.append(chunk.data(), got);
    }
  }
  if (!parser.get().keep_alive()) close();
  co_return reply;
}

asio::awaitable<std::expected<Reply, std::string>> Connection::request(bhttp::verb method, std::string target,
                                                                       Headers headers, std::string body,
                                                                       std::chrono::seconds timeout) {
  const bool reused = open_;
  bool sent = false;
  auto r = co_await exchange(method, target, headers, body, timeout, nullptr, nullptr, &sent);
  if (!r) {
    close();
    // A kept-alive connection the server closed in the meantime fails before
    // any answer arrives; that one request is worth repeating on a new one.
    if (reused && !sent) r = co_await exchange(method, target, headers, body, timeout, nullptr, nullptr, &sent);
    if (!r) close();
  }
  co_return r;
}

asio::awaitable<std::expected<Reply, std::string>> Connection::download(std::string target, Headers headers,
                                                                        HeadCheck check, BodySink sink) {
  const bool reused = open_;
  bool sent = false;
  auto r = co_await exchange(bhttp::verb::get, target, headers, {}, std::chrono::seconds(60), &check, &sink, &sent);
  if (!r) {
    close();
    if (reused && !sent) {
      r = co_await exchange(bhttp::verb::get, target, headers, {}, std::chrono::seconds(60), &check, &sink, &sent);
    }
    if (!r) close();
  }
  co_return r;
}

}  // namespace client
