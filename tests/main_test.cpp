// The real binary as a child process: flags, start-up failures, serving, stop.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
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

TEST(Main, FlagsHelpAndErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string errStart;
  };
  const Case cases[] = {
      {"help", {"-h"}, 0, "Usage of "},
      {"help long", {"--help"}, 0, "Usage of "},
      {"unknown option", {"-nowatcher"}, 2, "flag provided but not defined: -nowatcher\nUsage of "},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(testsupport::ServerBinary(), c.args, dir.str());
    EXPECT_EQ(p.wait(10s), c.code);
    EXPECT_TRUE(p.err().starts_with(c.errStart)) << p.err();
    EXPECT_NE(p.err().find("-config string"), std::string::npos);
  }
}

TEST(Main, StartFailures) {
  TempDir dir;
  testsupport::WriteFile(dir.path() / "blocker", "a file, not a directory");
  testsupport::WriteFile(dir.path() / "bad" / "config.yml", configFor(dir, (dir.path() / "blocker" / "root").string()));
  testsupport::WriteFile(dir.path() / "good" / "config.yml", configFor(dir));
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
    p.signal(sig);
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_EQ(p.err(), "");
  }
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
    // The initial refresh writes the index without announcing anything.
    const auto index = dir.path() / "data" / "json" / "Alpha.json";
    for (int i = 0; i < 500 && !std::filesystem::exists(index); ++i) std::this_thread::sleep_for(10ms);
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
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
  }
}

}  // namespace
