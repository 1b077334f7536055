/*
 * Turns platform readings of the host into one metrics sample and writes such a sample as JSON.
 * Processor shares and network rates need two readings, so newHealthMetricsCollector stores a
 * first set of counters, and each snapshot() compares fresh counters with the stored ones before
 * storing the fresh ones in their place. Those references are shared by all callers of a
 * collector: a rate covers the time since the last sample, whoever asked for it. The mutex is held
 * for a whole sample, so the two Locked helpers rely on their caller having taken it.
 */
#include "host_metrics.hpp"

#include "json/writer.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace syncsrv {

namespace {


// Bytes per second between two readings of a counter, cut to a whole number;
// 0 when the counter went down (the interface was reset or replaced).
uint64_t ratePerSecond(uint64_t previous, uint64_t current, double elapsedSeconds) {
  // The subtraction below is unsigned and would wrap to a huge figure without this test.
  if (current < previous) return 0;
  // The interval must be above 0, which sampleNetworkLocked checks before it calls. From 1000 to
  // 2000 bytes in 3 seconds gives 333.3, returned as 333.
  const double rate = static_cast<double>(current - previous) / elapsedSeconds;
  // A value at or above 2^64 does not fit; this only happens for nonsense intervals.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

// Uses the monotonic times, so setting the wall clock between two samples cannot stretch the
// interval or turn it negative.
double secondsBetween(const MetricsTime& earlier, const MetricsTime& later) {
  return std::chrono::duration<double>(later.mono - earlier.mono).count();
}

// Total and part may not agree with each other; 100 less 120 gives 0 here instead of wrapping to
// nearly 2^64.
uint64_t lessOrZero(uint64_t total, uint64_t part) { return total >= part ? total - part : 0; }

// Writes one element of netInterfaces; the caller must have opened the array.
void writeInterface(json::Writer& w, const HealthNetInterfaceMetric& n) {
  w.beginObject();
  w.key("name");
  w.string(n.Name);
  w.key("bytesSent");
  w.number(n.BytesSent);
  w.key("bytesRecv");
  w.number(n.BytesRecv);
  w.key("sentPerSec");
  w.number(n.SentPerSec);
  w.key("recvPerSec");
  w.number(n.RecvPerSec);
  w.endObject();
}

}  // namespace

std::string HealthSystemMetricsJSON(const HealthSystemMetrics& m) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("hostname");
  w.string(m.Hostname);
  w.key("uptime");
  w.number(m.Uptime);
  w.key("cpuPercent");
  w.number(m.CPUPercent);
  w.key("coresPercent");
  // Null means there was nothing to compare, as when the processor count changed since the last
  // sample; snapshot() never leaves an empty list here.
  if (m.CoresPercent) {
    w.beginArray();
    for (double v : *m.CoresPercent) w.number(v);
    w.endArray();
  } else {
    w.null();
  }
  w.key("cpuModel");
  w.string(m.CPUModel);
  w.key("cpuPhysicalCores");
  w.number(m.CPUPhysicalCores);
  w.key("cpuLogicalCores");
  w.number(m.CPULogicalCores);
  w.key("cpuMhz");
  w.number(m.CPUMhz);
  w.key("load1");
  w.number(m.Load1);
  w.key("load5");
  w.number(m.Load5);
  w.key("load15");
  w.number(m.Load15);
  w.key("memPercent");
  w.number(m.MemPercent);
  w.key("memTotal");
  w.number(m.MemTotal);
  w.key("memUsed");
  w.number(m.MemUsed);
  w.key("memAvailable");
  w.number(m.MemAvailable);
  w.key("diskPercent");
  w.number(m.DiskPercent);
  w.key("diskTotal");
  w.number(m.DiskTotal);
  w.key("diskUsed");
  w.number(m.DiskUsed);
  w.key("diskFree");
  w.number(m.DiskFree);
  w.key("netBytesSentPS");
  w.number(m.NetBytesSentPS);
  w.key("netBytesRecvPS");
  w.number(m.NetBytesRecvPS);
  w.key("netTotalSent");
  w.number(m.NetTotalSent);
  w.key("netTotalRecv");
  w.number(m.NetTotalRecv);
  w.key("netInterfaces");
  // Null means the counters could not be read, while an empty array means the read succeeded and
  // listed no interface.
  if (m.NetInterfaces) {
    w.beginArray();
    for (const auto& n : *m.NetInterfaces) writeInterface(w, n);
    w.endArray();
  } else {
    w.null();
  }
  w.key("updatedAt");
  w.number(m.UpdatedAt);
  w.endObject();
  return out;
}

healthMetricsCollector::healthMetricsCollector(HealthMetricsOptions opts)
    : sources_(std::move(opts.sources)), clock_(std::move(opts.clock)) {}

// Tests can supply their own clock through the options; it must fill both times, as the wall time
// dates the sample and the monotonic time feeds the rates.
MetricsTime healthMetricsCollector::now() const {
  if (clock_) return clock_();
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::shared_ptr<healthMetricsCollector> newHealthMetricsCollector(HealthMetricsOptions opts) {
  // The constructor is private, and std::make_shared could not reach it even from this friend.
  std::shared_ptr<healthMetricsCollector> c(new healthMetricsCollector(std::move(opts)));
  std::lock_guard lock(c->mu_);
  // Processor model, clock and core counts cannot change while the process runs.
  const platform::CPUInfo info = platform::ReadCPUInfo(c->sources_);
  // The first package stands for all of them; with none listed the model stays empty and the clock
  // 0.
  if (!info.packages.empty()) {
    c->cpuModel_ = info.packages.front().modelName;
    c->cpuMHz_ = info.packages.front().mhz;
  }
  c->physicalCores_ = info.physicalCores;
  c->logicalCores_ = info.logicalCores;
  // References for the first request's processor shares and byte rates.
  if (auto stat = platform::ReadProcStat(c->sources_)) {
    c->lastCPU_ = stat->total;
    if (!stat->perCPU.empty()) c->lastPerCPU_ = std::move(stat->perCPU);
  }
  const MetricsTime t = c->now();
  // If this read fails both reference times stay unset, and the first sample that can read the
  // counters reports totals with rates of 0.
  if (auto net = platform::ReadNetCounters(c->sources_)) {
    c->lastAgg_ = platform::SumNetCounters(*net);
    c->lastAggTime_ = t;
    for (auto& n : *net) c->lastByInterface_[n.name] = n;
    c->lastIfaceTime_ = t;
  }
  return c;
}

// Call with mu_ held. When the read fails, the figures keep their defaults and the old reference
// stays, so the next share covers the longer span.
void healthMetricsCollector::sampleCPULocked(HealthSystemMetrics& m) {
  auto stat = platform::ReadProcStat(sources_);
  if (!stat) return;
  // The share must be worked out before the next line overwrites the reference.
  if (lastCPU_) m.CPUPercent = platform::BusyPercent(*lastCPU_, stat->total);
  lastCPU_ = stat->total;
  // A kernel that lists no processor of its own has no per-processor times to compare.
  if (stat->perCPU.empty()) return;
  // Processors are matched by position, so the counts must agree. Going from 8 to 6 leaves
  // CoresPercent null for this sample; the 6 are stored below and serve the next one.
  if (lastPerCPU_ && lastPerCPU_->size() == stat->perCPU.size()) {
    std::vector<double> cores;
    cores.reserve(stat->perCPU.size());
    for (size_t i = 0; i < stat->perCPU.size(); ++i) {
      cores.push_back(platform::BusyPercent((*lastPerCPU_)[i], stat->perCPU[i]));
    }
    m.CoresPercent = std::move(cores);
  }
  lastPerCPU_ = std::move(stat->perCPU);
}

// Call with mu_ held. A failed read returns before any reference changes, so the next rates are
// averaged over the longer interval.
void healthMetricsCollector::sampleNetworkLocked(HealthSystemMetrics& m, const MetricsTime& t) {
  auto net = platform::ReadNetCounters(sources_);
  if (!net) return;

  const platform::NetCounters agg = platform::SumNetCounters(*net);
  m.NetTotalSent = agg.bytesSent;
  m.NetTotalRecv = agg.bytesRecv;
  if (lastAggTime_) {
    const double elapsed = secondsBetween(*lastAggTime_, t);
    // Two samples at the same clock reading would divide by zero; their rates stay 0.
    if (elapsed > 0) {
      m.NetBytesSentPS = ratePerSecond(lastAgg_.bytesSent, agg.bytesSent, elapsed);
      m.NetBytesRecvPS = ratePerSecond(lastAgg_.bytesRecv, agg.bytesRecv, elapsed);
    }
  }
  lastAgg_ = agg;
  lastAggTime_ = t;

  // An interval of 0 stands for a missing reference and keeps the per-interface rates at 0 below.
  const double elapsed = lastIfaceTime_ ? secondsBetween(*lastIfaceTime_, t) : 0;
  std::vector<HealthNetInterfaceMetric> list;
  list.reserve(net->size());
  std::map<std::string, platform::NetCounters, std::less<>> byName;
  for (const platform::NetCounters& n : *net) {
    HealthNetInterfaceMetric e;
    e.Name = n.name;
    e.BytesSent = n.bytesSent;
    e.BytesRecv = n.bytesRecv;
    // An interface seen for the first time gets rates of 0; otherwise its whole lifetime total
    // would count as traffic of this interval.
    auto prev = lastByInterface_.find(n.name);
    if (prev != lastByInterface_.end() && elapsed > 0) {
      e.SentPerSec = ratePerSecond(prev->second.bytesSent, n.bytesSent, elapsed);
      e.RecvPerSec = ratePerSecond(prev->second.bytesRecv, n.bytesRecv, elapsed);
    }
    list.push_back(std::move(e));
    byName[n.name] = n;
  }
  // Sorting by name keeps the order steady from one answer to the next, whatever order the
  // platform lists them in.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  m.NetInterfaces = std::move(list);
  // Interfaces that vanished are forgotten.
  lastByInterface_ = std::move(byName);
  lastIfaceTime_ = t;
}

// Each reading stands alone: one that fails leaves its own members at their defaults and the rest
// are still filled in.
HealthSystemMetrics healthMetricsCollector::snapshot() {
  std::lock_guard lock(mu_);
  HealthSystemMetrics m;
  // One moment serves both the date of the sample and the network interval.
  const MetricsTime t = now();
  m.UpdatedAt = std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count();
  m.CPUModel = cpuModel_;
  m.CPUMhz = cpuMHz_;
  m.CPUPhysicalCores = physicalCores_;
  m.CPULogicalCores = logicalCores_;

  if (auto up = platform::ReadUptime(sources_)) m.Uptime = *up;
  if (auto host = platform::ReadHostname()) m.Hostname = std::move(*host);
  if (auto load = platform::ReadLoadAverages()) {
    m.Load1 = load->load1;
    m.Load5 = load->load5;
    m.Load15 = load->load15;
  }
  sampleCPULocked(m);
  if (auto mem = platform::ReadMemory(sources_)) {
    m.MemPercent = mem->usedPercent;
    m.MemTotal = mem->total;
    m.MemAvailable = mem->available;
    // Derived from the two figures above: 16 GiB in total with 10 available gives 6 used.
    // MemPercent is taken from the reading as it is.
    m.MemUsed = lessOrZero(mem->total, mem->available);
  }
  if (auto disk = platform::ReadVolumeUsage(sources_.volume)) {
    m.DiskTotal = disk->total;
    m.DiskFree = disk->free;
    m.DiskUsed = lessOrZero(disk->total, disk->free);
    // A total of 0 would make this 0/0, which is not a number. With 200 in total and 50 free, 150
    // are used and the result is 75.
    if (disk->total > 0) m.DiskPercent = static_cast<double>(m.DiskUsed) / static_cast<double>(disk->total) * 100;
  }
  sampleNetworkLocked(m, t);
  return m;
}

}  // namespace syncsrv
