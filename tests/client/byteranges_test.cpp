/*
 * Checks the client's reading of multipart/byteranges answers, from the header values to the body.
 * The boundary taken from the content type marks off the parts, and each part's Content-Range says
 * where its bytes belong in the file. The parser is fed the body in pieces of any size and hands
 * out bytes with their offsets. An error from feed stops the run, while complete() tells whether
 * the closing delimiter was seen.
 */
#include "client/byteranges.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using client::ByteRangesParser;

// The media type and the parameter name match in any case, quotes around the boundary are removed,
// and a missing or empty boundary gives nullopt.
TEST(ByteRanges, BoundaryAndContentRange) {
  EXPECT_EQ(client::ByteRangesBoundary("multipart/byteranges; boundary=abc123"), "abc123");
  EXPECT_EQ(client::ByteRangesBoundary("Multipart/ByteRanges;charset=x; Boundary=\"q b\""), "q b");
  EXPECT_EQ(client::ByteRangesBoundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(client::ByteRangesBoundary("multipart/byteranges"), std::nullopt);
  EXPECT_EQ(client::ByteRangesBoundary("multipart/byteranges; boundary="), std::nullopt);

  struct Case {
    const char* value;
    bool ok;
    uint64_t offset, length;
  };
  // The last position is inclusive, so 0-9 is 10 bytes and 99 is the highest last byte of a
  // 100-byte file. The total must be 100 or "*". In the final case the length, last minus first
  // plus one, would wrap to 0 in 64 bits, so it has to be refused.
  const Case cases[] = {
      {"bytes 0-9/100", true, 0, 10},      {"bytes 90-99/100", true, 90, 10}, {"bytes 5-5/*", true, 5, 1},
      {"bytes 90-100/100", false, 0, 0},   {"bytes 9-0/100", false, 0, 0},    {"bytes 0-9/101", false, 0, 0},
      {"bits 0-9/100", false, 0, 0},       {"bytes -9/100", false, 0, 0},     {"bytes 0-9", false, 0, 0},
      {"bytes 0-18446744073709551615/100", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = client::ParseContentRange(c.value, 100);
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (r && c.ok) {
      EXPECT_EQ(r->offset, c.offset) << c.value;
      EXPECT_EQ(r->length, c.length) << c.value;
    }
  }
}

// Feeds `body` in pieces of `step` bytes; the bytes received by offset.
std::expected<std::map<uint64_t, std::string>, std::string> parse(const std::string& body, size_t step,
                                                                  bool* complete) {
  ByteRangesParser p("XYZ", 100);
  std::map<uint64_t, std::string> got;
  // No real offset equals UINT64_MAX, so the first piece always opens a new run.
  uint64_t start = 0, next = UINT64_MAX;
  const ByteRangesParser::Out out = [&](uint64_t offset, std::string_view bytes) -> std::expected<void, std::string> {
    // Pieces that follow on directly are joined under the offset of the first. Fed byte by byte,
    // offsets 50, 51 and 52 all end up in got[50], so the result doesn't depend on the step.
    if (offset != next) start = offset;
    got[start] += bytes;
    next = offset + bytes.size();
    return {};
  };
  for (size_t i = 0; i < body.size(); i += step) {
    if (auto r = p.feed(std::string_view(body).substr(i, step), out); !r) return std::unexpected(r.error());
  }
  *complete = p.complete();
  return got;
}

TEST(ByteRanges, PartsInAnyPiecesAndHostileBodies) {
  // The second part's content is "\r\n-", the beginning of a delimiter. The parser has to hold
  // such bytes back until the next ones decide, then deliver them as content.
  const std::string good =
      "--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-4/100\r\n\r\nhello"
      "\r\n--XYZ\r\ncontent-range: bytes 50-52/100\r\n\r\n\r\n-"
      "\r\n--XYZ--\r\n";
  for (size_t step : {size_t{1}, size_t{7}, good.size()}) {
    bool complete = false;
    auto got = parse(good, step, &complete);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(complete);
    EXPECT_EQ(*got, (std::map<uint64_t, std::string>{{0, "hello"}, {50, "\r\n-"}})) << step;
  }
  // A line break before the first delimiter and blanks after one are allowed.
  bool complete = false;
  auto lenient = parse("\r\n--XYZ  \r\nContent-Range: bytes 1-1/100\r\n\r\nA\r\n--XYZ--", 3, &complete);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_TRUE(complete);

  const char* bad[] = {
      "--ABC\r\nContent-Range: bytes 0-4/100\r\n\r\nhello",            // another boundary
      "--XYZ\r\nContent-Type: x\r\n\r\nhello",                         // no Content-Range
      "--XYZ\r\n\r\nhello",                                            // no head at all
      "--XYZ\r\nContent-Range: bytes 95-104/100\r\n\r\nhello",         // past the file's end
      "--XYZ\r\nContent-Range: bytes 0-4/100\r\n\r\nhelloX\r\n--XYZ--", // more bytes than the range
      "junk--XYZ\r\n",                                                 // a preamble of text
  };
  // One byte at a time, so each refusal must hold even when the offending text arrives split.
  for (const char* b : bad) {
    bool done = false;
    EXPECT_FALSE(parse(b, 1, &done)) << b;
  }
  const std::string longHead = "--XYZ\r\nX: " + std::string(10000, 'a') + "\r\n\r\n";
  EXPECT_FALSE(parse(longHead, 100, &complete));
  // A body that stops before its closing delimiter is not complete.
  auto cut = parse(good.substr(0, good.size() - 4), 5, &complete);
  // Dropping four bytes leaves the body ending in "--XYZ". That may still go on, so feed reports
  // no error, and a caller must look at complete() to notice the cut.
  ASSERT_TRUE(cut);
  EXPECT_FALSE(complete);
}

}  // namespace
