// A small HTTP/1.1 client on one kept-alive connection, as coroutines on the
// caller's executor: requests with their answer read into memory, and
// downloads whose body is handed on piece by piece as it arrives.
#pragma once

#include "client/options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;  // name, value

struct Reply {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;  // empty for a body that went to a sink
};

// Takes the pieces of a 200 or 206 body; an error ends the request (and the connection).
using BodySink = std::function<std::expected<void, std::string>(std::string_view)>;
// Sees the status and headers before any body piece; an error ends the request.
using HeadCheck = std::function<std::expected<void, std::string>(const Reply&)>;

class Connection {
 public:
  Connection(asio::any_io_executor ex, ServerAddress address, std::string hostHeader);

  // One request; the answer's body is read into memory. `timeout` bounds each step.
  [[nodiscard]] asio::awaitable<std::expected<Reply, std::string>> request(
      bhttp::verb method, std::string target, Headers headers, std::string body = {},
      std::chrono::seconds timeout = std::chrono::seconds(60));

  // A GET whose 200 or 206 body goes to `sink` (other answers are read into memory).
  [[nodiscard]] asio::awaitable<std::expected<Reply, std::string>> download(std::string target, Headers headers,
                                                                            HeadCheck check, BodySink sink);

  // Drops the connection; the next request opens a new one.
  void close();

 private:
  asio::awaitable<std::expected<void, std::string>> connect();
  asio::awaitable<std::expected<Reply, std::string>> exchange(bhttp::verb method, const std::string& target,
                                                              const Headers& headers, const std::string& body,
                                                              std::chrono::seconds timeout, const HeadCheck* check,
                                                              const BodySink* sink, bool* sent);

  ServerAddress address_;
  std::string hostHeader_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  bool open_ = false;
};

}  // namespace client
