// syncsrv-client against the real server on loopback (and against a small
// hostile server): first sync, revalidation, repair, deletion, resume, watch.
#include "client/sync.hpp"

#include "client/delta_fetch.hpp"
#include "client/digest.hpp"
#include "clients.hpp"
#include "delta.hpp"
#include "http/router.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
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

// Sends `p` the stop request `sig` and returns true; on Windows kills it and
// returns false: a stop request there is a console event, and under wine a
// process the tests start has no console to send it through.
bool stopOrKill(Process& p, int sig) {
  if (platform::kWindows) {
    p.signal(testsupport::kSigKill);
    (void)p.wait(10s);
    return false;
  }
  p.signal(sig);
  return true;
}

// Makes a link `link` to `target`; false where the test cannot make one (under
// wine, or on Windows without the right to make links).
bool linkTo(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (!platform::kWindows) {
    EXPECT_FALSE(ec) << ec.message();
  }
  return !ec;
}

struct LogLine {
  std::string path;
  int64_t status;
  std::string agent;
  int64_t bytes;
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
    if (stopOrKill(*server, SIGTERM)) (void)server->wait(10s);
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
                std::string(o.at("user_agent").as_string()), o.at("bytes").as_int64()};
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
  // Its place on the feed: each run first asks for the revision, naming since 0.
  auto listed = testsupport::Request(port, "GET", "/clients");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200u);
  EXPECT_NE(listed->body.find(R"("id":"test-client","record":)"), std::string::npos) << listed->body;
  EXPECT_NE(listed->body.find(R"("since":0)"), std::string::npos) << listed->body;
}

TEST_F(ClientSync, RepairsCorruptedFilesAndDeletesOnlyWhatTheListDropped) {
  const fs::path local = dir.path() / "local";
  ASSERT_EQ(sync(local).code, 0);
  WriteFile(local / "content" / "a.txt", "ALPHA\n");  // same size, other content
  WriteFile(local / "content" / "extra.txt", "only here");
  WriteFile(dir.path() / "outside.txt", "not the client's");
  const bool linked = linkTo(dir.path() / "outside.txt", local / "content" / "link");
  fs::remove(root / "Alpha" / "content" / "sub" / "deep" / "big.bin");
  fs::remove(dir.path() / "data" / "json" / "Alpha.json");  // the next list is built afresh

  ClientRun r = sync(local, {"--delete"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(local / "content" / "a.txt"), "alpha\n");
  EXPECT_EQ(r.report.at("downloaded").as_int64(), 1);
  EXPECT_EQ(r.report.at("deleted").as_int64(), linked ? 3 : 2) << r.err;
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

// A kept list whose first line still names the current tag but whose body
// no longer parses (damaged on disk, edited by hand) is dropped and the list
// fetched again in the same run; the folder stays as it is.
TEST_F(ClientSync, ADamagedKeptListWithTheCurrentTagIsFetchedAgain) {
  const fs::path local = dir.path() / "local";
  ASSERT_EQ(sync(local).code, 0);
  const fs::path kept = local / ".syncsrv-client" / "list";
  const std::string good = ReadFile(kept);
  const std::string tagLine = good.substr(0, good.find('\n') + 1);
  ASSERT_GT(tagLine.size(), 2u);
  struct Case {
    const char* name;
    std::string body;  // what follows the tag line
  };
  const Case cases[] = {
      {"cut off mid-entry", good.substr(tagLine.size(), (good.size() - tagLine.size()) / 2)},
      {"nothing after the tag", ""},
      {"an object, not a list", "{\"relative_path\": \"a\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kept, tagLine + c.body);
    ClientRun r = sync(local);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(r.report.at("not_modified").as_bool());
    EXPECT_EQ(r.report.at("files").as_int64(), 3);
    EXPECT_EQ(r.report.at("downloaded").as_int64(), 0);
    EXPECT_EQ(ReadFile(kept), good) << "the list fetched again is kept in its place";
  }
  ClientRun after = sync(local);
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(after.report.at("not_modified").as_bool());
  // The first list, a 304 and a full list for each damaged copy, the last 304.
  const size_t want = 1 + 2 * std::size(cases) + 1;
  auto lists = waitRequests("/file_list/", want);
  EXPECT_EQ(lists.size(), want);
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
  if (stopOrKill(*server, SIGTERM)) {
    ASSERT_TRUE(server->wait(10s));
  }
  WriteFile(root / "Alpha" / "content" / "while-away.txt", "missed nothing");
  server = std::make_unique<Process>(testsupport::ServerBinary(), std::vector<std::string>{}, dir.str(),
                                     std::map<std::string, std::string>{{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(server->waitForPort(port, 10s)) << server->err();
  WriteFile(root / "Alpha" / "content" / "after-restart.txt", "back");
  EXPECT_TRUE(pollFor([&] { return fs::exists(local / "content" / "after-restart.txt"); }, 15s)) << watcher.err();
  // One sync installs both, in list order: "while-away" may land just after.
  EXPECT_TRUE(pollFor([&] { return ReadFile(local / "content" / "while-away.txt") == "missed nothing"; }, 5s))
      << ReadFile(local / "content" / "while-away.txt");

  if (!stopOrKill(watcher, SIGTERM)) GTEST_SKIP() << "followed the restart; the clean stop: no console stop under wine";
  EXPECT_EQ(watcher.wait(10s), 0);
  for (const auto& e : fs::recursive_directory_iterator(local / "content")) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// State written by an older client (one state.json holding the list and the
// digests) keeps its client id and is replaced by the present layout.
TEST_F(ClientSync, ReadsTheStateOfAnOlderClient) {
  const fs::path local = dir.path() / "local";
  const std::string oldState = boost::json::serialize(boost::json::object{
      {"etag", "\"old\""},
      {"index", std::string(200000, ' ') + "[]"},
      {"revision", 3},
      {"client_id", "older-client"},
      {"files", boost::json::object{{"content/a.txt", {{"size", 6}, {"mtime_ns", 1}, {"hash", "00"}}}}}});
  WriteFile(local / ".syncsrv-client" / "state.json", oldState);
  std::vector<std::string> a = args(local);
  a.resize(a.size() - 2);  // no --client-id: the kept one counts
  ClientRun r = runClient(a, dir.str());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.report.at("downloaded").as_int64(), 3);
  auto state = boost::json::parse(ReadFile(local / ".syncsrv-client" / "state.json")).as_object();
  EXPECT_EQ(state.at("client_id").as_string(), "older-client");
  EXPECT_FALSE(state.contains("index"));
  auto clients = syncsrv::LoadClients((dir.path() / "data" / "logs").string()).clients;
  EXPECT_TRUE(clients.contains("older-client"));
}

// A protected project through the real server's password gate: without the
// password, or with a wrong one, the sync cannot run and writes nothing.
TEST_F(ClientSync, PasswordOfAProtectedProject) {
  WriteFile(root / "Vault_pw4vault_" / "content" / "secret.txt", "secret\n");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int code;
    std::string error;  // part of the error, empty when the sync runs
  };
  const Case cases[] = {
      {"no password", {}, 3, "needs a password"},
      {"wrong password", {"--password", "nope"}, 3, "password is wrong"},
      {"right password, folder name as PROJECT", {"--password", "pw4vault"}, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = dir.path() / ("vault-" + std::to_string(n++));
    auto a = args(local, c.extra);
    a[1] = c.code == 0 ? "Vault_pw4vault_" : "Vault";
    ClientRun r = runClient(a, dir.str());
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(local / "content" / "secret.txt"), "secret\n");
    } else {
      ASSERT_TRUE(r.report.contains("error")) << r.out;
      EXPECT_NE(std::string(r.report.at("error").as_string()).find(c.error), std::string::npos) << r.report;
      EXPECT_FALSE(fs::exists(local / "content"));
    }
  }
}

// The server on every address, the client given an IPv6 URL and --host for the instance.
TEST_F(ClientSync, IPv6UrlWithHost) {
  if (stopOrKill(*server, SIGTERM)) {
    ASSERT_TRUE(server->wait(10s));
  }
  std::string config = ReadFile(dir.path() / "config.yml");
  WriteFile(dir.path() / "config.yml", "server:\n  host: \"[::]\"\n" + config);
  server = std::make_unique<Process>(testsupport::ServerBinary(), std::vector<std::string>{}, dir.str(),
                                     std::map<std::string, std::string>{{"SERVER_PORT", std::to_string(port)}});
  if (!server->waitForPort(port, 10s)) GTEST_SKIP() << "no IPv6 here: " << server->err();
  const fs::path local = dir.path() / "local";
  ClientRun r = runClient({"http://[::1]:" + std::to_string(port), "Alpha", local.string(), "--host", "localhost",
                           "--json"},
                          dir.str());
  if (r.code == 3 && r.err.find("connect") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback: " << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(local / "content" / "sub" / "deep" / "big.bin"), big);
}

// A server that lists paths leading out of the folder, and serves one file
// whose bytes do not match its digest.
// A big file changed each way on the server: the next sync fetches about
// the changed bytes (counted in the access log), never the whole file.
TEST_F(ClientSync, ChangedBigFilesCostAboutTheirChangedBytes) {
  constexpr size_t kSize = 4 << 20, kEdit = 256 << 10;
  constexpr int64_t kSlack = 2 * (256 << 10) + (64 << 10);  // the chunks around an edit, and the lists
  const std::string original = testsupport::PseudoRandom(kSize, 1);
  const std::string fresh = testsupport::PseudoRandom(1 << 20, 2);
  const std::string patch = fresh.substr(0, kEdit);
  const std::string rel = "content/media/big.dat";
  struct Case {
    const char* name;
    std::string path;  // where the new version is listed
    std::string content;
    int64_t changed;   // bytes that cannot be found locally
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"(a) overwritten in the middle", rel, std::string(original).replace(kSize / 2, kEdit, patch), kEdit, {}},
      {"(b) inserted in the middle", rel, std::string(original).insert(kSize / 2, patch), kEdit, {}},
      {"(c) the start removed", rel, original.substr(kEdit), 0, {}},
      {"(d) appended", rel, original + fresh, 1 << 20, {}},
      {"(e) a changed copy elsewhere", "content/other/copy.dat",
       std::string(original).replace(kSize / 4, kEdit, patch), kEdit, {}},
      {"--no-delta", rel, std::string(original).replace(kSize / 2, kEdit, patch), kSize, {"--no-delta"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = dir.path() / ("local" + std::to_string(++n));
    std::error_code ec;
    fs::remove_all(root / "Alpha" / "content" / "other", ec);
    WriteFile(root / "Alpha" / rel, original);
    fs::remove(dir.path() / "data" / "json" / "Alpha.json", ec);  // the next list is built afresh
    ClientRun first = sync(local);
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(ReadFile(local / rel), original);

    WriteFile(root / "Alpha" / c.path, c.content);
    fs::remove(dir.path() / "data" / "json" / "Alpha.json", ec);
    const size_t before = clientRequests("/download_file/").size();
    ClientRun r = sync(local, c.extra);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(local / c.path), c.content);
    EXPECT_EQ(r.report.at("downloaded").as_int64(), 1);
    EXPECT_EQ(r.report.at("delivered").as_int64(), static_cast<int64_t>(c.content.size()));
    const bool delta = c.extra.empty();
    EXPECT_EQ(r.report.at("delta_files").as_int64(), delta ? 1 : 0) << r.err;

    // The log counts each answer's head too.
    const auto downloads = clientRequests("/download_file/");
    int64_t served = 0, heads = 0;
    for (size_t i = before; i < downloads.size(); ++i) {
      EXPECT_EQ(downloads[i].status, delta ? 206 : 200) << downloads[i].path;
      served += downloads[i].bytes;
      heads += 512;
    }
    EXPECT_GE(served, c.changed);
    EXPECT_LE(served, c.changed + (delta ? kSlack : 0) + heads);
    EXPECT_GE(r.report.at("bytes").as_int64(), served - heads);
    EXPECT_LE(r.report.at("bytes").as_int64(), served + (delta ? 64 << 10 : 0)) << "the chunk list stays small";
  }
  EXPECT_TRUE(clientRequests("/file_chunks/").size() >= 5u);
}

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
  // Killed on Windows: what a kill leaves behind must resume all the same.
  if (stopOrKill(first, SIGINT)) {
    EXPECT_EQ(first.wait(10s), 130);
  }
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

namespace hostile {

using Answer = std::function<asio::awaitable<void>(http::Context&)>;

// The value of `key` in a raw query, undecoded; empty when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  for (size_t start = 0; start <= query.size();) {
    const size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return {};
}

struct Listed {
  std::string path;
  std::string content;
  bool hashed = true;  // false: listed with an empty hash, as for a file the server could not hash
};

std::string listOf(const std::vector<Listed>& files) {
  boost::json::array list;
  for (const auto& f : files) {
    list.push_back(boost::json::object{{"relative_path", f.path},
                                       {"size", f.content.size()},
                                       {"mtime", 1700000000},
                                       {"hash", f.hashed ? client::Sha256Hex(f.content) : ""}});
  }
  return boost::json::serialize(list);
}

std::string changesAnswer(uint64_t revision, const std::vector<std::string>& projects) {
  boost::json::array names;
  for (const auto& p : projects) names.emplace_back(p);
  return boost::json::serialize(boost::json::object{{"full_resync", false},
                                                    {"has_changes", !projects.empty()},
                                                    {"project_password_required", boost::json::object{}},
                                                    {"projects", std::move(names)},
                                                    {"revision", revision},
                                                    {"server_time", "2026-01-01T00:00:00Z"}});
}

// A server of the project's own http::Server in the role of a hostile sync
// server: it lists what `list` gives, answers downloads with `download` and
// the change feed with `changes` (by default: revision 7, nothing new).
class Server {
 public:
  Server(std::function<std::string()> list, Answer download, Answer changes = nullptr, Answer chunks = nullptr) {
    if (chunks) router.handle("GET", "/file_chunks/:project/*filepath", {chunks});
    router.handle("GET", "/file_list/*project", {[this, list](http::Context& ctx) -> asio::awaitable<void> {
                    ++lists;
                    const std::string text = list();
                    co_await ctx.send(200, "application/json", text);
                  }});
    router.handle("GET", "/changes", {[this, changes](http::Context& ctx) -> asio::awaitable<void> {
                    ++polls;
                    if (changes) {
                      co_await changes(ctx);
                    } else {
                      const std::string body = changesAnswer(7, {});
                      co_await ctx.send(200, "application/json", body);
                    }
                  }});
    router.handle("POST", "/client_ping", {[](http::Context& ctx) -> asio::awaitable<void> {
                    co_await ctx.send(204, "", "");
                  }});
    router.handle("GET", "/download_file/:project/*filepath", {[this, download](http::Context& ctx) -> asio::awaitable<void> {
                    {
                      std::lock_guard lock(mu);
                      ranges.push_back(ctx.req.header("Range"));
                    }
                    co_await download(ctx);
                  }});
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router.serve(ctx); }, &port);
  }
  ~Server() {
    if (server) (void)server->shutdown(2s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::atomic<int> lists{0}, polls{0};
  std::mutex mu;  // guards ranges
  std::vector<std::string> ranges;  // the Range header of each download, "" for none
  http::Router router;
  unsigned short port = 0;
  std::unique_ptr<http::Server> server;
};

// Answers a download with the listed content of the file it names.
Answer serveFrom(std::map<std::string, std::string> files) {
  return [files](http::Context& ctx) -> asio::awaitable<void> {
    const std::string path = ctx.param("filepath").substr(1);
    auto it = files.find(path);
    const std::string body = it == files.end() ? "" : it->second;
    co_await ctx.send(it == files.end() ? 404 : 200, "application/octet-stream", body);
  };
}

// Answers with 64 KiB pieces, declared as `contentLength` bytes (chunked when
// empty), until the client hangs up or 64 MiB are out; counts what was sent.
Answer flood(std::string contentLength, std::shared_ptr<std::atomic<int64_t>> sent) {
  return [contentLength, sent](http::Context& ctx) -> asio::awaitable<void> {
    auto& w = *ctx.writer;
    if (!contentLength.empty()) w.header().set(boost::beast::http::field::content_length, contentLength);
    w.writeHeader(200);
    const std::string piece(64 << 10, 'x');
    while (*sent < (64 << 20)) {
      if (co_await w.write(piece)) co_return;
      if (co_await w.flush()) co_return;
      *sent += static_cast<int64_t>(piece.size());
    }
  };
}

// Answers `content` whole, one byte every 50 ms.
Answer trickle(std::string content) {
  return [content](http::Context& ctx) -> asio::awaitable<void> {
    auto& w = *ctx.writer;
    w.header().set(boost::beast::http::field::content_length, std::to_string(content.size()));
    w.writeHeader(200);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (char c : content) {
      if (co_await w.write(std::string_view(&c, 1))) co_return;
      if (co_await w.flush()) co_return;
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
}

// Answers the Range header `range` of a request for `body`: one range
// "bytes=A-B" exactly, several as the parts of a multipart answer.
asio::awaitable<void> answerRanges(http::Context& ctx, const std::string& range, const std::string& body) {
  // One range "bytes=A-B" answered exactly; several answered as parts.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::string_view rest = std::string_view(range).substr(6);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    const size_t dash = one.find('-');
    spans.emplace_back(std::stoull(std::string(one.substr(0, dash))), std::stoull(std::string(one.substr(dash + 1))));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto& h = ctx.writer->header();
  const std::string total = "/" + std::to_string(body.size());
  if (spans.size() == 1) {
    h.set("Content-Range", "bytes " + std::to_string(spans[0].first) + "-" + std::to_string(spans[0].second) + total);
    co_await ctx.send(206, "application/octet-stream",
                      body.substr(spans[0].first, spans[0].second - spans[0].first + 1));
    co_return;
  }
  std::string parts;
  for (const auto& [a, b] : spans) {
    parts += "\r\n--B\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + total + "\r\n\r\n";
    parts += body.substr(a, b - a + 1);
  }
  parts += "\r\n--B--\r\n";
  co_await ctx.send(206, "multipart/byteranges; boundary=B", parts);
}

// `content` cut as the server cuts it, by default with the server's sizes.
platform::ChunkList cut(const std::string& content, platform::ChunkParams params = {}) {
  return platform::ChunkBytes(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(content.data()), content.size()), params);
}

// The minimum chunk size of the chunk store kept in `local`, as saved: the
// first of its three sizes, after the magic line.
uint32_t storedMinSize(const fs::path& local) {
  const std::string store = ReadFile(local / ".syncsrv-client" / "chunks");
  const size_t at = store.find('\n') + 1;
  uint32_t min = 0;
  if (at > 0 && store.size() >= at + sizeof min) std::memcpy(&min, store.data() + at, sizeof min);
  return min;
}

}  // namespace hostile

// One-off syncs against servers that break the rules: every answer must stay
// inside what the list allows, and nothing may be written outside DIR.
TEST(ClientHostile, AnswersThatBreakTheListAreBounded) {
  const std::string ten = "0123456789";
  const std::string slow(4000, 's');
  struct Case {
    const char* name;
    std::vector<hostile::Listed> list;
    std::function<hostile::Answer(std::shared_ptr<std::atomic<int64_t>>)> download;
    std::vector<std::string> extraArgs;
    bool plantLinks;  // links in the state folder leading to files outside DIR
    int code;
    std::map<std::string, std::string> installed;
    std::vector<std::string> failed, refused;
    int64_t unverified;
  };
  const Case cases[] = {
      {"state-folder links leading outside", {{"a.txt", "alpha"}},
       [](auto) { return hostile::serveFrom({{"a.txt", "alpha"}}); }, {}, true, 0, {{"a.txt", "alpha"}}, {}, {}, 0},
      {"Content-Length far beyond the listed size", {{"ten.bin", ten}},
       [](auto sent) { return hostile::flood("10737418240", sent); }, {}, false, 1, {}, {"ten.bin"}, {}, 0},
      {"endless chunked body", {{"ten.bin", ten}}, [](auto sent) { return hostile::flood("", sent); }, {}, false, 1,
       {}, {"ten.bin"}, {}, 0},
      {"a body trickling in below the minimum rate", {{"slow.bin", slow}},
       [&](auto) { return hostile::trickle(slow); }, {"--min-rate", "1000/1"}, false, 1, {}, {"slow.bin"}, {}, 0},
      {"more entries than --max-entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       [](auto) { return hostile::serveFrom({{"a", "1"}, {"b", "2"}, {"c", "3"}}); }, {"--max-entries", "2"}, false, 3,
       {}, {}, {}, 0},
      {"duplicates: the same file twice, two contents under one path, an unhashed file",
       {{"dup.txt", "same"}, {"conflict.txt", "one"}, {"dup.txt", "same"}, {"conflict.txt", "two!"},
        {"nohash.txt", "unhashed", false}},
       [](auto) { return hostile::serveFrom({{"dup.txt", "same"}, {"conflict.txt", "one"}, {"nohash.txt", "unhashed"}}); },
       {}, false, 1, {{"dup.txt", "same"}, {"nohash.txt", "unhashed"}}, {}, {"conflict.txt"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sent = std::make_shared<std::atomic<int64_t>>(0);
    const std::string listText = hostile::listOf(c.list);
    hostile::Server server([&] { return listText; }, c.download(sent));
    ASSERT_TRUE(server.server);
    const fs::path local = dir.path() / "local";
    const fs::path outside = dir.path() / "outside.txt";
    WriteFile(outside, "not the client's\n");
    if (c.plantLinks) {
      const fs::path parts = local / ".syncsrv-client" / "parts";
      const client::PartFiles part = client::PartFilesFor(c.list[0].path);
      fs::create_directories(parts);
      if (!linkTo(outside, local / ".syncsrv-client" / (part.meta + ".new"))) continue;  // no links to plant here
      ASSERT_TRUE(linkTo(outside, local / ".syncsrv-client" / part.data));
    }
    std::vector<std::string> args = {server.url(), "P", local.string(), "--json"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ClientRun r = runClient(args, dir.str());

    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(strings(r.report, "failed"), c.failed) << r.err;
    EXPECT_EQ(strings(r.report, "refused"), c.refused) << r.err;
    EXPECT_EQ(r.report.contains("unverified") ? r.report.at("unverified").as_int64() : -1, c.unverified);
    std::map<std::string, std::string> got;
    ASSERT_TRUE(fs::is_directory(local / ".syncsrv-client"));
    for (const auto& e : fs::directory_iterator(local)) {
      if (e.path().filename() != ".syncsrv-client") got[e.path().filename().string()] = ReadFile(e.path());
    }
    EXPECT_EQ(got, c.installed);
    EXPECT_EQ(ReadFile(outside), "not the client's\n");
    for (const auto& e : fs::recursive_directory_iterator(local / ".syncsrv-client")) {
      if (e.is_regular_file()) {
        EXPECT_LE(e.file_size(), 64u << 10) << e.path() << " grew past the listed size";
      }
    }
    EXPECT_LT(*sent, 32 << 20) << "the client went on reading past the listed size";
  }
}

// Chunk lists that lie, or range answers that break the rules: the client
// refuses the delta and downloads the file whole, and never installs a mix.
TEST(ClientHostile, TamperedChunkListsFallBackToTheWholeFile) {
  const std::string before = testsupport::PseudoRandom(1536 << 10, 3);
  std::string after = before;
  after.replace(700000, 1000, testsupport::PseudoRandom(1000, 4));
  const platform::ChunkList oldList = hostile::cut(before), newList = hostile::cut(after);
  platform::ChunkList claimsAllLocal = oldList;  // the old chunks, passed off as the new version
  claimsAllLocal.sha256 = newList.sha256;
  // Each group's first chunk with one byte of its digest changed: the same
  // lengths and the same groups (a group ends by its last digest's first byte).
  platform::ChunkList oneByteOff = newList;
  for (size_t at = 0; const auto& g : platform::GroupChunks(newList.chunks)) {
    oneByteOff.chunks[at].digest[7] ^= 1;
    at += g.count;
  }
  std::string overlong = syncsrv::ChunkListJSON(newList);
  overlong.insert(1, "\"pad\":\"" + std::string(client::MaxChunkListBytes(after.size()), 'x') + "\",");
  auto untiledJson = boost::json::parse(syncsrv::ChunkListJSON(newList)).as_object();
  auto& lastLength = untiledJson["lengths"].as_array().back();
  lastLength = lastLength.to_number<int64_t>() - 1;
  const std::string untiled = boost::json::serialize(untiledJson);

  // The server's answers by groups (?groups=1) and for some groups' chunks (?chunks=...).
  using Answerer = std::function<std::string(const std::string& query)>;
  auto byGroups = [](const platform::ChunkList& groups, const platform::ChunkList& chunks) -> Answerer {
    return [groups, chunks](const std::string& query) {
      if (query.starts_with("groups=")) return syncsrv::ChunkGroupsJSON(groups);
      auto spans = syncsrv::ParseChunkSpans(query.substr(query.find('=') + 1), chunks.chunks.size());
      return spans ? syncsrv::ChunkSpansJSON(chunks, *spans) : std::string("{}");
    };
  };
  auto always = [](std::string body) -> Answerer { return [body](const std::string&) { return body; }; };
  struct Case {
    const char* name;
    Answerer chunkList;
    bool rangesAnsweredWhole;  // else each Range is answered with its bytes
    bool delta;                // the change arrives as a delta
    const char* message;       // in the client's messages; empty: none expected
  };
  const Case cases[] = {
      {"honest, by groups", byGroups(newList, newList), false, true, ""},
      {"honest, the whole list whatever the query", always(syncsrv::ChunkListJSON(newList)), false, true, ""},
      {"the old groups passed off as the new file", byGroups(claimsAllLocal, newList), false, false,
       "does not match the listed SHA-256"},
      {"a group's chunks that do not make it up", byGroups(newList, claimsAllLocal), false, false, "refused"},
      {"the old chunks passed off as the new file", always(syncsrv::ChunkListJSON(claimsAllLocal)), false, false,
       "does not match the listed SHA-256"},
      {"lengths that do not tile the file", always(untiled), false, false, "do not tile"},
      {"a list past the bound", always(overlong), false, false, ""},
      {"ranges answered with the whole file", byGroups(newList, newList), true, false, "ranges answered 200"},
      {"a group's chunk digests with one byte changed", byGroups(newList, oneByteOff), false, false,
       "do not match its digest"},
      // Sizes the client does not take: the whole file instead, and the store keeps its own sizes.
      {"a minimum below 2 KiB", always(syncsrv::ChunkListJSON(hostile::cut(after, {1024, 8192, 65536}))), false,
       false, "outside those the client takes"},
      {"an average below 8 KiB", always(syncsrv::ChunkListJSON(hostile::cut(after, {2048, 4096, 65536}))), false,
       false, "outside those the client takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<bool> changed{false};
    std::atomic<int> wholeAnswers{0};
    hostile::Answer download = [&](http::Context& ctx) -> asio::awaitable<void> {
      const std::string& body = changed ? after : before;
      const std::string range = ctx.req.header("Range");
      if (range.empty() || c.rangesAnsweredWhole) {
        ++wholeAnswers;
        co_await ctx.send(200, "application/octet-stream", body);
        co_return;
      }
      co_await hostile::answerRanges(ctx, range, body);
    };
    hostile::Answer chunks = [&](http::Context& ctx) -> asio::awaitable<void> {
      const std::string body = c.chunkList(ctx.req.rawQuery);
      co_await ctx.send(200, "application/json", body);
    };
    const std::string listBefore = hostile::listOf({{"big.bin", before}});
    const std::string listAfter = hostile::listOf({{"big.bin", after}});
    hostile::Server server([&] { return changed ? listAfter : listBefore; }, download, nullptr, chunks);
    ASSERT_TRUE(server.server);
    const fs::path local = dir.path() / "local";
    const std::vector<std::string> args = {server.url(), "P", local.string(), "--json"};
    ASSERT_EQ(runClient(args, dir.str()).code, 0);
    changed = true;
    wholeAnswers = 0;
    ClientRun r = runClient(args, dir.str());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(local / "big.bin"), after);
    EXPECT_EQ(r.report.at("delta_files").as_int64(), c.delta ? 1 : 0);
    EXPECT_EQ(wholeAnswers.load(), c.delta ? 0 : c.rangesAnsweredWhole ? 2 : 1);
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(hostile::storedMinSize(local), platform::ChunkParams{}.minSize) << "the store's sizes changed";
  }
}

// A delta whose list lies about the chunks it fetches still puts the right
// file in place (its SHA-256 is checked), but the store must then hold the
// chunks of the bytes written, not the claims: an exact copy of the file
// afterwards costs its list by groups and nothing else.
TEST(ClientHostile, TheStoreRecordsTheChunksWrittenNotTheListsClaims) {
  TempDir dir;
  const std::string before = testsupport::PseudoRandom(1536 << 10, 3);
  std::string after = before;
  after.replace(700000, 1000, testsupport::PseudoRandom(1000, 4));
  const platform::ChunkList oldList = hostile::cut(before), newList = hostile::cut(after);
  // The chunks the old version lacks, listed under other digests.
  std::set<platform::ChunkDigest> held;
  for (const auto& c : oldList.chunks) held.insert(c.digest);
  platform::ChunkList lying = newList;
  for (auto& c : lying.chunks) {
    if (!held.contains(c.digest)) c.digest[3] ^= 0xff;
  }
  const auto liedAbout = std::count_if(newList.chunks.begin(), newList.chunks.end(),
                                  [&](const platform::Chunk& c) { return !held.contains(c.digest); });
  ASSERT_GT(liedAbout, 0);

  std::atomic<int> version{1};  // 1: before; 2: after, told by a lying list; 3: after, and a copy of it
  hostile::Answer download = [&](http::Context& ctx) -> asio::awaitable<void> {
    const std::string& body = version == 1 ? before : after;
    const std::string range = ctx.req.header("Range");
    if (range.empty()) {
      co_await ctx.send(200, "application/octet-stream", body);
    } else {
      co_await hostile::answerRanges(ctx, range, body);
    }
  };
  hostile::Answer chunks = [&](http::Context& ctx) -> asio::awaitable<void> {
    const std::string query = ctx.req.rawQuery;
    std::string body;
    if (version == 2) {
      body = syncsrv::ChunkListJSON(lying);
    } else if (query.starts_with("groups=")) {
      body = syncsrv::ChunkGroupsJSON(newList);
    } else {
      body = syncsrv::ChunkSpansJSON(newList, *syncsrv::ParseChunkSpans(query.substr(query.find('=') + 1),
                                                                         newList.chunks.size()));
    }
    co_await ctx.send(200, "application/json", body);
  };
  hostile::Server server(
      [&] {
        if (version == 1) return hostile::listOf({{"big.bin", before}});
        if (version == 2) return hostile::listOf({{"big.bin", after}});
        return hostile::listOf({{"big.bin", after}, {"copy.bin", after}});
      },
      download, nullptr, chunks);
  ASSERT_TRUE(server.server);
  const fs::path local = dir.path() / "local";
  const std::vector<std::string> args = {server.url(), "P", local.string(), "--json"};
  ASSERT_EQ(runClient(args, dir.str()).code, 0);
  version = 2;
  ClientRun lied = runClient(args, dir.str());
  ASSERT_EQ(lied.code, 0) << lied.err;
  ASSERT_EQ(ReadFile(local / "big.bin"), after);
  ASSERT_EQ(lied.report.at("delta_files").as_int64(), 1) << "the lying list still makes a delta";

  version = 3;
  ClientRun copy = runClient(args, dir.str());
  ASSERT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(ReadFile(local / "copy.bin"), after);
  EXPECT_EQ(copy.report.at("delta_files").as_int64(), 1);
  EXPECT_EQ(copy.report.at("reused").as_int64(), static_cast<int64_t>(after.size()));
  EXPECT_LT(copy.report.at("bytes").as_int64(), 2048) << "the copy cost more than its list by groups";
}

// Chunk lists past what their file allows, sent on and on: each is refused at
// its head, at the first entry past the bound its file's size sets, or at a
// declared length past the byte bound, after reading a small prefix of it.
TEST(ClientHostile, ChunkListsPastWhatTheirFileAllowsAreRefusedEarly) {
  const std::string before = testsupport::PseudoRandom(1536 << 10, 3);
  constexpr uint64_t k8GiB = uint64_t{8} << 30, k64MiB = 64 << 20;
  const std::string claimedHash(64, 'a');
  auto head = [&](uint32_t min, uint32_t avg, uint32_t max, uint64_t size) {
    return R"({"chunker":"gear-fastcdc-v1","digest":"sha256-128","min_size":)" + std::to_string(min) +
           R"(,"avg_size":)" + std::to_string(avg) + R"(,"max_size":)" + std::to_string(max) +
           R"(,"size":)" + std::to_string(size) + R"(,"sha256":")" + claimedHash + R"(",)";
  };
  struct Case {
    const char* name;
    uint64_t claimed;           // the size the file list gives the file
    std::string start, entry;   // the list: `start`, then `entry` over and over
    std::string contentLength;  // declared, or empty for a chunked answer
    const char* message;
  };
  const Case cases[] = {
      {"an 8 GiB file's list of 64-byte chunks", k8GiB, head(64, 128, 256, k8GiB) + R"("lengths":[)", "64,", "",
       "outside those the client takes"},
      {"sound sizes, then chunks below the minimum", k8GiB, head(8192, 16384, 65536, k8GiB) + R"("lengths":[)",
       "64,", "", "a chunk of a length the sizes do not allow"},
      {"the entries before the sizes", k8GiB, R"({"lengths":[)", "64,", "", "a chunk of a length the sizes do not allow"},
      {"more chunks than 64 MiB hold", k64MiB, head(8192, 16384, 65536, k64MiB) + R"("lengths":[)", "8192,", "",
       "do not tile the file"},
      {"groups of more chunks than 64 MiB hold", k64MiB, head(8192, 16384, 65536, k64MiB) + R"("group_chunks":[)",
       "256,", "", "more chunks than the sizes allow"},
      {"more digests than 64 MiB hold", k64MiB, head(16384, 32768, 65536, k64MiB) + R"("digests":")", "AAAA", "",
       "digests do not match its lengths"},
      {"a declared length past the bound", k64MiB, head(8192, 16384, 65536, k64MiB) + R"("lengths":[)", "8192,",
       std::to_string(64 << 20), "larger than its file allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<bool> changed{false};
    auto sent = std::make_shared<std::atomic<int64_t>>(0);
    hostile::Answer download = [&](http::Context& ctx) -> asio::awaitable<void> {
      if (changed) {
        co_await ctx.send(404, "application/json", R"({"error":"file not found"})");
      } else {
        co_await ctx.send(200, "application/octet-stream", before);
      }
    };
    hostile::Answer chunks = [&](http::Context& ctx) -> asio::awaitable<void> {
      auto& w = *ctx.writer;
      if (!c.contentLength.empty()) w.header().set(boost::beast::http::field::content_length, c.contentLength);
      w.writeHeader(200);
      std::string piece = c.start;
      while (piece.size() < (64 << 10)) piece += c.entry;
      while (*sent < (64 << 20)) {
        if (co_await w.write(piece)) co_return;
        if (co_await w.flush()) co_return;
        *sent += static_cast<int64_t>(piece.size());
        piece.clear();
        while (piece.size() < (64 << 10)) piece += c.entry;
      }
    };
    const std::string listBefore = hostile::listOf({{"big.bin", before}});
    const std::string listAfter = boost::json::serialize(boost::json::array{boost::json::object{
        {"relative_path", "big.bin"}, {"size", c.claimed}, {"mtime", 1700000000}, {"hash", claimedHash}}});
    hostile::Server server([&] { return changed ? listAfter : listBefore; }, download, nullptr, chunks);
    ASSERT_TRUE(server.server);
    const fs::path local = dir.path() / "local";
    const std::vector<std::string> args = {server.url(), "P", local.string(), "--json"};
    ASSERT_EQ(runClient(args, dir.str()).code, 0);
    changed = true;
    ClientRun r = runClient(args, dir.str());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(strings(r.report, "failed"), std::vector<std::string>{"big.bin"});
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // What the client read of the list: the first piece or two, not the
    // list; the server could send little more than the sockets hold.
    EXPECT_LT(r.report.at("bytes").as_int64(), 256 << 10);
    EXPECT_LT(*sent, 16 << 20);
    EXPECT_EQ(ReadFile(local / "big.bin"), before);
  }
}

// Files from 1 MiB on are asked for their chunk list; smaller ones are not.
TEST(ClientHostile, ChunkListsAreAskedForFilesFromOneMiB) {
  TempDir dir;
  const std::string at = testsupport::PseudoRandom(1 << 20, 5), below = at.substr(1);
  std::atomic<bool> changed{false};
  auto version = [&](const std::string& s) { return changed ? "new" + s.substr(3) : s; };
  std::mutex mu;  // guards asked
  std::vector<std::string> asked;
  hostile::Answer chunks = [&](http::Context& ctx) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      asked.push_back(ctx.param("filepath"));
    }
    co_await ctx.send(404, "application/json", R"({"error":"no chunks for small files"})");
  };
  hostile::Answer download = [&](http::Context& ctx) -> asio::awaitable<void> {
    const std::string body = version(ctx.param("filepath") == "/at.bin" ? at : below);
    co_await ctx.send(200, "application/octet-stream", body);
  };
  hostile::Server server(
      [&] { return hostile::listOf({{"at.bin", version(at)}, {"below.bin", version(below)}}); }, download, nullptr,
      chunks);
  ASSERT_TRUE(server.server);
  const std::vector<std::string> args = {server.url(), "P", (dir.path() / "local").string(), "--json"};
  ASSERT_EQ(runClient(args, dir.str()).code, 0);
  changed = true;
  ClientRun r = runClient(args, dir.str());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.path() / "local" / "at.bin"), version(at));
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"/at.bin"});
}

// --watch against change feeds that answer at once: polls and syncs stay few.
TEST(ClientHostile, WatchBacksOffFromQuickAnswers_Slow) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> projects;  // named by each answer
    bool newRevisionEachTime;
    int maxPolls, maxLists;
  };
  const Case cases[] = {
      {"nothing new, at once", [] { return std::vector<std::string>{}; }, false, 8, 1},
      {"the project again, same revision", [] { return std::vector<std::string>{"P"}; }, false, 8, 2},
      {"the project, a new revision each time", [] { return std::vector<std::string>{"P"}; }, true, 200, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto revision = std::make_shared<std::atomic<uint64_t>>(7);
    hostile::Server server([] { return hostile::listOf({{"a.txt", "alpha"}}); },
                           hostile::serveFrom({{"a.txt", "alpha"}}),
                           [&c, revision](http::Context& ctx) -> asio::awaitable<void> {
                             const uint64_t rev = c.newRevisionEachTime ? ++*revision : revision->load();
                             const std::string body = hostile::changesAnswer(rev, c.projects());
                             co_await ctx.send(200, "application/json", body);
                           });
    ASSERT_TRUE(server.server);
    Process watcher(SYNCSRV_CLIENT_BIN, {server.url(), "P", (dir.path() / "local").string(), "--watch", "--json"},
                    dir.str());
    ASSERT_TRUE(pollFor([&] { return fs::exists(dir.path() / "local" / "a.txt"); }, 10s)) << watcher.err();
    // Watched for a fixed while: what counts is how often it asks meanwhile.
    std::this_thread::sleep_for(3s);
    if (stopOrKill(watcher, SIGTERM)) {
      EXPECT_EQ(watcher.wait(10s), 0);
    }
    EXPECT_LE(server.polls.load(), c.maxPolls);
    EXPECT_LE(server.lists.load(), c.maxLists);
  }
}

// The feed names projects by their public names: a watcher given the folder
// name of a protected project ("Secret_pw1_") still sees its changes.
TEST(ClientHostile, WatchFollowsAProjectNamedByItsFolder) {
  TempDir dir;
  std::atomic<uint64_t> revision{1};
  std::atomic<int> version{1};
  std::mutex mu;  // guards filters
  std::vector<std::string> filters;
  auto content = [&] { return version == 1 ? std::string("one") : std::string("two"); };
  hostile::Server server(
      [&] { return hostile::listOf({{"v.txt", content()}}); },
      [&](http::Context& ctx) -> asio::awaitable<void> {
        const std::string body = content();
        co_await ctx.send(200, "application/octet-stream", body);
      },
      // The filter as the server applies it: lower-case public names.
      [&](http::Context& ctx) -> asio::awaitable<void> {
        const uint64_t since = std::stoull("0" + hostile::queryValue(ctx.req.rawQuery, "since"));
        const std::string wait = hostile::queryValue(ctx.req.rawQuery, "wait");
        const std::string filter = hostile::queryValue(ctx.req.rawQuery, "projects");
        {
          std::lock_guard lock(mu);
          filters.push_back(filter);
        }
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 250 && wait != "0" && revision == since; ++i) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        std::vector<std::string> named;
        if (revision != since && (filter == "Secret" || filter == "secret")) named.push_back("Secret");
        const std::string body = hostile::changesAnswer(revision, named);
        co_await ctx.send(200, "application/json", body);
      });
  ASSERT_TRUE(server.server);
  const fs::path local = dir.path() / "local";
  Process watcher(SYNCSRV_CLIENT_BIN, {server.url(), "Secret_pw1_", local.string(), "--watch", "--json"}, dir.str());
  ASSERT_TRUE(pollFor([&] { return fs::exists(local / "v.txt") && ReadFile(local / "v.txt") == "one"; }, 10s))
      << watcher.err();
  version = 2;
  ++revision;
  EXPECT_TRUE(pollFor([&] { return ReadFile(local / "v.txt") == "two"; }, 10s)) << watcher.err();
  if (stopOrKill(watcher, SIGTERM)) {
    EXPECT_EQ(watcher.wait(10s), 0);
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(filters.empty());
  EXPECT_EQ(filters.back(), "Secret") << "the filter names the public name";
}

// Parts in the state folder that no later sync would resume are removed at the
// end of a sync: those of files the list dropped, of an older version of a file
// now in place, and delta assemblies a crash left. The part of a download that
// failed in this very sync stays, to be resumed; a file the client did not
// make stays too.
TEST(ClientHostile, PartsNoLongerWantedAreRemovedAtTheEndOfASync) {
  TempDir dir;
  const std::string slow(4000, 's');
  const std::string current = "current content";
  const std::string listText = hostile::listOf({{"current.txt", current}, {"slow.bin", slow}});
  const hostile::Answer trickled = hostile::trickle(slow);
  hostile::Server server([&] { return listText; }, trickled);
  ASSERT_TRUE(server.server);
  const fs::path local = dir.path() / "local";
  const fs::path state = local / ".syncsrv-client";
  WriteFile(local / "current.txt", current);
  struct Planted {
    const char* name;
    std::string path;
    std::string metaHash;  // empty: no meta file
    std::string extension;  // the part files to plant: "part" (data and meta) or "delta"
    bool stays;
  };
  const Planted planted[] = {
      {"a file the list no longer names", "gone.bin", client::Sha256Hex("gone"), "part", false},
      {"an older version of a file now in place", "current.txt", client::Sha256Hex("older"), "part", false},
      {"a delta assembly left by a crash", "current.txt", "", "delta", false},
      {"the download that fails in this sync", "slow.bin", client::Sha256Hex(slow), "part", true},
  };
  for (const auto& p : planted) {
    const client::PartFiles part = client::PartFilesFor(p.path);
    if (p.extension == "delta") {
      WriteFile(state / part.delta, "assembled");
    } else {
      WriteFile(state / part.data, "some bytes");
      WriteFile(state / part.meta, p.metaHash + "\n\n");
    }
  }
  WriteFile(state / "parts" / "README", "not the client's");

  ClientRun r = runClient({server.url(), "P", local.string(), "--json", "--min-rate", "1000/1", "--delete"},
                          dir.str());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(strings(r.report, "failed"), std::vector<std::string>{"slow.bin"}) << r.err;
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    const client::PartFiles part = client::PartFilesFor(p.path);
    if (p.extension == "delta") {
      EXPECT_EQ(fs::exists(state / part.delta), p.stays);
    } else {
      EXPECT_EQ(fs::exists(state / part.data), p.stays);
      EXPECT_EQ(fs::exists(state / part.meta), p.stays);
    }
  }
  EXPECT_TRUE(fs::exists(state / "parts" / "README"));
  EXPECT_EQ(ReadFile(local / "current.txt"), current);
}

namespace hostile {

// A server that takes connections and holds every request without a word
// until it goes; with `answerFeedAndPing`, it first answers the change feed
// (keeping the connection) and the ping (then closing it).
class Mute {
 public:
  explicit Mute(bool answerFeedAndPing) : answer_(answerFeedAndPing), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Mute() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  unsigned short port = 0;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string head = buf.substr(0, n);
      buf.erase(0, n);
      std::string reply;
      if (answer_ && head.starts_with("GET /changes")) {
        const std::string body = changesAnswer(7, {});
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      } else if (answer_ && head.starts_with("POST /client_ping")) {
        reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      } else {
        // Held: the socket stays open, and nothing is ever read or written again.
        held_.push_back(std::move(socket));
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec || head.starts_with("POST")) co_return;
    }
  }

  bool answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

}  // namespace hostile

// A server that takes the connection and holds the request without a word
// costs a one-off sync one head timeout: neither the ping ahead of the sync
// nor the repeat of a request on a fresh connection gets a second one.
TEST(ClientHostile, ASilentServerCostsOneHeadTimeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHeadTimeout = 2s;
  struct Case {
    const char* name;
    bool answerFeedAndPing;
  };
  const Case cases[] = {
      {"nothing is ever answered", false},
      {"the feed is answered, the list on the same connection never", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    hostile::Mute server(c.answerFeedAndPing);
    const auto start = Clock::now();
    ClientRun r = runClient({server.url(), "P", (dir.path() / "local").string(), "--json", "--head-timeout",
                             std::to_string(kHeadTimeout.count())},
                            dir.str());
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
    EXPECT_LT(took, 2 * kHeadTimeout) << "took "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}
