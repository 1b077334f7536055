/*
 * Splits request targets, cleans paths lexically and decodes escapes, working on text alone with
 * no shared state. SplitTarget cuts a target into raw pieces and decodes nothing, and ParseQuery
 * turns a raw query into decoded pairs that Query then searches linearly. Both public decoders run
 * the same loop and differ just in how they treat '+'.
 */
#include "http/uri.hpp"

#include "platform/hex.hpp"

namespace http {
namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" has size 2, so 0 + 2 >= 2 fails the whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = platform::HexValue(s[i + 1]);
      int lo = platform::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return v;
  return {};
}

bool Query::has(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return true;
  return false;
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so raw would never shrink and the
    // loop would not end.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so "a=x%26y" keeps its '&' inside the value; "a=b=c" gives
    // the value "b=c".
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.items.emplace_back(std::move(*key), std::move(*value));
  }
  return q;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the last real segment. With none left it is dropped under a root but kept
      // otherwise: "/../a" gives "/a", "../../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

Target SplitTarget(std::string_view target) {
  Target t;
  // Absolute form (a proxy-style request line): scheme://host/path?query.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    t.host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  size_t q = target.find('?');
  t.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  if (t.rawPath.empty()) t.rawPath = "/";
  return t;
}

}  // namespace http
