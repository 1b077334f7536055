/*
 * Feeds JSON texts to json::ReadIndex and checks the entries or the error text that comes back.
 * The table-driven tests give each row a fresh std::deque, which receives the strings ReadIndex
 * had to decode. Entry strings may point into that deque or into the input text, so both have to
 * outlive the result. Separate tests cover values and acceptance, exact messages, and where the
 * string bytes live.
 */
#include "json/index_reader.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string path;
  int64_t size = 0;
  double mtime = 0;
  std::string hash;
};

TEST(ReadIndexTest, ReadsLikeARecordDecoder) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"null", "null", true, {}},
      {"empty list with blanks", " [ ]\n", true, {}},
      {"keys in any case, unknown members skipped",
       R"([{"RELATIVE_PATH":"a","Size":-1,"mtime":1.5e3,"hash":"h","extra":{"x":[1,true,null,"\""]}}])", true,
       {{"a", -1, 1500, "h"}}},
      {"null members and elements", R"([null,{"size":null,"hash":null}])", true, {{}, {}}},
      {"last duplicate member wins", R"([{"size":1,"size":2}])", true, {{"", 2, 0, ""}}},
      {"escapes and surrogates", R"([{"relative_path":"a\u0026b\/\ud83d\ude00\ud800"}])", true,
       {{"a&b/\xF0\x9F\x98\x80\xEF\xBF\xBD", 0, 0, ""}}},
      {"invalid UTF-8 read as U+FFFD", "[{\"hash\":\"a\xFF\"}]", true, {{"", 0, 0, "a\xEF\xBF\xBD"}}},
      {"empty text", "", false, {}},
      {"trailing garbage", "[] x", false, {}},
      {"truncated", "[{\"size\":1", false, {}},
      {"object at the top", "{}", false, {}},
      {"number element", "[1]", false, {}},
      {"size as a string", R"([{"size":"1"}])", false, {}},
      {"fractional size", R"([{"size":1.5}])", false, {}},
      {"size out of range", R"([{"size":9223372036854775808}])", false, {}},
      {"hash as a number", R"([{"hash":1}])", false, {}},
      {"control character in a string", "[{\"hash\":\"a\nb\"}]", false, {}},
      {"bad literal", "[nul]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> kept;
    auto got = json::ReadIndex(c.text, kept);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "parsed" : got.error());
    if (!c.ok) continue;
    // ASSERT leaves the test on a different count, so the loop below cannot index past the end of
    // the result.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].RelativePath, c.want[i].path);
      EXPECT_EQ((*got)[i].Size, c.want[i].size);
      EXPECT_EQ((*got)[i].Mtime, c.want[i].mtime);
      EXPECT_EQ((*got)[i].Hash, c.want[i].hash);
    }
  }
}

// The messages end up in the log when a stored index cannot be loaded.
TEST(ReadIndexTest, ErrorsNameTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In [{"hash":[1,]}] the array is already the wrong type for hash, yet the expected message is
  // about the stray bracket: a syntax error outranks a type error met earlier.
  const Case cases[] = {
      {"empty text", "", "unexpected end of JSON input"},
      {"trailing garbage", "[] x", "invalid character 'x' after top-level value"},
      {"control byte shown in hex", "[\x01]", "invalid character '\\x01' looking for beginning of value"},
      {"object at the top", "{}", "cannot unmarshal object into a list of index entries"},
      {"number element", "[1]", "cannot unmarshal number into an index entry"},
      {"size as a string", R"([{"size":"1"}])", "cannot unmarshal string into field size of type int64"},
      {"fractional size", R"([{"size":1.5}])", "cannot unmarshal number 1.5 into field size of type int64"},
      {"syntax error inside a value of the wrong type wins", R"([{"hash":[1,]}])",
       "invalid character ']' looking for beginning of value"},
      {"bad \\u escape", R"([{"hash":"\u12x"}])", "invalid character 'x' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> kept;
    auto got = json::ReadIndex(c.text, kept);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

// Plain strings are views into the text; only decoded ones are kept aside.
TEST(ReadIndexTest, CopiesOnlyDecodedStrings) {
  const std::string text = R"([{"relative_path":"content/a","hash":"h\u0031"},{"relative_path":"content/b"}])";
  // Hash points at the bytes of an element in here. A deque keeps its elements in place when it
  // grows at the end; a vector would move them, and a short string such as "h1" may hold its bytes
  // inside the moved object.
  std::deque<std::string> kept;
  auto got = json::ReadIndex(text, kept);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // The std::function objects give a total order over pointers, whereas the built-in operators
  // leave the result unspecified for pointers into different buffers.
  auto inText = [&](std::string_view v) {
    return std::greater_equal<const char*>()(v.data(), text.data()) &&
           std::less_equal<const char*>()(v.data() + v.size(), text.data() + text.size());
  };
  EXPECT_TRUE(inText((*got)[0].RelativePath));
  EXPECT_TRUE(inText((*got)[1].RelativePath));
  EXPECT_EQ((*got)[0].Hash, "h1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ((*got)[0].Hash.data(), kept.front().data());
}

}  // namespace
