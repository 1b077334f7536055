/*
 * Pins down the exact bytes of JSON output, from the bottom up. AppendString and AppendDouble add
 * a single value to a string the caller owns. Writer builds a document in such a string through
 * begin, key, value and end calls closed by finish. Write turns a finished Boost.JSON value into
 * text with sorted keys, and ErrorBody wraps a message in an object. Escaping and number forms are
 * therefore expected to agree at every level.
 */
#include "json/writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

TEST(AppendStringTest, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "content/a b.txt", R"("content/a b.txt")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"html", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay raw", "\u2027\u202a", "\"\u2027\u202a\""},
      {"non-ASCII raw", "é 日本 😀 \U0010FFFF", "\"é 日本 😀 \U0010FFFF\""},
      {"lone byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"truncated two-byte at end", "a\xc3", R"("a\ufffd")"},
      {"truncated three-byte", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"truncated four-byte", "\xf0\x9f\x98" "a", R"("\ufffd\ufffd\ufffda")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"last before surrogates is valid", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid after invalid", "\xff\xc3\xa9<", R"("\ufffdé\u003c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string shows that AppendString adds to the end and does not clear it.
    std::string got = "prefix:";
    json::AppendString(got, c.in);
    EXPECT_EQ(got, "prefix:" + c.want);
  }
}

// Long strings are scanned in blocks; a byte needing care must be caught at any offset.
TEST(AppendStringTest, SpecialByteAtEveryOffset) {
  struct Case {
    const char* name;
    char byte;
    std::string want;
  };
  const Case cases[] = {
      {"quote", '"', R"(\")"},        {"backslash", '\\', R"(\\)"}, {"less", '<', R"(\u003c)"},
      {"greater", '>', R"(\u003e)"},  {"amp", '&', R"(\u0026)"},   {"unit separator", '\x1f', R"(\u001f)"},
      {"NUL", '\0', R"(\u0000)"},     {"invalid", '\x80', R"(\ufffd)"}, {"DEL is plain", '\x7f', "\x7f"},
      {"blank is plain", ' ', " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 16-byte blocks, for example, offsets 0 to 31 fall into two full blocks and 32 to 39
    // into the remainder, so both ways of scanning meet the special byte.
    for (size_t pos = 0; pos < 40; ++pos) {
      std::string in(40, 'a');
      in[pos] = c.byte;
      std::string got;
      json::AppendString(got, in);
      // At offset 39 the tail is in.substr(40), which is allowed because a start equal to the size
      // gives an empty string.
      ASSERT_EQ(got, "\"" + in.substr(0, pos) + c.want + in.substr(pos + 1) + "\"") << "offset " << pos;
    }
  }
}

TEST(AppendDoubleTest, Forms) {
  struct Case {
    const char* name;
    double in;
    const char* want;
  };
  // Magnitudes from 1e-6 up to but not including 1e21 are written plainly, others with an
  // exponent; NaN and infinity, which JSON cannot express, become 0. The first row is not .25
  // because 1700000000250000000 lies halfway between two doubles 256 apart. Losing 128 there
  // shifts the quotient by 1.28e-7, more than half the 2.4e-7 step between doubles of that size,
  // so it lands on the next lower one.
  const Case cases[] = {
      {"mtime with fraction", static_cast<double>(1700000000250000000LL) / 1e9, "1700000000.2499998"},
      {"whole mtime", 1700000000.0, "1700000000"},
      {"whole value", 3.0, "3"},
      {"fraction", 123456789.5, "123456789.5"},
      {"tenth", 0.1, "0.1"},
      {"negative", -1.25, "-1.25"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"smallest plain", 0.000001, "0.000001"},
      {"below plain range", 1e-7, "1e-7"},
      {"mantissa below range", 1.5e-7, "1.5e-7"},
      {"two-digit negative exponent", 1.25e-10, "1.25e-10"},
      {"largest plain power", 1e20, "100000000000000000000"},
      {"large plain keeps shortest digits", 1.2345678901234567e20, "123456789012345670000"},
      {"just below 1e21", 999999999999999900000.0, "999999999999999900000"},
      {"1e21", 1e21, "1e+21"},
      {"negative huge", -2.5e300, "-2.5e+300"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"denormal min", 5e-324, "5e-324"},
      {"NaN", std::nan(""), "0"},
      {"infinity", -std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    json::AppendDouble(got, c.in);
    EXPECT_EQ(got, c.want);
  }
}

// Any finite double reads back exactly, and the notation follows the magnitude.
TEST(AppendDoubleTest, RoundTripsRandomBitPatterns) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  int checked = 0;
  while (checked < 20000) {
    // Random bits spread the values over all exponents, from denormals to the largest numbers,
    // which a uniform range of values would hardly reach.
    const double v = std::bit_cast<double>(rng());
    // NaN and infinity are written as 0 and cannot read back; they are skipped without counting,
    // so 20000 finite values are tested.
    if (!std::isfinite(v)) continue;
    ++checked;
    std::string s;
    json::AppendDouble(s, v);
    double back = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << s;
    // from_chars stops quietly at the first character it cannot use, so the end position proves
    // that the whole text was one number.
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Compares bits because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;
    const double mag = std::fabs(v);
    const bool wantExponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
    ASSERT_EQ(s.find('e') != std::string::npos, wantExponent) << s;
    // Catches a padded exponent such as 1e-07, where 1e-7 is expected.
    ASSERT_EQ(s.find("e-0"), std::string::npos) << s;
    ASSERT_EQ(s.find("e+0"), std::string::npos) << s;
  }
}

TEST(WriterTest, IntegersAndLiterals) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  // The two limits need separate signed and unsigned paths: the first is below zero, the second
  // does not fit in int64_t.
  w.number(std::numeric_limits<int64_t>::min());
  w.number(std::numeric_limits<uint64_t>::max());
  w.number(0);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.endArray();
  w.finish();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,0,true,false,null]");
}

// One document with nesting and empty containers, written in every style.
void writeSample(json::Writer& w) {
  w.beginObject();
  w.key("name");
  w.string("a<b");
  w.key("files");
  w.beginArray();
  w.beginObject();
  w.key("size");
  w.number(int64_t{3});
  w.key("tags");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("n");
  w.null();
  w.endObject();
  // Has to come last: the closing line feed of Indent4 belongs after the outermost bracket.
  w.finish();
}

TEST(WriterTest, Styles) {
  struct Case {
    const char* name;
    json::Style style;
    std::string want;
  };
  // Only the layout differs between the styles; the escape in "name" is the same in all three.
  // Empty containers stay on one line as [] and {} even when indented. Indent4 alone ends with a
  // line feed.
  const Case cases[] = {
      {"compact", json::Style::Compact, R"({"name":"a\u003cb","files":[{"size":3,"tags":[]},{}],"n":null})"},
      {"indent4 ends with one line feed", json::Style::Indent4,
       "{\n"
       "    \"name\": \"a\\u003cb\",\n"
       "    \"files\": [\n"
       "        {\n"
       "            \"size\": 3,\n"
       "            \"tags\": []\n"
       "        },\n"
       "        {}\n"
       "    ],\n"
       "    \"n\": null\n"
       "}\n"},
      {"indent2 has no final line feed", json::Style::Indent2,
       "{\n"
       "  \"name\": \"a\\u003cb\",\n"
       "  \"files\": [\n"
       "    {\n"
       "      \"size\": 3,\n"
       "      \"tags\": []\n"
       "    },\n"
       "    {}\n"
       "  ],\n"
       "  \"n\": null\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::Writer w(out, c.style);
    writeSample(w);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, IndexFileLayout) {
  std::string out;
  json::Writer w(out, json::Style::Indent4);
  w.beginArray();
  w.beginObject();
  w.key("relative_path");
  w.string("content/empty.txt");
  w.key("size");
  // A zero size is still written out, not left out as a default.
  w.number(int64_t{0});
  w.key("mtime");
  w.number(static_cast<double>(1700000000250000000LL) / 1e9);
  w.key("hash");
  w.string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  w.endObject();
  w.endArray();
  w.finish();
  EXPECT_EQ(out,
            "[\n"
            "    {\n"
            "        \"relative_path\": \"content/empty.txt\",\n"
            "        \"size\": 0,\n"
            "        \"mtime\": 1700000000.2499998,\n"
            "        \"hash\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "    }\n"
            "]\n");

  // An empty list gets the final line feed too.
  std::string empty;
  json::Writer e(empty, json::Style::Indent4);
  e.beginArray();
  e.endArray();
  e.finish();
  EXPECT_EQ(empty, "[]\n");
}

TEST(WriteTest, AdHocValues) {
  struct Case {
    const char* name;
    const char* in;  // parsed with Boost.JSON, so insertion order is the text's order
    json::Style style;
    std::string want;
  };
  // Keys are ordered by byte value, so upper case comes first: B (42), _ (5F), a (61), b (62),
  // then é, whose UTF-8 form starts with C3. The prefix a precedes ab. Sorting also reaches
  // objects nested in arrays, while array elements keep their order. 4.0 is parsed as a double and
  // written as 4.
  const Case cases[] = {
      {"keys sorted by bytes", R"({"b":1,"a":2,"B":3,"ab":4,"é":5,"_":6})", json::Style::Compact,
       R"({"B":3,"_":6,"a":2,"ab":4,"b":1,"é":5})"},
      {"nested objects sorted, arrays kept", R"({"z":[3,1,{"y":1,"x":2}],"a":{"d":null,"c":true}})",
       json::Style::Compact, R"({"a":{"c":true,"d":null},"z":[3,1,{"x":2,"y":1}]})"},
      {"number kinds", R"([-5,18446744073709551615,2.5,1e21,4.0])", json::Style::Compact,
       "[-5,18446744073709551615,2.5,1e+21,4]"},
      {"keys and strings escaped", R"({"<k>":"a&b"})", json::Style::Compact, R"({"\u003ck\u003e":"a\u0026b"})"},
      {"empty containers", R"({"o":{},"a":[]})", json::Style::Compact, R"({"a":[],"o":{}})"},
      {"indent4", R"({"b":[1],"a":{}})", json::Style::Indent4, "{\n    \"a\": {},\n    \"b\": [\n        1\n    ]\n}\n"},
      {"indent2", R"({"b":[1],"a":{}})", json::Style::Indent2, "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}"},
      {"scalar", R"("x")", json::Style::Indent2, R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Write(boost::json::parse(c.in), c.style), c.want);
  }
}

TEST(WriteTest, ErrorBody) {
  EXPECT_EQ(json::ErrorBody("invalid json"), R"({"error":"invalid json"})");
  // The message goes through the same escaping as other strings, so quotes and < cannot break the
  // body.
  EXPECT_EQ(json::ErrorBody("open \"a<b\": no such file"), R"({"error":"open \"a\u003cb\": no such file"})");
}

}  // namespace
