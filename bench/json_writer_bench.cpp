// Writing a project index of 10,000 files in the index-file layout.
#include "json/writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Times json::Writer as it turns 10,000 made-up file entries into one indented array of objects.
// The entries are built once before the timed loop and every pass writes the same ones, so entry
// creation stays out of the figures.
struct Entry {
  std::string relativePath;
  int64_t size;
  double mtime;
  std::string hash;
};

std::vector<Entry> makeIndex(int count) {
  std::vector<Entry> entries;
  entries.reserve(count);
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "folder%d/file_%04d.txt", i / 100, i % 10000);
    std::string hash(64, '0');
    // The step 7 is odd, so 16 neighbouring positions use all 16 digits; entry 1 starts at 31 & 15
    // = 15 and reads "f6d...".
    for (int k = 0; k < 64; ++k) hash[k] = hex[(i * 31 + k * 7) & 15];
    const int64_t nanos = 1700000000000000000LL + int64_t{i} * 123456789LL;
    entries.push_back({path, int64_t{i} * 4096 + 17, static_cast<double>(nanos) / 1e9, hash});
  }
  return entries;
}

void BM_WriteIndex(benchmark::State& state) {
  const auto entries = makeIndex(10000);
  std::string out;
  for (auto _ : state) {
    // Empties the text but in practice keeps its capacity, so later passes seldom reallocate.
    out.clear();
    json::Writer w(out, json::Style::Indent4);
    w.beginArray();
    for (const auto& e : entries) {
      w.beginObject();
      w.key("relative_path");
      w.string(e.relativePath);
      w.key("size");
      w.number(e.size);
      w.key("mtime");
      w.number(e.mtime);
      w.key("hash");
      w.string(e.hash);
      w.endObject();
    }
    w.endArray();
    w.finish();
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass yields the same text, so the last size times the passes is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
  state.counters["bytes_per_doc"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteIndex)->Unit(benchmark::kMillisecond);

}  // namespace
