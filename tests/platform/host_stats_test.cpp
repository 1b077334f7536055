#include "platform/host_stats.hpp"

#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Saved samples of the files as the kernel prints them (shortened).
constexpr const char* kProcStat =
    "cpu  100 10 50 800 20 5 5 10 7 0\n"
    "cpu0 60 5 25 400 10 3 2 5 7 0\n"
    "cpu1 40 5 25 400 10 2 3 5 0 0\n"
    "intr 490151 0 0 0\n"
    "ctxt 484114\n"
    "btime 1700000000\n";

constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 2428573    1183    0    0    0     0          0         0  2428573    1183    0    0    0     0       0          0\n"
    "  eth0: 30782421     955    0    0    0     0          0         0    54091     720    0    0    0     0       0          0\n"
    "  eth1:18446744073709551615 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";

// Two packages, two hyper-threads on one core each.
constexpr const char* kCPUInfoX86 =
    "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\ncpu MHz\t\t: 1200.500\n"
    "physical id\t: 0\nsiblings\t: 2\ncore id\t\t: 0\ncpu cores\t: 1\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\ncpu MHz\t\t: 2400.000\n"
    "physical id\t: 0\nsiblings\t: 2\ncore id\t\t: 0\ncpu cores\t: 1\n\n"
    "processor\t: 2\nmodel name\t: Other Model\ncpu MHz\t\t: 1000.000\n"
    "physical id\t: 1\nsiblings\t: 2\ncore id\t\t: 0\ncpu cores\t: 1\n\n"
    "processor\t: 3\nmodel name\t: Other Model\ncpu MHz\t\t: 1000.000\n"
    "physical id\t: 1\nsiblings\t: 2\ncore id\t\t: 0\ncpu cores\t: 1\n\n";

constexpr const char* kCPUInfoARM64 =
    "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n\n"
    "processor\t: 1\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n\n"
    "processor\t: 2\nBogoMIPS\t: 50.00\n\nprocessor\t: 3\nBogoMIPS\t: 50.00\n\n";

TEST(Metrics, ParseProcStat) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t all, busy;
    std::vector<std::pair<uint64_t, uint64_t>> perCPU;  // all, busy
    bool ok;
  };
  const Case cases[] = {
      // Guest time (fields 9 and 10) is already in user time and must not count twice.
      {"current kernel", kProcStat, 1000, 180, {{510, 100}, {490, 80}}, true},
      {"old kernel, four fields", "cpu 1 2 3 4\ncpu0 1 2 3 4\n", 10, 6, {{10, 6}}, true},
      {"no per-processor lines", "cpu 1 2 3 4 5 6 7 8\n", 36, 27, {}, true},
      {"no aggregate line", "cpu0 1 2 3 4\n", 0, 0, {}, false},
      {"malformed number", "cpu 1 x 3 4\n", 0, 0, {}, false},
      {"too few fields", "cpu 1 2 3\n", 0, 0, {}, false},
      {"empty", "", 0, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (!c.ok) continue;
    EXPECT_EQ(got->total.all(), c.all);
    EXPECT_EQ(got->total.busy(), c.busy);
    ASSERT_EQ(got->perCPU.size(), c.perCPU.size());
    for (size_t i = 0; i < c.perCPU.size(); ++i) {
      EXPECT_EQ(got->perCPU[i].all(), c.perCPU[i].first) << "cpu" << i;
      EXPECT_EQ(got->perCPU[i].busy(), c.perCPU[i].second) << "cpu" << i;
    }
  }
}

TEST(Metrics, BusyPercent) {
  const platform::CPUTimes before{.user = 100, .idle = 800, .iowait = 100};  // all 1000, busy 100
  struct Case {
    const char* name;
    platform::CPUTimes after;
    double want;
  };
  const Case cases[] = {
      {"a quarter busy", {.user = 125, .idle = 875, .iowait = 100}, 25},
      {"waiting for I/O is not busy", {.user = 150, .idle = 800, .iowait = 150}, 50},
      {"busy did not grow", {.user = 100, .idle = 900, .iowait = 100}, 0},
      {"busy went down", {.user = 50, .idle = 900, .iowait = 100}, 0},
      {"busy grew, all did not", {.user = 150, .idle = 750, .iowait = 100}, 100},
      {"held at 100", {.user = 200, .idle = 750, .iowait = 100}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(platform::BusyPercent(before, c.after), c.want);
  }
}

TEST(Metrics, ParseCPUInfo) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t packages;
    std::string model;
    double mhz;
    int physical, logical;
  };
  const Case cases[] = {
      {"two packages with hyper-threads", kCPUInfoX86, true, 2, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", 1200.5, 2, 4},
      {"arm64 names no model and no cores", kCPUInfoARM64, true, 1, "", 0, 0, 4},
      {"old arm names the model once", "Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nprocessor\t: 1\n",
       true, 1, "ARMv7 Processor rev 10 (v7l)", 0, 0, 2},
      {"cores counted per package without core ids",
       "processor : 0\nphysical id : 0\ncpu cores : 4\nprocessor : 1\nphysical id : 1\ncpu cores : 4\n", true, 2, "", 0, 8, 2},
      {"nothing listed", "vendor_id : x\n", false, 0, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::ParseCPUInfo(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(got->packages.size(), c.packages);
    EXPECT_EQ(got->packages[0].modelName, c.model);
    EXPECT_DOUBLE_EQ(got->packages[0].mhz, c.mhz);
    EXPECT_EQ(got->physicalCores, c.physical);
    EXPECT_EQ(got->logicalCores, c.logical);
  }
  auto x86 = platform::ParseCPUInfo(kCPUInfoX86);
  ASSERT_TRUE(x86);
  EXPECT_EQ(x86->packages[1].modelName, "Other Model");
  EXPECT_EQ(x86->packages[1].firstProcessor, 2);
}

TEST(Metrics, ParseMeminfo) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    uint64_t total, available;
    double percent;
  };
  const Case cases[] = {
      {"current kernel", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\nBuffers: 5 kB\n",
       true, 16'384'000'000, 12'288'000'000, 25},
      {"before MemAvailable existed", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\nSwapCached: 7 kB\n",
       true, 1'024'000, 256'000, 75},
      {"no total", "MemFree: 100 kB\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = platform::ParseMeminfo(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(got->available, c.available);
    EXPECT_DOUBLE_EQ(got->usedPercent, c.percent);
  }
}

TEST(Metrics, ParseNetDevAndSum) {
  auto got = platform::ParseNetDev(kNetDev);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> want[] = {
      {"lo", {2428573, 2428573}}, {"eth0", {54091, 30782421}}, {"eth1", {7, 18446744073709551615ull}}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].name, want[i].first);
    EXPECT_EQ((*got)[i].bytesSent, want[i].second.first) << want[i].first;
    EXPECT_EQ((*got)[i].bytesRecv, want[i].second.second) << want[i].first;
  }
  const auto sum = platform::SumNetCounters(std::span(got->data(), 2));
  EXPECT_EQ(sum.name, "all");
  EXPECT_EQ(sum.bytesSent, 2428573u + 54091u);
  EXPECT_EQ(sum.bytesRecv, 2428573u + 30782421u);

  auto headingsOnly = platform::ParseNetDev(std::string(kNetDev).substr(0, std::string(kNetDev).find("    lo")));
  ASSERT_TRUE(headingsOnly);
  EXPECT_TRUE(headingsOnly->empty());
  EXPECT_FALSE(platform::ParseNetDev("  eth0: 1 2 3\n"));
  EXPECT_FALSE(platform::ParseNetDev("garbage without colon 1 2 3 4 5 6 7 8 9\n"));
}

TEST(Metrics, ParseUptime) {
  EXPECT_EQ(platform::ParseUptime("1541.99 2064.01\n"), 1541u);
  EXPECT_EQ(platform::ParseUptime("7 1\n"), 7u);
  EXPECT_FALSE(platform::ParseUptime("up 3 days\n"));
  EXPECT_FALSE(platform::ParseUptime(""));
  EXPECT_FALSE(platform::ParseUptime("-5 1\n"));
}

// The readers on saved files: the maximum clock comes from cpufreq, and a
// kernel without core ids has its cores counted from the sibling lists.
TEST(Metrics, ParseSelfStatAndBootTime) {
  // A command name with blanks and parentheses; fields counted from the last ')'.
  const std::string line =
      "4242 (sync (srv) x) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 9 0 1000 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto s = platform::ParseSelfStat(line, 1'700'000'000, 100, 4096);
  ASSERT_TRUE(s) << s.error();
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(s->startTime, 1'700'000'010.0);
  EXPECT_EQ(s->virtualBytes, 123456789u);
  EXPECT_EQ(s->residentBytes, 300u * 4096u);
  for (const char* bad : {"", "4242 (x) S 1 2 3", "4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"}) {
    EXPECT_FALSE(platform::ParseSelfStat(bad, 0, 100, 4096)) << bad;
  }

  auto boot = platform::ParseBootTime("cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(*boot, 1'700'000'000u);
  EXPECT_FALSE(platform::ParseBootTime("cpu  1 2 3 4\n"));
}

TEST(Metrics, UpdateLoadAveragesWeighsEachWindow) {
  struct Case {
    const char* name;
    platform::LoadAverages old;
    double reading;
    platform::LoadAverages want;
  };
  // 1 - e^(-5/60), 1 - e^(-5/300), 1 - e^(-5/900) of the reading move each average.
  const Case cases[] = {
      {"first reading from 0", {}, 1, {0.0799555853706767, 0.0165285461783825, 0.0055401519951033}},
      {"steady load stays", {2, 2, 2}, 2, {2, 2, 2}},
      {"idle decays", {1, 1, 1}, 0, {0.9200444146293233, 0.9834714538216175, 0.9944598480048967}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = platform::UpdateLoadAverages(c.old, c.reading);
    EXPECT_NEAR(got.load1, c.want.load1, 1e-12);
    EXPECT_NEAR(got.load5, c.want.load5, 1e-12);
    EXPECT_NEAR(got.load15, c.want.load15, 1e-12);
  }
}

TEST(Metrics, ReadersUseTheGivenDirectories) {
  if (platform::kWindows) GTEST_SKIP() << "the Windows readers ask the system: there are no /proc and /sys files";
  TempDir dir;
  const platform::MetricsSources src{(dir.path() / "proc").string(), (dir.path() / "sys").string(), dir.str()};
  const auto cpu = dir.path() / "sys/devices/system/cpu";
  WriteFile(dir.path() / "proc/stat", kProcStat);
  WriteFile(dir.path() / "proc/net/dev", kNetDev);
  WriteFile(dir.path() / "proc/meminfo", "MemTotal: 2 kB\nMemAvailable: 1 kB\n");
  WriteFile(dir.path() / "proc/uptime", "99.5 10.0\n");
  WriteFile(dir.path() / "proc/cpuinfo", kCPUInfoARM64);
  WriteFile(cpu / "cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
  for (const auto& [name, list] : {std::pair{"cpu0", "0-1"}, {"cpu1", "0-1"}, {"cpu2", "2-3"}, {"cpu3", "2-3"}, {"cpufreq", "9"}}) {
    WriteFile(cpu / name / "topology/thread_siblings_list", std::string(list) + "\n");
  }

  EXPECT_EQ(platform::ReadProcStat(src)->perCPU.size(), 2u);
  EXPECT_EQ(platform::ReadNetCounters(src)->size(), 3u);
  EXPECT_EQ(platform::ReadMemory(src)->total, 2048u);
  EXPECT_EQ(platform::ReadUptime(src), 99u);
  const platform::CPUInfo info = platform::ReadCPUInfo(src);
  ASSERT_EQ(info.packages.size(), 1u);
  EXPECT_DOUBLE_EQ(info.packages[0].mhz, 3500);
  EXPECT_EQ(info.physicalCores, 2);
  EXPECT_EQ(info.logicalCores, 4);

  // Nothing there: each reader fails on its own, the processor reader falls back.
  const platform::MetricsSources empty{(dir.path() / "none").string(), (dir.path() / "none").string(), "/no/such/volume"};
  EXPECT_FALSE(platform::ReadProcStat(empty));
  EXPECT_FALSE(platform::ReadNetCounters(empty));
  EXPECT_FALSE(platform::ReadMemory(empty));
  auto disk = platform::ReadVolumeUsage(empty.volume);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error(), "statvfs /no/such/volume: no such file or directory");
  const platform::CPUInfo none = platform::ReadCPUInfo(empty);
  EXPECT_TRUE(none.packages.empty());
  EXPECT_EQ(none.physicalCores, 0);
  EXPECT_GT(none.logicalCores, 0);  // the online processor count
  EXPECT_GT(platform::ReadUptime(empty).value_or(0), 0u);  // sysinfo
}

TEST(Metrics, LiveHostFigures) {
  auto host = platform::ReadHostname();
  ASSERT_TRUE(host) << host.error();
  EXPECT_FALSE(host->empty());
  auto load = platform::ReadLoadAverages();
  ASSERT_TRUE(load) << load.error();
  // Where the averages are computed, the first request sees where they start.
  if (platform::kWindows) {
    EXPECT_EQ(load->load15, 0);
  }

  // The system volume by default: "/", or the Windows folder's drive.
  const std::string volume = platform::MetricsSources{}.volume;
  if (platform::kWindows) {
    EXPECT_TRUE(volume.size() == 2 && volume[1] == ':') << volume;
  } else {
    EXPECT_EQ(volume, "/");
  }
  auto disk = platform::ReadVolumeUsage(volume);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->free, disk->total);
  TempDir dir;
  EXPECT_FALSE(platform::ReadVolumeUsage((dir.path() / "missing").generic_string()));

  auto mem = platform::ReadMemory({});
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GT(platform::ReadUptime({}).value_or(0), 0u);
  EXPECT_GT(platform::ReadCPUInfo({}).logicalCores, 0);
  auto stat = platform::ReadProcStat({});
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_FALSE(stat->perCPU.empty());
  EXPECT_GT(stat->total.all(), 0u);
  auto net = platform::ReadNetCounters({});
  ASSERT_TRUE(net) << net.error();
  EXPECT_FALSE(net->empty());
}

TEST(Metrics, LiveProcessFigures) {
  auto s = platform::ReadProcessStats({});
  ASSERT_TRUE(s) << s.error();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(s->startTime, now - 24 * 3600) << "started within the last day";
  EXPECT_LE(s->startTime, now + 1);
  EXPECT_GE(s->cpuSeconds, 0);
  EXPECT_GT(s->residentBytes, 0u);
  EXPECT_GT(s->virtualBytes, 0u);
  if (platform::kWindows) GTEST_SKIP() << "wine counts no handles: GetProcessHandleCount gives 0";
  EXPECT_GT(s->openFds, 0u);
}

}  // namespace
