// syncsrv-client against the real server on loopback (and against a small
// hostile server): first sync, revalidation, repair, deletion, resume, watch.
#include "client/sync.hpp"

#include "client/digest.hpp"
#include "clients.hpp"
#include "http/router.hpp"
#include "support/test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct ClientRun {
  std::optional<int> code;
  std::string out, err;
  boost::json::object report;  // the last JSON line of stdout
};

ClientRun runClient(const std::vector<std::string>& args, const std::string& cwd) {
  Process p(SYNCSRV_CLIENT_BIN, args, cwd);
  ClientRun r;
  r.code = p.wait(30s);
  r.out = p.out();
  r.err = p.err();
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) r.report = v.get_object();
  }
  return r;
}

std::vector<std::string> strings(const boost::json::object& o, const char* key) {
  std::vector<std::string> out;
  if (const auto* a = o.if_contains(key); a && a->is_array()) {
    for (const auto& v : a->get_array()) out.emplace_back(v.as_string());
  }
  return out;
}

// Polls `pred` every 20 ms until it holds or `limit` passes.
template <typename Pred>
bool pollFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string bigContent() {
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

struct LogLine {
  std::string path;
  int64_t status;
  std::string agent;
};

class ClientSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "data" / "root";
    WriteFile(root / "Alpha" / "content" / "a.txt", "alpha\n");
    WriteFile(root / "Alpha" / "content" / "empty.txt", "");
    WriteFile(root / "Alpha" / "content" / "sub" / "deep" / "big.bin", big);
    WriteFile(dir.path() / "config.yml",
              "instances:\n"
              "  - hosts: [localhost]\n"
              "    paths:\n"
              "      sync_root: " + root.string() + "\n" +
              "      json_output_dir: " + (dir.path() / "data" / "json").string() + "\n" +
              "      logs_dir: " + (dir.path() / "data" / "logs").string() + "\n" +
              "watcher:\n  debounce_seconds: 1\n"
              "logging:\n  access_log: " + (dir.path() / "access.log").string() + "\n");
    port = testsupport::FreePort();
    server = std::make_unique<Process>(testsupport::ServerBinary(), std::vector<std::string>{}, dir.str(),
                                       std::map<std::string, std::string>{{"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(server->waitForPort(port, 10s)) << server->err();
  }
  void TearDown() override {
    server->signal(SIGTERM);
    (void)server->wait(10s);
  }

  std::vector<std::string> args(const fs::path& local, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"http://127.0.0.1:" + std::to_string(port), "Alpha", local.string(),
                                  "--host", "localhost", "--json", "--client-id", "test-client"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ClientRun sync(const fs::path& local, std::vector<std::string> extra = {}) {
    return runClient(args(local, std::move(extra)), dir.str());
  }

  // The access log's entries for requests the client sent whose path starts with `prefix`.
  std::vector<LogLine> clientRequests(std::string_view prefix) {
    std::vector<LogLine> out;
    std::istringstream lines(ReadFile(dir.path() / "access.log"));
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.get_object();
      LogLine l{std::string(o.at("path").as_string()), o.at("status").as_int64(),
                std::string(o.at("user_agent").as_string())};
      if (l.agent == "syncsrv-client" && std::string_view(l.path).starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Waits until the log holds `n` such entries (it is written as answers finish).
  std::vector<LogLine> waitRequests(std::string_view prefix, size_t n) {
    std::vector<LogLine> got;
    EXPECT_TRUE(pollFor([&] { return (got = clientRequests(prefix)).size() >= n; }, 5s))
        << "want " << n << " requests to " << prefix << ", have " << got.size();
    return got;
  }

  TempDir dir;
  fs::path root;
  const std::string big = bigContent();
  unsigned short port = 0;
  std::unique_ptr<Process> server;
};

TEST_F(ClientSync, FirstSyncThenOneNotModified) {
  const fs::path local = dir.path() / "local";
  ClientRun first = sync(local);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.report.at("files").as_int64(), 3);
  EXPECT_EQ(first.report.at("downloaded").as_int64(), 3);
  EXPECT_EQ(first.report.at("bytes").as_int64(), static_cast<int64_t>(6 + big.size()));
  EXPECT_EQ(ReadFile(local / "content" / "a.txt"), "alpha\n");
  EXPECT_TRUE(fs::is_regular_file(local / "content" / "empty.txt"));
  EXPECT_EQ(fs::file_size(local / "content" / "empty.txt"), 0u);
  EXPECT_EQ(ReadFile(local / "content" / "sub" / "deep" / "big.bin"), big);

  ClientRun second = sync(local);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(second.report.at("not_modified").as_bool());
  EXPECT_EQ(second.report.at("downloaded").as_int64(), 0);

  auto lists = waitRequests("/file_list/", 2);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].status, 200);
  EXPECT_EQ(lists[1].status, 304);
  EXPECT_EQ(clientRequests("/download_file/").size(), 3u) << "the second run downloads nothing";

  // The registry (the clients file with its journal) knows the client from its
  // pings, each written before it was answered.
  auto clients = syncsrv::LoadClients((dir.path() / "data" / "logs").string()).clients;
  ASSERT_EQ(clients.count("test-client"), 1u);
  EXPECT_EQ(clients.at("test-client").Platform, "linux");
  EXPECT_EQ(clients.at("test-client").Count, 2);
  EXPECT_TRUE(clients.at("test-client").Configured);
}

TEST_F(ClientSync, RepairsCorruptedFilesAndDeletesOnlyWhatTheListDropped) {
  const fs::path local = dir.path() / "local";
  ASSERT_EQ(sync(local).code, 0);
  WriteFile(local / "content" / "a.txt", "ALPHA\n");  // same size, other content
  WriteFile(local / "content" / "extra.txt", "only here");
  WriteFile(dir.path() / "outside.txt", "not the client's");
  fs::create_symlink(dir.path() / "outside.txt", local / "content" / "link");
  fs::remove(root / "Alpha" / "content" / "sub" / "deep" / "big.bin");
  fs::remove(dir.path() / "data" / "json" / "Alpha.json");  // the next list is built afresh

  ClientRun r = sync(local, {"--delete"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(local / "content" / "a.txt"), "alpha\n");
  EXPECT_EQ(r.report.at("downloaded").as_int64(), 1);
  EXPECT_EQ(r.report.at("deleted").as_int64(), 3) << r.err;
  EXPECT_FALSE(fs::exists(local / "content" / "extra.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "content" / "link")));
  EXPECT_FALSE(fs::exists(local / "content" / "sub" / "deep" / "big.bin"));
  EXPECT_EQ(ReadFile(dir.path() / "outside.txt"), "not the client's") << "a link is removed, never its target";
  EXPECT_TRUE(fs::exists(local / "content" / "empty.txt"));
  EXPECT_TRUE(fs::exists(local / ".syncsrv-client" / "state.json"));

  // Without --delete nothing local goes away.
  WriteFile(local / "content" / "kept.txt", "mine");
  ASSERT_EQ(sync(local).code, 0);
  EXPECT_TRUE(fs::exists(local / "content" / "kept.txt"));
}

TEST_F(ClientSync, ResumesAnInterruptedDownloadWithARangeRequest) {
  const std::string rel = "content/sub/deep/big.bin";
  auto head = testsupport::Request(port, "GET", "/download_file/Alpha/" + rel);
  ASSERT_TRUE(head && head->status == 200);
  const std::string lastModified = head->header("Last-Modified");
  constexpr size_t kHave = 100000;
  struct Case {
    const char* name;
    std::string validator;  // the Last-Modified the earlier attempt saw
    int64_t status;
    int64_t resumed;
    int64_t bytes;
  };
  const Case cases[] = {
      {"same version: continues", lastModified, 206, 1, static_cast<int64_t>(big.size() - kHave)},
      {"older version: starts over", "Mon, 01 Jan 2001 00:00:00 GMT", 200, 0, static_cast<int64_t>(big.size())},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = dir.path() / ("local-" + std::to_string(seen));
    const client::PartFiles part = client::PartFilesFor(rel);
    const fs::path state = local / ".syncsrv-client";
    WriteFile(state / part.data, big.substr(0, kHave));
    WriteFile(state / part.meta, client::Sha256Hex(big) + "\n" + c.validator + "\n");

    ClientRun r = sync(local);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(local / rel), big);
    EXPECT_EQ(r.report.at("resumed").as_int64(), c.resumed);
    EXPECT_EQ(r.report.at("bytes").as_int64(), c.bytes + 6);  // and a.txt
    EXPECT_FALSE(fs::exists(state / part.data)) << "the part became the file";
    auto got = waitRequests("/download_file/Alpha/" + rel, ++seen);
    EXPECT_EQ(got.back().status, c.status);
  }
}

TEST_F(ClientSync, WatchPicksUpAChangeAndStopsCleanly) {
  const fs::path local = dir.path() / "local";
  Process watcher(SYNCSRV_CLIENT_BIN, args(local, {"--watch"}), dir.str());
  ASSERT_TRUE(pollFor([&] { return fs::exists(local / "content" / "sub" / "deep" / "big.bin"); }, 10s))
      << watcher.err();
  // The first sync is complete once its report is out; the client is then polling.
  ASSERT_TRUE(pollFor([&] { return watcher.out().find("\"downloaded\":3") != std::string::npos; }, 5s));

  const auto start = std::chrono::steady_clock::now();
  WriteFile(root / "Alpha" / "content" / "new" / "later.txt", "later");
  ASSERT_TRUE(pollFor([&] { return fs::exists(local / "content" / "new" / "later.txt"); }, 10s)) << watcher.err();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(took, 2500ms) << "debounce of 1 s, then at most a second more";
  EXPECT_EQ(ReadFile(local / "content" / "new" / "later.txt"), "later");

  // A write to an existing file waits out the debounce on the server.
  const auto writeStart = std::chrono::steady_clock::now();
  WriteFile(root / "Alpha" / "content" / "a.txt", "alpha, edited\n");
  ASSERT_TRUE(pollFor([&] { return ReadFile(local / "content" / "a.txt") == "alpha, edited\n"; }, 10s))
      << watcher.err();
  EXPECT_LE(std::chrono::steady_clock::now() - writeStart, 2500ms) << "debounce of 1 s, then at most a second more";

  // While the server is away the client keeps trying; a restarted server
  // (whose feed starts again from revision 0) is followed again.
  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait(10s));
  WriteFile(root / "Alpha" / "content" / "while-away.txt", "missed nothing");
  server = std::make_unique<Process>(testsupport::ServerBinary(), std::vector<std::string>{}, dir.str(),
                                     std::map<std::string, std::string>{{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(server->waitForPort(port, 10s)) << server->err();
  WriteFile(root / "Alpha" / "content" / "after-restart.txt", "back");
  EXPECT_TRUE(pollFor([&] { return fs::exists(local / "content" / "after-restart.txt"); }, 15s)) << watcher.err();
  EXPECT_EQ(ReadFile(local / "content" / "while-away.txt"), "missed nothing");

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait(10s), 0);
  for (const auto& e : fs::recursive_directory_iterator(local / "content")) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// A server that lists paths leading out of the folder, and serves one file
// whose bytes do not match its digest.
TEST(ClientHostile, RefusesPathsOutsideTheFolderAndRetriesABadDigestOnce) {
  TempDir dir;
  std::mutex mu;  // guards downloads
  std::map<std::string, int> downloads;
  http::Router router;
  boost::json::array list;
  auto entry = [&](std::string path, std::string_view content) {
    list.push_back(boost::json::object{{"relative_path", path},
                                       {"size", content.size()},
                                       {"mtime", 1700000000},
                                       {"hash", client::Sha256Hex(content)}});
  };
  for (const char* p : {"../x", "/etc/x", "a/../../x", ".syncsrv-client/state.json"}) entry(p, "pwned");
  entry(std::string("nul\0.txt", 8), "pwned");
  entry("ok.txt", "ok");
  entry("bad.txt", "bad");
  const std::string listText = boost::json::serialize(list);
  router.handle("GET", "/file_list/*project", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "application/json", listText);
                }});
  router.handle("GET", "/changes", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "application/json",
                                    R"({"full_resync":false,"has_changes":false,"project_password_required":{},)"
                                    R"("projects":[],"revision":7,"server_time":"2026-01-01T00:00:00Z"})");
                }});
  router.handle("POST", "/client_ping", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(204, "", "");
                }});
  router.handle("GET", "/download_file/:project/*filepath", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  const std::string path = ctx.param("filepath");
                  {
                    std::lock_guard lock(mu);
                    ++downloads[path];
                  }
                  co_await ctx.send(200, "application/octet-stream",
                                    path == "/ok.txt" ? "ok" : path == "/bad.txt" ? "BAD" : "pwned");
                }});
  unsigned short port = 0;
  auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router.serve(ctx); }, &port);
  ASSERT_TRUE(server);
  const bool etcHadX = fs::exists("/etc/x");

  const fs::path box = dir.path() / "box";
  const fs::path local = box / "dir";
  ClientRun r = runClient({"http://127.0.0.1:" + std::to_string(port), "P", local.string(), "--json"}, dir.str());
  (void)server->shutdown(2s);

  EXPECT_EQ(r.code, 1) << r.err;
  const std::vector<std::string> wantRefused = {"../x", "/etc/x", "a/../../x", ".syncsrv-client/state.json",
                                                std::string("nul\0.txt", 8)};
  EXPECT_EQ(strings(r.report, "refused"), wantRefused);
  EXPECT_EQ(strings(r.report, "failed"), std::vector<std::string>{"bad.txt"});
  EXPECT_NE(r.err.find("refused: ../x"), std::string::npos) << r.err;
  EXPECT_EQ(r.report.at("revision").as_int64(), 7);

  EXPECT_EQ(ReadFile(local / "ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(local / "bad.txt"));
  std::vector<std::string> inside, inBox;
  for (const auto& e : fs::directory_iterator(local)) inside.push_back(e.path().filename().string());
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{".syncsrv-client", "ok.txt"}));
  for (const auto& e : fs::directory_iterator(box)) inBox.push_back(e.path().filename().string());
  EXPECT_EQ(inBox, std::vector<std::string>{"dir"});
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_EQ(fs::exists("/etc/x"), etcHadX);
  std::lock_guard lock(mu);
  EXPECT_EQ(downloads, (std::map<std::string, int>{{"/bad.txt", 2}, {"/ok.txt", 1}}))
      << "refused paths are never requested; a bad digest is tried twice";
}

// A download cut off by SIGINT: nothing half-written appears in the folder,
// and the next run asks only for the rest. The server sends the first part of
// the body and then holds the answer open, so the interruption always lands
// mid-transfer.
TEST(ClientInterrupted, StopsMidDownloadAndTheNextRunResumes) {
  TempDir dir;
  const std::string big = bigContent();
  constexpr size_t kFirst = 100000;
  const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
  std::atomic<bool> release{false};
  std::mutex mu;  // guards ranges
  std::vector<std::string> ranges;
  boost::json::array list;
  list.push_back(boost::json::object{{"relative_path", "big.bin"},
                                     {"size", big.size()},
                                     {"mtime", 1700000000},
                                     {"hash", client::Sha256Hex(big)}});
  const std::string listText = boost::json::serialize(list);
  http::Router router;
  router.handle("GET", "/file_list/*project", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "application/json", listText);
                }});
  router.handle("GET", "/changes", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "application/json", R"({"projects":[],"revision":1})");
                }});
  router.handle("POST", "/client_ping", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(204, "", "");
                }});
  router.handle("GET", "/download_file/:project/*filepath", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  auto& w = *ctx.writer;
                  w.header().set(boost::beast::http::field::last_modified, lastModified);
                  const std::string range = ctx.req.header("Range");
                  {
                    std::lock_guard lock(mu);
                    ranges.push_back(range);
                  }
                  if (range == "bytes=" + std::to_string(kFirst) + "-" && ctx.req.header("If-Range") == lastModified) {
                    w.header().set(boost::beast::http::field::content_range,
                                   "bytes " + std::to_string(kFirst) + "-" + std::to_string(big.size() - 1) + "/" +
                                       std::to_string(big.size()));
                    co_await ctx.send(206, "application/octet-stream", std::string_view(big).substr(kFirst));
                    co_return;
                  }
                  w.header().set(boost::beast::http::field::content_length, std::to_string(big.size()));
                  w.writeHeader(200);
                  (void)co_await w.write(std::string_view(big).substr(0, kFirst));
                  (void)co_await w.flush();
                  asio::steady_timer t(co_await asio::this_coro::executor);
                  for (int i = 0; i < 1000 && !release; ++i) {  // held open until the test is done with it
                    t.expires_after(10ms);
                    co_await t.async_wait(asio::use_awaitable);
                  }
                }});
  unsigned short port = 0;
  auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router.serve(ctx); }, &port);
  ASSERT_TRUE(server);
  const fs::path local = dir.path() / "local";
  const std::vector<std::string> args = {"http://127.0.0.1:" + std::to_string(port), "P", local.string(), "--json"};
  const fs::path part = local / ".syncsrv-client" / client::PartFilesFor("big.bin").data;

  Process first(SYNCSRV_CLIENT_BIN, args, dir.str());
  ASSERT_TRUE(pollFor([&] { return fs::exists(part) && fs::file_size(part) == kFirst; }, 10s)) << first.err();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(10s), 130);
  release = true;
  EXPECT_FALSE(fs::exists(local / "big.bin")) << "only a verified file is put in place";

  ClientRun second = runClient(args, dir.str());
  (void)server->shutdown(2s);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(ReadFile(local / "big.bin"), big);
  EXPECT_EQ(second.report.at("resumed").as_int64(), 1);
  EXPECT_EQ(second.report.at("bytes").as_int64(), static_cast<int64_t>(big.size() - kFirst));
  std::lock_guard lock(mu);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-"}));
}

}  // namespace
