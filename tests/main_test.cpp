// The real binary as a child process: flags, start-up failures, serving, stop.
#include "platform/host.hpp"
#include "platform/path_error.hpp"
#include "support/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testsupport::Process;
using testsupport::TempDir;

std::string configFor(const TempDir& dir, const std::string& syncRoot = "") {
  std::string root = syncRoot.empty() ? (dir.path() / "data" / "root").string() : syncRoot;
  return "instances:\n"
         "  - hosts: [localhost]\n"
         "    paths:\n"
         "      sync_root: " + root + "\n" +
         "      json_output_dir: " + (dir.path() / "data" / "json").string() + "\n" +
         "      logs_dir: " + (dir.path() / "data" / "logs").string() + "\n";
}

// A stop request on Windows is a console event sent to the child's process
// group; under wine a process the tests start has no console to send it
// through (the event fails with an access error). The shell test
// console_stop_test.sh stops the Windows build with an interrupt from outside.
constexpr const char* kNoConsoleStop = "wine cannot send a console stop event to a child process";

// "syncsrv <version>", then " (git <revision>)" when built from a checkout.
std::regex versionLine() {
  std::string version = SYNCSRV_EXPECTED_VERSION;
  std::string escaped;
  for (char ch : version) escaped += ch == '.' ? std::string("\\.") : std::string(1, ch);
  return std::regex("syncsrv " + escaped + "( \\(git [0-9a-f]{4,}(-dirty)?\\))?\n");
}

TEST(Main, FlagsHelpAndErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string errStart;
    bool version = false;  // the version line on stdout instead of the usage on stderr
  };
  const Case cases[] = {
      {"help", {"-h"}, 0, "Usage of "},
      {"help long", {"--help"}, 0, "Usage of "},
      {"unknown option", {"-nowatcher"}, 2, "flag provided but not defined: -nowatcher\nUsage of "},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config\n"},
      {"version", {"-version"}, 0, "", true},
      {"version before any configuration", {"--version", "-config", "/nonexistent"}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(testsupport::ServerBinary(), c.args, dir.str());
    EXPECT_EQ(p.wait(10s), c.code);
    EXPECT_TRUE(p.err().starts_with(c.errStart)) << p.err();
    if (c.version) {
      EXPECT_TRUE(std::regex_match(p.out(), versionLine())) << p.out();
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_EQ(p.out(), "");
      for (const char* entry : {"-config string", "-no-watcher", "-version\n"})
        EXPECT_NE(p.err().find(entry), std::string::npos) << entry << " missing in " << p.err();
    }
  }
}

TEST(Main, StartFailures) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "blocker", "a file, not a directory");
  testsupport::WriteFile(dir.path() / "bad" / "config.yml", configFor(dir, (dir.path() / "blocker" / "root").string()));
  testsupport::WriteFile(dir.path() / "good" / "config.yml", configFor(dir));
  // A registry file the server cannot read: a directory in its place keeps root out too.
  const auto blockedLogs = dir.path() / "blocked-logs";
  std::filesystem::create_directories(blockedLogs / "clients.json" / "x");
  testsupport::WriteFile(dir.path() / "unreadable" / "config.yml",
                         "instances:\n  - hosts: [localhost]\n    paths:\n      sync_root: " +
                             (dir.path() / "data" / "root").string() + "\n      logs_dir: " + blockedLogs.string() +
                             "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no configuration anywhere", {}, {}, "[WARN] keine config.yml gefunden; verwende Defaults\n",
       "runtime init failed: no instances configured\n"},
      {"conversion failure", {"-config", "good"}, {{"SERVER_PORT", "80x"}}, "",
       "config load failed: 1 error(s) decoding:\n\n* cannot parse 'server.port' as int: "},
      {"sync root cannot be created", {"--config=bad"}, {}, "",
       "create sync root for instance localhost: mkdir " + (dir.path() / "blocker").string() + ": not a directory\n"},
      {"registry file cannot be read", {"-config", "unreadable"}, {}, "",
       "runtime init failed: instance localhost: init clients store failed: client registry: open " +
           platform::DisplayPath((blockedLogs / "clients.json").generic_string()) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(testsupport::ServerBinary(), c.args, dir.str(), c.env);
    EXPECT_EQ(p.wait(10s), 1);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_TRUE(p.err().starts_with(c.err)) << p.err();
  }
}

TEST(Main, ServesAndStopsGracefully) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  unsigned short port = testsupport::FreePort();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
    auto r = testsupport::Request(port, "GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "root"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "json"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "logs"));
    if (platform::kWindows) GTEST_SKIP() << "served; the stop: " << kNoConsoleStop;
    p.signal(sig);
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_EQ(p.err(), "");
  }
}

// Under a service manager: READY=1 once the port accepts connections, a
// keep-alive while the io threads answer, STOPPING=1 when a stop begins. A
// server that cannot listen says why and never reports ready.
TEST(Main, ReportsToTheServiceManager) {
#ifndef SYNCSRV_HAVE_SYSTEMD
  GTEST_SKIP() << "built without libsystemd: no reports to a manager";
#endif
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  const unsigned short port = testsupport::FreePort();
  testsupport::NotifySocket manager(dir.path() / "notify");
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(),
            {{"SERVER_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}});
  std::string seen;
  ASSERT_TRUE(manager.waitFor("READY=1", 10s, &seen)) << seen << p.err();
  auto r = testsupport::Request(port, "GET", "/health");  // no retry: ready means accepting
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 10s, &seen)) << seen;

  testsupport::NotifySocket secondManager(dir.path() / "notify2");
  Process second(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(),
                 {{"SERVER_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", secondManager.path()}});
  std::string secondSeen;
  EXPECT_TRUE(secondManager.waitFor(
      "STATUS=listen failed: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use", 10s,
      &secondSeen))
      << secondSeen;
  second.signal(SIGTERM);
  EXPECT_TRUE(secondManager.waitFor("STOPPING=1", 10s, &secondSeen)) << secondSeen;
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_EQ(secondSeen.find("READY=1"), std::string::npos) << secondSeen;

  p.signal(SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1", 10s, &seen)) << seen;
  EXPECT_EQ(p.wait(20s), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(Main, ListenFailureKeepsRunningUntilInterrupt) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  unsigned short port = testsupport::FreePort();
  Process first(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(first.waitForPort(port, 10s));
  Process second(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  const std::string want = "listen: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n";
  for (int i = 0; i < 500 && second.err() != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.err(), want);
  EXPECT_FALSE(second.wait(200ms));
  if (platform::kWindows) GTEST_SKIP() << "kept running; the stop: " << kNoConsoleStop;
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(20s), 0);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(20s), 0);
}

}  // namespace

namespace {

// The last "revision" in a run of concatenated answers.
uint64_t revisionOf(const std::string& answers) {
  auto pos = answers.rfind("\"revision\":");
  return pos == std::string::npos ? 0 : std::stoull(answers.substr(pos + 11));
}

// Changes made on disk reach the index and the change feed through the watcher,
// and only through it.
TEST(Main, WatcherPicksUpDiskChanges_Slow) {
  for (bool watcher : {true, false}) {
    SCOPED_TRACE(watcher);
    TempDir dir;
    testsupport::WriteFile(dir.path() / "config.yml", configFor(dir) + "watcher:\n  debounce_seconds: 1\n");
    testsupport::WriteFile(dir.path() / "data" / "root" / "Alpha" / "content" / "a.txt", "a");
    unsigned short port = testsupport::FreePort();
    std::vector<std::string> args;
    if (!watcher) args.push_back("-no-watcher");
    Process p(testsupport::ServerBinary(), args, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
    // The initial refresh writes the index without announcing anything; the
    // instance-wide index is its last step (before it, a new folder would
    // still be picked up by the refresh itself).
    const auto index = dir.path() / "data" / "json" / "Alpha.json";
    const auto all = dir.path() / "data" / "json" / "..json";
    for (int i = 0; i < 1000 && !std::filesystem::exists(all); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(index));

    testsupport::WriteFile(dir.path() / "data" / "root" / "Alpha" / "content" / "new.txt", "new");
    std::filesystem::create_directories(dir.path() / "data" / "root" / "Beta" / "content");
    if (watcher) {
      // Beta (created directly under the root) and Alpha (debounced) may arrive in
      // separate revisions; follow the feed until both have been announced.
      std::string seen;
      for (int i = 0; i < 10 && (seen.find("\"Alpha\"") == std::string::npos || seen.find("\"Beta\"") == std::string::npos); ++i) {
        auto r = testsupport::Request(port, "GET", "/changes?since=" + std::to_string(i == 0 ? 0 : revisionOf(seen)) + "&wait=5");
        ASSERT_TRUE(r);
        seen += r->body;
      }
      EXPECT_NE(seen.find("\"Alpha\""), std::string::npos) << seen;
      EXPECT_NE(seen.find("\"Beta\""), std::string::npos) << seen;
      EXPECT_NE(testsupport::ReadFile(index).find("content/new.txt"), std::string::npos);
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "json" / "Beta.json"));
    } else {
      auto r = testsupport::Request(port, "GET", "/changes?since=0&wait=3");
      ASSERT_TRUE(r);
      EXPECT_NE(r->body.find("\"has_changes\":false"), std::string::npos) << r->body;
      EXPECT_EQ(testsupport::ReadFile(index).find("content/new.txt"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "json" / "Beta.json"));
    }
    if (platform::kWindows) continue;  // no stop reaches it there (kNoConsoleStop): the scope ends it
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
  }
}

// A tree moved into a project from outside the sync root is watched throughout:
// a file appended to deep inside it afterwards is re-indexed and announced.
TEST(Main, WatcherFollowsATreeMovedIntoAProject_Slow) {
  TempDir dir, outside;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir) + "watcher:\n  debounce_seconds: 1\n");
  const auto content = dir.path() / "data" / "root" / "Alpha" / "content";
  testsupport::WriteFile(content / "a.txt", "a");
  testsupport::WriteFile(outside.path() / "tree" / "sub" / "mid.txt", "mid");
  unsigned short port = testsupport::FreePort();
  Process p(testsupport::ServerBinary(), {}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  const auto index = dir.path() / "data" / "json" / "Alpha.json";
  const auto all = dir.path() / "data" / "json" / "..json";
  for (int i = 0; i < 1000 && !std::filesystem::exists(all); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(index));

  // Follows the feed from `since` until Alpha's index lists mid.txt with `size` (bounded).
  auto waitForIndex = [&](uint64_t since, int size) {
    const std::regex want("\"content/tree/sub/mid\\.txt\",\\s*\"size\":\\s*" + std::to_string(size) + ",");
    for (int i = 0; i < 10; ++i) {
      if (std::regex_search(testsupport::ReadFile(index), want)) return since;
      auto r = testsupport::Request(port, "GET", "/changes?since=" + std::to_string(since) + "&wait=3");
      if (!r) break;
      since = std::max(since, revisionOf(r->body));
    }
    ADD_FAILURE() << "no mid.txt of " << size << " bytes in " << testsupport::ReadFile(index);
    return since;
  };
  std::filesystem::rename(outside.path() / "tree", content / "tree");
  uint64_t since = waitForIndex(0, 3);
  // The move also moved the folder's time: let the poll's re-index of it (every
  // 2 s) pass first, so that only the watches can report the append below.
  for (int i = 0; i < 10; ++i) {
    auto r = testsupport::Request(port, "GET", "/changes?since=" + std::to_string(since) + "&wait=3");
    ASSERT_TRUE(r);
    if (r->body.find("\"has_changes\":false") != std::string::npos) break;
    since = revisionOf(r->body);
  }
  {
    std::ofstream out(content / "tree" / "sub" / "mid.txt", std::ios::binary | std::ios::app);
    out << " appended";
  }
  (void)waitForIndex(since, 12);
  if (platform::kWindows) return;  // no stop reaches it there (kNoConsoleStop): the scope ends it
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace

namespace {

// Open descriptors of a process.
size_t openDescriptors(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Open descriptors once connections that were ending have ended.
size_t settledDescriptors(int pid) {
  size_t last = openDescriptors(pid);
  for (int same = 0, i = 0; same < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const size_t now = openDescriptors(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A connection that sends a request head and keeps the socket.
struct OpenRequest {
  asio::io_context ioc;
  asio::ip::tcp::socket sock{ioc};
  OpenRequest(unsigned short port, const std::string& raw) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock, asio::buffer(raw));
  }
  // Everything the server sends until it closes.
  std::string rest() {
    std::string all;
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      all.append(buf, n);
    }
    return all;
  }
};

std::string head(const std::string& requestLine, const std::string& fields = "") {
  return requestLine + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

// Hostile requests, one connection each: every one gets its answer (or the
// connection closed), and the server goes on answering others.
TEST(Main, HostileRequestsNeverStopTheServer) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir) + "limits:\n  header_timeout_seconds: 1\n");
  const std::string file(400 * 1024, 'r');
  testsupport::WriteFile(dir.path() / "data" / "root" / "P" / "content" / "big.bin", file);
  unsigned short port = testsupport::FreePort();
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();

  std::string manyRanges = "bytes=0-0";
  for (int i = 0; i < 1000; ++i) manyRanges += ",0-0";
  std::string hundredRanges = "bytes=0-0";
  for (int i = 1; i < 100; ++i) hundredRanges += "," + std::to_string(i) + "-" + std::to_string(i);
  std::string manyFields;
  for (int i = 0; i < 80; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  const std::string smuggled = head("GET /health");
  struct Case {
    const char* name;
    std::string raw;
    std::string wantStart;  // the start of everything the server sends; "" for a close without answer
    size_t answers = 1;     // how many answers the server sends (a smuggled request gets none)
  };
  const Case cases[] = {
      {"header value of 64 KiB", head("GET /health", "X-Pad: " + std::string(65534, 'a') + "\r\n"), "HTTP/1.1 431 "},
      {"range value of 64 KiB", head("GET /download_file/P/content/big.bin", "Range: bytes=" + std::string(65534, '1') + "\r\n"),
       "HTTP/1.1 431 "},
      {"head over the limit", head("GET /health", manyFields), "HTTP/1.1 431 "},
      {"request line over the limit", head("GET /" + std::string(70000, 'a')), "HTTP/1.1 414 "},
      {"endless chunk extension",
       head("POST /client_ping", "Transfer-Encoding: chunked\r\n") + "1;" + std::string(200000, 'e'), "HTTP/1.1 400 "},
      {"ping body declared too large", head("POST /client_ping", "Content-Length: 300000000\r\n") + "{\"client_id\":",
       "HTTP/1.1 413 "},
      {"ping body chunked too large",
       head("POST /client_ping", "Transfer-Encoding: chunked\r\n") + "100001\r\n" + std::string(0x100001, ' ') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"form body too large", head("POST /delete", "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11000000\r\n") +
       "target=x", "HTTP/1.1 413 "},
      {"identity coding", head("POST /client_ping", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n") + smuggled,
       "HTTP/1.1 400 "},
      {"identity coding without length", head("POST /client_ping", "Transfer-Encoding: identity\r\n") + smuggled, "HTTP/1.1 400 "},
      {"chunked then identity", head("POST /client_ping", "Transfer-Encoding: chunked, identity\r\n") + smuggled,
       "HTTP/1.1 400 "},
      {"gzip with a length", head("POST /client_ping", "Transfer-Encoding: gzip\r\nContent-Length: 38\r\n") + smuggled,
       "HTTP/1.1 400 "},
      {"chunked with a length", head("POST /client_ping", "Transfer-Encoding: chunked\r\nContent-Length: 38\r\n") + smuggled,
       "HTTP/1.1 400 "},
      {"gzip under chunked", head("POST /client_ping", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"two different lengths", head("POST /client_ping", "Content-Length: 0\r\nContent-Length: 38\r\n") + smuggled,
       "HTTP/1.1 400 "},
      {"range bomb", head("GET /download_file/P/content/big.bin", "Range: " + manyRanges + "\r\nConnection: close\r\n"),
       "HTTP/1.1 200 "},
      {"a hundred ranges still served", head("GET /download_file/P/content/big.bin", "Range: " + hundredRanges + "\r\nConnection: close\r\n"),
       "HTTP/1.1 206 "},
      {"head never finished", "GET /health HTTP/1.1\r\nHost: local", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const std::string got = testsupport::RawExchange(port, c.raw);
    EXPECT_TRUE(got.starts_with(c.wantStart)) << got.substr(0, 200);
    size_t answers = 0;
    for (size_t pos = 0; (pos = got.find("HTTP/1.1 ", pos)) != std::string::npos; pos += 9) ++answers;
    EXPECT_EQ(answers, c.wantStart.empty() ? 0 : c.answers) << got.substr(0, 400);
    if (c.wantStart == "HTTP/1.1 200 ") {
      EXPECT_NE(got.find("Content-Length: " + std::to_string(file.size())), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    auto r = testsupport::Request(port, "GET", "/health");
    ASSERT_TRUE(r) << "server gone after " << c.name << ": " << p.err();
    EXPECT_EQ(r->status, 200u);
  }

  // A client that hangs up during a long poll gets its descriptor released at once, not after the wait.
  // (Counted in /proc: Linux only.)
  if (!platform::kWindows) {
    const size_t before = settledDescriptors(p.pid());
    auto poll = std::make_unique<OpenRequest>(port, head("GET /changes?wait=120"));
    for (int i = 0; i < 200 && openDescriptors(p.pid()) == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(p.pid()), before + 1);
    poll.reset();
    for (int i = 0; i < 500 && openDescriptors(p.pid()) > before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(p.pid()), before);
  }
  // Pipelined bytes behind a long poll are not a hang-up: both requests are answered.
  {
    OpenRequest both(port, head("GET /changes?wait=1") + head("GET /health", "Connection: close\r\n"));
    const std::string got = both.rest();
    EXPECT_NE(got.find("\"has_changes\":false"), std::string::npos) << got;
    EXPECT_NE(got.find("{\"status\":\"ok\"}"), std::string::npos) << got;
  }
  if (platform::kWindows) GTEST_SKIP() << "still serving; the stop: " << kNoConsoleStop;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0);
}

// A stop answers every waiting long poll at once, as if its wait had run out,
// and ends with exit code 0.
TEST(Main, StopAnswersWaitingPollsAtOnce) {
  if (platform::kWindows) GTEST_SKIP() << kNoConsoleStop;
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  unsigned short port = testsupport::FreePort();
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  std::vector<std::unique_ptr<OpenRequest>> polls;
  for (int i = 0; i < 300; ++i) polls.push_back(std::make_unique<OpenRequest>(port, head("GET /changes?wait=120")));
  // Every poll waiting, as the server itself counts them: a connection still in
  // the listen backlog when the stop closes the listener gets no answer, and
  // counting descriptors cannot tell it apart from a file the server has open.
  const std::string allWaiting = R"(syncsrv_changes_waiting{sync_instance="localhost"} 300)";
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    auto m = testsupport::Request(port, "GET", "/metrics");
    waiting = m && m->body.find(allWaiting) != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  const auto stopped = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  for (size_t i = 0; i < polls.size(); ++i) {
    const std::string got = polls[i]->rest();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << "poll " << i << ": " << got << "|" << p.err();
    EXPECT_NE(got.find("\"has_changes\":false,\"project_password_required\":{},\"projects\":[]"), std::string::npos) << got;
  }
}

}  // namespace

namespace {

// A restart after a crash: the server's own temporary files go, everything else
// stays, and a registry kept beside the index files survives the start-up refresh.
TEST(Main, RestartClearsCrashLeftoversAndKeepsTheRegistry) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path json = data / "json";
  testsupport::WriteFile(dir.path() / "config.yml",
                         "instances:\n"
                         "  - hosts: [localhost]\n"
                         "    paths:\n"
                         "      sync_root: " + (data / "root").string() + "\n" +
                             "      json_output_dir: " + json.string() + "\n" +
                             "      logs_dir: " + json.string() + "\n");
  const fs::path content = data / "root" / "P" / "content";
  testsupport::WriteFile(content / "a.txt", "a");
  // Uploads of an earlier run recorded as the server's, wherever they went.
  const std::string tag = "00112233445566778899aabbccddeeff";
  testsupport::WriteFile(json / "upload-runs", tag + "\n");
  const std::string upload = ".syncsrv." + tag + ".42.upload";
  const std::vector<fs::path> leftovers = {json / "P.json.123.tmp", json / "..json.99.tmp",
                                           json / "clients.json.4242.tmp", json / "clients.json.tmp",
                                           content / upload, content / "sub" / upload,
                                           data / "root" / "P" / "notes" / upload, data / "root" / upload,
                                           json / ".chunks" / ".tmp-123.tmp", json / ".chunks" / ".tmp-4294967295.tmp"};
  // A user's files that merely look like temporary names are never touched.
  const std::vector<fs::path> others = {json / "notes.tmp", content / ".keep.upload", content / "x.1.tmp",
                                        content / ".notes.2024.upload", content / ".a.txt.42.upload",
                                        content / ".syncsrv.ffeeddccbbaa99887766554433221100.42.upload",
                                        json / ".chunks" / ".tmp-.tmp", json / ".chunks" / ".tmp-12a.tmp",
                                        json / ".chunks" / "notes.tmp", content / ".tmp-123.tmp"};
  for (const auto& p : leftovers) testsupport::WriteFile(p, "left over");
  for (const auto& p : others) testsupport::WriteFile(p, "mine");

  auto refreshed = [&](fs::file_time_type before) {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      auto t = fs::last_write_time(json / "..json", ec);
      if (!ec && t != before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const unsigned short port = testsupport::FreePort();
  {
    Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
    ASSERT_TRUE(refreshed({}));
    for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
    const std::string index = testsupport::ReadFile(json / "P.json");
    EXPECT_EQ(index.find(tag), std::string::npos);
    EXPECT_NE(index.find(".notes.2024.upload"), std::string::npos);
    auto ping = testsupport::Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}},
                                     R"({"client_id":"c1"})");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 204u);
    // Killed, not stopped: a ping answered is on disk already.
    p.signal(testsupport::kSigKill);
    (void)p.wait(20s);
  }
  // Under wine the restart's first refresh does not always rewrite the
  // instance index in time: its rename over the index fails while the killed
  // run's handles linger, which wine (unlike Windows) refuses.
  if (platform::kWindows) GTEST_SKIP() << "the restart's checks need a rename over a file wine may still hold open";
  const auto before = fs::last_write_time(json / "..json");
  Process again(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(again.waitForPort(port, 10s)) << again.err();
  ASSERT_TRUE(refreshed(before));
  // The start folded the journal into the clients file.
  ASSERT_TRUE(fs::exists(json / "clients.json"));
  EXPECT_NE(testsupport::ReadFile(json / "clients.json").find("\"c1\""), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(json / "clients.journal"), "");
  if (platform::kWindows) GTEST_SKIP() << "restarted; the stop: " << kNoConsoleStop;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(20s), 0);
  // Stopped cleanly: neither its own run nor the killed one is left to look for.
  EXPECT_EQ(testsupport::ReadFile(json / "upload-runs"), "");
}

// An upload's temporary name carries the run's tag, so the tag is on record
// before the port opens. A record that cannot be written is reported at the
// start; the server serves, refusing uploads until the record can be written.
TEST(Main, UploadTagIsRecordedBeforeThePortOpens) {
  namespace fs = std::filesystem;
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  const fs::path record = dir.path() / "data" / "json" / "upload-runs";
  const unsigned short port = testsupport::FreePort();
  {
    Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
    const std::string tags = testsupport::ReadFile(record);
    EXPECT_TRUE(std::regex_match(tags, std::regex("[0-9a-f]{32}\n"))) << tags;
    p.signal(testsupport::kSigKill);
    (void)p.wait(20s);
  }
  // A folder where the record goes: neither read nor replaced, whoever runs the test.
  fs::remove(record);
  fs::create_directories(record);
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  EXPECT_NE(p.err().find("upload-runs: instance localhost: "), std::string::npos) << p.err();
  testsupport::WriteFile(dir.path() / "data" / "root" / "P" / "content" / "a.txt", "a");
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nP/content\r\n"
                                "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"up.txt\"\r\n\r\n"
                                "uploaded!\r\n--XyZ--\r\n";
  auto upload = [&] {
    return testsupport::Request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                                multipart);
  };
  auto refused = upload();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500u) << refused->body;
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "root" / "P" / "content" / "up.txt"));
  fs::remove(record);
  auto saved = upload();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 201u) << saved->body;
  EXPECT_TRUE(std::regex_match(testsupport::ReadFile(record), std::regex("[0-9a-f]{32}\n")));
}

// Operators read clients.json: a damaged one is set aside (said once on
// standard error), and the file follows the pings within seconds while the
// server runs, and holds the last of them after a stop.
TEST(Main, RegistryFileFollowsPingsAndDamageIsSetAside) {
  namespace fs = std::filesystem;
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir));
  const fs::path logs = dir.path() / "data" / "logs";
  const std::string damaged = "{\"a\": {\"count\": 1},}";  // a hand edit's trailing comma
  testsupport::WriteFile(logs / "clients.json", damaged);
  const unsigned short port = testsupport::FreePort();
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(), {{"SERVER_PORT", std::to_string(port)}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().starts_with("clients.json.unreadable-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(clients\.json\.unreadable-\d{8}T\d{6}Z)")))
      << aside[0];
  EXPECT_EQ(testsupport::ReadFile(aside[0]), damaged);
  const std::string err = p.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  auto ping = [&](const std::string& id) {
    auto r = testsupport::Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}},
                                  R"({"client_id":")" + id + "\"}");
    return r ? r->status : 0u;
  };
  // The count of `id` in clients.json as an operator reads it; 0 when absent.
  auto countIn = [&](const std::string& id) -> int64_t {
    std::error_code ec;
    if (!fs::exists(logs / "clients.json", ec)) return 0;
    auto v = boost::json::parse(testsupport::ReadFile(logs / "clients.json"), ec);
    if (ec || !v.is_object() || !v.as_object().contains(id)) return 0;
    return v.as_object().at(id).as_object().at("count").as_int64();
  };
  auto within = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  ASSERT_EQ(ping("c1"), 204u);
  // Folded a second after the last change; the bound leaves room for a busy machine.
  EXPECT_TRUE(within(8s, [&] { return countIn("c1") == 1; }));
  EXPECT_EQ(testsupport::ReadFile(aside[0]), damaged);
  if (platform::kWindows) GTEST_SKIP() << "folded while serving; the stop: " << kNoConsoleStop;
  ASSERT_EQ(ping("c1"), 204u);
  ASSERT_EQ(ping("c2"), 204u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0);
  EXPECT_EQ(countIn("c1"), 2);
  EXPECT_EQ(countIn("c2"), 1);
  EXPECT_EQ(testsupport::ReadFile(logs / "clients.journal"), "");
}

// The access log: a JSON object per answered request, no password, token or
// secret query value in it, a fresh file after rotation and a hang-up, and the
// server still running after the hang-up.
TEST(Main, AccessLogWritesJSONLinesWithoutSecretsAndReopensOnHangUp) {
  if (platform::kWindows) GTEST_SKIP() << "no hang-up signal there to reopen the log with";
  namespace fs = std::filesystem;
  TempDir dir;
  testsupport::WriteFile(dir.path() / "config.yml", configFor(dir) + "security:\n  admin_token: t0ken-s3cret\n");
  testsupport::WriteFile(dir.path() / "data" / "root" / "P_pw-s3cret_" / "content" / "a.txt", "a");
  const fs::path logFile = dir.path() / "access.log";
  const unsigned short port = testsupport::FreePort();
  Process p(testsupport::ServerBinary(), {"-no-watcher"}, dir.str(),
            {{"SERVER_PORT", std::to_string(port)}, {"LOGGING_ACCESS_LOG", logFile.string()}});
  ASSERT_TRUE(p.waitForPort(port, 10s)) << p.err();
  const std::vector<std::pair<std::string, std::string>> ua = {{"User-Agent", "probe/1"}};
  auto health = testsupport::Request(port, "GET", "/health", ua);
  ASSERT_TRUE(health);
  auto list = testsupport::Request(port, "GET", "/file_list/P_pw-s3cret_?token=q-s3cret",
                                   {{"X-Project-Password", "pw-s3cret"}, {"User-Agent", "probe/1"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200u) << list->body;
  auto mkdir = testsupport::Request(port, "POST", "/mkdir",
                                    {{"X-Admin-Token", "t0ken-s3cret"}, {"Content-Type", "application/json"}},
                                    R"({"path":"P_pw-s3cret_/content/new"})");
  ASSERT_TRUE(mkdir);

  // Lines arrive in batches: wait for the three.
  auto lines = [](const fs::path& f) {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(f) ? testsupport::ReadFile(f) : "");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  for (int i = 0; i < 500 && lines(logFile).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  const auto got = lines(logFile);
  ASSERT_EQ(got.size(), 3u) << testsupport::ReadFile(logFile);
  const std::string all = testsupport::ReadFile(logFile);
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  const std::vector<std::string> keys = {"time", "client", "host", "method", "path", "status", "bytes", "duration_ms", "user_agent"};
  for (const std::string& line : got) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    std::vector<std::string> seen;
    for (const auto& kv : v.as_object()) seen.push_back(std::string(kv.key()));
    EXPECT_EQ(seen, keys) << line;
    EXPECT_EQ(v.at("client").as_string(), "127.0.0.1");
    EXPECT_EQ(v.at("host").as_string(), "localhost");
  }
  // A line is queued just after its answer left: lines of answers close in
  // time may come in either order.
  std::map<std::string, boost::json::value> byPath;
  for (const std::string& line : got) {
    auto v = boost::json::parse(line);
    byPath[std::string(v.at("path").as_string())] = v;
  }
  ASSERT_TRUE(byPath.contains("/health")) << all;
  const auto& first = byPath.at("/health");
  EXPECT_EQ(first.at("status").as_int64(), 200);
  EXPECT_GT(first.at("bytes").as_int64(), static_cast<int64_t>(health->body.size())) << "head and body";
  EXPECT_EQ(first.at("user_agent").as_string(), "probe/1");
  EXPECT_TRUE(byPath.contains("/file_list/P_***_?token=***")) << all;
  EXPECT_TRUE(byPath.contains("/mkdir")) << all;

  fs::rename(logFile, dir.path() / "access.log.1");
  p.signal(testsupport::kSigHup);
  for (int i = 0; i < 500 && !fs::exists(logFile); ++i) {
    ASSERT_TRUE(testsupport::Request(port, "GET", "/health"));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(logFile));
  EXPECT_GE(lines(dir.path() / "access.log.1").size(), 3u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.err();
}

}  // namespace
