/*
 * Implements what handlers use while a request runs: reading its fields and body, moving along the
 * handler chain, and writing answers. The chain position lives in the Context, so next() and
 * abort() steer the same loop even from nested handlers. The answer helpers build on each other,
 * from abortWithError through json to send, and send goes through the current writer, so
 * middleware that replaced it sees the whole answer.
 */
#include "http/context.hpp"

#include "http/uri.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <span>

namespace http {

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return std::string(it->value());
}

std::string_view Request::headerView(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  const auto v = it->value();
  return {v.data(), v.size()};
}

std::string Request::remoteAddr() const {
  if (!remoteKnown) return {};
  auto addr = remote.address();
  std::string port = std::to_string(remote.port());
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

std::string Request::head() const {
  std::string out = method + " " + target + (version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
  for (const auto& f : headers) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  return out;
}

asio::awaitable<error_code> ResponseWriter::sendFile(platform::FileHandle fd, uint64_t offset, uint64_t length) {
  // Generic path for writers that transform the body: read and pass on.
  std::string buf(64 * 1024, '\0');
  // With full reads, 150000 bytes go out as 65536, 65536 and 18928. A short read is fine, since
  // offset and length move by what was really read.
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    auto n = platform::PRead(fd, std::span<char>(buf.data(), want), offset);
    if (!n) co_return error_code(n.error().code, boost::system::system_category());
    // The file ended before the promised length, which is an error even though earlier pieces were
    // already passed to write.
    if (*n == 0) co_return boost::asio::error::eof;
    if (auto ec = co_await write(std::string_view(buf.data(), *n))) co_return ec;
    offset += *n;
    length -= *n;
  }
  co_return error_code{};
}

void SetNoCache(Fields& headers) {
  headers.set(boost::beast::http::field::cache_control, "no-store, must-revalidate, max-age=0");
  headers.set(boost::beast::http::field::pragma, "no-cache");
  headers.set(boost::beast::http::field::expires, "0");
}

// The pointer leads into the store: a later set() of the same key changes the value behind it.
const std::any* Context::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// A handler that calls next() runs the rest from inside itself; index_ is then past the end, so
// the outer loops stop and nothing runs twice. A handler that returns without calling it does not
// end the chain, as the loop moves on to the following one; only abort() does, by lifting index_
// beyond any chain size.
asio::awaitable<void> Context::next() {
  if (!chain_) co_return;
  ++index_;
  while (index_ < static_cast<int>(chain_->size())) {
    co_await (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// A missing parameter and an empty one look the same to the caller.
std::string Context::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string{} : it->second;
}

// Parses the raw query afresh on every call.
std::string Context::query(std::string_view key) const { return ParseQuery(req.rawQuery).get(key); }

asio::awaitable<void> Context::send(unsigned status, std::string_view contentType, std::string_view body) {
  auto& h = writer->header();
  if (!contentType.empty() && h.find(boost::beast::http::field::content_type) == h.end())
    h.set(boost::beast::http::field::content_type, contentType);
  // The status has to be set before the body, whose first bytes may commit the response.
  writer->writeHeader(status);
  if (!body.empty()) co_await writer->write(body);
}

asio::awaitable<void> Context::json(unsigned status, std::string_view jsonText) {
  co_await send(status, "application/json; charset=utf-8", jsonText);
}

asio::awaitable<void> Context::abortWithError(unsigned status, std::string_view message) {
  abort();
  std::string body = json::ErrorBody(message);
  co_await json(status, body);
}

asio::awaitable<std::expected<std::string, error_code>> Context::readBody(uint64_t maxBytes) {
  const error_code tooLarge = boost::beast::http::error::body_limit;
  const auto declared = body_.declaredLength();
  // Checked before the reserve below, so a client cannot make it allocate more than the cap by
  // declaring a huge length.
  if (declared && *declared > maxBytes) co_return std::unexpected(tooLarge);
  std::string out;
  if (declared) out.reserve(static_cast<size_t>(*declared));
  // One byte more than the cap is enough to tell an over-long body.
  const size_t chunk = maxBytes < 64 * 1024 ? static_cast<size_t>(maxBytes) + 1 : 64 * 1024;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = co_await body_.readSome(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() + *n > maxBytes) co_return std::unexpected(tooLarge);
    out.append(buf.data(), *n);
  }
  co_return out;
}

}  // namespace http
