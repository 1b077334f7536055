// Coverage-guided driver shared by the fuzz targets when they are built with g++
// (clang 14 cannot compile libstdc++ 12's <expected>, so libFuzzer is out of
// reach there). Every target links this file and defines only
// LLVMFuzzerTestOneInput; the command line has libFuzzer's shape:
//
//   <target> [-max_total_time=S] [-runs=N] [-max_len=N] [-seed=N] [-timeout=S]
//            [-rss_limit_mb=N] [-dict=FILE] [-artifact_prefix=P] CORPUS_DIR... | FILE...
//   <target> -minimize_crash=1 [-runs=N] [-exact_artifact_path=P] FILE
//
// Files are replayed once each. Directories are the corpus; inputs that reach
// new coverage are written to the first one. The code under test is built with
// -fsanitize-coverage=trace-pc: every basic block calls __sanitizer_cov_trace_pc,
// and hashed (previous block, block) pairs bucketed by hit count, as AFL does,
// are the features. A crash, sanitizer report or broken invariant saves the
// input as <artifact_prefix>crash-<hash>, a hang as timeout-<hash>, a run past
// the memory limit as oom-<hash>. -minimize_crash shrinks a crashing input by
// deleting slices while a forked child still fails on it.
//
// The last lines of every run are "stat::" figures: executions, executions per
// second, edges, blocks and features seen, and the corpus size.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMapSize = 1u << 16;
uint8_t gEdges[kMapSize];
uint8_t gBlocks[kMapSize];  // blocks ever reached, by hashed address
uint32_t gPrevBlock;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint32_t block = static_cast<uint32_t>((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 16;
  ++gEdges[(block ^ gPrevBlock) & (kMapSize - 1)];
  gBlocks[block] = 1;
  gPrevBlock = block >> 1;
}

// Stack traces for aborts too (broken invariants, uncaught exceptions), and
// the death callback then saves the input.
extern "C" const char* __asan_default_options() { return "handle_abort=1"; }

namespace {

using Clock = std::chrono::steady_clock;

const char* gName = "fuzz";  // the program's base name, for messages
uint8_t gSeen[kMapSize];     // per edge, the hit-count buckets seen so far
std::string gArtifactPrefix;
const uint8_t* gInput = nullptr;
size_t gInputSize = 0;
std::atomic<uint64_t> gRuns{0};
std::atomic<int64_t> gStartedNs{0};

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t hashOf(const std::string& s) { return fnv1a(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool writeAll(const char* path, const uint8_t* p, size_t n) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (size_t off = 0; off < n;) {
    ssize_t w = ::write(fd, p + off, n - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  return ::close(fd) == 0;
}

// Writes the current input as <prefix><kind>-<hash>; async-signal-safe enough
// for a dying process.
void saveInput(const char* kind) {
  if (!gInput) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s%s-%016llx", gArtifactPrefix.c_str(), kind,
                static_cast<unsigned long long>(fnv1a(gInput, gInputSize)));
  writeAll(path, gInput, gInputSize);
  std::fprintf(stderr, "==%s== input saved to %s\n", gName, path);
}

uint8_t bucket(uint8_t hits) {
  if (hits <= 3) return hits == 3 ? 4 : hits;
  if (hits < 8) return 8;
  if (hits < 16) return 16;
  if (hits < 32) return 32;
  return hits < 128 ? 64 : 128;
}

struct Coverage {
  size_t edges = 0;
  size_t features = 0;
};

size_t blocksSeen() { return static_cast<size_t>(std::count(gBlocks, gBlocks + kMapSize, 1)); }

// Runs one input; true when it reached a feature not seen before.
bool runOne(const std::string& in, Coverage& cov) {
  std::memset(gEdges, 0, sizeof gEdges);
  gPrevBlock = 0;
  gInput = reinterpret_cast<const uint8_t*>(in.data());
  gInputSize = in.size();
  gStartedNs = Clock::now().time_since_epoch().count();
  LLVMFuzzerTestOneInput(gInput, gInputSize);
  gStartedNs = 0;
  gInput = nullptr;
  ++gRuns;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; i += 8) {
    uint64_t word;
    std::memcpy(&word, gEdges + i, 8);
    if (!word) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (!gEdges[j]) continue;
      uint8_t b = bucket(gEdges[j]);
      if (gSeen[j] & b) continue;
      if (!gSeen[j]) ++cov.edges;
      gSeen[j] |= b;
      ++cov.features;
      fresh = true;
    }
  }
  return fresh;
}

// A libFuzzer/AFL dictionary: one `name="value"` or `"value"` a line, with
// \\, \" and \xNN escapes; blank lines and # comments are skipped.
std::vector<std::string> readDictionary(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "%s: cannot read dictionary %s\n", gName, path.c_str());
    std::exit(1);
  }
  std::vector<std::string> words;
  std::string line;
  for (int lineNo = 1; std::getline(f, line); ++lineNo) {
    size_t open = line.find('"');
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) {
      std::fprintf(stderr, "%s: %s:%d: no quoted value\n", gName, path.c_str(), lineNo);
      std::exit(1);
    }
    std::string word;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        word.push_back(line[i]);
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        word.push_back(static_cast<char>(std::strtoul(line.substr(i + 2, 2).c_str(), nullptr, 16)));
        i += 3;
      } else {
        word.push_back(line[++i]);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

// Generic mutations. A few bytes at the start often steer a target (which
// parser, which limits), so one mutation rewrites just those.
class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> dict) : rng_(seed), dict_(std::move(dict)) {}

  size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  std::string mutate(const std::string& parent, const std::vector<std::string>& corpus, size_t maxLen) {
    static constexpr char kInteresting[] = "\r\n\t -\"\\;=:,%'*/.&?+#{}[]<>@0129azAZ\0\x7f\x80\xc3\xed\xff";
    std::string s = parent;
    for (size_t rounds = 1 + below(1u << below(4)); rounds > 0; --rounds) {
      size_t at = below(s.size() + 1);
      switch (below(12)) {
        case 0:
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          if (!s.empty()) s[below(s.size())] = kInteresting[below(sizeof kInteresting - 1)];
          break;
        case 2:
          for (size_t n = 1 + below(4); n > 0; --n) s.insert(s.begin() + at, static_cast<char>(below(256)));
          break;
        case 3:
          if (at < s.size()) s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 32)));
          break;
        case 4: {  // copy a slice of the input somewhere else
          if (s.empty()) break;
          size_t from = below(s.size());
          s.insert(at, s.substr(from, 1 + below(std::min<size_t>(s.size() - from, 64))));
          break;
        }
        case 5:
          if (!dict_.empty()) s.insert(at, dict_[below(dict_.size())]);
          break;
        case 6:  // a dictionary word over what is there
          if (!dict_.empty()) {
            const std::string& w = dict_[below(dict_.size())];
            s.replace(at, std::min(w.size(), s.size() - at), w);
          }
          break;
        case 7: {  // splice in a slice of another corpus entry
          const std::string& other = corpus[below(corpus.size())];
          if (other.empty()) break;
          size_t from = below(other.size());
          s.insert(at, other.substr(from, 1 + below(other.size() - from)));
          break;
        }
        case 8:
          if (!s.empty()) s[below(std::min<size_t>(s.size(), 4))] = static_cast<char>(below(256));
          break;
        case 9:
          if (at < s.size()) s.resize(at);
          break;
        case 10: {  // a number, as text, over a run of digits or inserted
          static constexpr const char* kNumbers[] = {"0", "1", "-1", "255", "256", "65536", "2147483648",
                                                     "4294967296", "9223372036854775807", "9223372036854775808",
                                                     "18446744073709551615", "18446744073709551616", "1e308", "1e400"};
          std::string n = below(2) ? kNumbers[below(std::size(kNumbers))] : std::to_string(rng_() >> below(64));
          size_t end = at;
          while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
          s.replace(at, end - at, n);
          break;
        }
        case 11:  // the same byte many times: deep nesting, long runs
          s.insert(at, 1 + below(1u << below(11)), s.empty() ? '[' : s[below(s.size())]);
          break;
      }
    }
    if (s.size() > maxLen) s.resize(maxLen);
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> dict_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeCorpusFile(const std::string& dir, const std::string& in) {
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hashOf(in)));
  std::ofstream(dir + name, std::ios::binary) << in;
}

// Peak resident memory in MB. getrusage opens no file: a target may count its
// open descriptors while this thread looks.
long peakResidentMB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Whether `in` still makes a forked child fail (crash, sanitizer report,
// broken invariant or hang), its output silenced.
bool stillFails(const std::string& in, int timeout) {
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::alarm(static_cast<unsigned>(timeout));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int minimize(const std::string& path, uint64_t maxRuns, int timeout, std::string out) {
  std::string best = readFile(path);
  if (!stillFails(best, timeout)) {
    std::fprintf(stderr, "%s: %s does not fail; nothing to minimize\n", gName, path.c_str());
    return 1;
  }
  const size_t original = best.size();
  uint64_t tries = 0;
  if (!maxRuns) maxRuns = 100000;
  // Delete slices, halving their size; start over after any success at size 1.
  for (bool progress = true; progress && tries < maxRuns;) {
    progress = false;
    for (size_t chunk = std::max<size_t>(best.size() / 2, 1); chunk >= 1 && tries < maxRuns; chunk /= 2) {
      for (size_t at = 0; at + chunk <= best.size() && tries < maxRuns; ++tries) {
        std::string candidate = best;
        candidate.erase(at, chunk);
        if (stillFails(candidate, timeout)) {
          best = std::move(candidate);
          progress = true;
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
  }
  if (out.empty()) {
    char name[64];
    std::snprintf(name, sizeof name, "minimized-%016llx", static_cast<unsigned long long>(hashOf(best)));
    out = gArtifactPrefix + name;
  }
  writeAll(out.c_str(), reinterpret_cast<const uint8_t*>(best.data()), best.size());
  std::fprintf(stderr, "%s: minimized %zu bytes to %zu in %llu tries: %s\n", gName, original, best.size(),
               static_cast<unsigned long long>(tries), out.c_str());
  return 0;
}

void printStats(double seconds, const Coverage& cov, size_t corpusSize, size_t corpusBytes) {
  const auto runs = static_cast<unsigned long long>(gRuns.load());
  std::fprintf(stderr,
               "Done %llu runs in %.0f second(s)\n"
               "stat::number_of_executed_units: %llu\n"
               "stat::average_exec_per_sec:     %.0f\n"
               "stat::edges:                   %zu\n"
               "stat::blocks:                  %zu\n"
               "stat::features:                %zu\n"
               "stat::corpus_size:             %zu\n"
               "stat::corpus_bytes:            %zu\n",
               runs, seconds, runs, seconds > 0 ? static_cast<double>(runs) / seconds : 0.0, cov.edges, blocksSeen(),
               cov.features, corpusSize, corpusBytes);
}

}  // namespace

int main(int argc, char** argv) {
  gName = argv[0];
  if (const char* slash = std::strrchr(gName, '/')) gName = slash + 1;
  double maxTime = 0;
  uint64_t maxRuns = 0, seed = std::random_device{}();
  size_t maxLen = 4096;
  int timeout = 10;
  long rssLimitMB = 2048;
  bool minimizeCrash = false;
  std::string exactArtifact;
  std::vector<std::string> dirs, files, dict;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto flag = [&](std::string_view name) -> const char* {
      return a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=' ? argv[i] + name.size() + 1 : nullptr;
    };
    if (const char* v = flag("-max_total_time")) maxTime = std::atof(v);
    else if (const char* v = flag("-runs")) maxRuns = std::strtoull(v, nullptr, 10);
    else if (const char* v = flag("-max_len")) maxLen = std::strtoull(v, nullptr, 10);
    else if (const char* v = flag("-seed")) seed = std::strtoull(v, nullptr, 10);
    else if (const char* v = flag("-timeout")) timeout = std::atoi(v);
    else if (const char* v = flag("-rss_limit_mb")) rssLimitMB = std::atol(v);
    else if (const char* v = flag("-artifact_prefix")) gArtifactPrefix = v;
    else if (const char* v = flag("-exact_artifact_path")) exactArtifact = v;
    else if (const char* v = flag("-minimize_crash")) minimizeCrash = std::atoi(v) != 0;
    else if (const char* v = flag("-dict")) {
      auto words = readDictionary(v);
      dict.insert(dict.end(), words.begin(), words.end());
    } else if (a.starts_with("-")) std::fprintf(stderr, "%s: ignoring flag %s\n", gName, argv[i]);
    else if (std::filesystem::is_directory(a)) dirs.emplace_back(a);
    else files.emplace_back(a);
  }

  if (minimizeCrash) {
    if (files.size() != 1) {
      std::fprintf(stderr, "%s: -minimize_crash=1 takes one input file\n", gName);
      return 1;
    }
    return minimize(files.front(), maxRuns, timeout, exactArtifact);
  }

  __sanitizer_set_death_callback([] { saveInput("crash"); });
  std::thread([timeout, rssLimitMB] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t started = gStartedNs;
      if (started && Clock::now().time_since_epoch().count() - started > int64_t{timeout} * 1'000'000'000) {
        std::fprintf(stderr, "==%s== one input ran for more than %d s\n", gName, timeout);
        saveInput("timeout");
        std::_Exit(70);
      }
      if (long mb = peakResidentMB(); rssLimitMB > 0 && mb > rssLimitMB) {
        std::fprintf(stderr, "==%s== resident memory %ld MB is over the limit of %ld MB\n", gName, mb, rssLimitMB);
        saveInput("oom");
        std::_Exit(71);
      }
    }
  }).detach();

  Coverage cov;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  if (!files.empty()) {
    size_t bytes = 0;
    for (const std::string& f : files) {
      std::fprintf(stderr, "Running: %s\n", f.c_str());
      std::string in = readFile(f);
      bytes += in.size();
      runOne(in, cov);
    }
    std::fprintf(stderr, "Executed %zu inputs\n", files.size());
    printStats(elapsed(), cov, files.size(), bytes);
    return 0;
  }

  std::vector<std::string> corpus;
  for (const std::string& d : dirs) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(d))
      if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::string in = readFile(p);
      if (in.size() > maxLen) in.resize(maxLen);
      runOne(in, cov);
      corpus.push_back(std::move(in));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "INFO: seed %llu, %zu seed inputs, %zu dictionary words\n#%llu\tINITED cov: %zu ft: %zu corp: %zu\n",
               static_cast<unsigned long long>(seed), corpus.size(), dict.size(),
               static_cast<unsigned long long>(gRuns.load()), cov.edges, cov.features, corpus.size());

  Mutator mutator(seed, std::move(dict));
  const auto fuzzStart = Clock::now();
  double nextPulse = 10;
  for (;;) {
    if (maxRuns && gRuns >= maxRuns) break;
    if ((gRuns & 63) == 0) {
      double t = std::chrono::duration<double>(Clock::now() - fuzzStart).count();
      if (maxTime > 0 && t >= maxTime) break;
      if (t >= nextPulse) {
        std::fprintf(stderr, "#%llu\tpulse  cov: %zu ft: %zu corp: %zu exec/s: %.0f\n",
                     static_cast<unsigned long long>(gRuns.load()), cov.edges, cov.features, corpus.size(),
                     static_cast<double>(gRuns) / t);
        nextPulse += 10;
      }
    }
    std::string in = mutator.mutate(corpus[mutator.below(corpus.size())], corpus, maxLen);
    if (runOne(in, cov)) {
      std::fprintf(stderr, "#%llu\tNEW    cov: %zu ft: %zu corp: %zu len: %zu\n",
                   static_cast<unsigned long long>(gRuns.load()), cov.edges, cov.features, corpus.size() + 1, in.size());
      if (!dirs.empty()) writeCorpusFile(dirs.front(), in);
      corpus.push_back(std::move(in));
    }
  }
  size_t bytes = 0;
  for (const std::string& c : corpus) bytes += c.size();
  printStats(elapsed(), cov, corpus.size(), bytes);
  return 0;
}
