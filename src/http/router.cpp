/*
 * Keeps routes in registration order, each with its pattern cut into segments and its complete
 * handler chain, and serves a request from the first route that fits, even if a later one is more
 * specific. Without a match it tries a trailing-slash redirect, and after that runs the not-found
 * chain. Middleware must be installed before the routes it should cover, because each route copies
 * the global list when it is registered. Requests read the routes without a lock and run chains by
 * address, so registration has to be finished before serving starts.
 */
#include "http/router.hpp"

#include "http/uri.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>

namespace http {
namespace {

// Splits "/a/b/" into {"a","b",""}: the empty last element marks a trailing slash.
// Kept inline for the usual short paths: matching runs for every request.
using PathParts = boost::container::small_vector<std::string_view, 8>;
// The parts are views into `path`, which must outlive them. "/" gives one empty part; a path
// without a leading slash gives none.
PathParts splitPath(std::string_view path) {
  PathParts out;
  if (path.empty() || path.front() != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

asio::awaitable<void> notFoundHandler(Context& ctx) {
  // Middleware ahead of this handler may have replied already; that reply is left alone.
  if (ctx.writer->written()) co_return;
  ctx.writer->header().set(boost::beast::http::field::content_type, "text/plain");
  ctx.writer->writeHeader(404);
  co_await ctx.writer->write("404 page not found");
}

// Both kinds of quote are escaped because the result goes inside a quoted href attribute as well
// as markup.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Router::Router() : notFoundChain_{notFoundHandler} {}

void Router::use(Handler middleware) {
  global_.push_back(std::move(middleware));
  // Rebuilt from the global list so that notFoundHandler stays last. Chains of routes already
  // registered are not touched.
  notFoundChain_ = global_;
  notFoundChain_.push_back(notFoundHandler);
}

void Router::handle(std::string method, std::string_view pattern, std::vector<Handler> handlers) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::string(pattern);
  auto parts = splitPath(pattern);
  r.trailingSlash = !parts.empty() && parts.back().empty() && parts.size() > 1;
  for (auto p : parts) {
    if (!p.empty() && p.front() == ':') {
      r.segments.push_back({Segment::Param, std::string(p.substr(1))});
    } else if (!p.empty() && p.front() == '*') {
      // A catch-all takes the rest of the path, so pattern text after it is ignored.
      r.segments.push_back({Segment::CatchAll, std::string(p.substr(1))});
      break;
    } else {
      r.segments.push_back({Segment::Static, std::string(p)});
    }
  }
  r.chain = global_;
  for (auto& h : handlers) r.chain.push_back(std::move(h));
  // The position in routes_ is the index that match() reports and routePatterns() follows, so
  // routes are only ever appended.
  routes_.push_back(std::move(r));
}

std::vector<std::string> Router::routePatterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.pattern);
  return out;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = splitPath(path);
  for (size_t ri = 0; ri < routes_.size(); ++ri) {
    const Route& r = routes_[ri];
    if (r.method != method) continue;
    Match m{ri, {}};
    bool ok = true;
    size_t pi = 0;
    // Byte offset of each part in `path`, for the catch-all remainder.
    size_t offset = 0;
    for (size_t si = 0; si < r.segments.size() && ok; ++si) {
      const Segment& s = r.segments[si];
      if (s.kind == Segment::CatchAll) {
        // The remainder keeps its leading "/", so it needs one.
        if (offset >= path.size()) {
          ok = false;
          break;
        }
        m.params.emplace_back(s.text, std::string(path.substr(offset)));
        // Counts all parts as consumed, so the final comparison accepts the route.
        pi = parts.size();
        break;
      }
      if (pi >= parts.size()) {
        ok = false;
        break;
      }
      std::string_view part = parts[pi];
      if (s.kind == Segment::Static) {
        // The empty segment of a pattern ending in "/" matches only the empty part of a path
        // ending in "/".
        ok = part == s.text;
      } else {
        // An empty part is no value: "/users/" does not match "/users/:id".
        ok = !part.empty();
        if (ok) m.params.emplace_back(s.text, std::string(part));
      }
      offset += 1 + part.size();
      ++pi;
    }
    // Leftover parts reject the route: "/a/" has two parts and the pattern "/a" consumes one.
    if (ok && pi == parts.size()) return m;
  }
  return std::nullopt;
}

std::string SanitizeForwardedPrefix(std::string_view raw) {
  std::string cleaned = CleanPath(raw);
  if (cleaned == ".") return {};
  std::string out;
  for (char c : cleaned) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-';
    if (!keep) continue;
    // Dropping characters can bring slashes together: a cleaned "/_/x" would become "//x" without
    // this check and comes out as "/x".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The redirect path brings its own leading slash; a prefix ending in one would
  // double it (and "//host" reads as another origin).
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> Router::redirectLocation(const Request& req) const {
  if (req.path == "/" || req.method == "CONNECT") return std::nullopt;
  std::string alt = req.path;
  // The decoded path is what match() needs, while the raw one goes into the location so that its
  // percent-escapes survive. Both get the same slash change.
  std::string altRaw = req.rawPath;
  if (!alt.empty() && alt.back() == '/') {
    alt.pop_back();
    if (!altRaw.empty() && altRaw.back() == '/') altRaw.pop_back();
  } else {
    alt.push_back('/');
    altRaw.push_back('/');
  }
  if (!match(req.method, alt)) return std::nullopt;
  std::string location = SanitizeForwardedPrefix(req.header("X-Forwarded-Prefix")) + altRaw;
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  return location;
}

// Compares the pattern as the text given to handle(), so the route must be registered first and
// spelled identically.
bool Router::setQuickAnswer(std::string_view method, std::string_view pattern, QuickAnswer quick) {
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      r.quick = std::move(quick);
      return true;
    }
  }
  return false;
}

asio::awaitable<void> Router::serve(Context& ctx) {
  if (auto m = match(ctx.req.method, ctx.req.path)) {
    ctx.route = static_cast<int>(m->route);
    const Route& route = routes_[m->route];
    // Runs before the parameters are moved into ctx.params, so a quick answer reads them from the
    // match, and the match is still whole if it declines.
    if (route.quick && route.quick(ctx, *m)) co_return;
    for (auto& [k, v] : m->params) ctx.params.emplace(std::move(k), std::move(v));
    // The context gets the address of the route's own chain, which must stay in place until the
    // awaited handlers finish.
    ctx.setChain(&route.chain);
    co_await ctx.next();
    co_return;
  }
  if (auto loc = redirectLocation(ctx.req)) {
    // Answered before any middleware: no instance routing, no compression.
    auto& h = ctx.writer->header();
    h.set(boost::beast::http::field::location, *loc);
    // GET gets a 301 with a short link page. Other methods, HEAD included, get a 307, which tells
    // the client to repeat the request with the same method and body.
    if (ctx.req.method == "GET") {
      h.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
      ctx.writer->writeHeader(301);
      std::string body = "<a href=\"" + htmlEscape(*loc) + "\">Moved Permanently</a>.\n\n";
      co_await ctx.writer->write(body);
    } else {
      ctx.writer->writeHeader(307);
    }
    co_return;
  }
  ctx.setChain(&notFoundChain_);
  co_await ctx.next();
}

}  // namespace http
