// The client's pure rules: which index paths may be written, the command line, the server URL.
#include "client/options.hpp"

#include "client/progress.hpp"

#include <gtest/gtest.h>

namespace {

// Runs every row through CheckIndexPath and compares whether a value came back with ok. The check
// is an EXPECT, so one wrong row doesn't hide the rows after it.
TEST(ClientOptions, CheckIndexPath) {
  struct Case {
    const char* name;
    // A std::string with an explicit length lets the NUL row keep its embedded zero: content/ is 8
    // bytes, then a, NUL and b make 11. A plain C string would end at the NUL and test content/a
    // instead.
    std::string path;
    bool ok;
  };
  // The rows fix that names are judged as whole path elements: ..a and b.. pass because neither
  // equals the parent element. The state folder is refused at the top but accepted below content/.
  const Case cases[] = {
      {"plain", "content/a.txt", true},
      {"nested", "content/sub/deep/b c&.bin", true},
      {"dots inside a name", "content/..a/b..", true},
      {"state folder name deeper down", "content/.syncsrv-client/x", true},
      {"parent", "../x", false},
      {"absolute", "/etc/x", false},
      {"climbing back out", "a/../../x", false},
      {"dot element", "content/./a", false},
      {"empty element", "content//a", false},
      {"trailing slash", "content/a/", false},
      {"empty", "", false},
      {"NUL", std::string("content/a\0b", 11), false},
      {"backslash", "content\\..\\x", false},
      {"state folder", ".syncsrv-client/state.json", false},
      {"state folder itself", ".syncsrv-client", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client::CheckIndexPath(c.path);
    // error() may be read only when r holds no value, hence the conditional in the message.
    EXPECT_EQ(r.has_value(), c.ok) << c.path << (r ? "" : ": " + r.error());
  }
}

TEST(ClientOptions, ParseOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    // This and the fields below are compared only for accepted rows; the zeros and empty strings
    // in refused rows are fillers.
    int jobs;
    bool watch;
    std::string host;
  };
  // The first row pins the default of 4 jobs. The second mixes both ways of giving a value, --jobs
  // 8 and --host=x.org, between the positional arguments. The 4x row demands that the whole value
  // be a number, not just its start.
  const Case cases[] = {
      {"positional only", {"http://h", "P", "d"}, true, 4, false, ""},
      {"options anywhere", {"--watch", "http://h", "--jobs", "8", "P", "--host=x.org", "d"}, true, 8, true, "x.org"},
      {"missing folder", {"http://h", "P"}, false, 0, false, ""},
      {"unknown option", {"http://h", "P", "d", "--fast"}, false, 0, false, ""},
      {"jobs zero", {"http://h", "P", "d", "--jobs", "0"}, false, 0, false, ""},
      {"jobs not a number", {"http://h", "P", "d", "--jobs=4x"}, false, 0, false, ""},
      {"value missing", {"http://h", "P", "d", "--password"}, false, 0, false, ""},
      {"flag with value", {"http://h", "P", "d", "--watch=1"}, false, 0, false, ""},
      {"min-rate without seconds", {"http://h", "P", "d", "--min-rate", "1024"}, false, 0, false, ""},
      {"min-rate of nothing", {"http://h", "P", "d", "--min-rate=0/60"}, false, 0, false, ""},
      {"head-timeout zero", {"http://h", "P", "d", "--head-timeout=0"}, false, 0, false, ""},
      {"max-entries not a number", {"http://h", "P", "d", "--max-entries=lots"}, false, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = client::ParseOptions(c.args);
    // ASSERT ends the test on a mismatch, because the lines below would otherwise read options
    // that don't exist.
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error());
    if (!o) continue;
    EXPECT_EQ(o->jobs, c.jobs);
    EXPECT_EQ(o->watch, c.watch);
    EXPECT_EQ(o->host, c.host);
  }
}

TEST(ClientOptions, ParseServerUrl) {
  struct Case {
    const char* name;
    std::string url;
    bool ok;
    std::string host, port, hostHeader;
  };
  const Case cases[] = {
      {"host and port", "http://127.0.0.1:9813", true, "127.0.0.1", "9813", "127.0.0.1:9813"},
      {"default port, slash", "http://sync.example.org/", true, "sync.example.org", "80", "sync.example.org"},
      {"IPv6", "http://[::1]:8080", true, "::1", "8080", "[::1]:8080"},
      {"https, default port", "https://h", true, "h", "443", "h"},
      {"scheme in capitals", "HTTPS://h:8443/", true, "h", "8443", "h:8443"},
      {"other scheme", "ftp://h", false, "", "", ""},
      {"user name", "http://u@h", false, "", "", ""},
      {"path", "http://h/sub", false, "", "", ""},
      {"port not a number", "http://h:x1", false, "", "", ""},
      {"no host", "http://:80", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client::ParseServerUrl(c.url);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostHeader, c.hostHeader);
  }
}

TEST(ClientOptions, LimitsFromTheCommandLine) {
  // The two halves of --min-rate stay separate: 100/5 becomes 100 bytes and a 5-second window, not
  // a rate of 20.
  auto o = client::ParseOptions({"https://h", "P", "d", "--min-rate=100/5", "--head-timeout", "7",
                                 "--max-entries=3", "--cacert", "/ca.pem"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->limits.minRateBytes, 100);
  EXPECT_EQ(o->limits.minRateWindow, std::chrono::seconds(5));
  EXPECT_EQ(o->limits.headTimeout, std::chrono::seconds(7));
  EXPECT_EQ(o->limits.maxEntries, 3);
  EXPECT_EQ(o->caFile, "/ca.pem");
  // With no limit options given, this second parse pins the defaults, so changing one in the
  // parser must be matched here.
  auto d = client::ParseOptions({"http://h", "P", "d"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limits.minRateBytes, 1024);
  EXPECT_EQ(d->limits.minRateWindow, std::chrono::seconds(60));
  EXPECT_EQ(d->limits.headTimeout, std::chrono::seconds(60));
  EXPECT_EQ(d->limits.maxEntries, 10'000'000);
}

// Which redirects are followed: the same host only, never from https to http.
TEST(ClientOptions, Redirects) {
  const auto plain = client::ParseServerUrl("http://127.0.0.1:8080");
  const auto tls = client::ParseServerUrl("https://sync.example.org");
  // Must come before the table, whose rows dereference both addresses.
  ASSERT_TRUE(plain && tls);
  const std::vector<std::string> same = {"127.0.0.1", "sync.example.org"};
  struct Case {
    const char* name;
    client::ServerAddress from;
    std::string location;
    bool follow;
    std::string target, host, port;
    bool tls;
  };
  // In the followed rows a fragment is dropped, a missing path becomes /, and an absolute https
  // location without a port gets 443 rather than the 8080 it came from.
  const Case cases[] = {
      {"path on the same server", *plain, "/file_list/P?x=1#frag", true, "/file_list/P?x=1", "127.0.0.1", "8080", false},
      {"upgrade to https, as nginx's port 80 answers", *plain, "https://sync.example.org/changes?since=0", true,
       "/changes?since=0", "sync.example.org", "443", true},
      {"upgrade with a port", *plain, "https://127.0.0.1:8443", true, "/", "127.0.0.1", "8443", true},
      {"scheme-relative keeps the scheme", *tls, "//SYNC.example.org:444/a", true, "/a", "SYNC.example.org", "444", true},
      {"another host", *plain, "http://evil.example.net/x", false, "", "", "", false},
      {"downgrade to http", *tls, "http://sync.example.org/x", false, "", "", "", false},
      {"another scheme", *plain, "file:///etc/passwd", false, "", "", "", false},
      {"relative without a slash", *plain, "x/y", false, "", "", "", false},
      {"control byte in the target", *plain, "http://127.0.0.1/a\r\nX: y", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = client::ParseLocation(c.location, c.from);
    // A redirect can be refused at either step, by ParseLocation or by CheckRedirect, and ok folds
    // both into one answer. It is true only if t holds a value, so the reads of t after the
    // continue are valid.
    bool ok = t.has_value();
    if (t) ok = client::CheckRedirect(c.from, t->address, same).has_value();
    ASSERT_EQ(ok, c.follow) << c.location;
    if (!ok) continue;
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->address.host, c.host);
    EXPECT_EQ(t->address.port, c.port);
    EXPECT_EQ(t->address.tls, c.tls);
  }
}

TEST(ClientOptions, PublicProjectName) {
  struct Case {
    const char* folder;
    const char* name;
  };
  // A trailing _password_ is cut at the last underscore before the closing one, so A_B_pw_ gives
  // A_B. The name stays whole if either part would be empty, as in Name__ and _pw_, or if there is
  // no second underscore, as in trailing_.
  const Case cases[] = {
      {"Alpha", "Alpha"},       {"Secret_pw1_", "Secret"}, {"A_B_pw_", "A_B"}, {"Name__", "Name__"},
      {"_pw_", "_pw_"},         {"trailing_", "trailing_"}, {"", ""},          {"a_b_", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(client::PublicProjectName(c.folder), c.name);
  }
}

TEST(ClientOptions, EncodePathAndProgressLine) {
  // Slashes stay as separators, while ü is escaped byte by byte from its UTF-8 form, C3 BC.
  EXPECT_EQ(client::EncodePath("content/a b&c%/ü.txt"), "content/a%20b%26c%25/%C3%BC.txt");
  // 3 of 10 files and 1 of 4 MiB in 2 seconds: that is 512 KiB/s, and the remaining 3 MiB at that
  // speed take 6 seconds, shown as 0:06.
  client::ProgressFigures f{3, 10, 1 << 20, 4 << 20, 2.0};
  const std::string line = client::FormatProgressLine(f, 80);
  EXPECT_LE(line.size(), 80u);
  EXPECT_NE(line.find("3/10 files"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB/4.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("512.0 KiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("0:06 left"), std::string::npos) << line;
  // The full line is longer than 20 bytes, so a narrow width must cut it to exactly that size.
  EXPECT_EQ(client::FormatProgressLine(f, 20).size(), 20u);
}

}  // namespace
