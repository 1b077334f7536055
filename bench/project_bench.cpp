// Project index builds: hashing throughput of a first build, and the cost of a
// rebuild when nothing changed (walk, previous index read and parsed, new index
// written). Fixtures live under $BENCH_DIR (default /tmp/syncsrv-bench) and are
// reused when present.
//
// Build and run (Release, separate build directory):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCSRV_TESTS=OFF
//   ninja -C build-bench bench_project
//   build-bench/bench/bench_project
// References, measured right after on the same machine:
//   openssl speed -evp sha256 -bytes 32768 -multi 2        (with BM_ColdHash1GiB; openssl counts
//                                                           1000 bytes per k, the benchmark 2^20 per M)
//   time find $BENCH_DIR/tree/root/many -printf '%s %T@\n' > /dev/null   (with BM_UnchangedRebuild100k)
// On a machine busy with other work, compare processor times as well (the
// MB_per_cpu_s and cpu_ms_per_build counters against openssl's user-time
// figure and find's user + sys).
#include "project.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kBigFiles = 64;
constexpr int64_t kBigFileSize = int64_t{16} << 20;  // 64 x 16 MiB = 1 GiB
constexpr int kTreeDirs = 1000;
constexpr int kFilesPerDir = 100;  // 100,000 files

std::string benchDir() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/syncsrv-bench";
}

syncsrv::PathsConfig pathsFor(const std::string& name) {
  const std::string base = benchDir() + "/" + name;
  return {base + "/root", base + "/json", base + "/logs"};
}

bool writeFile(const std::string& path, const char* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0 && ok) {
    const ssize_t n = ::write(fd, data, size);
    ok = n > 0;
    if (ok) {
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  return ::close(fd) == 0 && ok;
}

// 64 files of 16 MiB of pseudo-random bytes; files of the right size are kept.
bool ensureBigFixture(const syncsrv::PathsConfig& paths) {
  const fs::path content = fs::path(paths.SyncRoot) / "big" / "content";
  fs::create_directories(content);
  std::vector<uint64_t> block(static_cast<size_t>(kBigFileSize / 8));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kBigFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%d.bin", i);
    const fs::path f = content / name;
    std::error_code ec;
    if (fs::file_size(f, ec) == static_cast<uintmax_t>(kBigFileSize)) continue;
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (!writeFile(f.string(), reinterpret_cast<const char*>(block.data()), kBigFileSize)) return false;
  }
  return true;
}

// Reads every file once so that the page cache holds them all.
void warmPageCache(const fs::path& dir) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// 1,000 folders of 100 small files each, created once (marked by a file).
bool ensureTreeFixture(const syncsrv::PathsConfig& paths) {
  const fs::path root = fs::path(paths.SyncRoot);
  const fs::path marker = root.parent_path() / "fixture-complete";
  if (fs::exists(marker)) return true;
  const fs::path content = root / "many" / "content";
  for (int d = 0; d < kTreeDirs; ++d) {
    char dirName[32];
    std::snprintf(dirName, sizeof dirName, "dir%04d", d);
    const fs::path dir = content / dirName;
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      char fileName[32];
      std::snprintf(fileName, sizeof fileName, "file%05d.txt", d * kFilesPerDir + f);
      const std::string body = std::string("content of ") + fileName + "\n";
      if (!writeFile((dir / fileName).string(), body.data(), body.size())) return false;
    }
  }
  std::ofstream(marker) << "ok\n";
  return true;
}

// Processor time of the whole process (all threads, user and system).
double processCPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Resets the kernel's peak-RSS mark of this process (Linux 4.0+).
void resetPeakRSS() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Peak resident set size in MiB since the last reset (VmHWM).
double peakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// First build of a 1 GiB project: every file is hashed (page cache warm).
void BM_ColdHash1GiB(benchmark::State& state) {
  const auto paths = pathsFor("hash");
  if (!ensureBigFixture(paths)) {
    state.SkipWithError("cannot create the fixture");
    return;
  }
  warmPageCache(fs::path(paths.SyncRoot) / "big");
  const std::string index = *syncsrv::ProjectJSONPath(paths, syncsrv::ParseProjectDescriptor("big"));
  double cpuSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(index.c_str());
    state.ResumeTiming();
    const double cpuBefore = processCPUSeconds();
    if (auto r = syncsrv::GenerateProjectJSONFor(paths, "big"); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    cpuSeconds += processCPUSeconds() - cpuBefore;
  }
  const double bytes = static_cast<double>(state.iterations()) * kBigFiles * kBigFileSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["workers"] = static_cast<double>(syncsrv::hashWorkerCount(kBigFiles));
  // Decimal megabytes like openssl's figures: per second of wall time, and per
  // second of processor time (user + system, all threads), which a busy
  // machine disturbs much less. openssl speed divides by its user time.
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["MB_per_cpu_s"] = bytes / 1e6 / cpuSeconds;
}
BENCHMARK(BM_ColdHash1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Rebuild of a 100,000-file project whose files are all unchanged.
void BM_UnchangedRebuild100k(benchmark::State& state) {
  const auto paths = pathsFor("tree");
  if (!ensureTreeFixture(paths)) {
    state.SkipWithError("cannot create the fixture");
    return;
  }
  // The first build hashes everything; only the rebuilds after it are timed.
  if (auto r = syncsrv::GenerateProjectJSONFor(paths, "many"); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  resetPeakRSS();
  const double baseline = peakRSSMiB();
  const double cpuBefore = processCPUSeconds();
  for (auto _ : state) {
    if (auto r = syncsrv::GenerateProjectJSONFor(paths, "many"); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["cpu_ms_per_build"] = (processCPUSeconds() - cpuBefore) * 1e3 / static_cast<double>(state.iterations());
  state.counters["files"] = kTreeDirs * kFilesPerDir;
  state.counters["rss_before_MiB"] = baseline;
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_UnchangedRebuild100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What durability costs an index write: atomicWriteJSONFile (file and folder
// synced) against the same text written to a temporary file and renamed
// without syncing, as index files were written before. Arg: entries.
std::vector<syncsrv::FileInfo> indexEntries(int64_t n) {
  std::vector<syncsrv::FileInfo> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back({"content/cars/car" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".bin", 4096 + i,
                   1.7e9 + static_cast<double>(i) / 7, std::string(64, 'a')});
  }
  return out;
}

void BM_IndexWriteDurable(benchmark::State& state) {
  const auto entries = indexEntries(state.range(0));
  const std::string dir = benchDir() + "/write";
  fs::create_directories(dir);
  for (auto _ : state) {
    if (auto r = syncsrv::atomicWriteJSONFile(dir + "/durable.json", entries); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir + "/durable.json"));
}
BENCHMARK(BM_IndexWriteDurable)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexWriteUnsynced(benchmark::State& state) {
  const auto entries = indexEntries(state.range(0));
  const std::string dir = benchDir() + "/write";
  fs::create_directories(dir);
  // The same text, made once by the real writer; only the unsynced write is timed.
  if (auto r = syncsrv::atomicWriteJSONFile(dir + "/text.json", entries); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  std::string text;
  {
    std::ifstream in(dir + "/text.json", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : state) {
    if (!writeFile(dir + "/unsynced.json.tmp", text.data(), text.size()) ||
        std::rename((dir + "/unsynced.json.tmp").c_str(), (dir + "/unsynced.json").c_str()) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_IndexWriteUnsynced)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
