/*
 * Decides whether a request may reach the admin write handlers, and works out which client address
 * it came from. The middleware runs its checks in a fixed order: configuration present, address,
 * then token. The first that fails answers and ends the chain; otherwise control passes to the
 * next handler. The address check feeds the result of the forwarded-header lookup back through the
 * same IP parser, so text that is no IP counts as not loopback.
 */
#include "auth_admin.hpp"

#include "config.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <vector>

namespace syncsrv {
namespace {

std::string_view trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<boost::asio::ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  // Zone suffixes ("fe80::1%eth0") are not addresses of a client.
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool isLoopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Examines a forwarded header from the right: the first non-loopback entry,
// or the leftmost when all are loopback; nothing when an entry is not an IP.
std::optional<std::string> forwardedClient(std::string_view value) {
  if (trimBlanks(value).empty()) return std::nullopt;
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    items.push_back(trimBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (size_t i = items.size(); i-- > 0;) {
    auto ip = parseIP(items[i]);
    if (!ip) return std::nullopt;
    if (!isLoopback(*ip) || i == 0) return std::string(items[i]);
  }
  return std::nullopt;
}

std::string standardForm(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

bool IsLoopbackIP(std::string_view ip) {
  auto a = parseIP(ip);
  return a && isLoopback(*a);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences accumulate without an early exit; volatile keeps the compiler from adding one.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string ClientIP(const http::Request& req) {
  // The empty result parses as no IP, so a local-only setup refuses an unknown peer.
  if (!req.remoteKnown) return {};
  auto peer = req.remote.address();
  if (isLoopback(peer)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      if (auto ip = forwardedClient(req.header(name))) return *ip;
    }
  }
  return standardForm(peer);
}

http::Handler AdminWriteMiddleware(std::shared_ptr<const Config> config) {
  // The coroutine reads `config` through the closure, so the handler must outlive every request
  // running in it.
  return [config = std::move(config)](http::Context& ctx) -> http::asio::awaitable<void> {
    const Config* cfg = config.get();
    if (!cfg) {
      co_await ctx.abortWithError(503, "config not loaded");
      co_return;
    }
    if (cfg->Security.AdminLocalOnly && !IsLoopbackIP(trimBlanks(ClientIP(ctx.req)))) {
      co_await ctx.abortWithError(403, "admin endpoint is local-only");
      co_return;
    }
    std::string_view token = trimBlanks(cfg->Security.AdminToken);
    // A token that is blank after trimming turns this check off.
    if (!token.empty()) {
      std::string given = ctx.req.header("X-Admin-Token");
      if (!ConstantTimeEquals(trimBlanks(given), token)) {
        co_await ctx.abortWithError(401, "invalid admin token");
        co_return;
      }
    }
    co_await ctx.next();
  };
}

}  // namespace syncsrv
