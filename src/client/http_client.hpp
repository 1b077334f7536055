// A small HTTP/1.1 client on one kept-alive connection (plain or TLS), as
// coroutines on the caller's executor: requests with their answer read into
// memory, and downloads whose body is handed on piece by piece as it arrives.
// Every answer is bounded: its head by a deadline, its body by a size and a
// minimum rate. Redirects are followed to the same host only, never from
// https to http, at most five in a row.
#pragma once

#include "client/options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;  // name, value

// What an answer read into memory may hold by default (a /changes or ping answer, an error page).
inline constexpr uint64_t kSmallAnswer = 1u << 20;

struct Reply {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;  // empty for a body that went to a sink
};

// Takes the pieces of a 200 or 206 body; an error ends the request (and the connection).
using BodySink = std::function<std::expected<void, std::string>(std::string_view)>;
// Sees the status and headers before any body piece; an error ends the request.
using HeadCheck = std::function<std::expected<void, std::string>(const Reply&)>;

// The server of one run and how to reach it, shared by its connections (all
// on one thread): a permanent redirect from http to https is taken once for all.
class Remote {
 public:
  // `hostOverride` is --host (empty: the URL's); `caFile` replaces the system's
  // trust store. The trust store is set up even for an http URL, which may redirect to https.
  [[nodiscard]] static std::expected<std::shared_ptr<Remote>, std::string> Make(ServerAddress address,
                                                                                std::string hostOverride,
                                                                                std::string caFile,
                                                                                TransferLimits limits);
  [[nodiscard]] const ServerAddress& address() const { return address_; }
  [[nodiscard]] const TransferLimits& limits() const { return limits_; }
  // The Host header for a request to `a`: --host when given, else the URL's authority.
  [[nodiscard]] std::string hostHeaderFor(const ServerAddress& a) const;
  // The name the certificate of `a` must carry: --host's host when given, else a's host.
  [[nodiscard]] std::string tlsNameFor(const ServerAddress& a) const;

 private:
  friend class Connection;
  Remote(ServerAddress address, std::string hostOverride, TransferLimits limits);
  struct Tls;  // the trust store and TLS settings (empty in a build without TLS)
  ServerAddress address_;
  std::string hostOverride_;
  std::vector<std::string> sameHost_;  // hosts a redirect may lead to
  TransferLimits limits_;
  std::shared_ptr<Tls> tls_;
};

class Connection {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<Remote> remote);
  ~Connection();

  // One request; the answer's body (at most `maxBody` bytes) is read into
  // memory. `longPoll` is how long the server may hold the answer back on purpose.
  [[nodiscard]] asio::awaitable<std::expected<Reply, std::string>> request(
      bhttp::verb method, std::string target, Headers headers, std::string body = {},
      std::chrono::seconds longPoll = std::chrono::seconds(0), uint64_t maxBody = kSmallAnswer);

  // A GET whose 200 or 206 body goes to `sink`, which is handed at most
  // `maxSink` + 1 bytes, so that it can tell an overlong body (other answers
  // are read into memory).
  [[nodiscard]] asio::awaitable<std::expected<Reply, std::string>> download(std::string target, Headers headers,
                                                                            HeadCheck check, BodySink sink,
                                                                            uint64_t maxSink);

  // Drops the connection; the next request opens a new one.
  void close();

 private:
  struct Call;
  asio::awaitable<std::expected<Reply, std::string>> follow(Call& call);
  asio::awaitable<std::expected<Reply, std::string>> attempt(const Call& call, const ServerAddress& to,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             bool* answered);
  asio::awaitable<std::expected<void, std::string>> connect(const ServerAddress& to,
                                                            std::chrono::steady_clock::time_point deadline);
  template <class Stream>
  asio::awaitable<std::expected<Reply, std::string>> exchange(Stream& stream, const Call& call,
                                                              const ServerAddress& to,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              bool* answered);

  asio::any_io_executor ex_;
  std::shared_ptr<Remote> remote_;
  ServerAddress connected_;  // where the open stream leads
  std::unique_ptr<boost::beast::tcp_stream> plain_;
  struct TlsStream;
  std::unique_ptr<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace client
