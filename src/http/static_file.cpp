#include "http/static_file.hpp"

#include "http/mime.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"

#include <boost/beast/http/field.hpp>

#include <array>
#include <random>

namespace http {

namespace bhttp = boost::beast::http;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

namespace {

// Not among Beast's known fields.
constexpr std::string_view kContentTypeOptions = "X-Content-Type-Options";

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads one date layout left to right; every step fails once a step has failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Literal text; a space in it matches a run of one or more spaces.
  DateScanner& lit(std::string_view text) {
    for (size_t i = 0; ok_ && i < text.size(); ++i) {
      if (text[i] == ' ') {
        ok_ = !s_.empty() && s_.front() == ' ';
        while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
      } else {
        ok_ = !s_.empty() && s_.front() == text[i];
        if (ok_) s_.remove_prefix(1);
      }
    }
    return *this;
  }

  // One of `names`, letter case ignored; its index.
  template <size_t N>
  DateScanner& name(const std::array<std::string_view, N>& names, int& out) {
    if (!ok_) return *this;
    for (size_t i = 0; i < N; ++i) {
      const auto& n = names[i];
      if (s_.size() < n.size()) continue;
      bool eq = true;
      for (size_t j = 0; j < n.size() && eq; ++j) eq = lowerASCII(s_[j]) == lowerASCII(n[j]);
      if (eq) {
        out = static_cast<int>(i);
        s_.remove_prefix(n.size());
        return *this;
      }
    }
    ok_ = false;
    return *this;
  }

  // A decimal number of minDigits to maxDigits digits (as many as there are).
  DateScanner& num(size_t minDigits, size_t maxDigits, int& out) {
    if (!ok_) return *this;
    size_t n = 0;
    out = 0;
    while (n < maxDigits && n < s_.size() && isDigit(s_[n])) out = out * 10 + (s_[n++] - '0');
    ok_ = n >= minDigits;
    s_.remove_prefix(n);
    return *this;
  }

  // Fractional seconds (".123" or ",123") are accepted after the seconds and dropped.
  DateScanner& fraction() {
    if (ok_ && s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && isDigit(s_[1])) {
      size_t n = 1;
      while (n < s_.size() && isDigit(s_[n])) ++n;
      s_.remove_prefix(n);
    }
    return *this;
  }

  // A zone abbreviation ("GMT", "UTC", "PST", "CEST"); all are read as UTC,
  // since HTTP dates are always in GMT.
  DateScanner& zone() {
    if (!ok_) return *this;
    size_t n = 0;
    while (n < 6 && n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    ok_ = n == 3 || ((n == 4 || n == 5) && s_[n - 1] == 'T');
    if (ok_) s_.remove_prefix(n);
    return *this;
  }

  bool complete() const { return ok_ && s_.empty(); }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<sys_seconds> makeTime(int year, int month0, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month0 + 1)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

bool isZeroTime(const ModTime& t) { return !t || t->time_since_epoch().count() == 0; }

// Optional whitespace as header values may carry it.
std::string_view trimOWS(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number as a range bound: digits only, at most 2^63-1.
std::optional<uint64_t> parseBound(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The entity tag at the start of `s` (W/"..." or "...") and the text after it;
// an empty tag when there is no well-formed one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // etagc = %x21 / %x23-7E / obs-text
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a comma-separated list of entity tags ("*" included) and reports
// whether `match` accepts one of them; nullopt for an empty header.
template <class Match>
std::optional<bool> anyTagMatches(std::string_view list, Match match) {
  if (list.empty()) return std::nullopt;
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return true;
    list = rest;
  }
  return false;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Compares a date header with modtime truncated to the second (Last-Modified
// carries no fraction); nullopt when the header does not apply.
std::optional<bool> modifiedAfter(std::string_view header, const ModTime& modtime) {
  if (header.empty() || isZeroTime(modtime)) return std::nullopt;
  auto t = ParseHTTPDate(header);
  if (!t) return std::nullopt;
  return floor<seconds>(*modtime) > *t;
}

}  // namespace

ModTime ModTimeFromUnixNanos(int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

std::string FormatHTTPDate(system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kShortDays[weekday{day}.c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<sys_seconds> ParseHTTPDate(std::string_view text) {
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (DateScanner(text).name(kShortDays, wd).lit(", ").num(2, 2, day).lit(" ").name(kMonths, mon).lit(" ")
          .num(4, 4, year).lit(" ").num(1, 2, h).lit(":").num(2, 2, m).lit(":").num(2, 2, s).fraction()
          .lit(" GMT").complete())
    return makeTime(year, mon, day, h, m, s);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 on are 19xx.
  if (DateScanner(text).name(kLongDays, wd).lit(", ").num(2, 2, day).lit("-").name(kMonths, mon).lit("-")
          .num(2, 2, year).lit(" ").num(1, 2, h).lit(":").num(2, 2, m).lit(":").num(2, 2, s).fraction()
          .lit(" ").zone().complete())
    return makeTime(year >= 69 ? 1900 + year : 2000 + year, mon, day, h, m, s);
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (DateScanner(text).name(kShortDays, wd).lit(" ").name(kMonths, mon).lit(" ").num(1, 2, day).lit(" ")
          .num(1, 2, h).lit(":").num(2, 2, m).lit(":").num(2, 2, s).fraction().lit(" ").num(4, 4, year)
          .complete())
    return makeTime(year, mon, day, h, m, s);
  return std::nullopt;
}

std::string ByteRange::contentRange(uint64_t size) const {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size);
}

std::string_view RangeErrorMessage(RangeError e) {
  return e == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, uint64_t size) {
  if (header.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::Invalid);
  header.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  for (bool more = true; more;) {
    size_t comma = header.find(',');
    more = comma != std::string_view::npos;
    std::string_view rangeItem = trimOWS(header.substr(0, comma));
    header = more ? header.substr(comma + 1) : std::string_view{};
    if (rangeItem.empty()) continue;
    size_t dash = rangeItem.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
    std::string_view first = trimOWS(rangeItem.substr(0, dash));
    std::string_view last = trimOWS(rangeItem.substr(dash + 1));
    if (first.empty()) {
      // "-N": the last N bytes, all of them when N exceeds the size. A zero
      // suffix selects nothing (RFC 7233 2.1), like a start past the end.
      auto n = parseBound(last);
      if (!n) return std::unexpected(RangeError::Invalid);
      uint64_t len = std::min(*n, size);
      if (len == 0) noOverlap = true;
      else ranges.push_back({size - len, len});
      continue;
    }
    auto start = parseBound(first);
    if (!start) return std::unexpected(RangeError::Invalid);
    if (*start >= size) {
      noOverlap = true;
      continue;
    }
    if (last.empty()) {
      ranges.push_back({*start, size - *start});
      continue;
    }
    auto end = parseBound(last);
    if (!end || *start > *end) return std::unexpected(RangeError::Invalid);
    ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
  }
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

Cond CheckIfMatch(std::string_view ifMatch, std::string_view etag) {
  auto hit = anyTagMatches(ifMatch, [&](std::string_view tag) { return etagStrongMatch(tag, etag); });
  return !hit ? Cond::None : (*hit ? Cond::True : Cond::False);
}

Cond CheckIfUnmodifiedSince(std::string_view ifUnmodifiedSince, ModTime modtime) {
  auto after = modifiedAfter(ifUnmodifiedSince, modtime);
  return !after ? Cond::None : (*after ? Cond::False : Cond::True);
}

Cond CheckIfNoneMatch(std::string_view ifNoneMatch, std::string_view etag) {
  auto hit = anyTagMatches(ifNoneMatch, [&](std::string_view tag) { return etagWeakMatch(tag, etag); });
  return !hit ? Cond::None : (*hit ? Cond::False : Cond::True);
}

Cond CheckIfModifiedSince(std::string_view method, std::string_view ifModifiedSince, ModTime modtime) {
  if (!isGetOrHead(method)) return Cond::None;
  auto after = modifiedAfter(ifModifiedSince, modtime);
  return !after ? Cond::None : (*after ? Cond::True : Cond::False);
}

Cond CheckIfRange(std::string_view method, std::string_view ifRange, std::string_view etag, ModTime modtime) {
  if (!isGetOrHead(method) || ifRange.empty()) return Cond::None;
  if (auto [tag, rest] = scanETag(ifRange); !tag.empty())
    return etagStrongMatch(tag, etag) ? Cond::True : Cond::False;
  // A date validator: only an exact match of the (second-precision) time counts.
  if (!modtime) return Cond::False;
  auto t = ParseHTTPDate(ifRange);
  return t && floor<seconds>(*modtime) == *t ? Cond::True : Cond::False;
}

Preconditions CheckPreconditions(const Request& req, std::string_view etag, ModTime modtime) {
  Preconditions out;
  Cond c = CheckIfMatch(req.header("If-Match"), etag);
  if (c == Cond::None) c = CheckIfUnmodifiedSince(req.header("If-Unmodified-Since"), modtime);
  if (c == Cond::False) {
    out.status = 412;
    return out;
  }
  switch (CheckIfNoneMatch(req.header("If-None-Match"), etag)) {
    case Cond::False:
      out.status = isGetOrHead(req.method) ? 304 : 412;
      return out;
    case Cond::None:
      if (CheckIfModifiedSince(req.method, req.header("If-Modified-Since"), modtime) == Cond::False) {
        out.status = 304;
        return out;
      }
      break;
    case Cond::True:
      break;
  }
  out.range = req.header("Range");
  if (!out.range.empty() && CheckIfRange(req.method, req.header("If-Range"), etag, modtime) == Cond::False)
    out.range.clear();
  return out;
}

asio::awaitable<void> PlainTextError(Context& ctx, unsigned status, std::string_view message) {
  auto& h = ctx.writer->header();
  h.erase(bhttp::field::content_length);
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set(kContentTypeOptions, "nosniff");
  ctx.writer->writeHeader(status);
  std::string body(message);
  body += '\n';
  co_await ctx.writer->write(body);
}

asio::awaitable<void> ServeFileError(Context& ctx, unsigned status, std::string_view message) {
  auto& h = ctx.writer->header();
  for (auto f : {bhttp::field::cache_control, bhttp::field::content_encoding, bhttp::field::etag,
                 bhttp::field::last_modified})
    h.erase(f);
  co_await PlainTextError(ctx, status, message);
}

namespace {

// RFC 7232 4.1: a 304 carries validators but no representation metadata;
// Last-Modified only helps a cache when there is no ETag.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.erase(bhttp::field::content_type);
  h.erase(bhttp::field::content_length);
  h.erase(bhttp::field::content_encoding);
  if (!h[bhttp::field::etag].empty()) h.erase(bhttp::field::last_modified);
  w.writeHeader(304);
}

// The Content-Type already set, else by extension, else sniffed from the first bytes.
std::string contentTypeFor(Fields& h, std::string_view name, platform::FileHandle fd) {
  if (auto it = h.find(bhttp::field::content_type); it != h.end()) return std::string(it->value());
  std::string type = TypeByExtension(FileExtension(name));
  if (type.empty()) {
    std::array<char, kSniffLen> buf;
    auto n = platform::PRead(fd, buf, 0);
    type = DetectContentType(std::string_view(buf.data(), n ? *n : 0));
  }
  h.set(bhttp::field::content_type, type);
  return type;
}

// 60 random hex digits: a boundary that does not occur in the parts.
std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  while (out.size() < 60) {
    uint32_t v = rd();
    for (int i = 0; i < 8 && out.size() < 60; ++i, v >>= 4) out += platform::HexDigit(v);
  }
  return out;
}

// The delimiter and headers before part `index` of a multipart/byteranges body.
std::string partHead(std::string_view boundary, size_t index, const ByteRange& r, std::string_view type,
                     uint64_t size) {
  std::string out = index == 0 ? "--" : "\r\n--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += r.contentRange(size);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\n\r\n";
  return out;
}

std::string multipartTail(std::string_view boundary) {
  std::string out = "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace

asio::awaitable<void> ServeContent(Context& ctx, std::string_view name, ModTime modtime, platform::FileHandle fd, uint64_t size) {
  ResponseWriter& w = *ctx.writer;
  Fields& h = w.header();
  if (!isZeroTime(modtime)) h.set(bhttp::field::last_modified, FormatHTTPDate(*modtime));

  const std::string etag(h[bhttp::field::etag]);
  Preconditions pre = CheckPreconditions(ctx.req, etag, modtime);
  if (pre.status == 304) {
    writeNotModified(w);
    co_return;
  }
  if (pre.status != 0) {
    w.writeHeader(pre.status);
    co_return;
  }

  const std::string type = contentTypeFor(h, name, fd);

  auto parsed = ParseRange(pre.range, size);
  std::vector<ByteRange> ranges;
  // Empty content is sent whole rather than refused: some clients put a Range on every request.
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (!(parsed.error() == RangeError::NoOverlap && size == 0)) {
    if (parsed.error() == RangeError::NoOverlap) h.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    const std::string message(RangeErrorMessage(parsed.error()));
    co_await ServeFileError(ctx, 416, message);
    co_return;
  }

  uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // More bytes asked for than the content has, or more parts than any client
  // needs (each costs a part head and a system call): a confused client or an
  // attack; send the content once.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  unsigned status = 200;
  uint64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    // RFC 7233 4.1: a single part is never sent as multipart.
    status = 206;
    sendSize = ranges[0].length;
    h.set(bhttp::field::content_range, ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = randomBoundary();
    sendSize = multipartTail(boundary).size();
    for (size_t i = 0; i < ranges.size(); ++i)
      sendSize += partHead(boundary, i, ranges[i], type, size).size() + ranges[i].length;
    h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }

  h.set(bhttp::field::accept_ranges, "bytes");
  // A compressing writer cannot know the encoded length; ranges keep theirs.
  if (h.find(bhttp::field::content_encoding) == h.end() || !ranges.empty())
    h.set(bhttp::field::content_length, std::to_string(sendSize));
  w.writeHeader(status);
  if (ctx.req.method == "HEAD") co_return;

  if (ranges.size() <= 1) {
    const uint64_t offset = ranges.empty() ? 0 : ranges[0].offset;
    co_await w.sendFile(fd, offset, sendSize);
    co_return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string head = partHead(boundary, i, ranges[i], type, size);
    if (co_await w.write(head)) co_return;
    if (co_await w.sendFile(fd, ranges[i].offset, ranges[i].length)) co_return;
  }
  const std::string tail = multipartTail(boundary);
  co_await w.write(tail);
}

namespace {

asio::awaitable<void> serveError(Context& ctx, unsigned status) {
  switch (status) {
    case 404: co_await ServeFileError(ctx, 404, "404 page not found"); break;
    case 403: co_await ServeFileError(ctx, 403, "403 Forbidden"); break;
    default: co_await ServeFileError(ctx, 500, "500 Internal Server Error"); break;
  }
}

}  // namespace

unsigned FileErrorStatus(platform::FileErrorKind kind) {
  switch (kind) {
    case platform::FileErrorKind::NotExist: return 404;
    case platform::FileErrorKind::Permission: return 403;
    case platform::FileErrorKind::Other: break;
  }
  return 500;
}

asio::awaitable<void> ServeFile(Context& ctx, const std::string& path) {
  // There are no directory listings: a directory (or a device or pipe, which has
  // no size to serve) is answered as if nothing were there.
  auto file = platform::OpenRegular(path);
  if (!file) {
    co_await serveError(ctx, FileErrorStatus(platform::FileErrorKindOf(file.error())));
    co_return;
  }
  const platform::PathInfo* info = &file->info;
  const std::string name = platform::BaseName(path);
  const ModTime modtime = ModTimeFromUnixNanos(info->mtimeNanos);
  co_await ServeContent(ctx, name, modtime, file->file.handle(), static_cast<uint64_t>(info->size));
}

}  // namespace http
