// Cost of one poll tick over a sync root of 100,000 files in 10,000 folders.
// The tree lives under $BENCH_DIR (default /tmp/syncsrv-bench-watch) and is
// built once, then reused. Compare with `find $BENCH_DIR -type d > /dev/null`.
#include "watcher.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// 10 projects, each content/ with 20 folders of 49 folders: 10,020 directories;
// 10 files in each of the 10,000 lower folders: 100,000 files.
std::string fixture() {
  const char* env = std::getenv("BENCH_DIR");
  const fs::path root = env && *env ? env : "/tmp/syncsrv-bench-watch";
  const fs::path done = root / ".complete";
  if (fs::exists(done)) return root.string();
  fs::remove_all(root);
  char name[64];
  for (int p = 0; p < 10; ++p) {
    for (int g = 0; g < 20; ++g) {
      std::snprintf(name, sizeof name, "P%02d/content/g%02d", p, g);
      const fs::path gdir = root / name;
      for (int h = -1; h < 49; ++h) {
        const fs::path dir = h < 0 ? gdir : gdir / ("h" + std::to_string(h));
        fs::create_directories(dir);
        for (int f = 0; f < 10; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".bin")) << f;
      }
    }
  }
  std::ofstream(done) << "ok";
  return root.string();
}

void BM_PollTick(benchmark::State& state) {
  const std::string root = fixture();
  auto w = syncsrv::NewWatcher(
      root, 2, [](const std::string&) -> std::expected<void, std::string> { return {}; }, nullptr);
  if (!w) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  (*w)->initProjectDirMarks();
  for (auto _ : state) (*w)->scanProjectDirChanges();
}
BENCHMARK(BM_PollTick)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
