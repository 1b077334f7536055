// The Linux readers: /proc and /sys text handed to the portable parsers.
#include "platform/host_stats.hpp"

#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace platform {

namespace {

// The first line of `s` without surrounding blanks.
std::string_view firstLine(std::string_view s) {
  // Without a newline, find gives npos and substr keeps the whole text. A line of blanks only
  // yields an empty view, so " 0-3 \nx" becomes "0-3" and "  \n" becomes "".
  s = s.substr(0, s.find('\n'));
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool parseU64(std::string_view s, uint64_t& v) {
  // The end check makes the whole view count: "12kB" stops at "k" and is refused. Empty input and
  // values beyond 64 bits fail through ec.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::expected<std::string, std::string> readText(const std::string& path) {
  auto text = ReadFile(path);
  // The path goes into the message here, so callers can pass the error on unchanged.
  if (!text) return std::unexpected(path + ": " + ErrnoText(text.error().code));
  return std::move(*text);
}

}  // namespace

std::string SystemVolume() { return "/"; }

std::expected<ProcStat, std::string> ReadProcStat(const MetricsSources& src) {
  auto text = readText(src.procDir + "/stat");
  if (!text) return std::unexpected(text.error());
  return ParseProcStat(*text);
}

CPUInfo ReadCPUInfo(const MetricsSources& src) {
  CPUInfo info;
  if (auto text = ReadFile(src.procDir + "/cpuinfo")) {
    // An unreadable or unparsable cpuinfo is no error: info keeps its initial values and the
    // fallbacks below fill in what they can.
    if (auto parsed = ParseCPUInfo(*text)) info = std::move(*parsed);
  }
  const std::string cpuDir = src.sysDir + "/devices/system/cpu";
  // /proc/cpuinfo shows the current clock; cpufreq knows the maximum (in kHz).
  for (CPUPackage& p : info.packages) {
    auto text = ReadFile(cpuDir + "/cpu" + std::to_string(p.firstProcessor) + "/cpufreq/cpuinfo_max_freq");
    uint64_t khz = 0;
    // A missing, malformed or zero maximum leaves the clock taken from cpuinfo. A file holding
    // 3600000 gives 3600 MHz.
    if (text && parseU64(firstLine(*text), khz) && khz > 0) {
      p.mhz = static_cast<double>(khz) / 1000;
    }
  }
  // Without "core id" lines (most ARM kernels) every physical core still has
  // one distinct sibling list.
  if (info.physicalCores == 0) {
    std::set<std::string> siblingLists;
    std::error_code ec;
    // The error_code overloads keep a missing or failing directory from throwing; the loop just
    // ends with the lists found so far.
    for (std::filesystem::directory_iterator it(cpuDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only "cpu" followed by digits alone passes: "cpu12" does, while "cpu" is too short and
      // "cpufreq" has letters after the prefix.
      if (name.size() < 4 || !name.starts_with("cpu") ||
          name.find_first_not_of("0123456789", 3) != std::string::npos) {
        continue;
      }
      if (auto list = ReadFile(it->path().string() + "/topology/thread_siblings_list")) {
        // Threads of one core read the same list, and the set merges them: four processors showing
        // "0-1", "0-1", "2-3", "2-3" count as two cores.
        siblingLists.insert(std::string(firstLine(*list)));
      }
    }
    info.physicalCores = static_cast<int>(siblingLists.size());
  }
  if (info.logicalCores == 0) {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // If sysconf fails with -1, the count stays 0.
    if (n > 0) info.logicalCores = static_cast<int>(std::min<long>(n, INT_MAX));
  }
  return info;
}

std::expected<MemoryInfo, std::string> ReadMemory(const MetricsSources& src) {
  auto text = readText(src.procDir + "/meminfo");
  if (!text) return std::unexpected(text.error());
  return ParseMeminfo(*text);
}

std::expected<std::vector<NetCounters>, std::string> ReadNetCounters(const MetricsSources& src) {
  auto text = readText(src.procDir + "/net/dev");
  if (!text) return std::unexpected(text.error());
  return ParseNetDev(*text);
}

std::expected<uint64_t, std::string> ReadUptime(const MetricsSources& src) {
  // Once the file can be read, its parse result is final, even an error; sysinfo is asked only
  // when reading fails, and it ignores procDir.
  if (auto text = ReadFile(src.procDir + "/uptime")) return ParseUptime(*text);
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::unexpected("sysinfo: " + ErrnoText(errno));
  // Checked before the cast, which would turn a negative value into a huge uptime.
  if (si.uptime < 0) return std::unexpected("sysinfo: negative uptime");
  return static_cast<uint64_t>(si.uptime);
}

std::expected<VolumeUsage, std::string> ReadVolumeUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected("statvfs " + path + ": " + ErrnoText(errno));
  // Block counts are in units of the fragment size.
  return VolumeUsage{static_cast<uint64_t>(st.f_blocks) * st.f_frsize, static_cast<uint64_t>(st.f_bfree) * st.f_frsize};
}

std::expected<LoadAverages, std::string> ReadLoadAverages() {
  double v[3] = {0, 0, 0};
  // Fewer than three samples count as failure, so no zero placeholder is reported as a load.
  if (::getloadavg(v, 3) != 3) return std::unexpected("getloadavg failed");
  return LoadAverages{v[0], v[1], v[2]};
}

std::expected<std::string, std::string> ReadHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld and stays zero, so the name is terminated even if it was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected("gethostname: " + ErrnoText(errno));
  return std::string(buf);
}

std::expected<ProcessStats, std::string> ReadProcessStats(const MetricsSources& src) {
  auto self = readText(src.procDir + "/self/stat");
  if (!self) return std::unexpected(self.error());
  auto procStat = readText(src.procDir + "/stat");
  if (!procStat) return std::unexpected(procStat.error());
  // The process's start time is given in ticks since boot, so the boot time from the system-wide
  // stat file is needed to place it.
  auto boot = ParseBootTime(*procStat);
  if (!boot) return std::unexpected(boot.error());
  const long tps = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  auto s = ParseSelfStat(*self, *boot, tps > 0 ? static_cast<uint64_t>(tps) : 100,
                         page > 0 ? static_cast<uint64_t>(page) : 4096);
  if (!s) return s;
  // The listing's own descriptor is among them: it was open while counted.
  if (auto fds = ReadDirSorted(src.procDir + "/self/fd")) s->openFds = fds->size();
  struct rlimit rl {};
  // This is the soft limit, with 0 standing for unlimited.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) s->maxFds = rl.rlim_cur == RLIM_INFINITY ? 0 : rl.rlim_cur;
  return s;
}

}  // namespace platform
