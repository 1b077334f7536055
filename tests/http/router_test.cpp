/*
 * Checks routing, the gzip decision and the URI helpers through direct calls, without a server.
 * The router tests share the routes built by table() and look at what match() and
 * redirectLocation() return; handlers are not run. The request-based tests fill an http::Request
 * by hand and leave a header unset where the case gives an empty string.
 */
#include "http/router.hpp"

#include "http/compression.hpp"
#include "http/uri.hpp"

#include <gtest/gtest.h>

namespace {

// The co_return makes this a coroutine, as the awaitable return type needs; the body stays empty
// because only the matching is under test.
http::asio::awaitable<void> noop(http::Context&) { co_return; }

http::Router table() {
  http::Router r;
  r.handle("GET", "/health", {noop});
  r.handle("GET", "/file_list/*project", {noop});
  r.handle("GET", "/download_file/:project/*filepath", {noop});
  r.handle("POST", "/mkdir", {noop});
  r.handle("DELETE", "/clients/:id", {noop});
  return r;
}

TEST(Router, MatchesPatternsOnDecodedPaths) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool found;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // A catch-all captures the rest of the path with its leading slash, while a named parameter
  // takes one non-empty segment without it. "/download_file/P/x/y.txt" therefore gives project "P"
  // and filepath "/x/y.txt".
  const Case cases[] = {
      {"static", "GET", "/health", true, {}},
      {"static is case-sensitive", "GET", "/Health", false, {}},
      {"method must match", "POST", "/health", false, {}},
      {"no implicit HEAD", "HEAD", "/health", false, {}},
      {"catch-all keeps leading slash", "GET", "/file_list/Alpha", true, {{"project", "/Alpha"}}},
      {"catch-all of bare slash", "GET", "/file_list/", true, {{"project", "/"}}},
      {"catch-all spans segments", "GET", "/file_list/a/b", true, {{"project", "/a/b"}}},
      {"catch-all needs its slash", "GET", "/file_list", false, {}},
      {"param then catch-all", "GET", "/download_file/P/x/y.txt", true, {{"project", "P"}, {"filepath", "/x/y.txt"}}},
      {"param must be non-empty", "GET", "/download_file//x", false, {}},
      {"param segment", "DELETE", "/clients/abc", true, {{"id", "abc"}}},
      {"param does not span", "DELETE", "/clients/a/b", false, {}},
      {"trailing slash differs", "GET", "/health/", false, {}},
  };
  auto r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = r.match(c.method, c.path);
    ASSERT_EQ(m.has_value(), c.found);
    if (m) {
      // Copying into a vector allows a direct comparison, in which the order of the parameters
      // counts. The outer parentheses keep the commas of the template arguments from splitting the
      // macro's arguments.
      EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(m->params.begin(), m->params.end())), c.params);
    }
  }
}

TEST(Router, TrailingSlashRedirectLocation) {
  struct Case {
    const char* name;
    const char* method;
    const char* rawPath;
    const char* query;
    const char* prefix;
    std::optional<std::string> want;
  };
  // A redirect is offered only if the path with its final slash added or removed has a route for
  // the same method, so GET "/mkdir/" gets none. The prefix is sanitised first: "/a<b>//c/../d/"
  // loses its angle brackets, collapses to "/ab/d", and then "/health" is appended.
  const Case cases[] = {
      {"drop slash", "GET", "/health/", "", "", "/health"},
      {"add slash for catch-all", "GET", "/file_list", "", "", "/file_list/"},
      {"query kept", "GET", "/health/", "a=1&b=2", "", "/health?a=1&b=2"},
      {"post", "POST", "/mkdir/", "", "", "/mkdir"},
      {"no route either way", "GET", "/nothing/", "", "", std::nullopt},
      {"root never", "GET", "/", "", "", std::nullopt},
      {"other method has it", "GET", "/mkdir/", "", "", std::nullopt},
      {"forwarded prefix", "GET", "/health/", "", "/api", "/api/health"},
      {"prefix sanitised", "GET", "/health/", "", "/a<b>//c/../d/", "/ab/d/health"},
      {"prefix of dot ignored", "GET", "/health/", "", ".", "/health"},
  };
  auto r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.rawPath = c.rawPath;
    // The sample paths contain no percent escapes, so the raw and decoded forms are the same.
    req.path = c.rawPath;
    req.rawQuery = c.query;
    if (*c.prefix) req.headers.set("X-Forwarded-Prefix", c.prefix);
    EXPECT_EQ(r.redirectLocation(req), c.want);
  }
}

TEST(Compression, DecidesByHeaderExtensionAndPrefix) {
  struct Case {
    const char* name;
    const char* path;
    const char* acceptEncoding;
    const char* connection;
    bool want;
  };
  // "gzip" is searched for as plain text, so "gzip;q=0" and "x-gzip" both count. Excluded prefixes
  // are plain text too and match "/download_filesXYZ". Extensions compare with their letter case,
  // and a backslash ends a path segment, so "a.zip\b" has no excluded extension.
  const Case cases[] = {
      {"plain json", "/list_projects", "gzip", "", true},
      {"quality zero still counts", "/list_projects", "gzip;q=0", "", true},
      {"substring anywhere", "/list_projects", "deflate, x-gzip", "", true},
      {"no header", "/list_projects", "", "", false},
      {"other encoding", "/list_projects", "br", "", false},
      {"upgrade", "/list_projects", "gzip", "Upgrade", false},
      {"excluded ext", "/file_list/a.png", "gzip", "", false},
      {"ext case counts", "/file_list/a.PNG", "gzip", "", true},
      {"kn5", "/x/car.kn5", "gzip", "", false},
      {"backslash separates", "/x/a.zip\\b", "gzip", "", true},
      {"download prefix", "/download_file/p/a.txt", "gzip", "", false},
      {"plain prefix test", "/download_filesXYZ", "gzip", "", false},
      {"changes", "/changes", "gzip", "", false},
      {"unknown path", "/nope", "gzip", "", true},
  };
  http::GzipOptions opts{http::DefaultGzipExcludedExtensions(), {"/download_file", "/changes"}};
  // Pins the size of the default list, so adding or removing an extension means updating this
  // number.
  EXPECT_EQ(opts.excludedExtensions.size(), 21u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.path = c.path;
    if (*c.acceptEncoding) req.headers.set("Accept-Encoding", c.acceptEncoding);
    if (*c.connection) req.headers.set("Connection", c.connection);
    EXPECT_EQ(http::ShouldCompress(req, opts), c.want);
  }
}

TEST(Uri, CleanDecodeAndQuery) {
  EXPECT_EQ(http::CleanPath(""), ".");
  EXPECT_EQ(http::CleanPath("/a//b/./c/.."), "/a/b");
  // A rooted path cannot climb above its root, so the leading ".." disappears, while a relative
  // path keeps the one it cannot resolve.
  EXPECT_EQ(http::CleanPath("/../a"), "/a");
  EXPECT_EQ(http::CleanPath("a/../../b"), "../b");
  // In a path a plus stays a plus; in the query below it turns into a blank.
  EXPECT_EQ(http::PercentDecode("/a%20b%2Fc+d"), "/a b/c+d");
  EXPECT_EQ(http::PercentDecode("/end%2F"), "/end/");
  EXPECT_EQ(http::PercentDecode("/bad%2"), std::nullopt);
  EXPECT_EQ(http::PercentDecode("/bad%zz"), std::nullopt);
  // The first "since" wins, "wait" counts as present though empty, and the pair with the bad
  // escape is dropped without spoiling the others.
  auto q = http::ParseQuery("since=5&wait=&projects=a+b%2Cc&since=7&bad=%zz");
  EXPECT_EQ(q.get("since"), "5");
  EXPECT_TRUE(q.has("wait"));
  EXPECT_EQ(q.get("projects"), "a b,c");
  EXPECT_FALSE(q.has("bad"));
  // For an absolute target the host keeps its port and letter case, and the query comes back
  // without its question mark.
  auto t = http::SplitTarget("http://Example.org:81/a/b?x=1");
  EXPECT_EQ(t.host, "Example.org:81");
  EXPECT_EQ(t.rawPath, "/a/b");
  EXPECT_EQ(t.rawQuery, "x=1");
}

}  // namespace
