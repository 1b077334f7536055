// Fuzz target for request targets on their way to a file: the split into path
// and query, percent decoding, query parsing, lexical path cleaning and the
// confinement of a request path below a base directory (SecureJoin).
//
// Input: one control byte, then the request target. The byte picks the base
// directory; for 7 mod 8 the base is the first line of the rest, the target
// the remainder.
//
// Beyond "no crash": decoding inverts encoding; the query survives being
// written back; both path cleaners (http:: for routing, platform:: for files)
// agree and give a clean, stable path; a SecureJoin result is the base or lies
// below it, is clean and holds no NUL; and a path without ".." segments is
// never refused.
#include "http/uri.hpp"
#include "platform/fs.hpp"
#include "storage.hpp"

#include "check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using fuzz::printable;

constexpr std::string_view kBases[] = {"/srv/sync", "/", "/srv/sync/", "srv/sync", "/srv/./sync//x/..",
                                       "/a b/\xc3\xbcn\xc3\xaf" "code", ".."};

std::string percentEncode(std::string_view s) { return fuzz::PercentEncode(s); }

void checkDecoding(std::string_view raw, bool query) {
  auto decoded = query ? http::QueryUnescape(raw) : http::PercentDecode(raw);
  if (raw.find('%') == std::string_view::npos) {
    std::string expect(raw);
    if (query) std::replace(expect.begin(), expect.end(), '+', ' ');
    check(decoded && *decoded == expect, "text without escapes decodes to something else", printable(raw));
  }
  if (!decoded) return;
  check(decoded->size() <= raw.size(), "decoding made the text longer");
  auto again = query ? http::QueryUnescape(percentEncode(*decoded)) : http::PercentDecode(percentEncode(*decoded));
  check(again && *again == *decoded, "decoding does not invert encoding", printable(*decoded));
}

void checkQuery(std::string_view raw) {
  const http::Query q = http::ParseQuery(raw);
  check(q.items.size() <= static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1, "more pairs than pieces");
  std::string written;
  for (const auto& [k, v] : q.items) {
    if (!written.empty()) written += '&';
    written += percentEncode(k) + "=" + percentEncode(v);
  }
  check(http::ParseQuery(written).items == q.items, "a query written back reads differently", printable(raw));
  if (!q.items.empty()) check(q.get(q.items.front().first) == q.items.front().second, "get() is not the first value");
}

// A path as CleanPath leaves it: "." alone, or segments that are neither empty
// nor ".", with ".." only as a leading run of an unrooted path.
bool isClean(std::string_view p) {
  if (p == "." || p == "/") return true;
  const bool rooted = p.starts_with('/');
  if (rooted) p.remove_prefix(1);
  bool leading = !rooted;
  for (size_t start = 0;;) {
    const size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash - start);
    if (seg.empty() || seg == ".") return false;
    if (seg == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void checkClean(std::string_view p) {
  const std::string routed = http::CleanPath(p);
  const std::string onDisk = platform::CleanPath(p);
  check(routed == onDisk, "the two path cleaners disagree", printable(p) + " -> " + printable(routed) + " vs " + printable(onDisk));
  check(isClean(routed), "CleanPath left an unclean path", printable(p) + " -> " + printable(routed));
  check(http::CleanPath(routed) == routed, "CleanPath is not stable", printable(routed));
  check(routed.starts_with('/') == p.starts_with('/'), "CleanPath changed whether the path is rooted", printable(p));
}

bool hasDotDotSegment(std::string_view rel) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  for (size_t start = 0;;) {
    const size_t slash = r.find('/', start);
    if (std::string_view(r).substr(start, slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

void checkJoin(std::string_view base, std::string_view rel) {
  auto joined = syncsrv::SecureJoin(base, rel);
  auto absBase = platform::AbsPath(base);
  const std::string what = "base " + printable(base) + ", path " + printable(rel);
  if (!joined) {
    const bool mayRefuse = hasDotDotSegment(rel) || base.empty() || !absBase ||
                           base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos;
    check(mayRefuse, "SecureJoin refused a path without \"..\"", what);
    return;
  }
  const std::string& j = *joined;
  check(j.find('\0') == std::string::npos, "SecureJoin result holds a NUL", what);
  check(absBase.has_value(), "SecureJoin accepted a base that has no absolute form", what);
  const std::string& b = *absBase;
  const bool inside = j == b || (b == "/" ? j.starts_with('/') : j.starts_with(b + "/"));
  check(inside, "SecureJoin result outside the base", what + " -> " + printable(j));
  check(j.starts_with('/') && isClean(j), "SecureJoin result is not absolute and clean", what + " -> " + printable(j));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view base;
  if (data[0] % 8 == 7) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return 0;
    base = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  } else {
    base = kBases[data[0] % 8];
  }

  const http::Target t = http::SplitTarget(text);
  check(!t.rawPath.empty(), "SplitTarget gave an empty path");
  checkDecoding(t.rawPath, false);
  checkDecoding(t.rawQuery, true);
  checkQuery(t.rawQuery);

  checkClean(text);
  checkJoin(base, text);
  if (auto path = http::PercentDecode(t.rawPath)) {
    checkClean(*path);
    checkJoin(base, *path);
    // As the download handler does it: cleaned below "/" first, so ".." cannot climb.
    std::string rel = http::CleanPath("/" + *path);
    rel.erase(0, 1);
    checkJoin(base, rel);
  }
  return 0;
}
