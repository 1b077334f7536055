/*
 * Exercises the HTTP interface end to end: requests go over loopback to a real server whose router
 * works on a temporary sync root, and the tests compare status, headers, bodies and the files left
 * on disk. AppTest::start() builds configuration, runtime, router and server in that order;
 * ApiTest adds an open and a protected project, ClientsRouteTest a seeded client registry. Files
 * that a test wants in place from the beginning are written before start(). Indexing and client
 * registration can finish after an answer has gone out, so tests wait on the change feed or poll.
 * Tests of running builds hold them at a hook when hashing starts, and must release that hook
 * before their requests are destroyed.
 */
#include "api/changes.hpp"
#include "api/chunks.hpp"
#include "api/client_routes.hpp"
#include "api/read.hpp"
#include "api/routes.hpp"
#include "api/write.hpp"

#include "clients.hpp"

#include "http/server.hpp"
#include "project.hpp"
#include "support/test_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "platform/host.hpp"
#include "platform/path_error.hpp"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using testsupport::Request;

// A file name given in UTF-8 (a plain char string is read in the ANSI code
// page on Windows).
std::filesystem::path utf8(std::string_view name) { return std::u8string(name.begin(), name.end()); }

// A path as the server names it in a JSON answer: in the host's spelling, escaped.
std::string jsonPath(const std::filesystem::path& p) {
  // Built from the generic form with "/" and then given the host's spelling. A backslash must be
  // doubled inside a JSON string, so "a\b" becomes "a\\b"; a path without backslashes passes
  // unchanged.
  std::string out;
  for (const char c : platform::DisplayPath(p.generic_string())) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The whole chain (instance routing, recovery, gzip, guard, routes) on a real
// server with one instance for "sync.example.org" and "localhost".
class AppTest : public ::testing::Test {
 protected:
  // Replaces any instances in `cfg` with the one below and keeps its other settings. Files written
  // under the root before the call are there when the first request comes.
  void start(syncsrv::Config cfg, http::ServerLimits limits = {}) {
    syncsrv::InstanceConfig ic;
    ic.Hosts = {"sync.example.org", "localhost"};
    // In order: sync root, folder of the JSON indexes, folder of the logs, which also holds
    // clients.json.
    ic.Paths = {(dir.path() / "root").string(), (dir.path() / "json").string(), (dir.path() / "logs").string()};
    cfg.Instances = {ic};
    auto config = std::make_shared<const syncsrv::Config>(cfg);
    auto made = syncsrv::NewRuntime(*config);
    // ASSERT leaves only start() when it fails; the test that called it goes on unless it checks
    // for itself.
    ASSERT_TRUE(made) << made.error();
    rt = *made;
    // As the server runs: the folders exist and are watched, so that answers
    // may skip their stats, and every test here checks that they stay fresh.
    for (const auto& inst : rt->Instances()) {
      // The folders must exist before watchFolders() is called. Creating them again is harmless
      // when the test has already written files there.
      std::filesystem::create_directories(inst->Paths.SyncRoot);
      std::filesystem::create_directories(inst->Paths.JSONOutputDir);
      inst->watchFolders();
    }
    router = syncsrv::NewRouter(rt, config, log);
    // The handler reads the member `router` anew on each request, so a test can put another router
    // in place without restarting the server.
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router->serve(ctx); }, &port, limits);
    ASSERT_TRUE(server);
  }
  // The server is null when start() was not reached or failed. Shutting it down here ends request
  // handling while the router and the runtime still exist.
  void TearDown() override {
    if (server) (void)server->shutdown(std::chrono::seconds(2));
  }

  // Members are destroyed from the last to the first: the server goes before the router and
  // runtime it uses, the log stream after the router that was given it, and the temporary folder
  // last.
  testsupport::TempDir dir;
  std::ostringstream log;
  std::shared_ptr<syncsrv::Runtime> rt;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  // Filled in by StartLoopbackServer; 0 until start() has run.
  unsigned short port = 0;
};

// Answer for a host that matches no instance, whatever the path, as the test configuration names
// no default instance.
constexpr const char* kNoInstance = R"({"error":"no instance matched host and no routing.default_instance configured"})";

// The rows fix the order of the steps. A trailing slash is redirected before the host is looked
// at, so even an unknown host gets 301; the host is looked up before the path, so an unknown host
// with an unknown path gets the instance error and not "404 page not found".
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
  // GET is redirected with 301, POST with 307, which obliges the client to repeat the method and
  // body. A HEAD request finds no GET route, so it ends as 404 with the usual content type and no
  // body.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The body of a 301 is left open. The 307 row does pass here, so its body must be empty.
    if (c.status != 301) {
      EXPECT_EQ(r->body, c.body);
    }
    // An empty expectation means the row does not fix the content type; for Location below it
    // means there must be none.
    if (!c.contentType.empty()) {
      EXPECT_EQ(r->header("Content-Type"), c.contentType);
    }
    EXPECT_EQ(r->header("Location"), c.location);
    // One row accepts gzip from an unknown host: the instance error is made before compression has
    // a say and comes out plain.
    EXPECT_FALSE(r->has("Content-Encoding"));
  }
}

// The second value tells whether the answer must be compressed. The targets need not exist:
// "/nope" is a 404 and is compressed all the same, while the change feed, downloads and a path
// ending in ".png" stay plain, so the path decides and not the outcome.
TEST_F(AppTest, CompressionFollowsPathRules) {
  start({});
  const std::pair<const char*, bool> cases[] = {
      {"/health", true}, {"/nope", true}, {"/changes?wait=0", false}, {"/download_file/p/a.txt", false}, {"/file_list/a.png", false}};
  for (const auto& [path, gz] : cases) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding") == "gzip", gz);
    if (gz) {
      EXPECT_TRUE(testsupport::Gunzip(r->body));
      // The length of the plain body would be wrong for the compressed bytes, so no length may be
      // announced.
      EXPECT_FALSE(r->has("Content-Length"));
    }
  }
}

// Each row posts to /mkdir without a body. A 400 "invalid json" therefore means that the guard let
// the request through to the handler, while 401 and 403 come from the guard itself.
TEST_F(AppTest, AdminGuard) {
  struct Case {
    const char* name;
    bool localOnly;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The connection comes from loopback in each row, so the forwarding headers decide whether the
  // client counts as local. Tokens are compared without surrounding blanks: " s3cret " matches "
  // s3cret ". A token of blanks alone is no token, and the beginning "s3cre" is not enough.
  const Case cases[] = {
      {"loopback, no token", true, "", {}, 400, R"({"error":"invalid json"})"},
      {"proxy forwards outside client", true, "", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"proxy forwards loopback client", true, "", {{"X-Forwarded-For", "127.0.0.1"}}, 400, R"({"error":"invalid json"})"},
      {"x-real-ip outside", true, "", {{"X-Real-IP", "198.51.100.1"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"token missing", false, "s3cret", {}, 401, R"({"error":"invalid admin token"})"},
      {"token wrong", false, "s3cret", {{"X-Admin-Token", "s3cre"}}, 401, R"({"error":"invalid admin token"})"},
      {"token with blanks", false, " s3cret ", {{"X-Admin-Token", "  s3cret "}}, 400, R"({"error":"invalid json"})"},
      {"both rules, local fails first", true, "s3cret", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"blank token means none", false, "   ", {}, 400, R"({"error":"invalid json"})"},
  };
  syncsrv::Config cfg;
  // Runs once for the whole table. The runtime stays the same; only the router is rebuilt, as it
  // carries the guard's settings.
  start(cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncsrv::Config now;
    now.Security.AdminLocalOnly = c.localOnly;
    now.Security.AdminToken = c.token;
    // Requests are sent one at a time: swapping the router between them is safe.
    router = syncsrv::NewRouter(rt, std::make_shared<const syncsrv::Config>(now), log);
    auto r = Request(port, "POST", "/mkdir", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // Without a configuration the guard cannot judge anything and refuses with 503, before the
  // handler looks for the client.
  router = syncsrv::NewRouter(rt, nullptr, log);
  auto r = Request(port, "DELETE", "/clients/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->body, R"({"error":"config not loaded"})");
}

// Every cap on what a request carries lets exactly its bound through and
// refuses one byte more: the JSON and form body caps (declared or chunked
// bodies) and the size of an uploaded file.
TEST_F(AppTest, SizeCapsHoldExactlyAtTheirBound) {
  // The mkdir, delete and rename rows name this folder as their path.
  std::filesystem::create_directories(dir.path() / "root" / "Alpha");
  syncsrv::Config cfg;
  // Counts the bytes of one uploaded file, not the request around it: the multipart bodies below
  // are far longer than 9 bytes and still pass.
  cfg.Security.MaxUploadSize = 9;
  http::ServerLimits limits;
  limits.body.json = 64;
  limits.body.form = 96;  // above the JSON cap, so that each route shows which cap it takes
  start(cfg, limits);

  // `body` padded to `n` bytes with blanks (JSON) or a further field (form).
  auto json = [](std::string body, size_t n) { return body.append(n - body.size(), ' '); };
  // form("path=Alpha&target=a", 96) has 19 bytes, the field name "&pad=" makes 24, and 72 letters
  // fill it up to 96. `n` must not be smaller than the body with its field name, or the unsigned
  // subtraction wraps.
  auto form = [](std::string body, size_t n) {
    body += "&pad=";
    return body.append(n - body.size(), 'p');
  };
  // Carries no "path" field, so the file goes to the sync root itself, where the end of the test
  // reads it as u.txt.
  auto upload = [](size_t n) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"u.txt\"\r\n\r\n" + std::string(n, 'u') +
           "\r\n--XyZ--\r\n";
  };
  const std::string jsonType = "application/json";
  const std::string formType = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  const std::string tooLarge = R"({"error":"request body too large"})";
  struct Case {
    const char* name;
    const char* path;
    std::string type;
    std::string body;
    // Sent as chunked transfer encoding without a declared length, so the cap has to be noticed
    // while the body is read.
    bool chunked;
    unsigned status;
    std::string answer;
  };
  // The rows build on one another: the first makes "a", a later delete removes it, and the
  // oversized delete and rename name "c", which must survive them. A file over the upload limit
  // does not fail the request: the answer stays 201 and names the file under "errors", where a
  // body over its cap gives 413.
  const Case cases[] = {
      {"mkdir at the JSON cap", "/mkdir", jsonType, json(R"({"path":"Alpha","dirname":"a"})", 64), false, 201,
       R"({"created":"Alpha/a"})"},
      {"mkdir one byte over", "/mkdir", jsonType, json(R"({"path":"Alpha","dirname":"b"})", 65), false, 413, tooLarge},
      {"mkdir chunked at the JSON cap", "/mkdir", jsonType, json(R"({"path":"Alpha","dirname":"c"})", 64), true, 201,
       R"({"created":"Alpha/c"})"},
      {"mkdir chunked one byte over", "/mkdir", jsonType, json(R"({"path":"Alpha","dirname":"d"})", 65), true, 413,
       tooLarge},
      {"ping at the JSON cap", "/client_ping", jsonType, json(R"({"client_id":"c1"})", 64), false, 204, ""},
      {"ping one byte over", "/client_ping", jsonType, json(R"({"client_id":"c2"})", 65), false, 413, tooLarge},
      {"delete at the form cap", "/delete", formType, form("path=Alpha&target=a", 96), false, 200,
       R"({"deleted":"Alpha/a"})"},
      {"delete one byte over", "/delete", formType, form("path=Alpha&target=c", 97), false, 413, tooLarge},
      {"rename one byte over", "/rename", formType, form("path=Alpha&old_name=c&new_name=e", 97), false, 413,
       tooLarge},
      {"upload at the size limit", "/upload", multipart, upload(9), false, 201, R"({"errors":[],"saved":1})"},
      {"upload one byte over", "/upload", multipart, upload(10), false, 201,
       R"({"errors":["file too large u.txt"],"saved":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::Response> r;
    if (c.chunked) {
      // A chunk's size is written in hexadecimal: the 65-byte body is announced as "41". It
      // travels as a single chunk, and the "0" chunk ends the body.
      std::ostringstream size;
      size << std::hex << c.body.size();
      r = testsupport::RawRequest(port, std::string("POST ") + c.path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " +
                                            c.type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                            size.str() + "\r\n" + c.body + "\r\n0\r\n\r\n");
    } else {
      r = Request(port, "POST", c.path, {{"Content-Type", c.type}}, c.body);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->body, c.answer);
  }
  // The chunked mkdir at the cap made "c" and the refused requests left it there; "a" was made and
  // then deleted.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "root" / "Alpha" / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root" / "Alpha" / "a"));
  // Nine bytes: the refused upload of ten used the same file name and must not have replaced the
  // first one.
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "root" / "u.txt"), std::string(9, 'u'));
}

}  // namespace

namespace {

// A sync root with an open project, a protected one and a stray file.
class ApiTest : public AppTest {
 protected:
  // Writes the files before start(), so the folders are complete when watching begins.
  // "beta_s3cret_" is the project "beta" with password "s3cret". Just one file per project lies
  // under content/, and their sizes, 11 and 10 bytes, come back in the status test; outside.txt
  // and stray.txt must not appear in any index or project list.
  void SetUp() override {
    root = dir.path() / "root";
    testsupport::WriteFile(root / "Alpha" / "content" / "a.txt", "hello alpha");
    testsupport::WriteFile(root / "Alpha" / "outside.txt", "not indexed");
    testsupport::WriteFile(root / "beta_s3cret_" / "content" / "b.txt", "hello beta");
    testsupport::WriteFile(root / "stray.txt", "not a project");
    start({});
  }
  // The same folder that start() configures as the sync root.
  std::filesystem::path root;
};

// Both listings show public names, without the password part of the folder name. Their tags are
// fixed text here, so a change in the order of names, the spelling of the JSON or the way a tag is
// made shows up as a failure, as it would make clients fetch everything again.
TEST_F(ApiTest, ProjectListingsAndTags) {
  auto names = Request(port, "GET", "/list_projects");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->body, R"(["Alpha","beta"])");
  EXPECT_EQ(names->header("ETag"), "\"bfc51d7d2714ef6e\"");
  EXPECT_EQ(names->header("Cache-Control"), "no-store, must-revalidate, max-age=0");
  auto meta = Request(port, "GET", "/list_projects_meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->body, R"([{"name":"Alpha","requires_password":false},{"name":"beta","requires_password":true}])");
  EXPECT_EQ(meta->header("ETag"), "\"42a8c38d1d957ff5\"");

  struct Case {
    const char* inm;
    unsigned status;
  };
  // The listing's If-None-Match is compared as exact text. The weak form, the tag without its
  // quotes and "*" all get the full answer, unlike the index file served by the file list, where
  // the weak form does match.
  for (const Case& c : {Case{"\"bfc51d7d2714ef6e\"", 304}, Case{"W/\"bfc51d7d2714ef6e\"", 200}, Case{"bfc51d7d2714ef6e", 200},
                        Case{"*", 200}}) {
    SCOPED_TRACE(c.inm);
    auto r = Request(port, "GET", "/list_projects", {{"If-None-Match", c.inm}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A 304 from the listings has neither a body nor the tag, so a client has to keep the tag it
    // sent.
    if (c.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->has("ETag"));
    }
  }
  EXPECT_EQ(syncsrv::listingETag(""), "\"e3b0c44298fc1c14\"");
  // The two numbers in hexadecimal, joined by "-": 1234 is 4d2, and the final 5 of the time shows
  // as the last digit. Two index versions a few nanoseconds apart thus get different tags.
  EXPECT_EQ(syncsrv::FileListETag(1234, 1700000000'000000005), "\"4d2-17979cfe362a0005\"");
}

// The root is removed while the server runs and watches it, so the listing must notice that the
// folder is gone and not answer from what it knew. The answer is an empty list with status 200,
// and without a tag there is nothing a client could later revalidate.
TEST_F(ApiTest, ListingOfMissingSyncRootIsEmptyWithoutTag) {
  std::filesystem::remove_all(root);
  for (const char* path : {"/list_projects", "/list_projects_meta"}) {
    auto r = Request(port, "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "[]");
    EXPECT_FALSE(r->has("ETag"));
  }
}

TEST_F(ApiTest, FileListBuildsServesAndRevalidates) {
  // The folder is called "Alpha"; a name in other letter case finds it too. No index exists yet,
  // so this request has to build one.
  auto r = Request(port, "GET", "/file_list/alpha", {{"X-Client-ID", "c1"}, {"X-Autostart", "ja"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  // The answer is the stored index byte for byte, under the project's own spelling and not the one
  // asked for.
  EXPECT_EQ(r->body, testsupport::ReadFile(dir.path() / "json" / "Alpha.json"));
  EXPECT_NE(r->body.find("\"relative_path\": \"content/a.txt\""), std::string::npos);
  // outside.txt lies in the project folder but not under content/, so the index leaves it out.
  EXPECT_EQ(r->body.find("outside.txt"), std::string::npos);
  const std::string tag = r->header("ETag");
  EXPECT_FALSE(tag.empty());
  EXPECT_FALSE(r->header("Last-Modified").empty());
  // The client is registered after the answer has gone out.
  const std::string logs = (dir.path() / "logs").string();
  // Waits at most 200 times 10 ms, about 2 seconds, and stops as soon as the client shows up in
  // the stored registry.
  for (int i = 0; i < 200 && syncsrv::LoadClients(logs).clients.count("c1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(syncsrv::LoadClients(logs).clients.count("c1"), 1u);

  // The ".json" ending names the same project, so the tag from the first answer is still valid for
  // it.
  auto again = Request(port, "GET", "/file_list/Alpha.json", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304u);

  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    std::string passwordStatus;
  };
  // The ending is removed before the name is checked, so ".json" alone counts as no name at all,
  // while ".JSON" is not removed and leaves a name that no folder has. An empty password header
  // counts as missing and not as wrong. The last row names the folder with its password in the
  // path: that finds the project, but the header decides on access, and its letter case counts.
  const Case cases[] = {
      {"no name", "/file_list/", {}, 400, R"({"error":"missing project"})", ""},
      {"only suffix", "/file_list/.json", {}, 400, R"({"error":"missing project"})", ""},
      {"suffix is case-sensitive", "/file_list/Alpha.JSON", {}, 404, R"({"error":"project not found"})", ""},
      {"blank name", "/file_list/%20%20", {}, 404, R"({"error":"project not found"})", ""},
      {"password missing", "/file_list/beta", {}, 401, R"({"error":"project password required","project":"beta"})", "missing"},
      {"password empty", "/file_list/beta", {{"X-Project-Password", ""}}, 401,
       R"({"error":"project password required","project":"beta"})", "missing"},
      {"password wrong case", "/file_list/beta_s3cret_", {{"X-Project-Password", "S3CRET"}}, 401,
       R"({"error":"project password required","project":"beta"})", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = Request(port, "GET", c.target, c.headers);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, c.status);
    EXPECT_EQ(x->body, c.body);
    EXPECT_EQ(x->header("X-Project-Password-Status"), c.passwordStatus);
    // Both password headers come together: a row that expects no password status must not announce
    // a required password either.
    EXPECT_EQ(x->header("X-Project-Password-Required"), c.passwordStatus.empty() ? "" : "1");
  }
  auto ok = Request(port, "GET", "/file_list/beta", {{"X-Project-Password", "s3cret"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

// Builds held open at their hash must not hold up anything else. Requests
// waiting for a running build (file lists, re-indexing after uploads) hold no
// thread of the worker pool (two threads here), so another project's index is
// still built; and a ping's commit needs no thread of that pool at all, even
// while builds fill it.
TEST_F(AppTest, WaitingForABuildHoldsNoPoolThread) {
  // The content of each file is simply the project's name; what matters is that each project has
  // one file to hash, as the hook stops a build there.
  for (const char* p : {"Held", "Also", "Free"}) testsupport::WriteFile(dir.path() / "root" / p / "content" / "a.txt", p);
  start({});
  const syncsrv::PathsConfig paths = rt->Instances().front()->Paths;
  std::mutex mu;  // guards started
  std::condition_variable changed;
  std::set<std::string> started;  // held projects whose build reached its hash
  // A future from std::async waits for its task when it is destroyed. If the gate were still
  // closed at that moment, leaving the test early would hang on the held requests.
  std::vector<std::future<std::optional<testsupport::Response>>> held;
  std::future<std::optional<testsupport::Response>> free, ping;
  // Declared after the requests: it lets the builds go (and unhooks) first on every way out.
  struct Release {
    std::promise<void> p;
    bool done = false;
    // A promise may be fulfilled once and throws the second time. The flag lets the test call
    // now() itself and the destructor call it again.
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() {
      now();
      // An empty hook removes the one set below, which refers to local variables of this test.
      syncsrv::SetHashStartHookForTesting({});
    }
  } release;
  // Shared, because more than one build waits on it: those of "Held" and "Also".
  std::shared_future<void> gate = release.p.get_future().share();
  syncsrv::SetHashStartHookForTesting([&](std::string_view path) {
    // The hook gets paths such as "Held/content/a.txt"; the part before the first slash is the
    // project.
    const std::string project(path.substr(0, path.find('/')));
    // Builds of "Free" pass without stopping. It is the project whose index must get through while
    // the others are held.
    if (project == "Free") return;
    {
      std::lock_guard lock(mu);
      started.insert(project);
    }
    // Sent after the lock is released, so the woken thread does not run into it at once.
    changed.notify_all();
    gate.wait();
  });
  auto startedBuild = [&](const std::string& project) {
    std::unique_lock lock(mu);
    // The names stay in the set, so a build that reached its hash before this call is found too.
    // False after 10 seconds.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.contains(project); });
  };
  auto get = [this](std::string target) {
    // Each request gets a thread of its own on the client side. The target is copied into the
    // task, since the caller's string is gone by the time it runs.
    return std::async(std::launch::async, [this, target] { return Request(port, "GET", target); });
  };

  held.push_back(get("/file_list/Held"));
  // The build must be running before the next requests are sent, so that they join it as waiters
  // and none of them becomes the builder.
  ASSERT_TRUE(startedBuild("Held"));
  // File lists of the project, and uploads into it, whose re-indexing waits
  // for the build too (the upload is answered before).
  for (int i = 0; i < 2; ++i) held.push_back(get("/file_list/Held"));
  for (int i = 0; i < 2; ++i) {
    const std::string name = "up" + std::to_string(i) + ".txt";
    held.push_back(std::async(std::launch::async, [this, name] {
      const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nHeld/content\r\n"
                               "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                               "\"\r\n\r\nx\r\n--XyZ--\r\n";
      return Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
    }));
  }
  // There is no signal for "is waiting", so the count is polled: two file lists and the
  // re-indexing of two uploads make 4. On a timeout the check after the loop fails with the count
  // reached.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       syncsrv::projectBuildWaiters(paths, "Held") < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(syncsrv::projectBuildWaiters(paths, "Held"), 4);

  // One of the two pool threads is inside the held build. Were any of the four waiters to keep the
  // other, this request would find no thread and time out.
  free = get("/file_list/Free");
  ASSERT_EQ(free.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "another project's build found no free pool thread while requests waited for a held build";
  auto freeAnswer = free.get();
  ASSERT_TRUE(freeAnswer);
  EXPECT_EQ(freeAnswer->status, 200u);

  // Now both pool threads run a build.
  held.push_back(get("/file_list/Also"));
  // From here on both pool threads stand at the gate, and the ping must manage without them.
  ASSERT_TRUE(startedBuild("Also"));
  // Sent from its own thread, so a ping that hangs is reported after 20 seconds instead of
  // blocking the test.
  ping = std::async(std::launch::async, [this] {
    return Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}}, R"({"client_id":"c1"})");
  });
  ASSERT_EQ(ping.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a ping waited for the builds that fill the worker pool";
  auto pingAnswer = ping.get();
  ASSERT_TRUE(pingAnswer);
  EXPECT_EQ(pingAnswer->status, 204u);

  // Opens the gate for both builds. Without it the loop over the held requests would wait forever.
  release.now();
  for (auto& h : held) {
    auto r = h.get();
    ASSERT_TRUE(r);
    // File lists answer 200, uploads 201.
    EXPECT_TRUE(r->status == 200u || r->status == 201u) << r->status << " " << r->body;
  }
  // The uploads were answered before their re-indexing ended, so having the answers does not mean
  // that the waiters are gone.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       syncsrv::projectBuildWaiters(paths, "Held") > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(syncsrv::projectBuildWaiters(paths, "Held"), 0);
  // up1.txt was uploaded while the build was held. Finding it shows that the waiting re-index ran
  // afterwards and was not taken as done by the older build.
  auto list = Request(port, "GET", "/file_list/Held");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("content/up1.txt"), std::string::npos) << "the uploads were indexed";
}

// A revalidation of an unchanged index is answered before the middleware
// chain: every such answer must be the chain's own, byte for byte (the Date
// aside), and every request it does not fully decide must reach the chain.
TEST_F(ApiTest, QuickRevalidationAnswersAsTheChainWould) {
  // Builds the index, so that the comparison below meets one that no longer changes, and yields
  // its tag.
  auto first = Request(port, "GET", "/file_list/Alpha");
  ASSERT_TRUE(first);
  const std::string tag = first->header("ETag");
  ASSERT_FALSE(tag.empty());
  auto chainOnly = syncsrv::NewRouter(rt, std::make_shared<const syncsrv::Config>(), log);
  // An empty function switches the quick answer off for this router, which leaves the full chain
  // as the reference. The call reports whether the route exists, so a renamed route fails here and
  // does not leave the quick answer on unnoticed.
  ASSERT_TRUE(chainOnly->setQuickAnswer("GET", "/file_list/*project", {}));
  unsigned short chainPort = 0;
  auto chainServer =
      testsupport::StartLoopbackServer([&](http::Context& ctx) { return chainOnly->serve(ctx); }, &chainPort);
  ASSERT_TRUE(chainServer);
  auto withoutDate = [](std::string raw) {
    const auto at = raw.find("\r\nDate: ");
    // Cuts from the line break before "Date: " up to the next one. The search starts at at + 2,
    // past that first line break, or it would find the same one again and remove nothing.
    if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
    return raw;
  };
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    unsigned status;   // what both answer
  };
  const std::string inm = "If-None-Match: " + tag + "\r\n";
  // The quick path may take over an exact tag match on an open project. The rows with another tag,
  // a weak tag, an unknown host or project, a password or HEAD are there to show that a request
  // outside that case gets the answer of the chain.
  const Case cases[] = {
      {"plain", "GET /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\n" + inm, 304},
      {"suffix and case", "GET /file_list/alpha.json HTTP/1.1\r\nHost: sync.example.org\r\n" + inm, 304},
      {"gzip", "GET /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n" + inm, 304},
      {"gzip with a request tag",
       "GET /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nETag: \"x\"\r\n" + inm, 304},
      {"HTTP/1.0", "GET /file_list/Alpha HTTP/1.0\r\nHost: localhost\r\n" + inm, 304},
      {"another tag", "GET /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: \"1-2\"\r\n", 200},
      // Left to the file server, whose 304 carries the tag and cache fields.
      {"weak form of the tag", "GET /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: W/" + tag + "\r\n",
       304},
      {"unknown host", "GET /file_list/Alpha HTTP/1.1\r\nHost: nobody.example\r\n" + inm, 404},
      {"unknown project", "GET /file_list/Gamma HTTP/1.1\r\nHost: localhost\r\n" + inm, 404},
      {"password project", "GET /file_list/beta HTTP/1.1\r\nHost: localhost\r\n" + inm, 401},
      {"head", "HEAD /file_list/Alpha HTTP/1.1\r\nHost: localhost\r\n" + inm, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking the server to close the connection gives the raw exchange an end to read up to.
    const std::string raw = c.head + "Connection: close\r\n\r\n";
    const std::string quick = testsupport::RawExchange(port, raw);
    const std::string chain = testsupport::RawExchange(chainPort, raw);
    // "HTTP/1.1" has 8 characters, so the 5 from position 8 are " 304 " in "HTTP/1.1 304 Not
    // Modified". Checking the status as well guards against both servers giving the same wrong
    // answer.
    EXPECT_EQ(quick.substr(8, 5), " " + std::to_string(c.status) + " ") << quick;
    EXPECT_EQ(withoutDate(quick), withoutDate(chain));
  }
  (void)chainServer->shutdown(std::chrono::seconds(2));
}

// Chunk lists of files from 1000 bytes, cut small: a few hundred KB make many chunks.
syncsrv::Config smallChunks() {
  // The three chunk sizes return in the tests below as ChunkParams and as the ending
  // "-1024-4096-16384" of the stored lists, so these places must change together.
  syncsrv::Config cfg;
  cfg.Delta.MinFileSize = 1000;
  cfg.Delta.MinChunkSize = 1024;
  cfg.Delta.AvgChunkSize = 4096;
  cfg.Delta.MaxChunkSize = 16384;
  return cfg;
}

// A big file's chunk list: tiles the file, names its SHA-256, revalidates by
// tag, follows a new version; small, missing and protected files are refused
// as the download refuses them.
TEST_F(AppTest, FileChunksListTheCurrentVersion) {
  const auto root = dir.path() / "root";
  std::string big(300'000, '\0');
  // Computed from the index, so the content is varied and yet the same on each run.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  testsupport::WriteFile(root / "Alpha" / "content" / "big.bin", big);
  testsupport::WriteFile(root / "Alpha" / "content" / "small.txt", "tiny");
  // The two files differ by one byte around MinFileSize: 1000 bytes are enough for a chunk list,
  // 999 are not.
  testsupport::WriteFile(root / "Alpha" / "content" / "at-bound.bin", big.substr(0, 1000));
  testsupport::WriteFile(root / "Alpha" / "content" / "below-bound.bin", big.substr(0, 999));
  testsupport::WriteFile(root / "beta_s3cret_" / "content" / "big.bin", big);
  start(smallChunks());

  // Fetches the list, checks it against the content it should describe and returns its tag, or an
  // empty string without an answer. It uses EXPECT since ASSERT cannot be used in a function that
  // returns a value.
  auto listOf = [&](const std::string& content) {
    auto r = Request(port, "GET", "/file_chunks/alpha/content/big.bin");
    EXPECT_TRUE(r);
    if (!r) return std::string();
    EXPECT_EQ(r->status, 200u) << r->body;
    const auto v = boost::json::parse(r->body).as_object();
    EXPECT_EQ(v.at("size").as_int64(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(v.at("sha256").as_string(), platform::HexEncode(platform::Sha256Of(content)));
    EXPECT_EQ(v.at("avg_size").as_int64(), 4096);
    // The lengths must add up to the file's size; a missing or doubled chunk would leave a gap or
    // an overlap when a client puts the file together.
    int64_t sum = 0;
    for (const auto& l : v.at("lengths").as_array()) sum += l.as_int64();
    EXPECT_EQ(sum, static_cast<int64_t>(content.size()));
    // A chunk has at most 16384 bytes, so 300,000 bytes need 19 or more; the check leaves room
    // below that.
    EXPECT_GT(v.at("lengths").as_array().size(), 10u);
    const std::string tag = r->header("ETag");
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    // A 304 from this route repeats the tag, unlike that of the project listings.
    auto again = Request(port, "GET", "/file_chunks/alpha/content/big.bin", {{"If-None-Match", tag}});
    EXPECT_TRUE(again && again->status == 304u && again->header("ETag") == tag);
    return tag;
  };
  const std::string first = listOf(big);
  EXPECT_EQ(listOf(big), first);  // from the cache
  // One changed byte and the same size: neither the size nor most of the content tells the
  // versions apart.
  big[150'000] ^= 1;
  testsupport::WriteFile(root / "Alpha" / "content" / "big.bin", big);
  EXPECT_NE(listOf(big), first);

  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // A row with an empty body checks the status alone, as a real list is too long to write out. The
  // row that climbs out with ".." names a file that does exist in the protected project, and the
  // answer must be the same "file not found" as for a file that does not.
  const Case cases[] = {
      {"small file", "/file_chunks/Alpha/content/small.txt", {}, 404, R"({"error":"no chunks for small files"})"},
      {"one byte below the bound", "/file_chunks/Alpha/content/below-bound.bin", {}, 404,
       R"({"error":"no chunks for small files"})"},
      {"exactly at the bound", "/file_chunks/Alpha/content/at-bound.bin", {}, 200, ""},
      {"missing file", "/file_chunks/Alpha/content/none.bin", {}, 404, R"({"error":"file not found"})"},
      {"climbing out", "/file_chunks/Alpha/../beta_s3cret_/content/big.bin", {}, 404, R"({"error":"file not found"})"},
      {"password missing", "/file_chunks/beta/content/big.bin", {}, 401,
       R"({"error":"project password required","project":"beta"})"},
      {"password given", "/file_chunks/beta/content/big.bin", {{"X-Project-Password", "s3cret"}}, 200, ""},
      {"unknown project", "/file_chunks/gamma/content/big.bin", {}, 404, R"({"error":"project not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(port, "GET", c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// The list by groups and the chunks of some groups agree with the whole list;
// a settled version's list is kept on disk for its content, found again for a
// copy, and dropped once no index lists that content.
TEST_F(AppTest, FileChunksByGroupsAndKeptForTheirContent) {
  namespace fs = std::filesystem;
  // The file is made of bytes computed from a fixed start value, so its chunk borders fall in the
  // same places on each run.
  const auto root = dir.path() / "root";
  std::string big(1'500'000, '\0');
  uint32_t x = 1;
  for (auto& c : big) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const fs::path file = root / "Alpha" / "content" / "big.bin";
  testsupport::WriteFile(file, big);
  // Moves the file's time 30 seconds into the past, since the list of a file written just now is
  // not yet sure to belong to its final content under that time.
  const auto past = fs::last_write_time(file) - std::chrono::seconds(30);
  fs::last_write_time(file, past);  // settled
  start(smallChunks());
  ASSERT_EQ(Request(port, "GET", "/file_list/Alpha")->status, 200u);  // the index, with the file's digest

  // Checks for status 200 and parses the answer; on failure it reports the target and hands back
  // an empty object.
  auto get = [&](const std::string& target) {
    auto r = Request(port, "GET", target);
    EXPECT_TRUE(r && r->status == 200u) << target << ": " << (r ? r->body : "");
    return r ? boost::json::parse(r->body).as_object() : boost::json::object{};
  };
  const auto whole = get("/file_chunks/Alpha/content/big.bin");
  const auto groups = get("/file_chunks/Alpha/content/big.bin?groups=1");
  const auto& lengths = whole.at("lengths").as_array();
  // The later requests need this many: 100 ranges of one chunk each must exist, and 101 must be
  // refused for their number and not because they run past the end.
  ASSERT_GT(lengths.size(), 200u);
  EXPECT_EQ(groups.at("chunks").as_int64(), static_cast<int64_t>(lengths.size()));
  EXPECT_EQ(groups.at("sha256"), whole.at("sha256"));
  // The groups are a partition of the whole list: their chunk counts add up to its length and
  // their sizes to the file's size.
  int64_t chunks = 0, bytes = 0;
  for (const auto& n : groups.at("group_chunks").as_array()) chunks += n.as_int64();
  for (const auto& n : groups.at("group_sizes").as_array()) bytes += n.as_int64();
  EXPECT_EQ(chunks, static_cast<int64_t>(lengths.size()));
  EXPECT_EQ(bytes, static_cast<int64_t>(big.size()));
  // With a single group the sums above would hold without showing any division.
  EXPECT_GT(groups.at("group_chunks").as_array().size(), 1u);
  // Ranges include both ends, so the complete list is "0-" followed by the count minus one.
  const auto all = get("/file_chunks/Alpha/content/big.bin?chunks=0-" + std::to_string(lengths.size() - 1));
  EXPECT_EQ(all.at("lengths"), whole.at("lengths"));
  EXPECT_EQ(all.at("digests"), whole.at("digests"));
  // Chunks 1 and 2 and then chunk 10, three entries in all, so the one at index 2 of the answer is
  // chunk 10 of the file.
  const auto some = get("/file_chunks/Alpha/content/big.bin?chunks=1-2,10-10");
  ASSERT_EQ(some.at("lengths").as_array().size(), 3u);
  EXPECT_EQ(some.at("lengths").as_array()[2], lengths[10]);
  // At most 100 ranges to a request.
  auto ranges = [](size_t n) {
    // ranges(3) gives "0-0,1-1,2-2": neighbouring ranges that do not overlap, which is allowed.
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
    return q;
  };
  EXPECT_EQ(get("/file_chunks/Alpha/content/big.bin?chunks=" + ranges(100)).at("lengths").as_array().size(), 100u);
  // Ranges are inclusive chunk indexes below the count: the last chunk alone
  // is asked for as "<count-1>-<count-1>", and one past it is refused.
  const std::string count = std::to_string(lengths.size());
  const std::string last = std::to_string(lengths.size() - 1);
  const auto lastAlone = get("/file_chunks/Alpha/content/big.bin?chunks=" + last + "-" + last);
  ASSERT_EQ(lastAlone.at("lengths").as_array().size(), 1u);
  EXPECT_EQ(lastAlone.at("lengths").as_array()[0], lengths.back());
  const std::string tooMany = ranges(101);
  const std::string pastTheEnd = count + "-" + count, throughThePastEnd = "0-" + count;
  // Refused in turn: an end before its start, an end far past the last chunk, two ranges sharing
  // chunk 2, ranges out of order, letters, a trailing comma, a number without "-", 101 ranges, and
  // the two that reach one chunk too far. One bad range refuses the whole request; the valid part
  // is not answered.
  for (const char* bad : {"2-1", "0-99999", "1-2,2-3", "3-4,1-2", "a-b", "1-2,", "7", tooMany.c_str(),
                          pastTheEnd.c_str(), throughThePastEnd.c_str()}) {
    auto r = Request(port, "GET", std::string("/file_chunks/Alpha/content/big.bin?chunks=") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u) << bad;
    EXPECT_EQ(r->body, R"({"error":"invalid chunk ranges"})") << bad;
  }

  // Kept on disk under the content's digest: a copy with its own index entry
  // is answered from it (marked here so that the answer shows where it came from).
  const std::string sha(whole.at("sha256").as_string());
  // Named by the content's digest and the three chunk sizes, not by project or path, which is what
  // lets a copy elsewhere find it. Other chunk sizes give another name.
  const fs::path kept = dir.path() / "json" / ".chunks" / (sha + "-1024-4096-16384");
  ASSERT_TRUE(fs::exists(kept));
  std::string bytesKept = testsupport::ReadFile(kept);
  bytesKept[bytesKept.size() - 1] ^= 0x55;  // the last chunk's digest
  testsupport::WriteFile(kept, bytesKept);
  fs::copy_file(file, root / "Alpha" / "content" / "copy.bin");
  // A copy would otherwise carry the present time and not count as settled.
  fs::last_write_time(root / "Alpha" / "content" / "copy.bin", past);
  // Without its index the project is indexed anew by the next file list, which then holds the copy
  // and its digest.
  fs::remove(dir.path() / "json" / "Alpha.json");
  ASSERT_EQ(Request(port, "GET", "/file_list/Alpha")->status, 200u);
  const auto copy = get("/file_chunks/Alpha/content/copy.bin");
  // The altered byte lies in a digest, so the lengths still agree and the digests do not. A list
  // cut freshly from the copy would agree in both.
  EXPECT_EQ(copy.at("lengths"), whole.at("lengths"));
  EXPECT_NE(copy.at("digests"), whole.at("digests")) << "the kept list was not used";

  // Gone once no index lists the content.
  fs::remove(file);
  // Both files with this content have to go: as long as one is listed, the stored list is still
  // needed.
  fs::remove(root / "Alpha" / "content" / "copy.bin");
  fs::remove(dir.path() / "json" / "Alpha.json");
  syncsrv::PathsConfig paths{root.string(), (dir.path() / "json").string(), (dir.path() / "logs").string()};
  // Building the indexes of the whole instance is the step after which the stored list must be
  // gone.
  ASSERT_TRUE(syncsrv::GenerateAllJSONFor(paths));
  EXPECT_FALSE(fs::exists(kept));
}

// A changed or added big file is cut on the read that hashes it for the
// index, so that its list is ready when clients hear of the change; a first
// build cuts nothing (it costs what it did).
TEST_F(AppTest, FileChunksOfAChangedFileAreCutByTheIndexBuild) {
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "root" / "Alpha" / "content" / "big.bin";
  // Differs from the other generated files by its start value alone; the content is the same on
  // each run.
  std::string big(600'000, '\0');
  uint32_t x = 3;
  for (auto& c : big) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  testsupport::WriteFile(file, big);
  start(smallChunks());
  const syncsrv::PathsConfig paths{(dir.path() / "root").string(), (dir.path() / "json").string(),
                                   (dir.path() / "logs").string()};
  const fs::path kept = dir.path() / "json" / ".chunks";
  // Calls the build directly, so no request takes part and a list found later can come from the
  // build alone.
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(paths, "Alpha"));
  EXPECT_FALSE(fs::exists(kept)) << "a first build cuts nothing";

  // One byte changes, which gives the file a new digest, while an index entry from the first build
  // now exists to compare it with.
  big[300'000] ^= 1;
  testsupport::WriteFile(file, big);
  // 599,000 bytes starting 1000 further in: large enough for a chunk list and with a digest of its
  // own.
  const std::string added = big.substr(1000);
  testsupport::WriteFile(dir.path() / "root" / "Alpha" / "content" / "added.bin", added);
  ASSERT_TRUE(syncsrv::GenerateProjectJSONFor(paths, "Alpha"));
  const platform::ChunkParams params{1024, 4096, 16384};
  auto listOf = [&](const std::string& content) {
    return platform::ChunkBytes(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(content.data()), content.size()), params);
  };
  // Cut here from the bytes in memory, independently of the server, with the sizes of
  // smallChunks().
  const platform::ChunkList list = listOf(big);
  EXPECT_TRUE(fs::exists(kept / (platform::HexEncode(list.sha256) + "-1024-4096-16384"))) << "changed";
  EXPECT_TRUE(fs::exists(kept / (platform::HexEncode(listOf(added).sha256) + "-1024-4096-16384"))) << "added";
  auto r = Request(port, "GET", "/file_chunks/Alpha/content/big.bin");
  ASSERT_TRUE(r && r->status == 200u);
  // The whole answer must equal the list cut above, so chunks cut while the file is read for
  // hashing have the same borders as those cut from memory.
  EXPECT_EQ(r->body, syncsrv::ChunkListJSON(list));
}

// Requests arriving together for one version share one cut.
TEST_F(AppTest, FileChunksCutOncePerVersion) {
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "root" / "Alpha" / "content" / "big.bin";
  std::string big(24 << 20, '\0');
  uint32_t x = 7;
  for (auto& c : big) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  testsupport::WriteFile(file, big);
  // Dated back so that the file counts as settled when the requests arrive.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(30));
  start({});
  // A separate cache on a separate route: its counter sees just the requests of this test.
  auto cache = std::make_shared<syncsrv::ChunkListCache>();
  router->handle("GET", "/cut_once/:project/*filepath", {syncsrv::FileChunksHandler({}, cache)});
  std::vector<std::thread> threads;
  // Given its full size before any thread starts. Each thread writes its own element, so the
  // answers need no lock.
  std::vector<std::optional<testsupport::Response>> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Request(port, "GET", "/cut_once/Alpha/content/big.bin"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a && a->status == 200u);
    EXPECT_EQ(a->body, answers[0]->body);
  }
  // Holds however the six requests fall: those that arrive during the cut share it, and those that
  // come later find the list in the cache.
  EXPECT_EQ(cache->cutsStarted(), 1u);
}

// A list kept in memory belongs to one version of the file: rewritten in
// place (same file, same size) and dated at another settled time, the file
// is cut again and its list names the new content.
TEST_F(AppTest, FileChunksFollowARewriteOfTheSameSize) {
  namespace fs = std::filesystem;
  const fs::path file = dir.path() / "root" / "Alpha" / "content" / "big.bin";
  std::string big(300'000, '\0');
  uint32_t x = 5;
  for (auto& c : big) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  testsupport::WriteFile(file, big);
  // One minute back. The rewrite is dated 30 seconds later than this, which is another time and
  // still in the past, so both versions count as settled.
  const auto settled = fs::last_write_time(file) - std::chrono::seconds(60);
  fs::last_write_time(file, settled);
  start(smallChunks());
  // Returns the digest that the served list names, which shows which content it was cut from.
  auto shaListed = [&] {
    auto r = Request(port, "GET", "/file_chunks/Alpha/content/big.bin");
    EXPECT_TRUE(r && r->status == 200u) << (r ? r->body : "");
    return r ? std::string(boost::json::parse(r->body).at("sha256").as_string()) : std::string();
  };
  ASSERT_EQ(shaListed(), platform::HexEncode(platform::Sha256Of(big)));
  // Inverts each byte: the size stays and no byte does.
  for (auto& c : big) c = static_cast<char>(~c);
  {
    // Opening for both reading and writing keeps the file and its length; opening for writing
    // alone would truncate it first. The inner block closes the stream before the time is set, as
    // bytes written at closing would give the file a new time again.
    std::fstream inPlace(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(inPlace);
    inPlace.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  fs::last_write_time(file, settled + std::chrono::seconds(30));
  EXPECT_EQ(shaListed(), platform::HexEncode(platform::Sha256Of(big)));
}

// A project with no index of its own (public name ".", whose index file name
// would be the instance-wide "..json") is never answered from another
// project's entries: the instance-wide index lists a protected project's file
// at the same path, size and time, with its list kept, yet the list given is
// cut from the file itself.
TEST_F(AppTest, FileChunksUseTheProjectsOwnIndexOnly) {
  namespace fs = std::filesystem;
  const fs::path root = dir.path() / "root";
  std::string secret(300'000, '\0'), mine(300'000, '\0');
  uint32_t x = 11;
  for (size_t i = 0; i < secret.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    // Two different contents from the same generator, one taking its top byte and the other the
    // byte below.
    secret[i] = static_cast<char>(x >> 24);
    mine[i] = static_cast<char>(x >> 16);
  }
  const fs::path secretFile = root / "Secret_pw1_" / "content" / "s.bin";
  // Folder "._pw_" is the project "." with the password "pw".
  const fs::path mineFile = root / "._pw_" / "content" / "s.bin";
  testsupport::WriteFile(secretFile, secret);
  testsupport::WriteFile(mineFile, mine);
  const auto settled = fs::last_write_time(secretFile) - std::chrono::seconds(60);
  // Path within the project, size and time are now equal, so nothing but the content tells the two
  // files apart. An index entry taken from the wrong project would fit perfectly.
  fs::last_write_time(secretFile, settled);
  fs::last_write_time(mineFile, settled);
  start(smallChunks());
  const std::vector<std::pair<std::string, std::string>> secretPassword{{"X-Project-Password", "pw1"}};
  ASSERT_EQ(Request(port, "GET", "/file_list/Secret", secretPassword)->status, 200u);
  // Has the list of the protected file cut and kept, so that a wrong lookup would have something
  // to find.
  auto kept = Request(port, "GET", "/file_chunks/Secret/content/s.bin", secretPassword);
  ASSERT_TRUE(kept && kept->status == 200u);
  ASSERT_TRUE(syncsrv::GenerateAllJSONFor(rt->Instances().front()->Paths));
  // Makes sure of the trap: the instance-wide index really lists the path about to be asked for.
  ASSERT_NE(testsupport::ReadFile(dir.path() / "json" / "..json").find("content/s.bin"), std::string::npos);

  auto r = Request(port, "GET", "/file_chunks/._pw_/content/s.bin", {{"X-Project-Password", "pw"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  const platform::ChunkParams params{1024, 4096, 16384};
  // Expected is a list cut here from the project's own bytes. The check below adds that the digest
  // of the protected file does not occur in the answer.
  EXPECT_EQ(r->body, syncsrv::ChunkListJSON(platform::ChunkBytes(
                         std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(mine.data()), mine.size()),
                         params)));
  EXPECT_EQ(r->body.find(platform::HexEncode(platform::Sha256Of(secret))), std::string::npos);
}

// The plain text "404 page not found" is the router's own answer; the chunk handler would have
// answered in JSON. So the route itself is missing, and the existing 2 MiB file plays no part.
TEST_F(AppTest, FileChunksRouteIsAbsentWhenDeltaIsOff) {
  testsupport::WriteFile(dir.path() / "root" / "Alpha" / "content" / "big.bin", std::string(2 << 20, 'x'));
  syncsrv::Config cfg;
  cfg.Delta.Enabled = false;
  start(cfg);
  auto r = Request(port, "GET", "/file_chunks/Alpha/content/big.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->body, "404 page not found");
}

TEST_F(ApiTest, ProjectNamedDotNeverServesTheInstanceWideIndex) {
  testsupport::WriteFile(root / "._pw_" / "content" / "x.txt", "x");
  // Planted before the request, at the name that the index of project "." would have.
  testsupport::WriteFile(dir.path() / "json" / "..json", "[]\n");
  auto r = Request(port, "GET", "/file_list/._pw_", {{"X-Project-Password", "pw"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->body, R"({"error":"could not create JSON"})");
  // The refused request must neither serve the instance-wide file nor write the project's entries
  // over it.
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "json" / "..json"), "[]\n");
}

TEST_F(ApiTest, Downloads) {
  // Windows allows no '"' in a file name.
  const char* name = platform::kWindows ? "say hi\xc2\xa0.txt" : "say \"hi\"\xc2\xa0.txt";
  testsupport::WriteFile(root / "Alpha" / "content" / utf8(name), std::string(1000, 'x'));
  // The request accepts gzip and still gets the plain bytes with their exact length, 11.
  auto r = Request(port, "GET", "/download_file/Alpha/content/a.txt", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "hello alpha");
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_EQ(r->header("Content-Length"), "11");
  EXPECT_FALSE(r->has("Content-Encoding"));

  // "bytes=-100" asks for the last 100 bytes, which in a file of 1000 are 900 to 999.
  auto ranged = Request(port, "GET",
                        platform::kWindows ? "/download_file/Alpha/content/say%20hi%C2%A0.txt"
                                           : "/download_file/Alpha/content/say%20%22hi%22%C2%A0.txt",
                        {{"Range", "bytes=-100"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206u);
  EXPECT_EQ(ranged->header("Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(ranged->header("Content-Disposition"), platform::kWindows ? "attachment; filename=\"say hi\\u00a0.txt\""
                                                                      : "attachment; filename=\"say \\\"hi\\\"\\u00a0.txt\"");

  struct Case {
    const char* name;
    const char* target;
    unsigned status;
    std::string body;
  };
  // The ".." row is cleaned as if the project folder were the top: "/../../content/a.txt" cannot
  // climb above it and becomes content/a.txt. Folders, the project's own included, answer like a
  // missing file.
  const Case cases[] = {
      {"missing file", "/download_file/Alpha/content/nope.txt", 404, R"({"error":"file not found"})"},
      {"dot-dot cleaned against the root", "/download_file/Alpha/../../content/a.txt", 200, "hello alpha"},
      {"directory", "/download_file/Alpha/content", 404, R"({"error":"file not found"})"},
      {"project folder itself", "/download_file/Alpha/", 404, R"({"error":"file not found"})"},
      {"protected without password", "/download_file/beta/content/b.txt", 401,
       R"({"error":"project password required","project":"beta"})"},
      {"unknown project", "/download_file/Nope/content/a.txt", 404, R"({"error":"project not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = Request(port, "GET", c.target);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, c.status);
    EXPECT_EQ(x->body, c.body);
  }
}

TEST_F(ApiTest, ChangesParametersAndFullResync) {
  struct Case {
    const char* name;
    const char* query;
    unsigned status;
    // Compared as the beginning of the answer, because the server time that follows differs on
    // each run.
    std::string body;  // prefix up to "server_time"
  };
  // `since` is checked before `wait`, so the row with both wrong reports since. It takes unsigned
  // 64-bit numbers without a sign: 18446744073709551615 is accepted and one more is refused.
  // `wait` takes the signed 64-bit range, and a negative one means no waiting. In the filter "
  // Beta ,,BETA" blanks and empty names drop out, letter case is ignored and the name is listed
  // once.
  const Case cases[] = {
      {"new feed", "?wait=0", 200, R"({"full_resync":false,"has_changes":false,"project_password_required":{},"projects":[],"revision":0,)"},
      {"negative wait", "?wait=-5", 200, R"({"full_resync":false,"has_changes":false,)"},
      {"since with plus sign", "?since=%2B1", 400, R"({"error":"invalid since"})"},
      {"since negative", "?since=-1", 400, R"({"error":"invalid since"})"},
      {"both bad", "?since=x&wait=y", 400, R"({"error":"invalid since"})"},
      {"wait with unit", "?wait=5s", 400, R"({"error":"invalid wait"})"},
      {"wait fraction", "?wait=2.5", 400, R"({"error":"invalid wait"})"},
      {"wait overflow", "?wait=9223372036854775808", 400, R"({"error":"invalid wait"})"},
      {"largest wait", "?since=10&wait=9223372036854775807", 200, R"({"full_resync":true,"has_changes":true,)"},
      {"smallest wait", "?wait=-9223372036854775808", 200, R"({"full_resync":false,"has_changes":false,)"},
      {"wait below the smallest", "?wait=-9223372036854775809", 400, R"({"error":"invalid wait"})"},
      {"since overflow", "?since=18446744073709551616", 400, R"({"error":"invalid since"})"},
      {"full resync lists projects", "?since=10&wait=0", 200,
       R"({"full_resync":true,"has_changes":true,"project_password_required":{"Alpha":false,"beta":true},"projects":["Alpha","beta"],"revision":0,)"},
      {"full resync with filter", "?since=18446744073709551615&projects=%20Beta%20,,BETA", 200,
       R"({"full_resync":true,"has_changes":true,"project_password_required":{"beta":true},"projects":["beta"],"revision":0,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = std::chrono::steady_clock::now();
    auto r = Request(port, "GET", std::string("/changes") + c.query, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    // None of these waits: a since beyond the feed's revision is a full resync
    // at once, not a wait for a change (up to 120 s for the largest wait).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
    // Neither compressed nor tagged, although the request accepts gzip.
    EXPECT_FALSE(r->has("Content-Encoding"));
    EXPECT_FALSE(r->has("ETag"));
    if (c.status == 200) {
      EXPECT_EQ(r->header("Pragma"), "no-cache");
      EXPECT_NE(r->body.find("\"server_time\":\""), std::string::npos);
    }
  }
}

// An upload's temporary name carries the run's tag: no upload may use it
// before the tag is on record, where a later start looks for what a crash
// left. A record that cannot be read or written refuses uploads (and is never
// written over); once it can be, uploads go on and earlier runs stay recorded.
TEST_F(ApiTest, UploadsWaitUntilTheirRunIsRecorded) {
  namespace fs = std::filesystem;
  const fs::path record = dir.path() / "json" / "upload-runs";
  // The "path" field comes first and names the folder for the file part after it.
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nAlpha/content\r\n"
                                "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"up.txt\"\r\n\r\n"
                                "uploaded!\r\n--XyZ--\r\n";
  auto upload = [&] {
    return Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart);
  };
  // Counts files anywhere under the root whose names begin the way the server's temporary names
  // do.
  auto serverTempNames = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".syncsrv.")) ++n;
    return n;
  };
  // A folder where the record goes can be neither read nor replaced, whoever runs the test.
  fs::create_directories(record);
  auto refused = upload();
  ASSERT_TRUE(refused);
  // The refusal covers the whole request. The checks that follow show that it came before any
  // bytes reached the sync root, under the final name or a temporary one.
  EXPECT_EQ(refused->status, 500u);
  EXPECT_EQ(refused->body, R"({"error":"uploads not available"})");
  EXPECT_FALSE(fs::exists(root / "Alpha" / "content" / "up.txt"));
  EXPECT_EQ(serverTempNames(), 0u);
  EXPECT_TRUE(fs::is_directory(record));

  fs::remove(record);
  // A record line is 32 characters and a newline, 33 bytes, which is the growth expected below.
  const std::string earlier = "00112233445566778899aabbccddeeff\n";
  testsupport::WriteFile(record, earlier);
  auto saved = upload();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 201u);
  EXPECT_EQ(testsupport::ReadFile(root / "Alpha" / "content" / "up.txt"), "uploaded!");
  const std::string recorded = testsupport::ReadFile(record);
  ASSERT_EQ(recorded.size(), earlier.size() + 33) << recorded;
  EXPECT_TRUE(recorded.starts_with(earlier)) << recorded;
  // The appended line must be a new tag, as a repeated one could not be told from the earlier run.
  EXPECT_NE(recorded.substr(earlier.size()), earlier);
  // Recorded once: the next upload leaves the record as it is.
  auto again = upload();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201u);
  EXPECT_EQ(testsupport::ReadFile(record), recorded);
}

TEST_F(ApiTest, WriteEndpointsReindexAndWakeWaiters) {
  std::optional<testsupport::Response> waited;
  // The request may arrive before the mkdir or after it. Either way since=0 lies below the
  // revision the mkdir brings, so the answer is the same and nothing has to make sure that it
  // waits first.
  std::thread waiter([&] { waited = Request(port, "GET", "/changes?since=0&wait=30"); });

  auto mk = Request(port, "POST", "/mkdir", {{"Content-Type", "application/json"}}, R"({"dirname":"NewCar"})");
  ASSERT_TRUE(mk);
  EXPECT_EQ(mk->status, 201u);
  EXPECT_EQ(mk->body, R"({"created":"NewCar"})");
  // A folder made directly under the root is a new project and gets these two subfolders along
  // with it; the later mkdir inside "Alpha" is an ordinary folder.
  EXPECT_TRUE(std::filesystem::is_directory(root / "NewCar" / "content" / "cars"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "NewCar" / "content" / "tracks"));
  // `waited` is written by the thread, so it may be read only after the join.
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_NE(waited->body.find(R"("has_changes":true,"project_password_required":{"NewCar":false},"projects":["NewCar"],"revision":1)"),
            std::string::npos)
      << waited->body;
  // Checked right after the change was announced: by then both the project's own index and the
  // instance-wide one must have been written.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "json" / "NewCar.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "json" / "..json"));

  const std::string boundary = "XyZ";
  // Only the last part of the file name counts: "a/b/c.txt" is stored as c.txt in the folder that
  // the "path" field names. Alpha/sub does not exist yet and is made by the upload.
  std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nAlpha/sub\r\n"
                          "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a/b/c.txt\"\r\n"
                          "Content-Type: text/plain\r\n\r\nuploaded!\r\n--XyZ--\r\n";
  auto up = Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, multipart);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 201u);
  EXPECT_EQ(up->body, R"({"errors":[],"saved":1})");
  EXPECT_EQ(testsupport::ReadFile(root / "Alpha" / "sub" / "c.txt"), "uploaded!");

  // A part past the in-memory budget is spilled by the parser and moved into place.
  const std::string big(33u << 20, 'b');
  std::string bigBody = "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n" + big +
                        "\r\n--XyZ--\r\n";
  auto bigUp = Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, bigBody);
  ASSERT_TRUE(bigUp);
  EXPECT_EQ(bigUp->body, R"({"errors":[],"saved":1})");
  // Compared inside EXPECT_TRUE, so a failure does not print 33 MiB twice.
  EXPECT_TRUE(testsupport::ReadFile(root / "big.bin") == big);
  if (!platform::kWindows) {  // Windows files carry no mode bits
    // Read and write for the owner, read for the rest. A file moved into place from temporary
    // storage must end up with the same rights as one written directly.
    EXPECT_EQ(std::filesystem::status(root / "big.bin").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }

  auto noFiles = Request(port, "POST", "/upload", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(noFiles);
  EXPECT_EQ(noFiles->body, R"({"error":"invalid multipart"})");

  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"mkdir outside", "/mkdir", R"({"dirname":"../up"})", 400, R"({"error":"path outside base"})"},
      {"mkdir bad json", "/mkdir", R"({"dirname":5})", 400, R"({"error":"invalid json"})"},
      {"mkdir below project", "/mkdir", R"({"path":"Alpha","dirname":"x/y"})", 201, R"({"created":"Alpha/x/y"})"},
      {"rename", "/rename", "path=Alpha&old_name=sub/c.txt&new_name=sub/d.txt", 200,
       R"({"renamed":"Alpha/sub/c.txt -\u003e Alpha/sub/d.txt"})"},
      {"rename missing", "/rename", "path=Alpha&old_name=x", 400, R"({"error":"missing fields"})"},
      {"rename into a missing folder names both paths", "/rename",
       "path=Alpha&old_name=content/a.txt&new_name=nope/a.txt", 400,
       R"({"error":"rename )" + jsonPath(root / "Alpha" / "content" / "a.txt") + " " +
           jsonPath(root / "Alpha" / "nope" / "a.txt") + R"(: no such file or directory"})"},
      {"delete no target", "/delete", "path=Alpha", 400, R"({"error":"no target"})"},
      {"delete the sync root", "/delete", "path=&target=.", 400, R"({"error":"path outside base"})"},
      {"delete the sync root via ..", "/delete", "path=Alpha&target=..", 400, R"({"error":"path outside base"})"},
      {"rename onto the sync root", "/rename", "path=&old_name=Alpha&new_name=.", 400, R"({"error":"path outside base"})"},
      {"delete file", "/delete", "path=Alpha&target=sub/d.txt", 200, R"({"deleted":"Alpha/sub/d.txt"})"},
      {"delete missing", "/delete", "path=Alpha&target=sub/d.txt", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = std::string(c.path) == "/mkdir" ? "application/json" : form;
    auto r = Request(port, "POST", c.path, {{"Content-Type", type}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
  }
  // The refused deletes and renames aimed at these two folders.
  EXPECT_TRUE(std::filesystem::is_directory(root / "Alpha"));
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

// The instance-wide index cannot be written (a folder holds its name): the
// project's own index still changes, and waiting clients must hear of it.
TEST_F(ApiTest, ChangeIsAnnouncedWhenTheInstanceWideIndexFails) {
  // The folder has something in it, so it cannot simply be replaced by a file of that name.
  std::filesystem::create_directories(dir.path() / "json" / "..json" / "blocked");
  std::optional<testsupport::Response> waited;
  // As in the test above, the outcome is the same whether this request or the delete arrives
  // first.
  std::thread waiter([&] { waited = Request(port, "GET", "/changes?since=0&wait=10"); });
  auto del = Request(port, "POST", "/delete", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "path=Alpha&target=content/a.txt");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200u) << del->body;
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_NE(waited->body.find(R"("projects":["Alpha"])"), std::string::npos) << waited->body;
  // content/a.txt was the one indexed file of "Alpha", so its index is now an empty list.
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "json" / "Alpha.json"), "[]\n");
}

}  // namespace

namespace {

// Requests that try to leave the sync root: NUL bytes, links that point out of
// it, a pipe, names that are no file names. Nothing outside may change, and no
// answer may wait on the pipe.
TEST_F(ApiTest, HostilePathsStayInsideTheSyncRoot) {
  if (platform::kWindows) GTEST_SKIP() << "needs symbolic links and a named pipe, which the test cannot make there";
  namespace fs = std::filesystem;
  // Beside the root, in the same temporary folder.
  const fs::path outside = dir.path() / "outside";
  testsupport::WriteFile(outside / "secret.txt", "secret");
  const fs::path content = root / "Alpha" / "content";
  testsupport::WriteFile(content / "keep.txt", "keep");
  fs::create_directory(content / "folder");
  fs::create_symlink(outside / "secret.txt", content / "link.txt");
  fs::create_symlink(outside, content / "d");
  // A relative link is resolved from the folder that holds it: three steps up from
  // root/Alpha/content lead to the folder above the root.
  fs::create_symlink("../../../outside", content / "rel");
  fs::create_symlink("a.txt", content / "inside.txt");
  // Nobody writes to the pipe, so a handler that opened it for reading in the ordinary way would
  // wait without end.
  ASSERT_TRUE(testsupport::MakeFifo(content / "pipe"));

  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  // Builds an upload of the text PAYLOAD, so a hostile name that got through would leave a file
  // with that content.
  auto part = [](const std::string& path, const std::string& filename) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\n\r\nPAYLOAD\r\n--XyZ--\r\n";
  };
  const std::string notFound = R"({"error":"file not found"})";
  const std::string outsideBase = R"({"error":"path outside base"})";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string type;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // "../root2" begins with the same characters as the root's own path, so comparing the paths as
  // plain text would let it pass. The name with a NUL is built with an explicit length, as a C
  // string would end at it. An upload reports a bad name inside a 201 answer, with the path as
  // cleaned: ".." in Alpha/content reads "Alpha". Deleting link.txt comes last because an earlier
  // row still needs the link; it removes the link and must leave the file it points to.
  const Case cases[] = {
      {"download: NUL in the path", "GET", "/download_file/Alpha/content/a.txt%00.png", "", "", 403,
       R"({"error":"invalid path"})"},
      {"download: NUL in the project", "GET", "/download_file/Alpha%00/content/a.txt", "", "", 404,
       R"({"error":"project not found"})"},
      {"download: file link out of the root", "GET", "/download_file/Alpha/content/link.txt", "", "", 404, notFound},
      {"download: through a folder link", "GET", "/download_file/Alpha/content/d/secret.txt", "", "", 404, notFound},
      {"download: relative link climbing out", "GET", "/download_file/Alpha/content/rel/secret.txt", "", "", 404,
       notFound},
      {"download: link that stays inside", "GET", "/download_file/Alpha/content/inside.txt", "", "", 200,
       "hello alpha"},
      {"download: a pipe", "GET", "/download_file/Alpha/content/pipe", "", "", 404, notFound},
      {"delete: NUL cuts the name", "POST", "/delete", form, "path=Alpha/content&target=keep.txt%00.bak", 400,
       outsideBase},
      {"delete: NUL after ..", "POST", "/delete", form, "path=&target=..%00", 400, outsideBase},
      {"delete: through a folder link", "POST", "/delete", form, "path=Alpha/content/d&target=secret.txt", 400,
       outsideBase},
      {"mkdir: NUL after ..", "POST", "/mkdir", json, R"({"dirname":"..\u0000/x"})", 400, outsideBase},
      {"mkdir: through a folder link", "POST", "/mkdir", json, R"({"path":"Alpha/content/d","dirname":"new"})", 400,
       outsideBase},
      {"mkdir: sibling named like the root", "POST", "/mkdir", json, R"({"dirname":"../root2"})", 400, outsideBase},
      {"rename: out of a folder link", "POST", "/rename", form,
       "path=Alpha/content&old_name=d/secret.txt&new_name=stolen.txt", 400, outsideBase},
      {"rename: into a folder link", "POST", "/rename", form, "path=Alpha/content&old_name=keep.txt&new_name=d/k.txt",
       400, outsideBase},
      {"upload: through a folder link", "POST", "/upload", multipart, part("Alpha/content/d", "x.txt"), 201,
       R"({"errors":["invalid path Alpha/content/d/x.txt"],"saved":0})"},
      {"upload: NUL in the name", "POST", "/upload", multipart, part("Alpha/content", std::string("x\0y", 3)), 201,
       std::string(R"({"errors":["invalid path Alpha/content/x\u0000y"],"saved":0})")},
      {"upload: name ..", "POST", "/upload", multipart, part("Alpha/content", ".."), 201,
       R"({"errors":["invalid path Alpha"],"saved":0})"},
      {"upload: name .", "POST", "/upload", multipart, part("Alpha/content", "."), 201,
       R"({"errors":["invalid path Alpha/content"],"saved":0})"},
      {"upload: .. as the only name", "POST", "/upload", multipart, part("", ".."), 201,
       R"({"errors":["invalid path .."],"saved":0})"},
      {"upload: a folder in the way", "POST", "/upload", multipart, part("Alpha/content", "folder"), 201,
       R"({"errors":["open )" + (content / "folder").string() + R"(: is a directory"],"saved":0})"},
      {"delete: the link itself, not its target", "POST", "/delete", form, "path=Alpha/content&target=link.txt", 200,
       R"({"deleted":"Alpha/content/link.txt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    auto r = Request(port, c.method, c.target, headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->body, c.answer);
  }

  // Nothing outside the sync root changed, and no temp file was left anywhere near it.
  EXPECT_EQ(testsupport::ReadFile(outside / "secret.txt"), "secret");
  // Collected in a set, since a folder is listed in no particular order. A stray temporary file
  // would show up as an extra name.
  std::set<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(outside)) outsideNames.insert(e.path().filename().string());
  EXPECT_EQ(outsideNames, (std::set<std::string>{"secret.txt"}));
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(dir.path())) top.insert(e.path().filename().string());
  top.erase("json");  // made by the first re-index, whenever that runs
  EXPECT_EQ(top, (std::set<std::string>{"logs", "outside", "root"}));
  // This file was the target of the delete whose name is cut by a NUL and of the rename into the
  // linked folder; both must have left it alone.
  EXPECT_EQ(testsupport::ReadFile(content / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(content / "folder"));

  // The index lists links and the pipe without reading outside or waiting: a
  // link out of the root and the pipe get no digest, the inside link its target's.
  auto list = Request(port, "GET", "/file_list/Alpha");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200u);
  // Finds the entry by its path and takes the next "hash" after it, so it relies on the hash
  // following the path within an entry. The 9 is the length of the text "hash": " with its
  // quotation marks. An entry without a digest gives an empty string, a path not listed gives
  // "(not listed)".
  auto hashOf = [&](const std::string& path) {
    const std::string key = "\"relative_path\": \"" + path + "\"";
    const size_t at = list->body.find(key);
    if (at == std::string::npos) return std::string("(not listed)");
    const size_t h = list->body.find("\"hash\": \"", at);
    const size_t start = h + 9;
    return list->body.substr(start, list->body.find('"', start) - start);
  };
  EXPECT_EQ(hashOf("content/pipe"), "");
  EXPECT_EQ(hashOf("content/d"), "");
  EXPECT_EQ(hashOf("content/rel"), "");
  EXPECT_EQ(hashOf("content/inside.txt"), hashOf("content/a.txt"));
  // 64 hexadecimal characters are a SHA-256. This also keeps the comparison above from passing
  // with two empty digests.
  EXPECT_EQ(hashOf("content/a.txt").size(), 64u);
}

}  // namespace

namespace {

// Two folders whose public names fold together ("\u017f" and "s"). On Windows
// their index files "\u017f.json" and "s.json" are one file, so neither is
// served by any name (the download too), and neither reaches the
// instance-wide index. Elsewhere each keeps its own index and is served by its
// folder name; only the public name both answer to is ambiguous.
TEST_F(ApiTest, FoldersWhoseIndexNamesFoldTogetherAreAmbiguous) {
  // The long s (U+017F) folds to a plain "s" when letter case is ignored, so the public names of
  // these two folders are equal in that sense. Their passwords are "one" and "two".
  testsupport::WriteFile(root / utf8("\xc5\xbf_one_") / "content" / "one.txt", "1");
  testsupport::WriteFile(root / "s_two_" / "content" / "two.txt", "2");
  struct Case {
    const char* target;
    unsigned status;  // elsewhere than on Windows, where every row answers 409
  };
  // "/file_list/s" is 409 on any host, since both folders answer to it. The 404 of the chunk
  // request is the answer for a file that is too small, so the project itself was found.
  const Case cases[] = {
      {"/file_list/s", 409},
      {"/file_list/s_two_", 200},
      {"/file_list/\xc5\xbf_one_", 401},  // the password sent is the other folder's
      {"/download_file/s_two_/content/two.txt", 200},
      {"/file_chunks/s_two_/content/two.txt", 404},  // resolved: too small for a chunk list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The same password goes with each row and fits only "s_two_".
    auto r = Request(port, "GET", c.target, {{"X-Project-Password", "two"}});
    ASSERT_TRUE(r);
    const unsigned want = platform::kWindows ? 409u : c.status;
    EXPECT_EQ(r->status, want) << r->body;
    if (want == 409u) {
      EXPECT_EQ(r->body, R"({"error":"ambiguous project"})");
    }
    if (std::string_view(c.target) == "/file_list/s_two_" && want == 200u) {
      // The list must hold this folder's file and not that of the other, which would be the sign
      // of a shared index.
      EXPECT_NE(r->body.find("content/two.txt"), std::string::npos) << r->body;
      EXPECT_EQ(r->body.find("content/one.txt"), std::string::npos) << r->body;
    }
  }
  ASSERT_TRUE(syncsrv::GenerateAllJSONFor(rt->Instances().front()->Paths));
  const std::string all = testsupport::ReadFile(dir.path() / "json" / "..json");
  EXPECT_NE(all.find("content/a.txt"), std::string::npos) << all;
  // The file must be missing from the instance-wide index on Windows and present elsewhere;
  // comparing the two conditions states both in one check. The next lines follow the same pattern.
  EXPECT_EQ(all.find("content/one.txt") == std::string::npos, platform::kWindows) << all;
  EXPECT_EQ(all.find("content/two.txt") == std::string::npos, platform::kWindows) << all;
  EXPECT_EQ(std::filesystem::exists(dir.path() / "json" / "s.json"), !platform::kWindows);
}

// A protected folder whose public name holds the protected form of another
// project's name ("data_v2__pw_" is public "data_v2_", which reads as "data")
// has an index of its own: the public "data" never lists its files, whichever
// is asked for first. Folders whose public names are one but for case are
// ambiguous by every name, never merged into one list.
TEST_F(ApiTest, ProtectedListNeverServedUnderANameItReadsAs) {
  testsupport::WriteFile(root / "data" / "content" / "mine.txt", "public");
  // The password is the last part between underscores: "data_v2__pw_" is project "data_v2_" with
  // password "pw", and "x_pw__y_" is "x_pw_" with password "y". Each public name again looks like
  // a protected folder name, of "data" and of "x".
  testsupport::WriteFile(root / "data_v2__pw_" / "content" / "hidden.txt", "secret");
  testsupport::WriteFile(root / "x_pw__y_" / "content" / "hidden-too.txt", "secret");
  // The protected list is asked for first, so its index already lies on disk when "data" is
  // requested; a lookup that read "data_v2_" as "data" would find it there.
  auto prot = Request(port, "GET", "/file_list/data_v2_", {{"X-Project-Password", "pw"}});
  ASSERT_TRUE(prot);
  EXPECT_EQ(prot->status, 200u) << prot->body;
  EXPECT_NE(prot->body.find("content/hidden.txt"), std::string::npos) << prot->body;
  auto other = Request(port, "GET", "/file_list/x_pw_", {{"X-Project-Password", "y"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200u) << other->body;
  auto pub = Request(port, "GET", "/file_list/data");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->status, 200u);
  EXPECT_NE(pub->body.find("content/mine.txt"), std::string::npos) << pub->body;
  // Both protected files have "hidden" in their names, so this one search covers them.
  EXPECT_EQ(pub->body.find("hidden"), std::string::npos) << pub->body;
  // No folder has the public name "x". The existing "x_pw_" must not answer for it, although it
  // reads like "x" with a password.
  auto x = Request(port, "GET", "/file_list/x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->status, 404u) << "no folder x: " << x->body;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "json" / "data_v2_.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "json" / "x_pw_.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "json" / "x.json"));

  // Ends the test on Windows, so anything that must run there has to stand above this line.
  if (platform::kWindows) GTEST_SKIP() << "folders differing only in case cannot coexist on Windows";
  testsupport::WriteFile(root / "t_x_" / "content" / "1.txt", "1");
  testsupport::WriteFile(root / "t_X_" / "content" / "2.txt", "2");
  // Each password belongs to one of the folders, yet it must not decide between them: the conflict
  // is reported for either one, by public name and by folder name.
  for (const char* password : {"x", "X"}) {
    for (const char* target : {"/file_list/t", "/file_list/t_x_", "/file_list/T_X_"}) {
      SCOPED_TRACE(std::string(target) + " " + password);
      auto r = Request(port, "GET", target, {{"X-Project-Password", password}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 409u);
      EXPECT_EQ(r->body, R"({"error":"ambiguous project"})");
    }
  }
  // A refused request must not have built an index under the name that both would share.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "json" / "t.json"));
}

// A time as the server writes it ("2023-11-14T22:13:20.5Z") in Unix nanoseconds; -1 when malformed.
int64_t parseUtcTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n stores how many characters were read and does not count as a field, so a complete time
  // gives 6. The position is needed to go on behind the seconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) return -1;
  int64_t frac = 0;
  size_t i = static_cast<size_t>(used);
  // The fraction is brought to nine digits: ".5" gives 5, and eight further zeros make it
  // 500000000 nanoseconds. Without a point it stays 0.
  if (i < text.size() && text[i] == '.') {
    int digits = 0;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i, ++digits)
      frac = frac * 10 + (text[i] - '0');
    for (; digits < 9; ++digits) frac *= 10;
  }
  // Exactly one character, the "Z", may be left; a missing zone or trailing text counts as
  // malformed.
  if (i + 1 != text.size() || text[i] != 'Z') return -1;
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  // "2023-11-14T22:13:20.5Z" is 1700000000 seconds since the epoch plus the fraction, so
  // 1700000000500000000.
  return duration_cast<nanoseconds>((day + hours{h} + minutes{mi} + seconds{sec}).time_since_epoch()).count() + frac;
}

// The operator's status of an instance: each project's figures as its stored
// index says (none before one is built, and no build for asking), the latest
// changes with their times, the host sample; never a password.
TEST_F(ApiTest, StatusShowsProjectsFeedAndHost) {
  // Returns the body after checking status and caching headers, or an empty string without an
  // answer.
  auto status = [this] {
    auto r = Request(port, "GET", "/status");
    EXPECT_TRUE(r);
    if (!r) return std::string();
    EXPECT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(r->header("Cache-Control"), "no-store, must-revalidate, max-age=0");
    return r->body;
  };
  // The answer's end while no index exists. The figures are null and not 0, which would claim an
  // empty project.
  const std::string none = R"(,"instance":"sync","projects":[)"
                           R"({"build_running":false,"bytes":null,"files":null,"indexed_at":null,"name":"Alpha","protected":false},)"
                           R"({"build_running":false,"bytes":null,"files":null,"indexed_at":null,"name":"beta","protected":true}]})";
  const std::string before = status();
  EXPECT_TRUE(before.starts_with(R"({"feed":{"changes":[],"revision":0},"host":{"hostname":)")) << before;
  EXPECT_TRUE(before.ends_with(none)) << before;
  // Asking for the status must not have built an index.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "json" / "Alpha.json"));

  ASSERT_EQ(Request(port, "GET", "/file_list/Alpha")->status, 200u);
  ASSERT_EQ(Request(port, "GET", "/file_list/beta", {{"X-Project-Password", "s3cret"}})->status, 200u);
  // "indexed_at" is the modification time of the stored index file, so the expected text is taken
  // from the file itself; "?" fails the comparison when the file is missing.
  auto writtenAt = [this](const char* file) {
    auto info = platform::Stat((dir.path() / "json" / file).string());
    return info ? json::FormatRFC3339Nano(info->mtimeNanos) : std::string("?");
  };
  const std::string built = status();
  // One file of 11 bytes, "hello alpha". outside.txt is not indexed and does not count.
  EXPECT_NE(built.find(R"({"build_running":false,"bytes":11,"files":1,"indexed_at":")" + writtenAt("Alpha.json") +
                       R"(","name":"Alpha","protected":false})"),
            std::string::npos)
      << built;
  EXPECT_NE(built.find(R"({"build_running":false,"bytes":10,"files":1,"indexed_at":")" + writtenAt("beta.json") +
                       R"(","name":"beta","protected":true})"),
            std::string::npos)
      << built;
  EXPECT_EQ(built.find("s3cret"), std::string::npos) << built;

  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the upload; together with `seen` it brackets the time that the feed may give for
  // the change.
  const int64_t sent = wall();
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nbeta_s3cret_/content\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"n.txt\"\r\n\r\n12345\r\n"
                           "--XyZ--\r\n";
  auto up = Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201u) << up->body;
  // The change is noted once the project is indexed again.
  auto changed = Request(port, "GET", "/changes?since=0&wait=10");
  ASSERT_TRUE(changed);
  // Revision 1 means that the upload is the first change on the feed: building the indexes for the
  // two file lists above counted as none.
  ASSERT_NE(changed->body.find(R"("revision":1)"), std::string::npos) << changed->body;
  const int64_t seen = wall();

  const std::string after = status();
  EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
  // The 10 bytes already there and the 5 uploaded make 15, in two files.
  EXPECT_NE(after.find(R"("bytes":15,"files":2,)"), std::string::npos) << after;
  const boost::json::value v = boost::json::parse(after);
  const boost::json::object& feed = v.at("feed").as_object();
  EXPECT_EQ(feed.at("revision").as_int64(), 1);
  const boost::json::array& changes = feed.at("changes").as_array();
  ASSERT_EQ(changes.size(), 1u) << after;
  // The upload named the folder "beta_s3cret_"; the feed shows the public name.
  EXPECT_EQ(changes[0].at("project").as_string(), "beta");
  EXPECT_EQ(changes[0].at("revision").as_int64(), 1);
  const int64_t at = parseUtcTime(std::string(changes[0].at("time").as_string()));
  EXPECT_GE(at, sent) << after;
  EXPECT_LE(at, seen) << after;
  EXPECT_TRUE(v.at("host").as_object().contains("updatedAt"));
}

// A project whose build is going says so, and asking never waits for it.
TEST_F(ApiTest, StatusShowsARunningBuild) {
  // Destroying this future waits for the request, which is why the gate has to open before that.
  std::future<std::optional<testsupport::Response>> list;
  std::promise<void> reached;
  // A promise can be fulfilled once, but the hook may run again for the project; the flag lets
  // just the first call signal.
  std::once_flag once;
  // Declared after the request: it lets the build go (and unhooks) first on every way out.
  struct Release {
    std::promise<void> p;
    bool done = false;
    // May be called by the test and again by the destructor; the second call does nothing.
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() {
      now();
      syncsrv::SetHashStartHookForTesting({});
    }
  } release;
  std::shared_future<void> gate = release.p.get_future().share();
  syncsrv::SetHashStartHookForTesting([&](std::string_view path) {
    // The path starts with the project's folder. Other projects are not held.
    if (!path.starts_with("Alpha/")) return;
    std::call_once(once, [&] { reached.set_value(); });
    gate.wait();
  });
  list = std::async(std::launch::async, [this] { return Request(port, "GET", "/file_list/Alpha"); });
  // From here on the build is known to stand at its hash, so the status below is asked while it
  // runs.
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto during = Request(port, "GET", "/status");
  ASSERT_TRUE(during);
  // No earlier index exists, so the figures of the running build are still null; "beta" shows that
  // the flag is kept per project.
  EXPECT_NE(during->body.find(R"({"build_running":true,"bytes":null,"files":null,"indexed_at":null,"name":"Alpha")"),
            std::string::npos)
      << during->body;
  EXPECT_NE(during->body.find(R"({"build_running":false,"bytes":null,"files":null,"indexed_at":null,"name":"beta")"),
            std::string::npos)
      << during->body;
  release.now();
  ASSERT_EQ(list.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The held request itself must end normally once the gate is open.
  EXPECT_EQ(list.get()->status, 200u);
  auto done = Request(port, "GET", "/status");
  ASSERT_TRUE(done);
  EXPECT_NE(done->body.find(R"({"build_running":false,"bytes":11,"files":1,)"), std::string::npos) << done->body;
}

// The status is the admin group's: the same guard as the other admin routes.
TEST_F(ApiTest, StatusIsGuarded) {
  struct Case {
    const char* name;
    bool localOnly;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // The accepted row leaves its body open, because the host figures in a status vary. Each row
  // needs a router of its own, as the guard's settings come with the configuration.
  const Case cases[] = {
      {"remote address", true, "", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"token missing", false, "s3cret", {}, 401, R"({"error":"invalid admin token"})"},
      {"token given", false, "tok", {{"X-Admin-Token", "tok"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncsrv::Config now;
    now.Security.AdminLocalOnly = c.localOnly;
    now.Security.AdminToken = c.token;
    // Requests are sent one at a time: swapping the router between them is safe.
    router = syncsrv::NewRouter(rt, std::make_shared<const syncsrv::Config>(now), log);
    auto r = Request(port, "GET", "/status", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// The registry as operators read it: seeded through clients.json, as a server
// finds it at start.
class ClientsRouteTest : public AppTest {
 protected:
  // Has to run before start(), so that the registry finds the file when it is first read.
  void seed(const std::map<std::string, syncsrv::clientInfo>& clients) {
    testsupport::WriteFile(dir.path() / "logs" / "clients.json", syncsrv::EncodeClients(clients));
  }
  // The answer to GET /clients<query>, parsed; checks the status and headers of a 200.
  boost::json::object page(const std::string& query) {
    // The failure is reported with ADD_FAILURE since ASSERT cannot be used in a function that
    // returns a value; the caller then gets an empty object.
    auto r = Request(port, "GET", "/clients" + query);
    if (!r) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("Pragma"), "no-cache");
    auto v = boost::json::parse(r->body);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // The ids in the order of the answer, which the page tests compare as well as the ids
  // themselves.
  static std::vector<std::string> ids(const boost::json::object& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer.at("clients").as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }
  static std::string next(const boost::json::object& answer) {
    // Gives the text "null" for a JSON null, so that one string comparison covers both the last
    // page and a page with a successor.
    const auto& n = answer.at("next");
    return n.is_null() ? "null" : std::string(n.as_string());
  }
};

TEST_F(ClientsRouteTest, PagesInByteOrderAtTheirBoundaries) {
  // "é" (bytes C3 A9) sorts after every ASCII id, "Z" before "a".
  std::map<std::string, syncsrv::clientInfo> seeded;
  // The map's order does not matter for the seed; the answer's order is what the rows check.
  for (const char* id : {"a", "b", "c", "Z", "\xC3\xA9"}) seeded[id] = syncsrv::clientInfo{.FirstSeen = 1, .LastSeen = 2};
  seed(seeded);
  start({});
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> want;
    std::string next;
  };
  // `next` is the last id of the page, not the first of the following one, and `after` leaves out
  // the id it names: with limit 4 the page ends at "c", and after=c goes on with the fifth id. A
  // page that ends exactly at the last id has no next. The id in `after` need not exist: the first
  // one past "b0" is "c". A leading blank is kept and sorts before "Z", so " c" skips nothing.
  const Case cases[] = {
      {"default limit", "", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
      {"exactly the limit", "?limit=5", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
      {"one more than the limit", "?limit=4", {"Z", "a", "b", "c"}, "c"},
      {"after the next mark", "?limit=4&after=c", {"\xC3\xA9"}, "null"},
      {"after the last id", "?after=%C3%A9", {}, "null"},
      {"after an id not present", "?after=b0&limit=1", {"c"}, "c"},
      {"after the empty id", "?after=", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
      {"after is not trimmed", "?after=%20c", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
      {"limit above the cap is the cap", "?limit=5001", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
      {"limit far above the cap", "?limit=99999999999999999999999", {"Z", "a", "b", "c", "\xC3\xA9"}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::object answer = page(c.query);
    EXPECT_EQ(ids(answer), c.want);
    EXPECT_EQ(next(answer), c.next);
    // Counts the whole registry, whatever the page or the starting point.
    EXPECT_EQ(answer.at("total"), 5);
  }
  // A limit that is too large is lowered to the cap, but zero, signs, fractions and letters are
  // refused; %2B3 is "+3".
  for (const char* bad : {"?limit=0", "?limit=-1", "?limit=x", "?limit=1.5", "?limit=%2B3"}) {
    SCOPED_TRACE(bad);
    auto r = Request(port, "GET", std::string("/clients") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body, R"({"error":"invalid limit"})");
  }
}

TEST_F(ClientsRouteTest, AdminGuardApplies) {
  struct Case {
    const char* name;
    bool localOnly;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // No registry was seeded, so the accepted row shows the complete answer of an empty one, with
  // null for the next page.
  const Case cases[] = {
      {"remote without token", true, "", {{"X-Forwarded-For", "203.0.113.9"}}, 403, R"({"error":"admin endpoint is local-only"})"},
      {"token missing", false, "s3cret", {}, 401, R"({"error":"invalid admin token"})"},
      {"token given", false, "s3cret", {{"X-Admin-Token", "s3cret"}}, 200, R"({"clients":[],"next":null,"revision":0,"total":0})"},
  };
  start({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncsrv::Config now;
    now.Security.AdminLocalOnly = c.localOnly;
    now.Security.AdminToken = c.token;
    router = syncsrv::NewRouter(rt, std::make_shared<const syncsrv::Config>(now), log);
    auto r = Request(port, "GET", "/clients", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// Records as clients.json holds them (fields and their order), and beside
// them where each client stands on the feed, which clients.json never holds.
TEST_F(ClientsRouteTest, RecordsAsTheFileHoldsThemWithTheirPositions) {
  // No seed: the clients register by ping and in this way pass through the same code as real ones.
  start({});
  const std::string pings[] = {
      R"({"client_id":"c1","version":"2.1","platform":"linux","language":"de","autostart":true,"auto_sync_series":["S1","S2"]})",
      R"({"client_id":"c2","version":"2.0"})",
      R"({"client_id":"c3"})",
  };
  for (const auto& body : pings) {
    auto r = Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204u) << r->body;
  }
  const auto inst = rt->Instances().front();
  // Five changes bring the feed to revision 5, from which the positions below are counted.
  for (int i = 0; i < 5; ++i) inst->ChangeFeed->noteProjectChanged("Alpha");
  struct Poll {
    const char* id;
    const char* since;
  };
  // c1 named 2 and then 3 (the last counts); c2 a since from before a restart;
  // c3 none; a stranger's id is not kept.
  for (const Poll& p : {Poll{"c1", "2"}, Poll{"c1", "3"}, Poll{" c2 ", "9"}, Poll{"stranger", "1"}}) {
    auto r = Request(port, "GET", std::string("/changes?wait=0&since=") + p.since, {{"X-Client-ID", p.id}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u);
  }
  // A request without since names no position.
  ASSERT_TRUE(Request(port, "GET", "/changes?wait=0", {{"X-Client-ID", "c3"}}));

  const boost::json::object answer = page("");
  EXPECT_EQ(answer.at("revision"), 5);
  EXPECT_EQ(answer.at("total"), 3);
  // Brings clients.json up to date, so that the file can be compared with the answer given before.
  ASSERT_TRUE(inst->Clients->FoldNow());
  const auto file = boost::json::parse(testsupport::ReadFile(dir.path() / "logs" / "clients.json")).as_object();
  struct Want {
    const char* id;
    std::string since;
    std::string behind;
  };
  // c1 last named 3 at revision 5 and is 2 behind. c2 named 9, which lies beyond the feed, so no
  // distance can be given, though the number itself is shown. c3 named none and has neither.
  const Want wants[] = {{"c1", "3", "2"}, {"c2", "9", "null"}, {"c3", "null", "null"}};
  const auto& clients = answer.at("clients").as_array();
  ASSERT_EQ(clients.size(), std::size(wants));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    const auto& e = clients[i].as_object();
    // The ids also come out in sorted order here, which lets the table be walked by index.
    EXPECT_EQ(e.at("id"), wants[i].id);
    EXPECT_EQ(boost::json::serialize(e.at("since")), wants[i].since);
    EXPECT_EQ(boost::json::serialize(e.at("behind")), wants[i].behind);
    // Serialised as parsed, members keep their order: the same text is the same fields in the same order.
    EXPECT_EQ(boost::json::serialize(e.at("record")), boost::json::serialize(file.at(wants[i].id)));
  }
  // Positions live beside the records in the answer and must not find their way into the file.
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "logs" / "clients.json").find("since"), std::string::npos);

  // A client removed and registered again starts without a position.
  ASSERT_EQ(Request(port, "DELETE", "/clients/c1")->status, 200u);
  // The same ping as at the beginning, so the record is as before and only the position has to be
  // gone.
  ASSERT_EQ(Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}}, pings[0])->status, 204u);
  const auto again = page("?limit=1");
  EXPECT_EQ(ids(again), std::vector<std::string>{"c1"});
  EXPECT_TRUE(again.at("clients").as_array()[0].at("since").is_null());
}

// A full registry read page by page: every id once, in order, each page at most its limit.
TEST_F(ClientsRouteTest, HundredThousandIdsAnsweredInPages) {
  // The registry is made as a file, since registering this many clients one by one would take as
  // many requests.
  std::map<std::string, syncsrv::clientInfo> seeded;
  for (int i = 0; i < 100'000; ++i) {
    seeded["client-" + std::to_string(i)] = syncsrv::clientInfo{.FirstSeen = i, .LastSeen = i, .Count = 1};
  }
  seed(seeded);
  start({});
  std::vector<std::string> got;
  std::string query = "?limit=5000";
  size_t pages = 0;
  // The bound ends the loop if `next` never became null; 20 pages are expected.
  for (; pages < 30; ++pages) {
    const boost::json::object answer = page(query);
    ASSERT_EQ(answer.at("total"), 100'000);
    const std::vector<std::string> part = ids(answer);
    ASSERT_LE(part.size(), 5000u);
    got.insert(got.end(), part.begin(), part.end());
    if (answer.at("next").is_null()) break;
    // The next page starts after this id. It consists of letters, digits and "-", so it can go
    // into the query without escaping.
    ASSERT_EQ(next(answer), part.back());
    query = "?limit=5000&after=" + next(answer);
  }
  // The loop is left before the counter is raised on the last page, so 100,000 ids in pages of
  // 5000 give 19 and not 20.
  EXPECT_EQ(pages, 19u);  // 20 pages: the last one's next is null
  std::vector<std::string> want;
  // The map yields its keys in byte order, "client-10" before "client-2", the same order that the
  // pages must have.
  for (const auto& [id, c] : seeded) want.push_back(id);
  // Compared inside EXPECT_TRUE, so a failure prints the count and not 100,000 ids.
  EXPECT_TRUE(got == want) << got.size() << " ids";
  // The default page is 500.
  EXPECT_EQ(page("").at("clients").as_array().size(), 500u);
}

}  // namespace
