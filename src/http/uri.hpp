// Pure helpers for request targets: percent decoding, query strings, lexical
// path cleaning. No sockets, no allocation tricks; tested with tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes %XX escapes (not '+'); nullopt when an escape is malformed.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view s);

// Decodes a query component: '+' is a blank, %XX escapes; nullopt when malformed.
[[nodiscard]] std::optional<std::string> QueryUnescape(std::string_view s);

// Parsed query: every key with its values in order of appearance. Pairs that fail
// to decode are skipped, as are pairs separated by ';'.
struct Query {
  std::vector<std::pair<std::string, std::string>> items;
  // First value of `key`, or empty when absent.
  [[nodiscard]] std::string get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;
};
[[nodiscard]] Query ParseQuery(std::string_view raw);

// Lexical cleaning of a slash-separated path: collapses "//", removes "." and
// resolves ".." (never above the root of a rooted path). Empty gives ".".
[[nodiscard]] std::string CleanPath(std::string_view p);

// The split of a request target into host (absolute form only), raw path and raw query.
struct Target {
  std::string host;
  std::string rawPath;
  std::string rawQuery;
};
[[nodiscard]] Target SplitTarget(std::string_view target);

}  // namespace http
