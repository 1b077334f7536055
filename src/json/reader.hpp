// Reading JSON request bodies the way the sync protocol's clients expect:
// only the first JSON value of the body counts (trailing bytes are ignored),
// object keys match a field exactly or else without regard to letter case
// (Unicode simple folding), the last matching key wins, unknown keys are
// ignored, a value of the wrong type fails, and null leaves a field unset.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

struct ReadError {
  std::string message;
};

// `s` with every byte that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string ValidUTF8(std::string_view s);

// How much of a text makes up its JSON document.
enum class Extent {
  FirstValue,  // the first complete value; whatever follows it is ignored
  WholeText,   // the value and trailing blanks; anything else after it fails
};

// Parses `text` as one JSON document nested up to 10000 deep, with strings kept
// as their raw bytes even where they are not valid UTF-8; fails with the parser's error.
[[nodiscard]] std::expected<boost::json::value, boost::system::error_code> ParseDocument(std::string_view text,
                                                                                        Extent extent);

// Parses the first JSON value of `body`. Fails on an empty body, invalid JSON.
[[nodiscard]] std::expected<boost::json::value, ReadError> ParseFirstValue(std::string_view body);

// The body's top value as an object to read fields from. A top-level null gives an
// empty object (every field unset); any other non-object fails.
[[nodiscard]] std::expected<boost::json::object, ReadError> ParseObjectBody(std::string_view body);

// Field lookup with the matching rules above; nullptr when absent or null.
[[nodiscard]] const boost::json::value* FindField(const boost::json::object& obj, std::string_view name);

// Typed field readers: unset (absent or null) gives std::nullopt; a wrong type in
// any matching member fails. Strings come back with invalid UTF-8 bytes as U+FFFD.
[[nodiscard]] std::expected<std::optional<std::string>, ReadError> GetString(const boost::json::object& obj, std::string_view name);
[[nodiscard]] std::expected<std::optional<bool>, ReadError> GetBool(const boost::json::object& obj, std::string_view name);
[[nodiscard]] std::expected<std::optional<int64_t>, ReadError> GetInt(const boost::json::object& obj, std::string_view name);
[[nodiscard]] std::expected<std::optional<boost::json::object>, ReadError> GetObject(const boost::json::object& obj, std::string_view name);
// A list of strings; [] gives an empty list (not unset), a null element reads as "".
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, ReadError> GetStringList(const boost::json::object& obj, std::string_view name);

}  // namespace json
