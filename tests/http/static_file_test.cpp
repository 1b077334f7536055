/*
 * These tests pin down how a file is served over HTTP, first through the parsing and decision
 * functions alone and then through a live server on loopback. The pure tests are tables of input
 * and expected result for byte ranges, HTTP dates, conditional headers and content types. The
 * fixture then sends requests to a route that sets some headers and hands over to ServeFile, so
 * status, headers and body are checked as a client receives them. Both halves share kMod and its
 * date strings: the fixture stamps its files with that time, and the conditional cases compare
 * against it.
 */
#include "http/static_file.hpp"

#include "http/compression.hpp"
#include "http/mime.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>


namespace {

namespace asio = http::asio;
using http::ByteRange;
using http::Cond;
using http::RangeError;
using namespace std::string_literals;

// Turns either outcome into one string, so a single EXPECT_EQ compares values and errors alike and
// prints both readably. One range of ten bytes becomes "[{0,10}]" and an empty list "[]", which
// stays distinct from the two error names. Any error other than Invalid prints as NoOverlap, so a
// new RangeError value would need its own branch here.
std::string describe(const std::expected<std::vector<ByteRange>, RangeError>& r) {
  if (!r) return r.error() == RangeError::Invalid ? "Invalid" : "NoOverlap";
  std::string out = "[";
  for (const auto& b : *r) out += "{" + std::to_string(b.offset) + "," + std::to_string(b.length) + "}";
  return out + "]";
}

// An empty list and an error mean different things: the list is empty when the header asks for no
// range at all, while NoOverlap means ranges were asked for and none touches the content.
TEST(ParseRange, Table) {
  struct Case {
    const char* name;
    const char* header;
    uint64_t size;
    std::expected<std::vector<ByteRange>, RangeError> want;
  };
  const auto invalid = std::unexpected(RangeError::Invalid);
  const auto noOverlap = std::unexpected(RangeError::NoOverlap);
  // Ranges are stored as offset and length, while the header names inclusive positions.
  // "bytes=-100" of 1000 starts at 1000 - 100 = 900, and "bytes=990-5000" is cut to end at 999,
  // giving 999 - 990 + 1 = 10 bytes. A range outside the content is dropped as long as another one
  // remains, but a single malformed item makes the whole header Invalid. The start is compared
  // with the size before the end is parsed, so "2000-abc" counts as NoOverlap, not as Invalid.
  const Case cases[] = {
      {"absent", "", 100, std::vector<ByteRange>{}},
      {"unit only", "bytes=", 100, std::vector<ByteRange>{}},
      {"first ten", "bytes=0-9", 100, std::vector<ByteRange>{{0, 10}}},
      {"suffix", "bytes=-100", 1000, std::vector<ByteRange>{{900, 100}}},
      {"suffix longer than content", "bytes=-2000", 1000, std::vector<ByteRange>{{0, 1000}}},
      {"open end", "bytes=500-", 1000, std::vector<ByteRange>{{500, 500}}},
      {"end clamped", "bytes=990-5000", 1000, std::vector<ByteRange>{{990, 10}}},
      {"several in request order, spaces and empty items", "bytes= 10-19 , ,0-0,-1", 100,
       std::vector<ByteRange>{{10, 10}, {0, 1}, {99, 1}}},
      {"non-overlapping one dropped", "bytes=1000-1010,0-4", 1000, std::vector<ByteRange>{{0, 5}}},
      {"start at size", "bytes=1000-", 1000, noOverlap},
      {"start at the last byte", "bytes=999-", 1000, std::vector<ByteRange>{{999, 1}}},
      {"start past end is checked before the end", "bytes=2000-abc", 1000, noOverlap},
      {"zero suffix selects nothing", "bytes=-0", 1000, noOverlap},
      {"empty content", "bytes=0-", 0, noOverlap},
      {"suffix of empty content", "bytes=-5", 0, noOverlap},
      {"other unit", "items=0-9", 100, invalid},
      {"no equals", "bytes 0-9", 100, invalid},
      {"no dash", "bytes=5", 100, invalid},
      {"end before start", "bytes=9-5", 100, invalid},
      {"letters", "bytes=a-5", 100, invalid},
      {"bare dash", "bytes=-", 100, invalid},
      {"negative suffix", "bytes=--5", 100, invalid},
      {"signed start", "bytes=+1-2", 100, invalid},
      {"overflow", "bytes=99999999999999999999-", 100, invalid},
      {"largest bound", "bytes=9223372036854775807-", 100, noOverlap},
      {"one past the largest bound", "bytes=9223372036854775808-", 100, invalid},
      {"bad item after good one", "bytes=0-1,x", 100, invalid},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported inside the loop body, since every row shares the
    // same source lines.
    SCOPED_TRACE(c.name);
    auto got = http::ParseRange(c.header, c.size);
    EXPECT_EQ(describe(got), describe(c.want)) << "header: " << c.header << " size " << c.size;
  }
  // The last position is inclusive: 900 + 100 - 1 = 999. The extra parentheses are needed because
  // the preprocessor would otherwise split the macro arguments at the comma inside the braces.
  EXPECT_EQ((ByteRange{900, 100}.contentRange(1000)), "bytes 900-999/1000");
}

TEST(HTTPDate, FormatAndParse) {
  using namespace std::chrono;
  // The value is five nanoseconds past a whole second, and the format has no place for a fraction,
  // so they vanish from the text.
  EXPECT_EQ(http::FormatHTTPDate(*http::ModTimeFromUnixNanos(1'700'000'000'000'000'005)),
            "Tue, 14 Nov 2023 22:13:20 GMT");
  // A default time_point is the Unix epoch, which formats as an ordinary date here, although the
  // conditional checks below treat a modification time of zero as unknown.
  EXPECT_EQ(http::FormatHTTPDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");

  const sys_seconds nov6 = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  struct Case {
    const char* name;
    const char* text;
    std::optional<sys_seconds> want;
  };
  // Three spellings of a date are accepted, and each must match to its last character, so one
  // trailing blank is enough to refuse it. Two-digit years turn at 69: 68 becomes 2068, while 69
  // becomes 1969 and 94 becomes 1994. Field limits are strict as well: 23:59:59 passes, but hour
  // 24, minute 60 and second 60 do not, and neither does 31 November.
  const Case cases[] = {
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"names in any case", "SUN, 06 nov 1994 08:49:37 GMT", nov6},
      {"fraction dropped", "Sun, 06 Nov 1994 08:49:37.999 GMT", nov6},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"RFC 850 two-digit year below 69", "Monday, 06-Nov-23 08:49:37 GMT", sys_days{2023y / November / 6} + 8h + 49min + 37s},
      {"RFC 850 two-digit year 68", "Tuesday, 06-Nov-68 08:49:37 GMT", sys_days{2068y / November / 6} + 8h + 49min + 37s},
      {"RFC 850 two-digit year 69", "Thursday, 06-Nov-69 08:49:37 GMT", sys_days{1969y / November / 6} + 8h + 49min + 37s},
      {"asctime, padded day", "Sun Nov  6 08:49:37 1994", nov6},
      {"asctime, two-digit day", "Tue Nov 14 22:13:20 2023", sys_days{2023y / November / 14} + 22h + 13min + 20s},
      {"IMF needs GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"no such day", "Thu, 31 Nov 2023 10:00:00 GMT", std::nullopt},
      {"hour 24", "Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"last second of a day", "Tue, 14 Nov 2023 23:59:59 GMT", sys_days{2023y / November / 14} + 23h + 59min + 59s},
      {"minute 60", "Tue, 14 Nov 2023 23:60:00 GMT", std::nullopt},
      {"second 60", "Tue, 14 Nov 2023 23:59:60 GMT", std::nullopt},
      {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"one-digit day in IMF", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"not a date", "yesterday", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = http::ParseHTTPDate(c.text);
    // This has to be an ASSERT: if a date were parsed where none is expected, the comparison below
    // would dereference an empty optional. The price is that the first such mismatch ends the test
    // and skips the remaining rows.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The modification time of the conditional tests: 22:13:20.5, so only a
// comparison truncated to the second treats "22:13:20" as equal.
const http::ModTime kMod = http::ModTimeFromUnixNanos(1'700'000'000'500'000'000);
// The date strings sit on the second of kMod and one second to either side, which is the finest
// step an HTTP date can express, so they probe the exact boundary of each comparison.
constexpr const char* kModDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kSecondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

// Checks each conditional header on its own. None means the header is absent or cannot be applied,
// and True means that the condition holds. For If-None-Match and If-Modified-Since, True therefore
// means that the content should be sent, and a matching tag or an unchanged time gives False.
TEST(Conditions, EachHeader) {
  // A modification time of zero counts as unknown: the two date checks answer None for it, just as
  // If-Unmodified-Since does for nullopt.
  const http::ModTime epoch = http::ModTimeFromUnixNanos(0);
  struct Case {
    const char* name;
    Cond got;
    Cond want;
  };
  // The calls run while the table is being built, and the loop below only compares. If-Match and
  // If-Range use strong comparison, where a W/ tag on either side never matches, while
  // If-None-Match ignores the prefix. If-Range needs the date to be equal to the second, so even a
  // later date gives False. It also answers False, not None, for garbage or an unknown
  // modification time, because a range must not be applied to content that may have changed.
  const Case cases[] = {
      {"If-Match absent", http::CheckIfMatch("", "\"a\""), Cond::None},
      {"If-Match exact", http::CheckIfMatch("\"a\"", "\"a\""), Cond::True},
      {"If-Match in list", http::CheckIfMatch(" \"x\" ,\"a\"", "\"a\""), Cond::True},
      {"If-Match star", http::CheckIfMatch("*", "\"a\""), Cond::True},
      {"If-Match weak request tag", http::CheckIfMatch("W/\"a\"", "\"a\""), Cond::False},
      {"If-Match weak response tag", http::CheckIfMatch("\"a\"", "W/\"a\""), Cond::False},
      {"If-Match without response tag", http::CheckIfMatch("\"a\"", ""), Cond::False},
      {"If-Match unquoted", http::CheckIfMatch("a", "a"), Cond::False},
      {"If-Match empty tag", http::CheckIfMatch("\"\"", "\"\""), Cond::True},
      {"If-Match tag of the edge characters", http::CheckIfMatch("\"!#~\x80\"", "\"!#~\x80\""), Cond::True},
      {"If-Match tag with a blank", http::CheckIfMatch("\"a b\"", "\"a b\""), Cond::False},
      {"If-Match tag with DEL", http::CheckIfMatch("\"a\x7F\"", "\"a\x7F\""), Cond::False},

      {"If-None-Match absent", http::CheckIfNoneMatch("", "\"a\""), Cond::None},
      {"If-None-Match weak equals strong", http::CheckIfNoneMatch("W/\"a\"", "\"a\""), Cond::False},
      {"If-None-Match in list", http::CheckIfNoneMatch("\"x\", W/\"a\"", "\"a\""), Cond::False},
      {"If-None-Match star", http::CheckIfNoneMatch("*", ""), Cond::False},
      {"If-None-Match other tag", http::CheckIfNoneMatch("\"b\"", "\"a\""), Cond::True},
      {"If-None-Match without response tag", http::CheckIfNoneMatch("\"a\"", ""), Cond::True},

      {"If-Unmodified-Since same second", http::CheckIfUnmodifiedSince(kModDate, kMod), Cond::True},
      {"If-Unmodified-Since a second before", http::CheckIfUnmodifiedSince(kSecondBefore, kMod), Cond::False},
      {"If-Unmodified-Since bad date", http::CheckIfUnmodifiedSince("soon", kMod), Cond::None},
      {"If-Unmodified-Since epoch modtime", http::CheckIfUnmodifiedSince(kSecondBefore, epoch), Cond::None},
      {"If-Unmodified-Since unknown modtime", http::CheckIfUnmodifiedSince(kSecondBefore, std::nullopt), Cond::None},

      {"If-Modified-Since same second", http::CheckIfModifiedSince("GET", kModDate, kMod), Cond::False},
      {"If-Modified-Since later", http::CheckIfModifiedSince("HEAD", kSecondAfter, kMod), Cond::False},
      {"If-Modified-Since a second before", http::CheckIfModifiedSince("GET", kSecondBefore, kMod), Cond::True},
      {"If-Modified-Since on POST", http::CheckIfModifiedSince("POST", kModDate, kMod), Cond::None},
      {"If-Modified-Since bad date", http::CheckIfModifiedSince("GET", "soon", kMod), Cond::None},
      {"If-Modified-Since epoch modtime", http::CheckIfModifiedSince("GET", kModDate, epoch), Cond::None},

      {"If-Range absent", http::CheckIfRange("GET", "", "\"a\"", kMod), Cond::None},
      {"If-Range on POST", http::CheckIfRange("POST", "\"a\"", "\"a\"", kMod), Cond::None},
      {"If-Range strong tag", http::CheckIfRange("GET", "\"a\"", "\"a\"", kMod), Cond::True},
      {"If-Range weak tag never matches", http::CheckIfRange("GET", "W/\"a\"", "W/\"a\"", kMod), Cond::False},
      {"If-Range other tag", http::CheckIfRange("GET", "\"b\"", "\"a\"", kMod), Cond::False},
      {"If-Range same second", http::CheckIfRange("GET", kModDate, "", kMod), Cond::True},
      {"If-Range later date", http::CheckIfRange("GET", kSecondAfter, "", kMod), Cond::False},
      {"If-Range unknown modtime", http::CheckIfRange("GET", kModDate, "", std::nullopt), Cond::False},
      {"If-Range garbage", http::CheckIfRange("GET", "soon", "\"a\"", kMod), Cond::False},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The casts make a failure print plain numbers, which the message translates. The legend there
    // must follow the order of the Cond values.
    EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want)) << "0 none, 1 true, 2 false";
  }
}

// Runs all conditional headers together to check which one wins when several are present. The
// resource is the same in every row: tag "a", modified at kMod.
TEST(Conditions, CombinedInRFCOrder) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    // Zero means that no condition ended the request and the file should be served.
    unsigned wantStatus;
    // The Range value that is still to be honoured. It becomes empty when If-Range fails, which
    // turns the answer into the whole content and not into an error.
    std::string wantRange;
  };
  // The two override rows pair a header that lets the request through with a date that would stop
  // it alone: kSecondBefore gives 412 by itself and kModDate gives 304. Status 0 thus proves that
  // the date was ignored once a tag header was present. A hit on If-None-Match depends on the
  // method, with 304 for GET and 412 for PUT.
  const Case cases[] = {
      {"no conditions keep the range", "GET", {{"Range", "bytes=0-1"}}, 0, "bytes=0-1"},
      {"If-Match fails", "GET", {{"If-Match", "\"x\""}}, 412, ""},
      {"If-Match passing overrides If-Unmodified-Since", "GET",
       {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kSecondBefore}}, 0, ""},
      {"If-Unmodified-Since fails", "GET", {{"If-Unmodified-Since", kSecondBefore}}, 412, ""},
      {"If-None-Match hit on GET", "GET", {{"If-None-Match", "\"a\""}}, 304, ""},
      {"If-None-Match hit on PUT", "PUT", {{"If-None-Match", "*"}}, 412, ""},
      {"If-None-Match miss overrides If-Modified-Since", "GET",
       {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kModDate}}, 0, ""},
      {"If-Modified-Since not modified", "HEAD", {{"If-Modified-Since", kModDate}}, 304, ""},
      {"failed If-Range drops the range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"b\""}}, 0, ""},
      {"passing If-Range keeps it", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kModDate}}, 0, "bytes=0-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.insert(k, v);
    auto got = http::CheckPreconditions(req, "\"a\"", kMod);
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(got.range, c.wantRange);
  }
}

TEST(Mime, SniffedTypes) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because several samples contain NUL bytes. The s suffix on
    // those literals keeps their full length: "abc\0def"s has seven bytes, while a plain literal
    // would be cut to "abc".
    std::string data;
    const char* want;
  };
  // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
  // and the f of "ftyp" is one. The same reason splits the rows with "def" and "asm". The leading
  // four bytes hold 0x18 = 24, which is the length of the whole sample, so a change to its text
  // must keep the two in step.
  const std::string mp4 = "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s;
  // Only the first 512 bytes decide. After 512 letters the NUL sits at index 512 and goes unseen,
  // so the data is text; after 511 letters it sits at index 511, the last byte looked at, and the
  // data is binary. Tags match in any case and after leading whitespace, but only when the name
  // ends there, so "<htmlx>" remains plain text.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n\ttabbed\r\n", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01" "def", "application/octet-stream"},
      {"NUL", "abc\0def"s, "application/octet-stream"},
      {"shift-out byte", "abc\x0E", "application/octet-stream"},
      {"escape sequences are text", "\x1B[31mred\x1B[0m\f", "text/plain; charset=utf-8"},
      {"binary only after the sniffed prefix", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {"binary as the last sniffed byte", std::string(511, 'a') + "\x00"s, "application/octet-stream"},
      {"html after whitespace, any case", " \n<HtMl><body>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a...", "image/gif"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"bmp", "BM....", "image/bmp"},
      {"mp3 with id3", "ID3\x04", "audio/mpeg"},
      {"mp4", mp4, "video/mp4"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::DetectContentType(c.data), c.want);
  }
}

// Extensions are looked up with their leading dot and without regard to case, and an unknown one
// yields an empty string, not a default type.
TEST(Mime, ByExtension) {
  EXPECT_EQ(http::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".json"), "application/json");
  EXPECT_EQ(http::TypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(""), "");
  EXPECT_EQ(http::TypeByExtension(".no-such-extension"), "");

  // The extension runs from the last dot of the last path element. The dot in "dir.d" therefore
  // does not count for README, while a name that starts with its only dot is all extension.
  EXPECT_EQ(http::FileExtension("dir/archive.tar.gz"), ".gz");
  EXPECT_EQ(http::FileExtension("dir.d/README"), "");
  EXPECT_EQ(http::FileExtension(".bashrc"), ".bashrc");

  // Covers one rule per line of input. Types and extensions are lowercased, a text type gains a
  // charset, and a # ends the line even after valid entries, so neither "baz" nor the words after
  // it are stored. A type without extensions adds nothing. A later line wins over an earlier one,
  // which is why .foo ends up as application/x-later.
  auto table = http::ParseMimeTypes(
      "# comment line\n"
      "text/x-Foo\t\tfoo FOO2\n"
      "application/x-bar  bar  # baz is commented out\n"
      "application/x-lonely\n"
      "application/x-later foo\n");
  // The transparent comparator is part of the map's type, so it has to match that of the parsed
  // table for the two to be comparable.
  const std::map<std::string, std::string, std::less<>> want = {
      {".foo", "application/x-later"}, {".foo2", "text/x-foo; charset=utf-8"}, {".bar", "application/x-bar"}};
  EXPECT_EQ(table, want);
}

// A real server on loopback whose route "/f/*name" serves a file of a temp
// directory with ServeFile, after setting headers the way callers do:
// Cache-Control and Pragma always; ETag, Content-Type and Content-Encoding
// when the query asks.
class StaticFileServer : public ::testing::Test {
 protected:
  // Routes and the first file are in place before the server starts, and starting it fills in the
  // port that get() uses. Tests may add files later, because the handler resolves the path anew
  // for each request.
  void SetUp() override {
    // Compression wraps the file route, but it leaves answers alone when the client does not ask
    // for it, which is why the other tests can expect exact lengths and bodies.
    router.use(http::Gzip({{}, {}}));
    // POST is registered as well so that a matching If-None-Match can be seen to give 412 where
    // GET and HEAD give 304.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      router.handle(method, "/f/*name", {[this](http::Context& ctx) -> asio::awaitable<void> {
                      auto& h = ctx.writer->header();
                      h.set("Cache-Control", "no-store");
                      h.set("Pragma", "no-cache");
                      if (auto etag = ctx.query("etag"); !etag.empty()) h.set("ETag", etag);
                      if (auto type = ctx.query("type"); !type.empty()) h.set("Content-Type", type);
                      if (auto enc = ctx.query("encoding"); !enc.empty()) h.set("Content-Encoding", enc);
                      // The two parts are joined without a separator, so one of them has to bring
                      // the slash. The result is a local of the coroutine and so stays alive until
                      // ServeFile has finished.
                      const std::string path = dir.str() + ctx.param("name");
                      co_await http::ServeFile(ctx, path);
                    }});
    }
    // A repeating alphabet makes a slice reveal its offset: byte 990 is 'c', because 990 % 26 = 2.
    // A range that is off by one therefore fails on its content and not just on its length.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    put("data", content);
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router.serve(ctx); }, &port);
    ASSERT_TRUE(server);
  }
  void TearDown() override { (void)server->shutdown(std::chrono::seconds(2)); }

  // Writes a file whose modification time is kMod (22:13:20.5).
  void put(const std::string& name, const std::string& data) {
    testsupport::WriteFile(dir.path() / name, data);
    // ASSERT_TRUE only compiles in a function returning void, and on failure it leaves put()
    // alone, not the test that called it.
    ASSERT_TRUE(testsupport::SetMtime(dir.path() / name, 1'700'000'000'500'000'000));
  }

  // The result is empty when no response was obtained, so each test asserts it before reading any
  // field.
  std::optional<testsupport::Response> get(const std::string& target,
                                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                                           const std::string& method = "GET") {
    return testsupport::Request(port, method, target, headers);
  }

  // Members are destroyed in reverse order, so the server goes before the router and the directory
  // that its handlers reach through this. Keep it declared after them.
  testsupport::TempDir dir;
  std::string content;
  http::Router router;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(StaticFileServer, WholeFile) {
  auto r = get("/f/data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, content);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->header("Content-Length"), "1000");
  // The file's time ends in half a second, and the header shows it cut to the whole second, not
  // rounded up.
  EXPECT_EQ(r->header("Last-Modified"), kModDate);
  EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
  // The name "data" has no extension, so this type comes from sniffing the content.
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
}

TEST_F(StaticFileServer, Ranges) {
  std::string tooManyRanges = "bytes=0-0";  // one more than is served as parts
  // Adds kMaxRanges single-byte ranges to the one already there. While kMaxRanges is below 1000
  // they ask for no more bytes than the file has, so the row tests the limit on the count and not
  // the one on the sum.
  for (size_t i = 1; i <= http::kMaxRanges; ++i) tooManyRanges += "," + std::to_string(i) + "-" + std::to_string(i);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"first ten bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", content.substr(0, 10)},
      {"last hundred", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", content.substr(900)},
      {"no overlap", {{"Range", "bytes=2000-"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"malformed", {{"Range", "bytes=x"}}, 416, "", "invalid range\n"},
      {"whole content as one range", {{"Range", "bytes=0-999"}}, 206, "bytes 0-999/1000", content},
      {"more than the content asked for", {{"Range", "bytes=0-999,0-999"}}, 200, "", content},
      {"one byte more than the content asked for", {{"Range", "bytes=0-999,0-0"}}, 200, "", content},
      {"more ranges than served as parts", {{"Range", tooManyRanges}}, 200, "", content},
      {"If-Range with another tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200, "", content},
      {"If-Range with the last date", {{"Range", "bytes=0-9"}, {"If-Range", kModDate}}, 206, "bytes 0-9/1000",
       content.substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query decodes to the quoted tag "v1", which the handler sets as ETag before it calls
    // ServeFile. The "old" tag in If-Range is compared with it.
    auto r = get("/f/data?etag=%22v1%22", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Range"), c.contentRange);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(StaticFileServer, SeveralRangesMakeAMultipartBody) {
  auto r = get("/f/data", {{"Range", "bytes=0-4, 990-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206u);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type = r->header("Content-Type");
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is read back from the response because the test cannot know it beforehand, and
  // the expected body is then built around it.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The first delimiter opens the body directly, each later one follows a line break, and the last
  // carries two more dashes. Every part repeats the file's own type, since the response header now
  // names the multipart type. The open range "990-" yields the final ten bytes.
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-4/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           content.substr(0, 5) + "\r\n--" + b +
                           "\r\nContent-Range: bytes 990-999/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           content.substr(990) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(want.size()));
  // With several ranges, the positions belong to the parts alone; a single range would put them in
  // the response header.
  EXPECT_FALSE(r->has("Content-Range"));
}

TEST_F(StaticFileServer, Conditionals) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"If-Modified-Since equal", "GET", {{"If-Modified-Since", kModDate}}, 304},
      {"If-Modified-Since a second before", "GET", {{"If-Modified-Since", kSecondBefore}}, 200},
      {"If-None-Match weak form", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"If-None-Match list", "GET", {{"If-None-Match", "\"x\", \"v1\""}}, 304},
      {"If-None-Match star", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match star on POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-None-Match other tag", "GET", {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kModDate}}, 200},
      {"If-Match fails", "GET", {{"If-Match", "\"v0\""}}, 412},
      {"If-Unmodified-Since fails", "GET", {{"If-Unmodified-Since", kSecondBefore}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/f/data?etag=%22v1%22", c.headers, c.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Both 304 and 412 come without a body. The check expects the full content for any 200, so a
    // HEAD row with that status would not fit this table.
    EXPECT_EQ(r->body, c.status == 200 ? content : "");
    // A 304 tells the client to use its stored copy, so headers describing a body are removed
    // while the tag that identifies the copy stays.
    if (c.status == 304) {
      EXPECT_FALSE(r->has("Content-Type"));
      EXPECT_FALSE(r->has("Content-Length"));
      EXPECT_FALSE(r->has("Last-Modified")) << "an ETag makes Last-Modified redundant";
      EXPECT_EQ(r->header("ETag"), "\"v1\"");
    }
  }
  // Without an ETag a 304 keeps Last-Modified for the cache.
  auto r = get("/f/data", {{"If-Modified-Since", kSecondAfter}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304u);
  // The request carried a later date, so this shows that the file's own time is returned and not
  // an echo of the header.
  EXPECT_EQ(r->header("Last-Modified"), kModDate);
}

TEST_F(StaticFileServer, PlainTextErrorsDropValidatorsOnly) {
  std::filesystem::create_directory(dir.path() / "folder");
  // Covers a name that does not exist, a directory, and a path that goes on below a regular file.
  // Each query sets an ETag first, so its absence from the answer proves that the error path
  // removed it.
  for (const char* target : {"/f/missing?etag=%22v1%22", "/f/folder?etag=%22v1%22", "/f/data/below?etag=%22v1%22"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    ASSERT_TRUE(r);
    // Windows finds no path through a file, as it finds no missing one.
    const bool notADir = !platform::kWindows && std::string(target).starts_with("/f/data/");
    EXPECT_EQ(r->status, notADir ? 500u : 404u);
    EXPECT_EQ(r->body, notADir ? "500 Internal Server Error\n" : "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r->has("ETag"));
    EXPECT_FALSE(r->has("Cache-Control"));
    EXPECT_FALSE(r->has("Last-Modified"));
    EXPECT_EQ(r->header("Pragma"), "no-cache");
  }
  // A range error comes after Last-Modified was set; it goes too.
  auto r = get("/f/data", {{"Range", "bytes=x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 416u);
  EXPECT_FALSE(r->has("Last-Modified"));
  EXPECT_EQ(r->header("Pragma"), "no-cache");
}

TEST_F(StaticFileServer, HeadSendsHeadersOnly) {
  auto r = get("/f/data", {}, "HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Length"), "1000");
  EXPECT_EQ(r->body, "");
  auto part = get("/f/data", {{"Range", "bytes=0-9"}}, "HEAD");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206u);
  // HEAD honours the range too: the length is that of the part which a GET would have sent, not
  // that of the file.
  EXPECT_EQ(part->header("Content-Length"), "10");
  // The connection stays usable: nothing unexpected follows a HEAD answer.
  std::string both = testsupport::RawExchange(
      port, "HEAD /f/data HTTP/1.1\r\nHost: a\r\n\r\nGET /f/data HTTP/1.1\r\nHost: a\r\nRange: bytes=0-2\r\nConnection: close\r\n\r\n");
  // Bytes 0-2 of the content are "abc". Finding them right after a blank line at the very end
  // shows that the second request on the connection was answered in full.
  EXPECT_TRUE(both.ends_with("\r\n\r\nabc")) << both;
}

TEST_F(StaticFileServer, ContentTypes) {
  put("notes", "line one\nline two\n");
  // The s suffix is essential here, because the first byte is NUL and a plain literal would write
  // an empty file.
  put("blob", "\x00\x01\x02\x03 binary"s);
  put("page.html", "not really html");
  put("empty", "");
  struct Case {
    const char* name;
    const char* target;
    const char* want;
  };
  // The rows go up in priority: sniffing decides only without a known extension, the extension
  // beats the content, and a type already set by the handler beats both.
  const Case cases[] = {
      {"text without extension", "/f/notes", "text/plain; charset=utf-8"},
      {"binary without extension", "/f/blob", "application/octet-stream"},
      {"extension wins over content", "/f/page.html", "text/html; charset=utf-8"},
      {"type set by the caller stays", "/f/blob?type=application%2Fx-custom", "application/x-custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), c.want);
  }
  // Empty content ignores a range instead of refusing it.
  auto r = get("/f/empty", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Length"), "0");
}

TEST_F(StaticFileServer, CompressedAnswerHasNoLength) {
  auto r = get("/f/data", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Encoding"), "gzip");
  // The file's size would be wrong for the compressed body, so no length may be announced.
  EXPECT_FALSE(r->has("Content-Length"));
  auto plain = testsupport::Gunzip(r->body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, content);

  // An encoding set by the handler itself: the whole body goes out without a
  // length, a range keeps its length.
  auto whole = get("/f/data?encoding=x-test");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->has("Content-Length"));
  // Without a length, chunked framing marks the end of the body.
  EXPECT_TRUE(whole->chunked);
  EXPECT_EQ(whole->body, content);
  auto part = get("/f/data?encoding=x-test", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206u);
  EXPECT_EQ(part->header("Content-Length"), "10");
}

}  // namespace
