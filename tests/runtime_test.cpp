/*
 * Checks which instance a runtime built from a config picks for a request host, and how the
 * client's address is worked out from the peer and the proxy headers. The runtime tests lay out
 * instances below a TempDir, pass the Config to NewRuntime, then query the result or compare its
 * error text. The address tests need no runtime: they fill in a bare request or call the helpers
 * directly.
 */
#include "runtime.hpp"

#include "auth_admin.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

using syncsrv::Config;
using syncsrv::InstanceConfig;

// Only builds the path strings; no folder is created here.
InstanceConfig instance(std::vector<std::string> hosts, const testsupport::TempDir& dir, const std::string& name) {
  InstanceConfig ic;
  ic.Hosts = std::move(hosts);
  ic.Paths.SyncRoot = (dir.path() / name / "root").string();
  ic.Paths.JSONOutputDir = (dir.path() / name / "json").string();
  ic.Paths.LogsDir = (dir.path() / name / "logs").string();
  return ic;
}

TEST(Runtime, BuildsHostMapAndResolves) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.Instances = {instance({"Sync.Example.org", "localhost", "localhost:80"}, dir, "a"),
                   instance({"other.example.org"}, dir, "b")};
  auto rt = syncsrv::NewRuntime(cfg);
  ASSERT_TRUE(rt) << rt.error();
  auto all = (*rt)->Instances();
  ASSERT_EQ(all.size(), 2u);
  // The ID is the first label of the first host in lower case, and the expected order follows the
  // IDs, not the config: "Sync.Example.org" gives "sync", listed after "other" although configured
  // first.
  EXPECT_EQ(all[0]->ID, "other");
  EXPECT_EQ(all[1]->ID, "sync");
  // "localhost:80" loses its port and then equals "localhost", so three configured hosts leave
  // two.
  EXPECT_EQ(all[1]->Hosts, (std::vector<std::string>{"sync.example.org", "localhost"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "logs"));

  struct Case {
    const char* host;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"sync.example.org:9813", "sync"}, {"SYNC.example.org", "sync"}, {"localhost", "sync"},
      {"other.example.org", "other"},    {"nobody.example", ""},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // No default instance is configured here, so an unmatched or empty host has to yield null,
    // which the table writes as an empty ID.
    auto inst = (*rt)->ResolveByHost(c.host);
    EXPECT_EQ(inst ? inst->ID : "", c.want);
  }
}

TEST(Runtime, DefaultInstanceServesUnknownHosts) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.Instances = {instance({"a.example"}, dir, "a"), instance({"b.example"}, dir, "b")};
  // The padding must be trimmed before the ID is matched.
  cfg.Routing.DefaultInstance = " b ";
  auto rt = syncsrv::NewRuntime(cfg);
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ((*rt)->ResolveByHost("unknown")->ID, "b");
  EXPECT_EQ((*rt)->ResolveByHost("a.example")->ID, "a");
}

TEST(Runtime, Failures) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> hosts;
    std::string want;
  };
  // The last row breaks two rules at once, as the instances share both the host and the derived
  // ID; the ID error is the one expected.
  const Case cases[] = {
      {"none", {}, "no instances configured"},
      {"host in two instances", {{"a.x", "shared.y"}, {"b.x", "shared.y"}}, "host shared.y mapped to multiple instances (a, b)"},
      {"shared first host", {{"s.x"}, {"s.x"}}, "duplicate instance id derived from hosts: s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    int i = 0;
    for (const auto& h : c.hosts) cfg.Instances.push_back(instance(h, dir, std::to_string(i++)));
    auto rt = syncsrv::NewRuntime(cfg);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), c.want);
  }
}

TEST(ClientAddress, PeerAndForwardedHeaders) {
  struct Case {
    const char* name;
    const char* peer;
    const char* xff;
    const char* xrealip;
    const char* want;
  };
  const Case cases[] = {
      {"outside peer", "203.0.113.5", "", "", "203.0.113.5"},
      {"outside peer ignores headers", "203.0.113.5", "127.0.0.1", "127.0.0.1", "203.0.113.5"},
      {"loopback proxy, outside client", "127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"rightmost non-loopback wins", "127.0.0.1", "10.0.0.1, 10.0.0.2, 127.0.0.1", "", "10.0.0.2"},
      {"all loopback gives leftmost", "127.0.0.1", " 127.0.0.3 , 127.0.0.2", "", "127.0.0.3"},
      {"invalid item ends header", "127.0.0.1", "10.0.0.1, bogus", "10.9.9.9", "10.9.9.9"},
      {"no headers", "127.0.0.1", "", "", "127.0.0.1"},
      {"ipv6 loopback peer", "::1", "2001:db8::1", "", "2001:db8::1"},
      {"mapped loopback peer", "::ffff:127.0.0.1", "192.0.2.1", "", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.remote = {boost::asio::ip::make_address(c.peer), 5000};
    req.remoteKnown = true;
    // An empty cell leaves the header out altogether instead of setting it to an empty value.
    if (*c.xff) req.headers.set("X-Forwarded-For", c.xff);
    if (*c.xrealip) req.headers.set("X-Real-IP", c.xrealip);
    EXPECT_EQ(syncsrv::ClientIP(req), c.want);
  }
}

TEST(ClientAddress, LoopbackAndTokenCompare) {
  EXPECT_TRUE(syncsrv::IsLoopbackIP("127.8.9.10"));
  EXPECT_TRUE(syncsrv::IsLoopbackIP("::1"));
  EXPECT_TRUE(syncsrv::IsLoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(syncsrv::IsLoopbackIP("::ffff:10.0.0.1"));
  EXPECT_FALSE(syncsrv::IsLoopbackIP("localhost"));
  EXPECT_FALSE(syncsrv::IsLoopbackIP(""));
  EXPECT_TRUE(syncsrv::ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(syncsrv::ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(syncsrv::ConstantTimeEquals("abc", "abcd"));
}

}  // namespace
