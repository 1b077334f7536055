// The Windows readers: the same figures asked of the system (there is no /proc).
#include "platform/host_stats.hpp"

#include "platform/path_error.hpp"
#include "platform/win32/wide.hpp"

// The interface table needs the socket headers (ws2ipdef.h) before the IP helper's.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <winternl.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace platform {

namespace {

uint64_t fromFileTime(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

// Windows counts processor time in 100 ns units; the times are kept in the
// 1/100 s ticks Linux reports, so both systems give the same magnitudes.
constexpr uint64_t kUnitsPerTick = 100'000;

std::string lastError(const std::string& what) { return what + ": " + ErrnoText(win32::LastErrno()); }

// A registry value under HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\<n>.
std::wstring processorKey(int n) {
  return L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_wstring(n);
}

std::string processorName(int n) {
  DWORD bytes = 0;
  const std::wstring key = processorKey(n);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::wstring name(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name.data(),
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  name.resize(wcsnlen(name.c_str(), name.size()));
  // The firmware pads the name with blanks.
  const size_t b = name.find_first_not_of(L' ');
  if (b == std::wstring::npos) return {};
  return win32::Narrow(std::wstring_view(name).substr(b, name.find_last_not_of(L' ') - b + 1));
}

double processorMHz(int n) {
  DWORD mhz = 0;
  DWORD bytes = sizeof mhz;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, processorKey(n).c_str(), L"~MHz", RRF_RT_REG_DWORD, nullptr, &mhz, &bytes) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return mhz;
}

// Each relation's records, walked in the system's order.
template <class F>
void forEachRelation(LOGICAL_PROCESSOR_RELATIONSHIP relation, F f) {
  DWORD bytes = 0;
  (void)GetLogicalProcessorInformationEx(relation, nullptr, &bytes);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return;
  std::vector<char> buf(bytes);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (!GetLogicalProcessorInformationEx(relation, first, &bytes)) return;
  for (DWORD off = 0; off < bytes;) {
    const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    if (info->Size == 0) break;
    f(*info);
    off += info->Size;
  }
}

// Logical processors in a relation's group masks, and the number of the first.
std::pair<int, int> processorsOf(const PROCESSOR_RELATIONSHIP& r) {
  int count = 0, first = -1;
  for (WORD g = 0; g < r.GroupCount; ++g) {
    const KAFFINITY mask = r.GroupMask[g].Mask;
    if (mask != 0 && first < 0) first = r.GroupMask[g].Group * 64 + std::countr_zero(static_cast<uint64_t>(mask));
    count += std::popcount(static_cast<uint64_t>(mask));
  }
  return {count, first < 0 ? 0 : first};
}

// The processor queue length as the load sampler reads it: threads ready to
// run and waiting for a processor.
class queueCounter {
 public:
  queueCounter() = default;
  queueCounter(const queueCounter&) = delete;
  queueCounter& operator=(const queueCounter&) = delete;
  ~queueCounter() {
    if (query_) PdhCloseQuery(query_);
  }
  // False when the counter cannot be set up at all.
  bool open() {
    if (PdhOpenQueryW(nullptr, 0, &query_) != ERROR_SUCCESS) {
      query_ = nullptr;
      return false;
    }
    return PdhAddEnglishCounterW(query_, L"\\System\\Processor Queue Length", 0, &counter_) == ERROR_SUCCESS;
  }
  std::optional<double> read() {
    if (PdhCollectQueryData(query_) != ERROR_SUCCESS) return std::nullopt;
    PDH_FMT_COUNTERVALUE v{};
    if (PdhGetFormattedCounterValue(counter_, PDH_FMT_DOUBLE, nullptr, &v) != ERROR_SUCCESS) return std::nullopt;
    if (v.CStatus != PDH_CSTATUS_VALID_DATA && v.CStatus != PDH_CSTATUS_NEW_DATA) return std::nullopt;
    return v.doubleValue;
  }

 private:
  PDH_HQUERY query_ = nullptr;
  PDH_HCOUNTER counter_ = nullptr;
};

// Windows keeps no load averages: this sampler computes them from the queue
// length every 5 seconds, from the first request for them to the process's end.
class loadSampler {
 public:
  loadSampler() : thread_([this](std::stop_token stop) { run(stop); }) {}

  std::expected<LoadAverages, std::string> current() {
    std::lock_guard lk(mu_);
    if (!readable_) return std::unexpected(std::string("the processor queue length could not be read"));
    return averages_;
  }

 private:
  void run(std::stop_token stop) {
    queueCounter counter;
    if (!counter.open()) return;  // the averages stay 0
    std::unique_lock lk(mu_);
    do {
      lk.unlock();
      const std::optional<double> reading = counter.read();
      lk.lock();
      averages_ = UpdateLoadAverages(averages_, reading.value_or(0));
      readable_ = reading.has_value();
    } while (!cv_.wait_for(lk, stop, std::chrono::seconds(5), [] { return false; }));
  }

  std::mutex mu_;  // guards averages_ and readable_
  std::condition_variable_any cv_;
  LoadAverages averages_;
  bool readable_ = true;
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace

std::string SystemVolume() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
  if (n >= 2 && n < MAX_PATH && dir[1] == L':') return win32::Narrow(std::wstring_view(dir, 2));
  return "C:";
}

std::expected<ProcStat, std::string> ReadProcStat(const MetricsSources&) {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::unexpected(lastError("GetSystemTimes"));
  ProcStat out;
  // Kernel time includes the idle time.
  const uint64_t idleUnits = fromFileTime(idle), kernelUnits = fromFileTime(kernel);
  out.total.user = fromFileTime(user) / kUnitsPerTick;
  out.total.idle = idleUnits / kUnitsPerTick;
  out.total.system = (kernelUnits > idleUnits ? kernelUnits - idleUnits : 0) / kUnitsPerTick;

  // Per processor of this process's processor group; none when the call fails.
  std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> cpus(64);
  ULONG bytes = 0;
  if (NtQuerySystemInformation(SystemProcessorPerformanceInformation, cpus.data(),
                               static_cast<ULONG>(cpus.size() * sizeof cpus[0]), &bytes) >= 0) {
    cpus.resize(bytes / sizeof cpus[0]);
    for (const auto& c : cpus) {
      // Reserved1 holds the time spent in deferred procedure calls and in
      // interrupts, both part of the kernel time like the idle time.
      const uint64_t idleC = static_cast<uint64_t>(c.IdleTime.QuadPart);
      const uint64_t dpc = static_cast<uint64_t>(c.Reserved1[0].QuadPart);
      const uint64_t intr = static_cast<uint64_t>(c.Reserved1[1].QuadPart);
      const uint64_t kernelC = static_cast<uint64_t>(c.KernelTime.QuadPart);
      const uint64_t below = idleC + dpc + intr;
      CPUTimes t;
      t.user = static_cast<uint64_t>(c.UserTime.QuadPart) / kUnitsPerTick;
      t.idle = idleC / kUnitsPerTick;
      t.irq = intr / kUnitsPerTick;
      t.softirq = dpc / kUnitsPerTick;
      t.system = (kernelC > below ? kernelC - below : 0) / kUnitsPerTick;
      out.perCPU.push_back(t);
    }
  }
  return out;
}

CPUInfo ReadCPUInfo(const MetricsSources&) {
  CPUInfo info;
  forEachRelation(RelationProcessorPackage, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
    const int first = processorsOf(r.Processor).second;
    info.packages.push_back({processorName(first), processorMHz(first), first});
  });
  forEachRelation(RelationProcessorCore, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
    ++info.physicalCores;
    info.logicalCores += processorsOf(r.Processor).first;
  });
  if (info.packages.empty()) {
    if (std::string name = processorName(0); !name.empty()) info.packages.push_back({name, processorMHz(0), 0});
  }
  if (info.logicalCores == 0) info.logicalCores = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  return info;
}

std::expected<MemoryInfo, std::string> ReadMemory(const MetricsSources&) {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return std::unexpected(lastError("GlobalMemoryStatusEx"));
  MemoryInfo out;
  out.total = ms.ullTotalPhys;
  out.available = std::min(ms.ullAvailPhys, ms.ullTotalPhys);
  if (out.total > 0) out.usedPercent = static_cast<double>(out.total - out.available) / static_cast<double>(out.total) * 100;
  return out;
}

std::expected<std::vector<NetCounters>, std::string> ReadNetCounters(const MetricsSources&) {
  MIB_IF_TABLE2* table = nullptr;
  if (const DWORD err = GetIfTable2(&table); err != NO_ERROR) {
    return std::unexpected("GetIfTable2: " + ErrnoText(win32::ErrnoFromWin32(err)));
  }
  std::vector<NetCounters> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Filter drivers stacked on an adapter repeat its counters: counting them would count its bytes twice.
    if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
    out.push_back({win32::Narrow(row.Alias), row.OutOctets, row.InOctets});
  }
  FreeMibTable(table);
  return out;
}

std::expected<uint64_t, std::string> ReadUptime(const MetricsSources&) { return GetTickCount64() / 1000; }

std::expected<VolumeUsage, std::string> ReadVolumeUsage(const std::string& path) {
  // "C:" alone would mean the current folder on C:, and the call wants a folder
  // that ends in a separator.
  std::wstring dir = win32::Widen(path);
  for (wchar_t& c : dir)
    if (c == L'/') c = L'\\';
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  ULARGE_INTEGER callerFree{}, total{}, allFree{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &callerFree, &total, &allFree)) {
    return std::unexpected(lastError("GetDiskFreeSpaceExW " + path));
  }
  return VolumeUsage{total.QuadPart, allFree.QuadPart};
}

std::expected<LoadAverages, std::string> ReadLoadAverages() {
  static loadSampler sampler;
  // The first request starts the sampler and reports the averages it starts from.
  static std::atomic<bool> asked{false};
  if (!asked.exchange(true)) return LoadAverages{};
  return sampler.current();
}

std::expected<std::string, std::string> ReadHostname() {
  DWORD size = 0;
  (void)GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return std::unexpected(lastError("GetComputerNameExW"));
  }
  name.resize(size);
  return win32::Narrow(name);
}

std::expected<ProcessStats, std::string> ReadProcessStats(const MetricsSources&) {
  const HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return std::unexpected(lastError("GetProcessTimes"));
  ProcessStats s;
  s.cpuSeconds = static_cast<double>(fromFileTime(kernel) + fromFileTime(user)) / 1e7;
  s.startTime = static_cast<double>(win32::UnixNanosFromFileTime(fromFileTime(created))) / 1e9;
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    s.residentBytes = mem.WorkingSetSize;
  }
  // The process's share of its user address space in use.
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (GlobalMemoryStatusEx(&ms)) s.virtualBytes = ms.ullTotalVirtual - ms.ullAvailVirtual;
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.openFds = handles;
  s.maxFds = 1u << 24;  // the system's limit on handles per process
  return s;
}

}  // namespace platform
