// Fuzz target for the Range header and the conditional-request headers.
//
// Input: two control bytes, then up to seven lines: Range, If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range and the
// response's ETag (default "\"v1\""). Byte 0 picks the content size, byte 1 the
// method and the file's modification time (one choice takes it from the
// If-Modified-Since line, so that dates compare equal).
//
// Beyond "no crash": every range lies inside the content and survives being
// written back as a Range header; a date that parses survives formatting; a
// strong If-Match hit is a weak If-None-Match hit; If-Modified-Since and
// If-Unmodified-Since give opposite answers on the same date; If-Range holds
// only for the entity tag or the exact date.
#include "http/static_file.hpp"

#include "check.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz::check;
using fuzz::printable;
using http::Cond;

// File sizes come from stat(), so they never exceed 2^63-1.
constexpr uint64_t kSizes[] = {0,           1,       2, 10, 100, 4096, 1u << 20, uint64_t{1} << 32,
                               uint64_t{1} << 62, uint64_t{std::numeric_limits<int64_t>::max()}};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};

std::string describe(const std::vector<http::ByteRange>& ranges) {
  std::string s;
  for (const auto& r : ranges) s += " " + std::to_string(r.offset) + "+" + std::to_string(r.length);
  return s;
}

void checkRanges(std::string_view header, uint64_t size) {
  auto ranges = http::ParseRange(header, size);
  if (header.empty()) check(ranges && ranges->empty(), "an empty Range header selects no ranges");
  if (!ranges) return;
  for (const auto& r : *ranges) {
    check(r.length > 0 && r.offset < size && r.length <= size - r.offset, "range outside the content",
          printable(header) + " size " + std::to_string(size) + ":" + describe(*ranges));
  }
  if (ranges->empty()) return;
  std::string again = "bytes=";
  for (const auto& r : *ranges) {
    if (again.size() > 6) again += ",";
    again += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
  }
  auto reparsed = http::ParseRange(again, size);
  check(reparsed && *reparsed == *ranges, "ranges written back read differently",
        again + " size " + std::to_string(size) + ":" + describe(*ranges) + " vs" +
            (reparsed ? describe(*reparsed) : std::string(" error")));
}

// Whether `t` fits system_clock's nanosecond time points (1678 to 2261).
bool representable(std::chrono::sys_seconds t) {
  return t.time_since_epoch().count() > -9'000'000'000 && t.time_since_epoch().count() < 9'000'000'000;
}

void checkDate(std::string_view text) {
  auto t = http::ParseHTTPDate(text);
  if (!t || !representable(*t)) return;
  const std::string formatted = http::FormatHTTPDate(*t);
  auto back = http::ParseHTTPDate(formatted);
  check(back && *back == *t, "a parsed date does not survive formatting", printable(text) + " -> " + formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t contentSize = kSizes[data[0] % std::size(kSizes)];
  const std::string_view method = kMethods[data[1] & 3];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string_view lines[7];
  for (std::string_view& line : lines) {
    const size_t nl = text.find('\n');
    line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  const auto& [range, ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, ifRange, etagLine] = lines;
  const std::string_view etag = etagLine.empty() ? std::string_view("\"v1\"") : etagLine;

  using namespace std::chrono;
  http::ModTime modtime;
  switch ((data[1] >> 2) & 7) {
    case 0: break;  // unknown
    case 1: modtime = http::ModTimeFromUnixNanos(0); break;
    case 2: modtime = http::ModTimeFromUnixNanos(784111777'000000000); break;  // 1994-11-06 08:49:37
    case 3: modtime = http::ModTimeFromUnixNanos(784111777'500000000); break;
    case 4: modtime = http::ModTimeFromUnixNanos(-1'000'000'000); break;
    case 5: modtime = http::ModTimeFromUnixNanos(std::numeric_limits<int64_t>::max()); break;
    default:
      if (auto t = http::ParseHTTPDate(ifModifiedSince); t && representable(*t))
        modtime = system_clock::time_point(duration_cast<system_clock::duration>(t->time_since_epoch())) +
                  milliseconds((data[1] >> 5) * 100);
      break;
  }

  checkRanges(range, contentSize);
  for (std::string_view d : {ifModifiedSince, ifUnmodifiedSince, ifRange}) checkDate(d);

  const Cond match = http::CheckIfMatch(ifMatch, etag);
  check((match == Cond::None) == ifMatch.empty(), "If-Match is absent only when empty");
  const Cond noneMatch = http::CheckIfNoneMatch(ifMatch, etag);
  check((noneMatch == Cond::None) == ifMatch.empty(), "If-None-Match is absent only when empty");
  if (match == Cond::True)
    check(noneMatch == Cond::False, "a strong If-Match hit is no weak If-None-Match hit", printable(ifMatch));
  (void)http::CheckIfNoneMatch(ifNoneMatch, etag);

  for (std::string_view d : {ifModifiedSince, ifUnmodifiedSince}) {
    const Cond modified = http::CheckIfModifiedSince("GET", d, modtime);
    const Cond unmodified = http::CheckIfUnmodifiedSince(d, modtime);
    check((modified == Cond::None) == (unmodified == Cond::None) &&
              (modified == Cond::True) == (unmodified == Cond::False),
          "If-Modified-Since and If-Unmodified-Since disagree", printable(d));
    if (method != "GET" && method != "HEAD")
      check(http::CheckIfModifiedSince(method, d, modtime) == Cond::None, "If-Modified-Since outside GET and HEAD");
  }

  const Cond rangeCond = http::CheckIfRange(method, ifRange, etag, modtime);
  if (ifRange.empty() || (method != "GET" && method != "HEAD")) {
    check(rangeCond == Cond::None, "If-Range applies only to a GET or HEAD that carries it");
  } else if (rangeCond == Cond::True) {
    const auto date = http::ParseHTTPDate(ifRange);
    const bool tagHit = etag.front() == '"' && ifRange.find(etag) != std::string_view::npos;
    const bool dateHit = modtime && date && floor<seconds>(*modtime) == *date;
    check(tagHit || dateHit, "If-Range holds without its entity tag or date",
          printable(ifRange) + " etag " + printable(etag));
  }

  http::Request req;
  req.method = std::string(method);
  const char* names[] = {"Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range"};
  for (size_t i = 0; i < std::size(names); ++i)
    if (!lines[i].empty()) req.headers.insert(names[i], lines[i]);
  const http::Preconditions pre = http::CheckPreconditions(req, etag, modtime);
  check(pre.status == 0 || pre.status == 304 || pre.status == 412, "precondition status");
  if (pre.status == 0)
    check(pre.range.empty() || pre.range == req.header("Range"), "the range to serve is not the Range header");
  return 0;
}
