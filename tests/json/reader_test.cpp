/*
 * Covers reading JSON into Boost.JSON values and then taking typed fields out of an object.
 * ParseDocument and ParseFirstValue are checked by serialising the result again, and
 * ParseObjectBody by the number of members. The field tests go through the parseObject helper,
 * then call FindField or one of the typed getters. Those getters have three outcomes to tell
 * apart: an error, a field that is unset, and a value.
 */
#include "json/reader.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ParseDocumentTest, Extents) {
  struct Case {
    const char* name;
    std::string text;
    json::Extent extent;
    std::string want;  // serialised value; empty means the parse must fail
  };
  using enum json::Extent;
  // 200 levels go well past the 32 that Boost.JSON's parser accepts by default, so this text
  // parses only with a raised depth limit.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"whole object", R"({"a":1})", WholeText, R"({"a":1})"},
      {"blanks around the value", " \n{\"a\":1}\r\n\t ", WholeText, R"({"a":1})"},
      {"bytes after the value", R"({"a":1} x)", WholeText, ""},
      {"a second value", "[1][2]", WholeText, ""},
      {"bytes after the first value ignored", R"({"a":1} x)", FirstValue, R"({"a":1})"},
      {"truncated", R"({"a":)", WholeText, ""},
      {"truncated first value", R"({"a":)", FirstValue, ""},
      {"empty", "", WholeText, ""},
      {"deep nesting", deep, WholeText, deep},
      {"invalid UTF-8 kept as it is", "[\"a\xFF\"]", WholeText, "[\"a\xFF\"]"},
      {"unpaired surrogate escape", R"(["\ud800"])", WholeText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::ParseDocument(c.text, c.extent);
    // An empty string can mark failure because no serialised value is empty; even an empty JSON
    // string is written as two quotes.
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, that is, when a value exists to
      // dereference.
      EXPECT_FALSE(got.has_value()) << boost::json::serialize(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(boost::json::serialize(*got), c.want);
  }
}

TEST(ParseFirstValueTest, Bodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // serialised value; empty means the parse must fail
  };
  const Case cases[] = {
      {"object", R"({"a":1})", R"({"a":1})"},
      {"trailing garbage ignored", R"({"a":1} garbage)", R"({"a":1})"},
      {"second value ignored", R"({"a":1}{"b":2})", R"({"a":1})"},
      {"invalid text after the value ignored", "[1]]]", "[1]"},
      {"number ends at the first non-digit", "12x", "12"},
      {"leading whitespace", " \r\n\t{\"a\":true}", R"({"a":true})"},
      {"scalar", "null", "null"},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), std::string(200, '[') + std::string(200, ']')},
      {"unpaired high surrogate escape", R"(["\ud800x"])", "[\"\xEF\xBF\xBDx\"]"},
      {"unpaired low surrogate escape", R"(["\uDC00"])", "[\"\xEF\xBF\xBD\"]"},
      {"two high surrogates", R"(["\ud83d\ud83d"])", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"surrogate pair", R"(["\ud83d\ude00"])", "[\"😀\"]"},
      {"escaped backslash before u", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"surrogate-like text outside strings", R"({"\\":"\""} \ud800)", R"({"\\":"\""})"},
      {"empty", "", ""},
      {"whitespace only", " \n\t ", ""},
      {"truncated", R"({"a":)", ""},
      {"bad literal", "nul", ""},
      {"not json", "client_id=x", ""},
      {"unterminated string", R"({"a":"b)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::ParseFirstValue(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << boost::json::serialize(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(boost::json::serialize(*got), c.want);
  }
}

TEST(ParseObjectBodyTest, TopLevelKinds) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    size_t size;
  };
  // Only an object or null is accepted at the top, and null counts as an object without members.
  // Bytes after the value do not matter: null x passes just like null.
  const Case cases[] = {
      {"object", R"({"a":1,"b":2})", true, 2},
      {"null is an empty object", "null", true, 0},
      {"null with trailing bytes", "null x", true, 0},
      {"array", "[]", false, 0},
      {"string", R"("x")", false, 0},
      {"number", "1", false, 0},
      {"bool", "true", false, 0},
      {"empty", "", false, 0},
      {"invalid", "{", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::ParseObjectBody(c.body);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
    }
  }
}

// Uses EXPECT because ASSERT contains a bare return and does not compile in a function that
// returns a value. After a failed parse the caller goes on with an empty object, and the test is
// already marked as failed.
boost::json::object parseObject(std::string_view body) {
  auto obj = json::ParseObjectBody(body);
  EXPECT_TRUE(obj.has_value()) << body;
  return obj ? *obj : boost::json::object{};
}

TEST(FindFieldTest, KeyMatching) {
  struct Case {
    const char* name;
    const char* body;
    const char* field;
    const char* want;  // the found value serialised, or nullptr when none
  };
  // The last key that matches decides, whatever its case: with client_id 1 followed by CLIENT_ID 2
  // the answer is 2. A null in that last place gives nullptr even after a real value, while a
  // value after a null is found. Folding covers ASCII letters plus the Kelvin sign (k) and the
  // long s (s).
  const Case cases[] = {
      {"exact", R"({"client_id":1})", "client_id", "1"},
      {"other case", R"({"Client_ID":1})", "client_id", "1"},
      {"last match wins over exact", R"({"client_id":1,"CLIENT_ID":2})", "client_id", "2"},
      {"exact duplicate, last wins", R"({"path":1,"path":2})", "path", "2"},
      {"kelvin sign folds to k", "{\"\u212Aey\":1}", "key", "1"},
      {"long s folds to s", "{\"\u017Feries\":1}", "series", "1"},
      {"other non-ASCII does not fold to ASCII", "{\"\u00E9\":1,\"pat\u0127\":2}", "path", nullptr},
      {"underscore is not a dash", R"({"client-id":1})", "client_id", nullptr},
      {"prefix", R"({"client_i":1,"client_idx":2})", "client_id", nullptr},
      {"absent", R"({"a":1})", "b", nullptr},
      {"null", R"({"a":null})", "a", nullptr},
      {"last null wins", R"({"a":1,"A":null})", "a", nullptr},
      {"value after null", R"({"a":null,"A":3})", "a", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable so that the object is still alive when the pointer from FindField
    // is read below.
    const auto obj = parseObject(c.body);
    const auto* got = json::FindField(obj, c.field);
    if (c.want == nullptr) {
      // Dereferencing got is fine here, since the message is built only if the check fails, which
      // means got is not null.
      EXPECT_EQ(got, nullptr) << boost::json::serialize(*got);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(boost::json::serialize(*got), c.want);
    }
  }
}

// A typed read: std::nullopt inside the optional means unset, `fails` an error.
template <class T>
struct Want {
  bool fails;
  std::optional<T> value;
};

TEST(GetFieldTest, String) {
  struct Case {
    const char* name;
    std::string body;
    Want<std::string> want;
  };
  // Unset and empty are different results: null or a missing key gives std::nullopt, "" gives a
  // set, empty string. Every matching key is type-checked, so version 1 fails although VERSION "x"
  // comes later and is valid. The stray bytes FF and C3 become one U+FFFD each.
  const Case cases[] = {
      {"text", R"({"Version":"1.2"})", {false, "1.2"}},
      {"absent", R"({})", {false, std::nullopt}},
      {"null", R"({"version":null})", {false, std::nullopt}},
      {"empty text is set", R"({"version":""})", {false, ""}},
      {"number fails", R"({"version":12})", {true, std::nullopt}},
      {"bool fails", R"({"version":true})", {true, std::nullopt}},
      {"wrong type before the winning key still fails", R"({"version":1,"VERSION":"x"})", {true, std::nullopt}},
      {"escapes decoded", R"({"version":"a\u003cb\n"})", {false, "a<b\n"}},
      {"invalid UTF-8 becomes U+FFFD per byte", "{\"version\":\"a\xff\xc3\"}", {false, "a\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed object is a temporary that is gone after this statement, so the comparison below
    // relies on the result owning its text.
    const auto got = json::GetString(parseObject(c.body), "version");
    ASSERT_EQ(!got.has_value(), c.want.fails);
    // True means no error, not that a value is set; the comparison then covers both set and unset
    // fields.
    if (got) {
      EXPECT_EQ(*got, c.want.value);
    }
  }
}

TEST(GetFieldTest, Bool) {
  struct Case {
    const char* name;
    const char* body;
    Want<bool> want;
  };
  // There is no conversion between types: 1 and "true" are errors. An explicit false must come
  // back as set, distinct from the unset result for null.
  const Case cases[] = {
      {"true", R"({"autostart":true})", {false, true}},
      {"false is set", R"({"AutoStart":false})", {false, false}},
      {"null", R"({"autostart":null})", {false, std::nullopt}},
      {"text fails", R"({"autostart":"true"})", {true, std::nullopt}},
      {"number fails", R"({"autostart":1})", {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = json::GetBool(parseObject(c.body), "autostart");
    ASSERT_EQ(!got.has_value(), c.want.fails);
    if (got) {
      EXPECT_EQ(*got, c.want.value);
    }
  }
}

TEST(GetFieldTest, Int) {
  struct Case {
    const char* name;
    const char* body;
    Want<int64_t> want;
  };
  // What counts is the value, not the notation: 3.0 and 1e3 are whole and pass, 1.5 does not.
  // 9223372036854775808 is INT64_MAX plus one and 1e19 is larger still; both must fail instead of
  // wrapping or being clamped.
  const Case cases[] = {
      {"int", R"({"n":-42})", {false, -42}},
      {"max", R"({"n":9223372036854775807})", {false, INT64_MAX}},
      {"min", R"({"n":-9223372036854775808})", {false, INT64_MIN}},
      {"whole double", R"({"n":3.0})", {false, 3}},
      {"exponent", R"({"n":1e3})", {false, 1000}},
      {"above int64 as uint64", R"({"n":9223372036854775808})", {true, std::nullopt}},
      {"huge double", R"({"n":1e19})", {true, std::nullopt}},
      {"fraction", R"({"n":1.5})", {true, std::nullopt}},
      {"text", R"({"n":"1"})", {true, std::nullopt}},
      {"null", R"({"n":null})", {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = json::GetInt(parseObject(c.body), "n");
    ASSERT_EQ(!got.has_value(), c.want.fails);
    if (got) {
      EXPECT_EQ(*got, c.want.value);
    }
  }
}

TEST(GetFieldTest, ObjectAndStringList) {
  const auto obj = parseObject(R"({"meta":{"a":1},"series":["x",null,"Y"],"empty":[],"bad":["x",1],"s":"x"})");

  // The requested name is folded as well as the stored key, so META finds meta.
  const auto meta = json::GetObject(obj, "META");
  ASSERT_TRUE(meta.has_value());
  // The outer check above rules out an error; this one tells a present object from an unset one.
  ASSERT_TRUE(meta->has_value());
  EXPECT_EQ(boost::json::serialize(**meta), R"({"a":1})");
  EXPECT_FALSE(json::GetObject(obj, "s").has_value());

  const auto series = json::GetStringList(obj, "series");
  ASSERT_TRUE(series.has_value());
  // A null element keeps its place as an empty string, so the list still has three items.
  EXPECT_EQ(*series, (std::vector<std::string>{"x", "", "Y"}));
  const auto empty = json::GetStringList(obj, "empty");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value()) << "[] must be a given, empty list";
  EXPECT_TRUE((*empty)->empty());
  const auto absent = json::GetStringList(obj, "absent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // A single element of the wrong type, here the 1 after "x", fails the whole list instead of
  // being dropped.
  EXPECT_FALSE(json::GetStringList(obj, "bad").has_value());
  EXPECT_FALSE(json::GetStringList(obj, "s").has_value());
}

TEST(GetFieldTest, ErrorNamesTheField) {
  const auto got = json::GetBool(parseObject(R"({"auto_sync_enabled":"yes"})"), "auto_sync_enabled");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("auto_sync_enabled"), std::string::npos) << got.error().message;
}

}  // namespace
