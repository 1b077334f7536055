/*
 * Checks how system metrics are sampled, turned into rates and shares, and written as JSON. The
 * collector tests feed saved /proc files from a temporary directory and a clock moved by hand, so
 * the expected figures can be worked out from the input. A collector remembers earlier counters:
 * creating it takes the first reference, and a later snapshot() is measured against the last good
 * sample, so the order of writing files, moving the clock and sampling matters. The other tests
 * fix the JSON text for given values and query both HTTP routes of a live server that samples the
 * real machine.
 */
#include "host_metrics.hpp"

#include "api/ops.hpp"

#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using namespace std::chrono;
using syncsrv::HealthSystemMetrics;
using testsupport::TempDir;
using testsupport::WriteFile;

// Received bytes come first, as in /proc/net/dev, while describe() and the JSON put sent bytes
// first. {"eth0", 250'000, 1'000'000} therefore shows up as "sent=1000000 recv=250000".
struct NetRow {
  std::string name;
  uint64_t recv, sent;
};

// /proc/net/dev as the kernel prints it, interfaces in the given order.
std::string netDev(const std::vector<NetRow>& rows) {
  std::string out =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  for (const auto& r : rows) {
    // The receive side has eight fields, so seven fillers follow recv and sent lands in the ninth,
    // where the transmit bytes belong.
    out += "  " + r.name + ": " + std::to_string(r.recv) + " 1 0 0 0 0 0 0 " + std::to_string(r.sent) + " 1 0 0 0 0 0 0\n";
  }
  return out;
}

// The Windows readers ask the system and never read the saved /proc files.
constexpr const char* kNoProcFixtures = "the Windows readers ask the system, not the saved /proc files";

// A host made of saved /proc files and a clock that moves only when told.
struct FakeHost {
  TempDir dir;
  // The wall clock starts at three quarters of a second so that rounding UpdatedAt up would differ
  // from cutting it. The steady clock has its own unrelated start.
  syncsrv::MetricsTime now{system_clock::time_point(milliseconds(1'700'000'000'750)), steady_clock::time_point(seconds(1000))};

  platform::MetricsSources sources() const {
    return {(dir.path() / "proc").string(), (dir.path() / "sys").string(), dir.str()};
  }
  // The clock callback captures this FakeHost and reads now at each call, so the host must outlive
  // the collector. Files meant as the first reference have to be written before this call.
  std::shared_ptr<syncsrv::healthMetricsCollector> collector() {
    return syncsrv::newHealthMetricsCollector({sources(), [this] { return now; }});
  }
  // Moves both clocks by the same amount, so elapsed time and the reported timestamp stay in step.
  void advance(double secs) {
    const auto d = duration_cast<nanoseconds>(duration<double>(secs));
    now.wall += duration_cast<system_clock::duration>(d);
    now.mono += d;
  }
  void write(const std::string& rel, const std::string& text) { WriteFile(dir.path() / "proc" / rel, text); }
  void remove(const std::string& rel) { std::filesystem::remove(dir.path() / "proc" / rel); }
};

// Turns the list into text for readable comparisons. A missing list gives the single entry "null",
// which keeps it apart from a present but empty list, which gives no entries.
std::vector<std::string> describe(const std::optional<std::vector<syncsrv::HealthNetInterfaceMetric>>& list) {
  std::vector<std::string> out;
  if (!list) return {"null"};
  for (const auto& n : *list) {
    std::ostringstream s;
    s << n.Name << " sent=" << n.BytesSent << " recv=" << n.BytesRecv << " " << n.SentPerSec << "/s " << n.RecvPerSec << "/s";
    out.push_back(s.str());
  }
  return out;
}

// Rates cover the time since the previous sample (the first: since creation),
// are cut to whole bytes, and a counter that went down gives 0 and becomes the
// new reference.
TEST(HealthMetricsCollector, NetworkRatesBetweenSamples) {
  if (platform::kWindows) GTEST_SKIP() << kNoProcFixtures;
  FakeHost host;
  // Written before the collector exists, because creation reads it as the reference for the first
  // step.
  host.write("net/dev", netDev({{"wlan0", 500, 1000}, {"eth0", 0, 0}, {"lo", 100, 100}}));
  auto c = host.collector();

  // The PS figures and totals are for the whole host. The host's rate comes from the difference of
  // the totals and is not the sum of the interface rates.
  struct Step {
    const char* name;
    double advance;
    std::vector<NetRow> rows;
    uint64_t sentPS, recvPS, totalSent, totalRecv;
    std::vector<std::string> interfaces;
  };
  // Step one: eth0 sent 1,000,000 bytes in 2.5 s, which is 400,000/s. Step two: total received
  // goes from 250,600 to 257,800, so the host shows 7200/s, although eth0 has 300/s and the new
  // Tun0 starts at 0; total sent fell, so its rate is 0. Step three: 500 more bytes sent in 0.5 s
  // make 1000/s, of which eth0 accounts for 400/s. Step four: 10 bytes in 3 s are cut to 3/s.
  // Names sort by byte value, so "Tun0" precedes "eth0".
  const Step steps[] = {
      {"first request measures from creation",
       2.5,
       {{"wlan0", 500, 1000}, {"eth0", 250'000, 1'000'000}, {"lo", 100, 100}},
       400'000, 100'000, 1'001'100, 250'600,
       {"eth0 sent=1000000 recv=250000 400000/s 100000/s", "lo sent=100 recv=100 0/s 0/s",
        "wlan0 sent=1000 recv=500 0/s 0/s"}},
      {"counter went down, interface added and one gone",
       1,
       {{"wlan0", 500, 1000}, {"eth0", 250'300, 10}, {"Tun0", 7000, 5000}},
       0, 7200, 6010, 257'800,
       {"Tun0 sent=5000 recv=7000 0/s 0/s", "eth0 sent=10 recv=250300 0/s 300/s", "wlan0 sent=1000 recv=500 0/s 0/s"}},
      {"lowered counter is the new reference, a returning interface starts over",
       0.5,
       {{"wlan0", 500, 1000}, {"eth0", 250'300, 210}, {"Tun0", 7000, 5000}, {"lo", 300, 300}},
       1000, 600, 6510, 258'100,
       {"Tun0 sent=5000 recv=7000 0/s 0/s", "eth0 sent=210 recv=250300 400/s 0/s", "lo sent=300 recv=300 0/s 0/s",
        "wlan0 sent=1000 recv=500 0/s 0/s"}},
      {"rates cut to whole bytes",
       3,
       {{"wlan0", 500, 1000}, {"eth0", 250'300, 220}, {"Tun0", 7000, 5000}, {"lo", 300, 300}},
       3, 0, 6520, 258'100,
       {"Tun0 sent=5000 recv=7000 0/s 0/s", "eth0 sent=220 recv=250300 3/s 0/s", "lo sent=300 recv=300 0/s 0/s",
        "wlan0 sent=1000 recv=500 0/s 0/s"}},
      {"no time passed",
       0,
       {{"wlan0", 500, 1000}, {"eth0", 250'300, 1220}, {"Tun0", 7000, 5000}, {"lo", 300, 300}},
       0, 0, 7520, 258'100,
       {"Tun0 sent=5000 recv=7000 0/s 0/s", "eth0 sent=1220 recv=250300 0/s 0/s", "lo sent=300 recv=300 0/s 0/s",
        "wlan0 sent=1000 recv=500 0/s 0/s"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Time and counters must both be in place before snapshot(), which also makes them the
    // reference for the next step.
    host.advance(s.advance);
    host.write("net/dev", netDev(s.rows));
    const HealthSystemMetrics m = c->snapshot();
    EXPECT_EQ(m.NetBytesSentPS, s.sentPS);
    EXPECT_EQ(m.NetBytesRecvPS, s.recvPS);
    EXPECT_EQ(m.NetTotalSent, s.totalSent);
    EXPECT_EQ(m.NetTotalRecv, s.totalRecv);
    EXPECT_EQ(describe(m.NetInterfaces), s.interfaces);
  }
  // 1,700,000,000.75 s plus 7 s: whole seconds, not milliseconds.
  EXPECT_EQ(c->snapshot().UpdatedAt, 1'700'000'007);

  // An unreadable sample reports nothing and keeps the reference.
  host.remove("net/dev");
  // Time passes over the failed sample as well. If that sample moved the reference time, the 2000
  // bytes found later would count as 2000/s instead of 1000/s.
  host.advance(1);
  const HealthSystemMetrics gone = c->snapshot();
  EXPECT_EQ(describe(gone.NetInterfaces), std::vector<std::string>{"null"});
  EXPECT_EQ(gone.NetTotalSent, 0u);
  host.write("net/dev", netDev({{"wlan0", 500, 1000}, {"eth0", 250'300, 3220}, {"Tun0", 7000, 5000}, {"lo", 300, 300}}));
  host.advance(1);
  const HealthSystemMetrics back = c->snapshot();
  // 2000 bytes over the 2 s since the last good sample.
  EXPECT_EQ(back.NetBytesSentPS, 1000u);
  // Index 1 is eth0, since "Tun0" sorts before it.
  EXPECT_EQ(describe(back.NetInterfaces)[1], "eth0 sent=3220 recv=250300 1000/s 0/s");
}

TEST(HealthMetricsCollector, ProcessorSharesBetweenSamples) {
  if (platform::kWindows) GTEST_SKIP() << kNoProcFixtures;
  FakeHost host;
  // The columns are user, nice, system and idle ticks, so this reference has 100 busy ticks out of
  // 1000. Shares come from tick differences alone, which is why the clock never moves in this
  // test.
  host.write("stat", "cpu 100 0 0 900\ncpu0 50 0 0 450\ncpu1 50 0 0 450\n");
  auto c = host.collector();

  // cpu is the share of the whole host, and cores holds one share per processor, or nothing when
  // there is no comparable reference.
  struct Step {
    const char* name;
    std::string stat;  // empty: the file is missing
    double cpu;
    std::optional<std::vector<double>> cores;
  };
  // Step one: 50 of 100 new ticks are busy, giving 50%. Step three compares the processors with
  // step one, because step two had no such lines: cpu1 gained 10 busy and 40 idle ticks, giving
  // 20%. A changed processor count gives no list but becomes the new reference. The last step
  // skips the missing file and compares with the step before it: cpu0 gained 1 busy and 3 idle
  // ticks, giving 25%, and processors whose ticks did not move give 0.
  const Step steps[] = {
      {"first request measures from creation", "cpu 150 0 0 950\ncpu0 100 0 0 450\ncpu1 50 0 0 500\n", 50,
       std::vector<double>{100, 0}},
      {"no per-processor lines", "cpu 200 0 0 1000\n", 50, std::nullopt},
      {"per-processor reference kept", "cpu 200 0 0 1100\ncpu0 100 0 0 550\ncpu1 60 0 0 540\n", 0,
       std::vector<double>{0, 20}},
      {"processor count changed", "cpu 300 0 0 1200\ncpu0 1 0 0 1\ncpu1 1 0 0 1\ncpu2 1 0 0 1\n", 50, std::nullopt},
      {"same count again", "cpu 300 0 0 1300\ncpu0 2 0 0 2\ncpu1 1 0 0 3\ncpu2 4 0 0 1\n", 0,
       std::vector<double>{50, 0, 100}},
      {"times unreadable", "", 0, std::nullopt},
      {"reference from before the failure", "cpu 400 0 0 1400\ncpu0 3 0 0 5\ncpu1 1 0 0 3\ncpu2 4 0 0 1\n", 50,
       std::vector<double>{25, 0, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.stat.empty()) {
      host.remove("stat");
    } else {
      host.write("stat", s.stat);
    }
    const HealthSystemMetrics m = c->snapshot();
    EXPECT_DOUBLE_EQ(m.CPUPercent, s.cpu);
    // Comparing the optionals also tells a missing list from one full of zeros.
    EXPECT_EQ(m.CoresPercent, s.cores);
  }
}

TEST(HealthMetricsCollector, FiguresFromTheSources) {
  FakeHost host;
  // Two logical processors share one physical id and core id, so they count as one physical core.
  // Their speeds differ to show that the first one is reported.
  host.write("cpuinfo", "processor : 0\nmodel name : Test CPU\ncpu MHz : 1999.5\nphysical id : 0\ncore id : 0\n"
                        "processor : 1\nmodel name : Test CPU\ncpu MHz : 2000\nphysical id : 0\ncore id : 0\n");
  // Used memory is the total minus MemAvailable, not minus MemFree: 1000 - 250 = 750 kB, or 75%.
  // The kB values are reported in bytes, times 1024, so 750 becomes 768,000.
  host.write("meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n");
  host.write("uptime", "12345.67 1.0\n");
  const HealthSystemMetrics m = host.collector()->snapshot();
  // The volume is the temp directory's file system.
  ASSERT_GT(m.DiskTotal, 0u);
  // Compared with each other instead of fixed numbers, because the disk figures come from the real
  // file system.
  EXPECT_EQ(m.DiskUsed, m.DiskTotal - m.DiskFree);
  EXPECT_DOUBLE_EQ(m.DiskPercent, static_cast<double>(m.DiskUsed) / static_cast<double>(m.DiskTotal) * 100);

  // A volume that cannot be read leaves the disk figures at 0.
  auto sources = host.sources();
  sources.volume = (host.dir.path() / "missing").string();
  // No clock is given, as nothing checked here depends on the time.
  const HealthSystemMetrics noDisk = syncsrv::newHealthMetricsCollector({sources, {}})->snapshot();
  EXPECT_EQ(noDisk.DiskTotal, 0u);
  EXPECT_EQ(noDisk.DiskPercent, 0);

  // Skipped only at this point, because the disk checks above do not need /proc and run on Windows
  // too.
  if (platform::kWindows) GTEST_SKIP() << "the disk figures only: " << kNoProcFixtures;
  EXPECT_EQ(m.CPUModel, "Test CPU");
  EXPECT_DOUBLE_EQ(m.CPUMhz, 1999.5);
  EXPECT_EQ(m.CPUPhysicalCores, 1);
  EXPECT_EQ(m.CPULogicalCores, 2);
  EXPECT_EQ(m.Uptime, 12345u);
  EXPECT_EQ(m.MemTotal, 1'024'000u);
  EXPECT_EQ(m.MemAvailable, 256'000u);
  EXPECT_EQ(m.MemUsed, 768'000u);
  EXPECT_DOUBLE_EQ(m.MemPercent, 75);
  // No saved stat or net/dev: those figures are 0 and their lists null.
  EXPECT_EQ(m.CPUPercent, 0);
  EXPECT_FALSE(m.CoresPercent);
  EXPECT_FALSE(m.NetInterfaces);
  EXPECT_EQ(m.NetTotalSent, 0u);
}

TEST(HealthSystemMetricsJSON, MembersInOrderAndTyped) {
  HealthSystemMetrics m;
  m.Hostname = "web<1>";
  m.Uptime = 86400;
  m.CPUPercent = 12.5;
  m.CoresPercent = std::vector<double>{100, 0.1};
  m.CPUModel = "Test CPU";
  m.CPUPhysicalCores = 4;
  m.CPULogicalCores = 8;
  m.CPUMhz = 3500;
  m.Load1 = 0.25;
  m.Load5 = 1;
  m.Load15 = 1.5;
  // Needs all 17 digits to read back as the same double, so shortened output would fail.
  m.MemPercent = 33.333333333333336;
  m.MemTotal = 3;
  m.MemUsed = 1;
  m.MemAvailable = 2;
  m.DiskPercent = 50;
  // The largest 64-bit unsigned value, which neither a signed integer nor a double can hold
  // exactly.
  m.DiskTotal = 18446744073709551615ull;
  m.DiskUsed = 9;
  m.DiskFree = 10;
  m.NetBytesSentPS = 400000;
  m.NetBytesRecvPS = 1;
  m.NetTotalSent = 2;
  m.NetTotalRecv = 3;
  // The fields are name, sent, received, sent per second and received per second, and the
  // differing numbers expose any swap.
  m.NetInterfaces = std::vector<syncsrv::HealthNetInterfaceMetric>{{"eth0", 1, 2, 3, 4}, {"lo", 0, 0, 0, 0}};
  m.UpdatedAt = 1700000000;
  EXPECT_EQ(syncsrv::HealthSystemMetricsJSON(m),
            R"({"hostname":"web\u003c1\u003e","uptime":86400,"cpuPercent":12.5,"coresPercent":[100,0.1],)"
            R"("cpuModel":"Test CPU","cpuPhysicalCores":4,"cpuLogicalCores":8,"cpuMhz":3500,)"
            R"("load1":0.25,"load5":1,"load15":1.5,"memPercent":33.333333333333336,"memTotal":3,"memUsed":1,)"
            R"("memAvailable":2,"diskPercent":50,"diskTotal":18446744073709551615,"diskUsed":9,"diskFree":10,)"
            R"("netBytesSentPS":400000,"netBytesRecvPS":1,"netTotalSent":2,"netTotalRecv":3,)"
            R"("netInterfaces":[{"name":"eth0","bytesSent":1,"bytesRecv":2,"sentPerSec":3,"recvPerSec":4},)"
            R"({"name":"lo","bytesSent":0,"bytesRecv":0,"sentPerSec":0,"recvPerSec":0}],"updatedAt":1700000000})");
  // Default metrics still write every member, and the two lists that were never set become null
  // rather than [].
  EXPECT_EQ(syncsrv::HealthSystemMetricsJSON({}),
            R"({"hostname":"","uptime":0,"cpuPercent":0,"coresPercent":null,"cpuModel":"","cpuPhysicalCores":0,)"
            R"("cpuLogicalCores":0,"cpuMhz":0,"load1":0,"load5":0,"load15":0,"memPercent":0,"memTotal":0,"memUsed":0,)"
            R"("memAvailable":0,"diskPercent":0,"diskTotal":0,"diskUsed":0,"diskFree":0,"netBytesSentPS":0,)"
            R"("netBytesRecvPS":0,"netTotalSent":0,"netTotalRecv":0,"netInterfaces":null,"updatedAt":0})");
}

// Both routes on a real server, sampling this host.
TEST(HealthSystemMetricsHandler, LiveAnswerHasEveryMemberInOrder) {
  auto collector = syncsrv::newHealthMetricsCollector();
  // Both routes share this one collector, so the second path in the loop is measured against the
  // sample taken for the first.
  auto handler = [collector](http::Context& ctx) { return syncsrv::HealthSystemMetricsHandler(ctx, collector); };
  http::Router router;
  router.handle("GET", "/health/system-metrics", {handler});
  router.handle("GET", "/infra/system-metrics", {handler});
  http::ServerOptions options;
  options.ioThreads = options.blockingThreads = 2;
  http::Server server([&router](http::Context& ctx) { return router.serve(ctx); }, options);
  auto ep = server.listen("127.0.0.1:0");
  ASSERT_TRUE(ep) << ep.error();
  server.start();

  enum Kind { Text, Unsigned, Float, FloatList, Interfaces };
  // The expected members in answer order, each with the kind of JSON value it must hold.
  const std::pair<const char*, Kind> members[] = {
      {"hostname", Text},         {"uptime", Unsigned},         {"cpuPercent", Float},      {"coresPercent", FloatList},
      {"cpuModel", Text},         {"cpuPhysicalCores", Unsigned}, {"cpuLogicalCores", Unsigned}, {"cpuMhz", Float},
      {"load1", Float},           {"load5", Float},             {"load15", Float},          {"memPercent", Float},
      {"memTotal", Unsigned},     {"memUsed", Unsigned},        {"memAvailable", Unsigned}, {"diskPercent", Float},
      {"diskTotal", Unsigned},    {"diskUsed", Unsigned},       {"diskFree", Unsigned},     {"netBytesSentPS", Unsigned},
      {"netBytesRecvPS", Unsigned}, {"netTotalSent", Unsigned}, {"netTotalRecv", Unsigned}, {"netInterfaces", Interfaces},
      {"updatedAt", Unsigned},
  };
  // Boost.JSON stores a non-negative whole number as int64 when it fits and as uint64 above that,
  // so both forms are accepted.
  const auto isWhole = [](const boost::json::value& v) {
    return (v.is_int64() && v.get_int64() >= 0) || v.is_uint64();
  };
  for (const char* path : {"/health/system-metrics", "/infra/system-metrics"}) {
    SCOPED_TRACE(path);
    // Whole seconds taken before and after the request enclose updatedAt, which is in whole
    // seconds too.
    const int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto r = testsupport::Request(ep->port(), "GET", path);
    const int64_t after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->header("Cache-Control"), "no-store, must-revalidate, max-age=0");
    EXPECT_EQ(r->header("Pragma"), "no-cache");
    EXPECT_EQ(r->header("Expires"), "0");

    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(r->body, ec);
    ASSERT_FALSE(ec) << r->body;
    const boost::json::object& obj = body.as_object();
    // Stops here on a wrong count, so that members[i++] below cannot run past the table.
    ASSERT_EQ(obj.size(), std::size(members)) << r->body;
    size_t i = 0;
    // A Boost.JSON object iterates in the order its members were parsed, so this compares the
    // order in the text.
    for (const auto& kv : obj) {
      const auto& [key, kind] = members[i++];
      SCOPED_TRACE(key);
      ASSERT_EQ(kv.key(), key);
      const boost::json::value& v = kv.value();
      switch (kind) {
        case Text: EXPECT_TRUE(v.is_string()); break;
        case Unsigned: EXPECT_TRUE(isWhole(v)) << v; break;
        // Any number will do, because a floating-point figure that happens to be whole is written
        // without a fraction and parses as an integer.
        case Float: EXPECT_TRUE(v.is_number()) << v; break;
        case FloatList:
          ASSERT_TRUE(v.is_array()) << v;  // this host has readable per-processor times
          for (const auto& e : v.as_array()) {
            ASSERT_TRUE(e.is_number()) << e;
            EXPECT_GE(e.to_number<double>(), 0);
            EXPECT_LE(e.to_number<double>(), 100);
          }
          break;
        case Interfaces: {
          ASSERT_TRUE(v.is_array()) << v;
          // Starting from the empty string, the strict comparison below demands non-empty, sorted
          // names without duplicates.
          std::string previous;
          for (const auto& e : v.as_array()) {
            const auto& o = e.as_object();
            std::vector<std::string> keys;
            for (const auto& m : o) keys.emplace_back(m.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "bytesSent", "bytesRecv", "sentPerSec", "recvPerSec"}));
            const std::string name(o.at("name").as_string());
            EXPECT_LT(previous, name);
            previous = name;
          }
          break;
        }
      }
    }
    // Figures a running machine must have; rates and shares may rightly be 0, so they are not
    // checked here.
    EXPECT_FALSE(obj.at("hostname").as_string().empty());
    EXPECT_GT(obj.at("cpuLogicalCores").to_number<int64_t>(), 0);
    EXPECT_GT(obj.at("memTotal").to_number<uint64_t>(), 0u);
    EXPECT_GT(obj.at("diskTotal").to_number<uint64_t>(), 0u);
    const int64_t updatedAt = obj.at("updatedAt").to_number<int64_t>();
    EXPECT_GE(updatedAt, before);
    EXPECT_LE(updatedAt, after);
  }
  (void)server.shutdown(seconds(2));
}

}  // namespace
