// The pure parsers and rules of the metrics unit, the same on every system;
// the readers that ask the system live in posix/ and win32/.
#include "platform/host_stats.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

namespace platform {

namespace {

// The carriage return counts as a blank, so lines ending in CR LF parse the same way.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Calls f(line) for every line, without its line feed.
template <class F>
void forEachLine(std::string_view text, F f) {
  // Lines are views into `text`. A final line feed adds no empty line: "a\nb\n" gives "a" and "b",
  // and empty text gives no call at all.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits on runs of blanks, so leading, trailing and repeated blanks produce no empty fields. The
// views borrow from `line` and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// The whole text must be the number: "", "-1", "12x" and values beyond 64 bits all fail. After a
// failure `v` may still have been written, as "12x" leaves 12, so callers must check the result
// first.
bool parseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// "cpu  1 2 3 4 ..." into times; needs at least user, nice, system and idle
// (later fields arrived with later kernels).
bool parseCPULine(const std::vector<std::string_view>& f, CPUTimes& t) {
  // The slots follow the field order of the line, with f[0] being the label. Fields absent from a
  // short line keep their 0, and those after steal are ignored.
  uint64_t* slots[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
  if (f.size() < 5) return false;
  for (size_t i = 0; i < std::size(slots) && i + 1 < f.size(); ++i) {
    if (!parseU64(f[i + 1], *slots[i])) return false;
  }
  return true;
}

}  // namespace

uint64_t CPUTimes::all() const { return user + nice + system + idle + iowait + irq + softirq + steal; }

// With user 30, system 10, idle 50 and iowait 10, all() is 100 and busy() is 40.
uint64_t CPUTimes::busy() const { return all() - idle - iowait; }

std::expected<ProcStat, std::string> ParseProcStat(std::string_view text) {
  ProcStat out;
  bool haveTotal = false;
  std::string bad;
  forEachLine(text, [&](std::string_view line) {
    // The prefix admits both the aggregate "cpu" line and the numbered ones. forEachLine cannot be
    // stopped early, so once `bad` is set the remaining lines are passed over and the first
    // malformed line is the one reported.
    if (!line.starts_with("cpu") || !bad.empty()) return;
    const auto f = fields(line);
    CPUTimes t;
    if (!parseCPULine(f, t)) {
      bad = std::string(line);
      return;
    }
    if (f[0] == "cpu") {
      out.total = t;
      haveTotal = true;
    } else {
      out.perCPU.push_back(t);
    }
  });
  if (!bad.empty()) return std::unexpected("malformed processor line: " + bad);
  if (!haveTotal) return std::unexpected("no aggregate processor line");
  return out;
}

double BusyPercent(const CPUTimes& before, const CPUTimes& after) {
  const uint64_t busy0 = before.busy(), busy1 = after.busy();
  const uint64_t all0 = before.all(), all1 = after.all();
  // The two growth checks come before the subtractions, which are unsigned and would wrap if a
  // counter went backwards.
  if (busy1 <= busy0) return 0;
  if (all1 <= all0) return 100;
  const double share = static_cast<double>(busy1 - busy0) / static_cast<double>(all1 - all0) * 100;
  // Busy can grow by more than all when idle or iowait shrinks: a growth of 15 against 10 would
  // give 150 percent. In the plain case, 30 against 100 gives 30.
  return std::clamp(share, 0.0, 100.0);
}

std::expected<CPUInfo, std::string> ParseCPUInfo(std::string_view text) {
  struct Processor {
    int number = 0;
    std::string physicalId, coreId, model;
    double mhz = 0;
    uint64_t cores = 0;
    bool hasCoreId = false;
  };
  // The lines are first gathered into one record per logical processor, and a second pass groups
  // those records into packages and cores.
  std::vector<Processor> procs;
  std::string sharedModel;  // older ARM kernels name the model once, above the processors
  forEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      uint64_t n = 0;
      // A value that is not a number opens no record, so the lines after it still belong to the
      // previous processor.
      if (!parseU64(value, n)) return;
      Processor p;
      p.number = static_cast<int>(std::min<uint64_t>(n, INT_MAX));
      procs.push_back(std::move(p));
      return;
    }
    // Has to run before the empty check below, since this line can appear ahead of the first
    // processor.
    if (key == "Processor" && sharedModel.empty()) sharedModel = value;
    if (procs.empty()) return;
    Processor& p = procs.back();
    if (key == "model name" || key == "cpu model") {
      if (p.model.empty()) p.model = value;
    } else if (key == "cpu MHz") {
      (void)parseDouble(value, p.mhz);
    } else if (key == "physical id") {
      p.physicalId = value;
    } else if (key == "core id") {
      p.coreId = value;
      p.hasCoreId = true;
    } else if (key == "cpu cores") {
      (void)parseU64(value, p.cores);
    }
  });
  if (procs.empty()) return std::unexpected("no processor listed");

  CPUInfo out;
  out.logicalCores = static_cast<int>(procs.size());
  std::vector<std::string> packageIds;
  std::vector<uint64_t> packageCores;
  bool allCoreIds = true;
  std::set<std::pair<std::string, std::string>> cores;
  for (const Processor& p : procs) {
    // Processors with the same physical id form one package, described by the first of them. Where
    // the id is absent, all share the empty string and count as a single package.
    if (std::find(packageIds.begin(), packageIds.end(), p.physicalId) == packageIds.end()) {
      packageIds.push_back(p.physicalId);
      packageCores.push_back(p.cores);
      out.packages.push_back({p.model.empty() ? sharedModel : p.model, p.mhz, p.number});
    }
    allCoreIds = allCoreIds && p.hasCoreId;
    // Core ids repeat across packages, so only the pair identifies a core. Two packages with cores
    // 0 and 1 and two threads per core list 8 processors but leave 4 pairs in the set.
    cores.emplace(p.physicalId, p.coreId);
  }
  if (allCoreIds) {
    out.physicalCores = static_cast<int>(cores.size());
  } else {
    // Some processor lacks a core id, so the "cpu cores" figures are added once per package. If
    // none was given the sum stays 0, meaning unknown.
    uint64_t sum = 0;
    for (uint64_t c : packageCores) sum += c;
    out.physicalCores = static_cast<int>(std::min<uint64_t>(sum, INT_MAX));
  }
  return out;
}

std::expected<MemoryInfo, std::string> ParseMeminfo(std::string_view text) {
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool haveTotal = false, haveAvailable = false;
  forEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const auto f = fields(line.substr(colon + 1));
    uint64_t v = 0;
    // Lines without a leading number are skipped rather than rejected; an unreadable MemTotal
    // therefore surfaces as a missing one.
    if (f.empty() || !parseU64(f[0], v)) return;
    // Sizes are printed in kibibytes with the unit "kB".
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    if (key == "MemTotal") {
      total = v;
      haveTotal = true;
    } else if (key == "MemAvailable") {
      available = v;
      haveAvailable = true;
    } else if (key == "MemFree") {
      free = v;
    } else if (key == "Buffers") {
      buffers = v;
    } else if (key == "Cached") {
      cached = v;
    }
  });
  if (!haveTotal) return std::unexpected("no MemTotal line");
  MemoryInfo out;
  out.total = total;
  // Capping at the total keeps the unsigned subtraction below from wrapping. A total of 1000 with
  // 250 available gives 75 percent used.
  out.available = std::min(total, haveAvailable ? available : free + buffers + cached);
  if (total > 0) out.usedPercent = static_cast<double>(total - out.available) / static_cast<double>(total) * 100;
  return out;
}

std::expected<std::vector<NetCounters>, std::string> ParseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  std::string bad;
  forEachLine(text, [&](std::string_view line) {
    // The two heading lines carry '|' and no name ending in ':'.
    if (!bad.empty() || line.find('|') != std::string_view::npos || trim(line).empty()) return;
    // The last colon is the separator, so a name that contains one, such as "eth0:1", stays whole.
    const size_t colon = line.rfind(':');
    // The first counter may follow the colon without a blank, hence the split there. A line with
    // no colon gets an empty list and fails the field count below.
    const auto f = colon == std::string_view::npos ? std::vector<std::string_view>{} : fields(line.substr(colon + 1));
    NetCounters c;
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes.
    if (f.size() < 9 || !parseU64(f[0], c.bytesRecv) || !parseU64(f[8], c.bytesSent)) {
      bad = std::string(line);
      return;
    }
    c.name = trim(line.substr(0, colon));
    out.push_back(std::move(c));
  });
  if (!bad.empty()) return std::unexpected("malformed interface line: " + bad);
  return out;
}

NetCounters SumNetCounters(std::span<const NetCounters> interfaces) {
  NetCounters sum;
  sum.name = "all";
  for (const NetCounters& c : interfaces) {
    sum.bytesSent += c.bytesSent;
    sum.bytesRecv += c.bytesRecv;
  }
  return sum;
}

std::expected<uint64_t, std::string> ParseUptime(std::string_view text) {
  const auto f = fields(text.substr(0, text.find('\n')));
  double secs = 0;
  // The upper bound sits just under 2^64, about 1.845e19, beyond which the conversion to uint64_t
  // would be undefined. The fraction is cut off, so "12.9 40.0" gives 12.
  if (f.empty() || !parseDouble(f[0], secs) || secs < 0 || secs >= 1.8e19) {
    return std::unexpected("malformed uptime: " + std::string(text.substr(0, 64)));
  }
  return static_cast<uint64_t>(secs);
}

LoadAverages UpdateLoadAverages(const LoadAverages& old, double reading) {
  // Weights for one 5-second step against windows of 1, 5 and 15 minutes.
  static const double f1 = std::exp(-5.0 / 60), f5 = std::exp(-5.0 / 300), f15 = std::exp(-5.0 / 900);
  // The weights assume calls 5 seconds apart. Starting from 0, a reading of 1 lifts load1 to about
  // 0.08, since f1 is about 0.92.
  return {(1 - f1) * reading + f1 * old.load1, (1 - f5) * reading + f5 * old.load5,
          (1 - f15) * reading + f15 * old.load15};
}

std::expected<ProcessStats, std::string> ParseSelfStat(std::string_view text, uint64_t bootTime,
                                                       uint64_t ticksPerSecond, uint64_t pageSize) {
  // The command name sits in parentheses and may itself hold blanks and
  // parentheses: the fields are counted from the last ')'.
  const size_t close = text.rfind(')');
  const auto bad = [&] { return std::unexpected("malformed process stat: " + std::string(text.substr(0, 64))); };
  // Zero ticks per second is refused here because it is the divisor below.
  if (close == std::string_view::npos || ticksPerSecond == 0) return bad();
  // Index 0 is the state, field 3 of the line, so each index is the field number minus 3: utime,
  // field 14, is at 11.
  const auto f = fields(text.substr(close + 1));
  // After the name: state is field 3 of the line, utime 14, stime 15, starttime 22, vsize 23, rss 24.
  constexpr size_t kUtime = 11, kStime = 12, kStart = 19, kVsize = 20, kRss = 21;
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (f.size() <= kRss || !parseU64(f[kUtime], utime) || !parseU64(f[kStime], stime) ||
      !parseU64(f[kStart], start) || !parseU64(f[kVsize], vsize) || !parseU64(f[kRss], rss)) {
    return bad();
  }
  ProcessStats s;
  const double tps = static_cast<double>(ticksPerSecond);
  s.cpuSeconds = static_cast<double>(utime + stime) / tps;
  // The start is counted in ticks since boot, so it is scaled to seconds and added to the boot
  // time.
  s.startTime = static_cast<double>(bootTime) + static_cast<double>(start) / tps;
  s.virtualBytes = vsize;
  // The kernel gives the resident size in pages: 300 pages of 4096 bytes make 1228800 bytes.
  s.residentBytes = rss * pageSize;
  return s;
}

std::expected<uint64_t, std::string> ParseBootTime(std::string_view procStat) {
  std::optional<uint64_t> found;
  forEachLine(procStat, [&](std::string_view line) {
    const auto f = fields(line);
    uint64_t v = 0;
    // The first well-formed line wins; a malformed "btime" line is passed over as if absent.
    if (!found && f.size() == 2 && f[0] == "btime" && parseU64(f[1], v)) found = v;
  });
  if (!found) return std::unexpected(std::string("no btime line in the processor statistics"));
  return *found;
}

}  // namespace platform
