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
// Built with clang this is a libFuzzer target; with g++ it links the shared
// driver in driver.cpp.
#include "http/forms.hpp"

#include "check.hpp"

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

using fuzz::broken;
using fuzz::check;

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
      check(all.has_value(), "readAll", all ? "" : all.error().text());
      check(all->size() == part.size, "size of a file part", name);
      check(part.spilled() || part.tempPath().empty(), "spilled() and tempPath()");
      if (!part.tempPath().empty())
        check(part.tempPath().starts_with(std::string(limits.tempDir) + "/"), "temp file outside tempDir", part.tempPath());
      if (!part.spilled()) inMemory += part.size;

      int fd = ::memfd_create("part", MFD_CLOEXEC);
      check(fd >= 0, "memfd_create");
      auto copied = part.copyTo(fd);
      check(copied.has_value(), "copyTo", copied ? "" : copied.error().text());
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
