// Host metrics for monitoring: one process-wide collector that samples the host
// on request and remembers the previous counters, so that it can report
// processor load and network bytes per second since the previous request.
#pragma once

#include "http/context.hpp"
#include "platform/host_stats.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace syncsrv {

struct HealthNetInterfaceMetric {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  uint64_t SentPerSec = 0;
  uint64_t RecvPerSec = 0;
};

// The metrics answer; a figure that cannot be read is 0, a list null (nullopt).
struct HealthSystemMetrics {
  std::string Hostname;
  uint64_t Uptime = 0;
  double CPUPercent = 0;
  std::optional<std::vector<double>> CoresPercent;
  std::string CPUModel;
  int CPUPhysicalCores = 0;
  int CPULogicalCores = 0;
  double CPUMhz = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  double MemPercent = 0;
  uint64_t MemTotal = 0;
  uint64_t MemUsed = 0;
  uint64_t MemAvailable = 0;
  double DiskPercent = 0;
  uint64_t DiskTotal = 0;
  uint64_t DiskUsed = 0;
  uint64_t DiskFree = 0;
  uint64_t NetBytesSentPS = 0;
  uint64_t NetBytesRecvPS = 0;
  uint64_t NetTotalSent = 0;
  uint64_t NetTotalRecv = 0;
  std::optional<std::vector<HealthNetInterfaceMetric>> NetInterfaces;
  int64_t UpdatedAt = 0;  // Unix seconds
};

// Compact JSON with every member, in declaration order.
[[nodiscard]] std::string HealthSystemMetricsJSON(const HealthSystemMetrics& m);

// A moment as the collector sees it: the wall clock dates a sample, the
// monotonic clock measures the time between samples.
struct MetricsTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

struct HealthMetricsOptions {
  platform::MetricsSources sources;
  std::function<MetricsTime()> clock;  // empty: the real clocks
};

class healthMetricsCollector {
 public:
  // One sample of the host against the previous one; never fails.
  [[nodiscard]] HealthSystemMetrics snapshot();

 private:
  friend std::shared_ptr<healthMetricsCollector> newHealthMetricsCollector(HealthMetricsOptions opts);
  explicit healthMetricsCollector(HealthMetricsOptions opts);
  [[nodiscard]] MetricsTime now() const;
  void sampleCPULocked(HealthSystemMetrics& m);
  void sampleNetworkLocked(HealthSystemMetrics& m, const MetricsTime& now);

  std::mutex mu_;  // guards every field below; held for a whole sample, platform reads included
  std::string cpuModel_;
  double cpuMHz_ = 0;
  int physicalCores_ = 0;
  int logicalCores_ = 0;
  platform::NetCounters lastAgg_;
  std::optional<MetricsTime> lastAggTime_;
  std::map<std::string, platform::NetCounters, std::less<>> lastByInterface_;
  std::optional<MetricsTime> lastIfaceTime_;
  // Processor times of the previous sample, the reference of the next shares.
  std::optional<platform::CPUTimes> lastCPU_;
  std::optional<std::vector<platform::CPUTimes>> lastPerCPU_;
  const platform::MetricsSources sources_;
  const std::function<MetricsTime()> clock_;
};

// Reads the fixed processor figures and takes the first reference sample.
[[nodiscard]] std::shared_ptr<healthMetricsCollector> newHealthMetricsCollector(HealthMetricsOptions opts = {});

}  // namespace syncsrv
