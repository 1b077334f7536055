// Replays every fuzz target's seed corpus (fuzz/corpus/<name>/) and its saved
// findings (fuzz/regressions/<name>/) through the target's entry point, in the
// normal build without sanitizers: inputs that once crashed or broke an
// invariant must keep passing, and the seeds must stay valid for the fuzzer.
// A broken invariant aborts the process; the handler below names the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

// Each target's LLVMFuzzerTestOneInput, renamed <name>_fuzz_one_input when
// compiled for this program (see tests/CMakeLists.txt).
#define FUZZ_TARGET(name) extern "C" int name##_fuzz_one_input(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

const Target kTargets[] = {
#define FUZZ_TARGET(name) {#name, name##_fuzz_one_input},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

char gCurrent[4096];  // the input being replayed, for the abort handler

void onFatalSignal(int sig) {
  constexpr char kPrefix[] = "\nfuzz_seeds_test: died while replaying ";
  (void)!::write(2, kPrefix, sizeof kPrefix - 1);
  (void)!::write(2, gCurrent, std::strlen(gCurrent));
  (void)!::write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<fs::path> inputsOf(const std::string& name) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(SYNCSRV_FUZZ_DIR) / kind / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzSeeds : public testing::TestWithParam<Target> {};

TEST_P(FuzzSeeds, ReplayWithoutFailure) {
  const Target& t = GetParam();
  const auto files = inputsOf(t.name);
  ASSERT_FALSE(files.empty()) << "no seeds in fuzz/corpus/" << t.name;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) std::signal(sig, onFatalSignal);
  for (const fs::path& f : files) {
    std::snprintf(gCurrent, sizeof gCurrent, "%s", f.c_str());
    std::ifstream in(f, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << f;
  }
  gCurrent[0] = '\0';
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
