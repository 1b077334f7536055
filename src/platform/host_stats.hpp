// What the host tells about itself for monitoring: processor description and
// times, uptime, host name, load averages, memory, volume usage and network
// counters. Pure parsers over the text of the Linux /proc files, and thin
// readers that fetch the text from a configurable /proc and /sys (on Windows,
// readers that ask the system for the same figures).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The volume that holds the system: "/", or on Windows the drive of the
// Windows folder ("C:").
[[nodiscard]] std::string SystemVolume();

// Where the readers look; tests point them at saved copies. Windows asks the
// system instead and uses only `volume`.
struct MetricsSources {
  std::string procDir = "/proc";
  std::string sysDir = "/sys";
  std::string volume = SystemVolume();  // the volume reported as the system volume
};

// Accumulated processor time in clock ticks, by the categories Linux counts.
struct CPUTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // Every category (guest time is already part of user and nice).
  [[nodiscard]] uint64_t all() const;
  // all() minus idle and minus waiting for input and output.
  [[nodiscard]] uint64_t busy() const;
};

struct ProcStat {
  CPUTimes total;                // all processors together
  std::vector<CPUTimes> perCPU;  // per logical processor in the kernel's order; may be empty
};

// The "cpu" lines of /proc/stat; fails without an aggregate "cpu" line.
[[nodiscard]] std::expected<ProcStat, std::string> ParseProcStat(std::string_view text);

// Busy share between two samples in percent: 0 when busy did not grow, else 100
// when all did not grow, else the growth ratio held within [0, 100].
[[nodiscard]] double BusyPercent(const CPUTimes& before, const CPUTimes& after);

struct CPUPackage {
  std::string modelName;
  double mhz = 0;          // maximum clock where known, else the clock /proc/cpuinfo shows
  int firstProcessor = 0;  // number of the package's first logical processor
};

struct CPUInfo {
  std::vector<CPUPackage> packages;  // in order of first appearance
  int physicalCores = 0;             // 0 when unknown
  int logicalCores = 0;              // 0 when unknown
};

// Packages and core counts from /proc/cpuinfo; fails when it lists no processor.
[[nodiscard]] std::expected<CPUInfo, std::string> ParseCPUInfo(std::string_view text);

struct MemoryInfo {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
  double usedPercent = 0;  // (total - available) / total * 100
};

// /proc/meminfo; kernels without "MemAvailable" get free + buffers + cached.
[[nodiscard]] std::expected<MemoryInfo, std::string> ParseMeminfo(std::string_view text);

struct NetCounters {
  std::string name;
  uint64_t bytesSent = 0;
  uint64_t bytesRecv = 0;
};

// Every interface of /proc/net/dev in the kernel's order.
[[nodiscard]] std::expected<std::vector<NetCounters>, std::string> ParseNetDev(std::string_view text);

// The counters added up under the name "all".
[[nodiscard]] NetCounters SumNetCounters(std::span<const NetCounters> interfaces);

// Whole seconds from the first field of /proc/uptime.
[[nodiscard]] std::expected<uint64_t, std::string> ParseUptime(std::string_view text);

struct LoadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
};

// One 5-second step of the averages kept where the system has none:
// new = (1 - f) * reading + f * old, f = e^(-5/60), e^(-5/300), e^(-5/900).
[[nodiscard]] LoadAverages UpdateLoadAverages(const LoadAverages& old, double reading);

struct VolumeUsage {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes, including those reserved for the superuser
};

// Readers. Each one fails on its own; none throws.
[[nodiscard]] std::expected<ProcStat, std::string> ReadProcStat(const MetricsSources& src);
// Never fails: what cannot be read stays empty or 0. The clock is the sysfs
// maximum when cpufreq exposes it; core counts fall back to sysfs topology and
// the online processor count.
[[nodiscard]] CPUInfo ReadCPUInfo(const MetricsSources& src);
[[nodiscard]] std::expected<MemoryInfo, std::string> ReadMemory(const MetricsSources& src);
[[nodiscard]] std::expected<std::vector<NetCounters>, std::string> ReadNetCounters(const MetricsSources& src);
// /proc/uptime, else sysinfo(2).
[[nodiscard]] std::expected<uint64_t, std::string> ReadUptime(const MetricsSources& src);
[[nodiscard]] std::expected<VolumeUsage, std::string> ReadVolumeUsage(const std::string& path);
// Windows has none: a sampler started by the first call reads the processor
// queue length every 5 seconds into UpdateLoadAverages (0 until it has read).
[[nodiscard]] std::expected<LoadAverages, std::string> ReadLoadAverages();
[[nodiscard]] std::expected<std::string, std::string> ReadHostname();

// The serving process itself, as monitoring systems name it.
struct ProcessStats {
  double cpuSeconds = 0;       // user + system
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double startTime = 0;        // seconds since the Unix epoch
  uint64_t openFds = 0;
  uint64_t maxFds = 0;         // the soft descriptor limit
};
// From the text of /proc/<pid>/stat, the boot time ("btime" of /proc/stat, in
// seconds since the epoch), clock ticks per second and the page size; fails
// when the line cannot be split into its fields.
[[nodiscard]] std::expected<ProcessStats, std::string> ParseSelfStat(std::string_view text, uint64_t bootTime,
                                                                     uint64_t ticksPerSecond, uint64_t pageSize);
// The "btime" line of /proc/stat.
[[nodiscard]] std::expected<uint64_t, std::string> ParseBootTime(std::string_view procStat);
// This process, read from /proc/self; the descriptors are counted there too.
[[nodiscard]] std::expected<ProcessStats, std::string> ReadProcessStats(const MetricsSources& src);

}  // namespace platform
