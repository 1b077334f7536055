// Fuzz target for the streaming multipart/form-data parser.
//
// Input: three control bytes, then the body. Byte 0 picks the boundary (or, for
// 7 mod 8, reads it with MultipartBoundary from the body's first line), byte 1
// how the body is cut into feed() calls, byte 2 tiny limits, so that file parts
// spill to temp files and the size checks fire.
//
// Beyond "no crash", every input checks that errors stay values (an error sticks
// and frees the temp files at once), that the outcome depends neither on the
// chunking nor on where file content is kept, that mayWriteToDisk() never says
// no before a feed that creates or writes a temp file, and that no temp file or
// descriptor outlives the parser and the Form.
//
// Built with clang this is a libFuzzer target. With g++ (clang 14 cannot compile
// libstdc++'s <expected>) the file carries its own coverage-guided driver, see
// the end of the file.
#include "http/forms.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kBoundaries[] = {"b", "XyZ", "----formdata0123456789", "a b", "'()+_,-./:=?", "--", "bb"};
constexpr uint64_t kMemory[] = {0, 1, 7, 64};
constexpr size_t kHeaderBytes[] = {64u << 10, 256, 64, 16};
constexpr uint64_t kValueBytes[] = {10u << 20, 4096, 128, 8};

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "multipart_fuzz: invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) broken(what, detail);
}

int lowestFreeFd() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// The process's scratch directory and an inotify watch that sees every file
// created or written there. Plain data: the atexit hook may outlive any string.
struct Scratch {
  char dir[64] = {};
  int watch = -1;
  int lowestFreeFd = -1;
};

Scratch& scratch() {
  static Scratch s;
  if (s.watch >= 0) return s;
  std::snprintf(s.dir, sizeof s.dir, "/tmp/syncsrv-fuzz-XXXXXX");
  if (!::mkdtemp(s.dir)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  s.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.watch < 0 || ::inotify_add_watch(s.watch, s.dir, IN_CREATE | IN_MODIFY) < 0) {
    std::perror("inotify");
    std::exit(1);
  }
  s.lowestFreeFd = lowestFreeFd();
  std::atexit([] { ::rmdir(scratch().dir); });
  return s;
}

// Reads all pending events; true when there were any.
bool drainEvents() {
  alignas(inotify_event) char buf[4096];
  bool any = false;
  while (::read(scratch().watch, buf, sizeof buf) > 0) any = true;
  return any;
}

// The first entry of the scratch directory, "" when it is empty.
std::string leftoverFile() {
  DIR* d = ::opendir(scratch().dir);
  if (!d) broken("opendir scratch dir");
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

// Every name=... parameter value in the body, quoted or not, read with the
// parser's escaping rule and with every backslash dropped. Form cannot list its
// file fields, so these are the names whose files the checks look at.
std::set<std::string> candidateNames(std::string_view body) {
  std::string lower(body);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::set<std::string> names;
  for (size_t at = lower.find("name"); at != std::string::npos; at = lower.find("name", at + 1)) {
    size_t i = at + 4;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (i >= body.size() || body[i] != '=') continue;
    ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    std::string parserRule, noBackslash;
    if (i < body.size() && body[i] == '"') {
      for (++i; i < body.size() && body[i] != '"' && body[i] != '\r' && body[i] != '\n'; ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
          if (!isTSpecial(body[i + 1])) parserRule.push_back('\\');
          ++i;
        }
        parserRule.push_back(body[i]);
        noBackslash.push_back(body[i]);
      }
    } else {
      for (; i < body.size() && !std::strchr(" \t;\r\n\"", body[i]); ++i) parserRule.push_back(body[i]);
      noBackslash = parserRule;
    }
    names.insert(std::move(parserRule));
    names.insert(std::move(noBackslash));
  }
  return names;
}

// Chunk sizes from the second control byte: its top two bits pick the whole
// body at once, a fixed size of 1 to 64, one byte at a time, or pseudo-random
// sizes of 1 to 64 seeded by the low bits.
class Cutter {
 public:
  explicit Cutter(uint8_t b) : mode_(b >> 6), size_((b & 63u) + 1), state_(b * 2654435761u + 1) {}
  size_t next(size_t left) {
    size_t n = left;
    switch (mode_) {
      case 1: n = size_; break;
      case 2: n = 1; break;
      case 3:
        state_ = state_ * 1103515245u + 12345u;
        n = (state_ >> 16) % 64 + 1;
        break;
      default: break;
    }
    return n < left ? n : left;
  }

 private:
  unsigned mode_;
  size_t size_;
  uint32_t state_;
};

struct SeenFile {
  std::string filename;
  std::string contentType;
  std::string content;
  bool operator==(const SeenFile&) const = default;
};

// What a parse produced, in a form two parses can be compared by.
struct Outcome {
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> values;
  std::map<std::string, std::vector<SeenFile>> files;  // candidate names that have files
};

// Whether a body parses, and into what, may not depend on the chunking. Which
// fault is reported may, for a body with several: bytes ahead of a malformed
// boundary line count against the value budget only when they arrive first.
bool sameOutcome(const Outcome& a, const Outcome& b) {
  return a.error.has_value() == b.error.has_value() && a.values == b.values && a.files == b.files;
}

std::string describe(const Outcome& o) {
  std::string s = o.error ? "error \"" + *o.error + "\"" : "ok";
  s += ", " + std::to_string(o.values.size()) + " values:";
  for (const auto& [k, v] : o.values) s += " [" + k + "]=" + std::to_string(v.size()) + "B";
  s += ", files:";
  for (const auto& [name, parts] : o.files)
    for (const auto& p : parts) s += " [" + name + "]=" + std::to_string(p.content.size()) + "B";
  return s;
}

// Reads every value and every candidate file part back, in memory or spilled,
// through readAll() and copyTo().
void touch(const http::Form& form, const std::set<std::string>& names, const http::FormLimits& limits, Outcome& out) {
  check(form.kind == http::FormKind::Multipart, "kind of a parsed form");
  out.values = form.values;
  for (const auto& [k, v] : form.values) {
    std::string first = form.value(k);
    for (const auto& [k2, v2] : form.values)
      if (k2 == k) {
        check(first == v2, "value() is the first value of its name", k);
        break;
      }
  }
  uint64_t inMemory = 0;
  for (const std::string& name : names) {
    const auto& parts = form.files(name);
    for (const http::FilePart& part : parts) {
      auto all = part.readAll();
      check(all.has_value(), "readAll", all ? "" : all.error().message());
      check(all->size() == part.size, "size of a file part", name);
      check(part.spilled() == !part.tempPath().empty(), "spilled() and tempPath()");
      if (part.spilled())
        check(part.tempPath().starts_with(std::string(limits.tempDir) + "/"), "temp file outside tempDir", part.tempPath());
      else
        inMemory += part.size;

      int fd = ::memfd_create("part", MFD_CLOEXEC);
      check(fd >= 0, "memfd_create");
      auto copied = part.copyTo(fd);
      check(copied.has_value(), "copyTo", copied ? "" : copied.error().message());
      std::string back(part.size, '\0');
      check(::pread(fd, back.data(), back.size(), 0) == static_cast<ssize_t>(back.size()) && back == *all,
            "copyTo wrote other bytes than readAll returned", name);
      ::close(fd);
      out.files[name].push_back({part.filename, part.contentType, std::move(*all)});
    }
  }
  check(inMemory <= limits.maxMemory, "file content in memory beyond maxMemory", std::to_string(inMemory));
}

Outcome parse(std::string_view boundary, std::string_view body, const http::FormLimits& limits, uint8_t cut,
              bool emptyFeeds, const std::set<std::string>& names) {
  Outcome out;
  std::optional<http::Form> form;
  {
    http::MultipartParser parser(boundary, limits);
    Cutter cutter(cut);
    auto feed = [&](std::string_view chunk) {
      // Watched only when the parser promises no disk access: the two reads per
      // feed are most of the cost of a byte-at-a-time parse.
      const bool watch = !parser.mayWriteToDisk(chunk.size());
      if (watch) drainEvents();
      auto fed = parser.feed(chunk);
      if (watch) check(!drainEvents(), "feed wrote to disk after mayWriteToDisk said it would not");
      if (!fed) out.error = fed.error().message;
    };
    for (size_t pos = 0; pos < body.size() && !out.error;) {
      std::string_view chunk = body.substr(pos, cutter.next(body.size() - pos));
      pos += chunk.size();
      feed(chunk);
      if (emptyFeeds && !out.error) feed({});
    }
    if (out.error) {
      check(leftoverFile().empty(), "temp file kept after a failed feed", leftoverFile());
      auto again = parser.feed("x");
      check(!again && again.error().message == *out.error, "feed after an error must repeat it");
      auto fin = parser.finish();
      check(!fin && fin.error().message == *out.error, "finish after an error must repeat it");
    } else if (auto fin = parser.finish()) {
      form = std::move(*fin);
    } else {
      out.error = fin.error().message;
      check(leftoverFile().empty(), "temp file kept after a failed finish", leftoverFile());
    }
  }  // the parser is gone: the form alone keeps its files alive
  if (form) touch(*form, names, limits, out);
  form.reset();
  check(leftoverFile().empty(), "temp file outlives its form", leftoverFile());
  check(lowestFreeFd() == scratch().lowestFreeFd, "descriptor leaked");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0], cut = data[1], lim = data[2];
  std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string boundary;
  if (pick % 8 == 7) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string_view contentType = body.substr(0, nl);
    if (contentType.ends_with('\r')) contentType.remove_suffix(1);
    auto b = http::MultipartBoundary(contentType);
    body.remove_prefix(nl + 1);
    if (!b) return 0;
    boundary = std::move(*b);
  } else {
    boundary = kBoundaries[pick % 8];
  }

  http::FormLimits tiny;
  tiny.maxMemory = kMemory[lim & 3];
  tiny.maxHeaderBytes = kHeaderBytes[(lim >> 2) & 3];
  tiny.maxValueBytes = kValueBytes[(lim >> 4) & 3];
  tiny.tempDir = scratch().dir;
  http::FormLimits roomy = tiny;
  roomy.maxMemory = 1u << 30;

  const std::set<std::string> names = candidateNames(body);
  Outcome cutUp = parse(boundary, body, tiny, cut, (lim & 0x40) != 0, names);
  Outcome whole = parse(boundary, body, roomy, 0, false, names);
  if (!sameOutcome(cutUp, whole))
    broken("the outcome depends on chunking or spilling", "\n  cut up, tiny memory: " + describe(cutUp) +
                                                              "\n  whole, in memory:    " + describe(whole));
  return 0;
}

#ifndef SYNCSRV_LIBFUZZER
// ---- Stand-alone driver for g++ builds ----
//
// A small coverage-guided mutation loop with libFuzzer's command-line shape:
//   multipart_fuzz [-max_total_time=S] [-runs=N] [-max_len=N] [-seed=N]
//                  [-timeout=S] [-artifact_prefix=P] CORPUS_DIR... | FILE...
// Files are replayed once each. Directories are the corpus; inputs that reach
// new coverage are written to the first one. The code under test is built with
// -fsanitize-coverage=trace-pc: every basic block calls __sanitizer_cov_trace_pc,
// and hashed (previous block, block) pairs bucketed by hit count, as AFL does,
// are the features. A crash, sanitizer report or broken invariant saves the
// input as <artifact_prefix>crash-<hash>, a hang as timeout-<hash>.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

constexpr size_t kMapSize = 1u << 16;
uint8_t gEdges[kMapSize];
uint32_t gPrevBlock;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint32_t block = static_cast<uint32_t>((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 16;
  ++gEdges[(block ^ gPrevBlock) & (kMapSize - 1)];
  gPrevBlock = block >> 1;
}

// Stack traces for aborts too (broken invariants, uncaught exceptions), and
// the death callback then saves the input.
extern "C" const char* __asan_default_options() { return "handle_abort=1"; }

namespace {

using Clock = std::chrono::steady_clock;

uint8_t gSeen[kMapSize];  // per edge, the hit-count buckets seen so far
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

// Writes the current input as <prefix><kind>-<hash>; async-signal-safe enough
// for a dying process.
void saveInput(const char* kind) {
  if (!gInput) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s%s-%016llx", gArtifactPrefix.c_str(), kind,
                static_cast<unsigned long long>(fnv1a(gInput, gInputSize)));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    for (size_t off = 0; off < gInputSize;) {
      ssize_t n = ::write(fd, gInput + off, gInputSize - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  std::fprintf(stderr, "==multipart_fuzz== input saved to %s\n", path);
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

std::vector<std::string> dictionary() {
  std::vector<std::string> d = {"\r\n", "\r\n\r\n", "--", " \t", "\"", "\\\"", "\\", ";", "=", "%", "%2", "'",
                                "Content-Disposition: form-data; name=\"", "content-disposition:", "Content-Type: ",
                                "form-data", "; name=", "; filename=\"", "; filename*=UTF-8''", "; filename*=us-ascii'en'",
                                "multipart/form-data; boundary="};
  for (const char* b : kBoundaries) {
    d.push_back(std::string("\r\n--") + b + "\r\n");
    d.push_back(std::string("\r\n--") + b + "--");
    d.push_back(b);
  }
  return d;
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed), dict_(dictionary()) {}

  size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  std::string mutate(const std::string& parent, const std::vector<std::string>& corpus, size_t maxLen) {
    static constexpr char kInteresting[] = "\r\n-\"\\ \t;=:%'*\0\xff";
    std::string s = parent;
    for (size_t rounds = 1 + below(1u << below(4)); rounds > 0; --rounds) {
      size_t at = below(s.size() + 1);
      switch (below(10)) {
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
        case 6:
          s.insert(at, dict_[below(dict_.size())]);
          break;
        case 7: {  // splice in a slice of another corpus entry
          const std::string& other = corpus[below(corpus.size())];
          if (other.empty()) break;
          size_t from = below(other.size());
          s.insert(at, other.substr(from, 1 + below(other.size() - from)));
          break;
        }
        case 8:
          if (s.size() >= 3) s[below(3)] = static_cast<char>(below(256));
          break;
        case 9:
          if (at < s.size()) s.resize(at);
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
  std::snprintf(name, sizeof name, "/%016llx",
                static_cast<unsigned long long>(fnv1a(reinterpret_cast<const uint8_t*>(in.data()), in.size())));
  std::ofstream(dir + name, std::ios::binary) << in;
}

}  // namespace

int main(int argc, char** argv) {
  double maxTime = 0;
  uint64_t maxRuns = 0, seed = std::random_device{}();
  size_t maxLen = 4096;
  int timeout = 10;
  std::vector<std::string> dirs, files;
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
    else if (const char* v = flag("-artifact_prefix")) gArtifactPrefix = v;
    else if (a.starts_with("-")) std::fprintf(stderr, "multipart_fuzz: ignoring flag %s\n", argv[i]);
    else if (std::filesystem::is_directory(a)) dirs.emplace_back(a);
    else files.emplace_back(a);
  }

  __sanitizer_set_death_callback([] { saveInput("crash"); });
  std::thread([timeout] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t started = gStartedNs;
      if (started && Clock::now().time_since_epoch().count() - started > int64_t{timeout} * 1'000'000'000) {
        std::fprintf(stderr, "==multipart_fuzz== one input ran for more than %d s\n", timeout);
        saveInput("timeout");
        std::_Exit(70);
      }
    }
  }).detach();

  Coverage cov;
  if (!files.empty()) {
    for (const std::string& f : files) {
      std::fprintf(stderr, "Running: %s\n", f.c_str());
      runOne(readFile(f), cov);
    }
    std::fprintf(stderr, "Executed %zu inputs\n", files.size());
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
  std::fprintf(stderr, "INFO: seed %llu, %zu seed inputs\n#%llu\tINITED cov: %zu ft: %zu corp: %zu\n",
               static_cast<unsigned long long>(seed), corpus.size(), static_cast<unsigned long long>(gRuns.load()),
               cov.edges, cov.features, corpus.size());

  Mutator mutator(seed);
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  double nextPulse = 10;
  for (;;) {
    if (maxRuns && gRuns >= maxRuns) break;
    if ((gRuns & 63) == 0) {
      double t = elapsed();
      if (maxTime > 0 && t >= maxTime) break;
      if (t >= nextPulse) {
        std::fprintf(stderr, "#%llu\tpulse  cov: %zu ft: %zu corp: %zu exec/s: %.0f\n",
                     static_cast<unsigned long long>(gRuns.load()), cov.edges, cov.features, corpus.size(), gRuns / t);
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
  double t = elapsed();
  std::fprintf(stderr,
               "Done %llu runs in %.0f second(s)\nstat::number_of_executed_units: %llu\n"
               "stat::average_exec_per_sec:     %.0f\nstat::edges:                   %zu\n"
               "stat::features:                %zu\nstat::corpus_size:             %zu\n",
               static_cast<unsigned long long>(gRuns.load()), t, static_cast<unsigned long long>(gRuns.load()),
               t > 0 ? gRuns / t : 0.0, cov.edges, cov.features, corpus.size());
  return 0;
}
#endif  // SYNCSRV_LIBFUZZER
