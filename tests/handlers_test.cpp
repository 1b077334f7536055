/*
 * Sends real HTTP requests over loopback to the fully assembled router and checks the status, body
 * and headers that come back. The fixture publishes a configuration, builds the runtime and router
 * from it, and hands each server request to that router. A test calls start() first and then sends
 * requests to the port stored there. The published configuration is global rather than held by the
 * fixture, so the admin test can replace it under a running server, and TearDown() clears it for
 * the next test.
 */
#include "handlers.hpp"

#include "http/server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using testsupport::Request;

// The whole chain (instance routing, recovery, gzip, guard, routes) on a real
// server with one instance for "sync.example.org" and "localhost".
class AppTest : public ::testing::Test {
 protected:
  void start(syncsrv::Config cfg) {
    syncsrv::InstanceConfig ic;
    ic.Hosts = {"sync.example.org", "localhost"};
    ic.Paths = {(dir.path() / "root").string(), (dir.path() / "json").string(), (dir.path() / "logs").string()};
    cfg.Instances = {ic};
    auto config = std::make_shared<const syncsrv::Config>(cfg);
    syncsrv::SetCurrentConfig(config);
    auto rt = syncsrv::NewRuntime(*config);
    ASSERT_TRUE(rt) << rt.error();
    router = syncsrv::NewRouter(*rt, log);
    server = std::make_unique<http::Server>([this](http::Context& ctx) { return router->serve(ctx); },
                                            http::ServerOptions{2, 2});
    // Port 0 lets the system pick a free port, so the real number is known only from the returned
    // endpoint.
    auto ep = server->listen("127.0.0.1:0");
    ASSERT_TRUE(ep) << ep.error();
    port = ep->port();
    server->start();
  }
  // Runs after a failed start() too, when server may still be null. The server is asked to stop
  // first, so that requests in progress can finish under the configuration they began with.
  void TearDown() override {
    if (server) (void)server->shutdown(std::chrono::seconds(2));
    syncsrv::SetCurrentConfig(nullptr);
  }

  testsupport::TempDir dir;
  std::ostringstream log;
  std::unique_ptr<http::Router> router;
  // Declared after router and log so that it is destroyed before them: its handler reaches the
  // router through this fixture.
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

constexpr const char* kNoInstance = R"({"error":"no instance matched host and no routing.default_instance configured"})";

TEST_F(AppTest, RoutingHealthAndNotFound) {
  start({});
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    std::string contentType;
    std::string location;
  };
  const std::string json = "application/json; charset=utf-8";
  // An empty contentType means the header is not checked. The location is compared in each row, so
  // answers that are no redirect must not carry one.
  const Case cases[] = {
      {"health", "GET", "/health", {}, 200, R"({"status":"ok"})", json, ""},
      {"host with port", "GET", "/health", {{"Host", "Sync.Example.org:9813"}}, 200, R"({"status":"ok"})", json, ""},
      {"unknown host", "GET", "/health", {{"Host", "nobody.example"}}, 404, kNoInstance, json, ""},
      {"unknown host, unknown path, gzip", "GET", "/nope", {{"Host", "nobody.example"}, {"Accept-Encoding", "gzip"}}, 404, kNoInstance, json, ""},
      {"head is not get", "HEAD", "/health", {}, 404, "", "text/plain", ""},
      {"post on get route", "POST", "/health", {}, 404, "404 page not found", "text/plain", ""},
      {"unknown path", "GET", "/nope", {}, 404, "404 page not found", "text/plain", ""},
      {"redirect get", "GET", "/health/?x=1", {}, 301, "", "", "/health?x=1"},
      {"redirect post", "POST", "/mkdir/", {}, 307, "", "", "/mkdir"},
      {"redirect before instance routing", "GET", "/health/", {{"Host", "nobody.example"}}, 301, "", "", "/health"},
      {"stub routes answer 501", "GET", "/list_projects", {}, 501, R"({"error":"not implemented"})", json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The body of a 301 is left open, while the 307 row still demands an empty one.
    if (c.status != 301) {
      EXPECT_EQ(r->body, c.body);
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r->header("Content-Type"), c.contentType);
    }
    EXPECT_EQ(r->header("Location"), c.location);
    // This includes the row that accepts gzip: the answer for an unmatched host goes out plain,
    // although the same path is compressed for a known host in the next test.
    EXPECT_FALSE(r->has("Content-Encoding"));
  }
}

TEST_F(AppTest, CompressionFollowsPathRules) {
  start({});
  // The flag follows the path and not the outcome: /nope is a 404 and is compressed all the same.
  const std::pair<const char*, bool> cases[] = {
      {"/health", true}, {"/nope", true}, {"/changes", false}, {"/download_file/p/a.txt", false}, {"/file_list/a.png", false}};
  for (const auto& [path, gz] : cases) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding") == "gzip", gz);
    if (gz) {
      EXPECT_TRUE(testsupport::Gunzip(r->body));
      // A length taken from the plain body would not match the compressed bytes.
      EXPECT_FALSE(r->has("Content-Length"));
    }
  }
}

TEST_F(AppTest, AdminGuard) {
  struct Case {
    const char* name;
    bool localOnly;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // A 501 comes from the stub behind the guard, so it means the request was let through. The wrong
  // token is the right one without its last character, so matching a prefix is not enough.
  const Case cases[] = {
      {"loopback, no token", true, "", {}, 501, R"({"error":"not implemented"})"},
      {"proxy forwards outside client", true, "", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"proxy forwards loopback client", true, "", {{"X-Forwarded-For", "127.0.0.1"}}, 501, R"({"error":"not implemented"})"},
      {"x-real-ip outside", true, "", {{"X-Real-IP", "198.51.100.1"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"token missing", false, "s3cret", {}, 401, R"({"error":"invalid admin token"})"},
      {"token wrong", false, "s3cret", {{"X-Admin-Token", "s3cre"}}, 401, R"({"error":"invalid admin token"})"},
      {"token with blanks", false, " s3cret ", {{"X-Admin-Token", "  s3cret "}}, 501, R"({"error":"not implemented"})"},
      {"both rules, local fails first", true, "s3cret", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"blank token means none", false, "   ", {}, 501, R"({"error":"not implemented"})"},
  };
  syncsrv::Config cfg;
  start(cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncsrv::Config now;
    now.Security.AdminLocalOnly = c.localOnly;
    now.Security.AdminToken = c.token;
    // The router is not rebuilt, so a case passes only if the guard looks up the current
    // configuration for the request at hand.
    syncsrv::SetCurrentConfig(std::make_shared<const syncsrv::Config>(now));
    auto r = Request(port, "POST", "/mkdir", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // Without a configuration the guard must refuse rather than fall through to the stub's 501.
  syncsrv::SetCurrentConfig(nullptr);
  auto r = Request(port, "DELETE", "/clients/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->body, R"({"error":"config not loaded"})");
}

}  // namespace
