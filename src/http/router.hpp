// Method + path routing with ":name" (one non-empty segment) and "*name" (rest
// of the path with its leading "/") parameters, matched case-sensitively on the
// percent-decoded path. Chain-wide middleware runs for every request, routed or
// not; unknown paths (and known paths with another method) answer a plain-text
// 404, and a path that only differs by a trailing slash is redirected first.
#pragma once

#include "http/context.hpp"

#include <boost/container/small_vector.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Router {
 public:
  Router();
  // Middleware every request passes, in order of installation.
  void use(Handler middleware);
  // Registers `handlers` (group middleware first, handler last) for method + pattern.
  void handle(std::string method, std::string_view pattern, std::vector<Handler> handlers);

  // The entry point the server calls for each request.
  asio::awaitable<void> serve(Context& ctx);

  struct Match {
    size_t route;
    boost::container::small_vector<std::pair<std::string, std::string>, 2> params;  // routes have one or two
  };

  // A header-only answer a route may give without running its chain, for hot
  // revalidations that would otherwise pay a frame for every middleware. It is
  // called with the match before any middleware and either writes the whole
  // answer (fields and status) on ctx.writer and returns true, or changes
  // nothing and returns false, leaving the request to the chain. Since the
  // chain-wide middleware is skipped, it must answer exactly as the chain
  // would, their share of the fields included.
  using QuickAnswer = std::function<bool(Context&, const Match&)>;
  // Gives the route registered for method + pattern its quick answer; false if there is none.
  bool setQuickAnswer(std::string_view method, std::string_view pattern, QuickAnswer quick);
  // The pattern of each route, by the index a match gives (Context::route).
  [[nodiscard]] std::vector<std::string> routePatterns() const;

  // Route lookup on a decoded path (exposed for tests).
  [[nodiscard]] std::optional<Match> match(std::string_view method, std::string_view path) const;
  // Location for a trailing-slash redirect, or nullopt when none applies.
  [[nodiscard]] std::optional<std::string> redirectLocation(const Request& req) const;

 private:
  struct Segment {
    enum Kind { Static, Param, CatchAll } kind;
    std::string text;  // literal, or the parameter name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool trailingSlash;                 // pattern ends in "/" (static routes only)
    std::vector<Handler> chain;         // global middleware + route handlers
    QuickAnswer quick;                  // tried before the chain, when set
  };
  std::vector<Handler> global_;
  std::vector<Route> routes_;
  std::vector<Handler> notFoundChain_;
};

// Sanitises an X-Forwarded-Prefix value for use in a redirect location.
[[nodiscard]] std::string SanitizeForwardedPrefix(std::string_view raw);

}  // namespace http
