#include "json/reader.hpp"

#include "json/writer.hpp"
#include "platform/hex.hpp"

#include <boost/json/parser.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace json {
namespace {

// The code unit of a \uXXXX escape starting at s[i], or -1 if there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = platform::HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// JSON's grammar allows \uXXXX escapes of unpaired surrogates (JavaScript
// produces them for broken strings) but Boost.JSON rejects them. Clients expect
// such a string to read as U+FFFD, so each unpaired surrogate escape inside a
// string is rewritten to \ufffd before parsing. Gives the input unchanged
// (as a view) when there is nothing to rewrite, which is the usual case.
std::string_view replaceUnpairedSurrogates(std::string_view body, std::string& storage) {
  if (body.find("\\u") == std::string_view::npos) return body;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(body, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skip the escaped character; a \uXXXX's digits need no care
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = escapedUnit(body, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    storage.append(body.substr(copied, i - copied));
    storage += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) return body;
  storage.append(body.substr(copied));
  return storage;
}


// Next code point of `s` from `i` (advancing `i`); an invalid byte counts as U+FFFD.
char32_t nextRune(std::string_view s, size_t& i) {
  const size_t len = Utf8SequenceLength(s.substr(i));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// Simple case folding, reduced to what can make a key equal an ASCII field
// name: ASCII letters, KELVIN SIGN (folds to k) and LATIN SMALL LONG S (to s).
// Any other non-ASCII letter can only ever equal itself there.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(nextRune(a, i)) != foldRune(nextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

bool keyMatches(std::string_view key, std::string_view name) {
  return key == name || equalFold(key, name);
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

ReadError typeError(std::string_view name, const char* want, const boost::json::value& got) {
  return ReadError{"field \"" + std::string(name) + "\": cannot read " + kindName(got) +
                   " as " + want};
}

// Walks every member that matches `name`: each non-null one must convert (a
// wrong type anywhere fails, as the field would be assigned once per key), and
// the last one decides, with null leaving the field unset.
template <class T, class Convert>
std::expected<std::optional<T>, ReadError> readField(const boost::json::object& obj,
                                                     std::string_view name, const char* want,
                                                     Convert convert) {
  std::optional<T> result;
  for (const auto& kv : obj) {
    if (!keyMatches(kv.key(), name)) continue;
    const auto& v = kv.value();
    if (v.is_null()) {
      result.reset();
      continue;
    }
    std::optional<T> got = convert(v);
    if (!got) return std::unexpected(typeError(name, want, v));
    result = std::move(got);
  }
  return result;
}

std::optional<int64_t> integralValue(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // 2^63 itself does not fit; -2^63 does.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// Decoded strings carry U+FFFD for each byte that is not valid UTF-8, as the
// protocol's clients read them.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::expected<boost::json::value, boost::system::error_code> ParseDocument(std::string_view text, Extent extent) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;          // deep documents are legal; 32 is Boost's own guard
  opts.allow_invalid_utf8 = true;  // strings are repaired when read (GetString)
  boost::json::parser parser({}, opts);
  boost::system::error_code ec;
  // Both calls take the input as the whole of it, so an unfinished value fails.
  // write_some stops after the first complete value: what follows is never
  // looked at. write goes on and fails on anything but blanks after the value.
  if (extent == Extent::FirstValue) {
    parser.write_some(text.data(), text.size(), ec);
  } else {
    parser.write(text.data(), text.size(), ec);
  }
  if (ec) return std::unexpected(ec);
  return parser.release();
}

std::expected<boost::json::value, ReadError> ParseFirstValue(std::string_view body) {
  std::string rewritten;
  const std::string_view text = replaceUnpairedSurrogates(body, rewritten);
  auto value = ParseDocument(text, Extent::FirstValue);
  if (!value) {
    const boost::system::error_code ec = value.error();
    if (ec == boost::json::error::incomplete && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return std::unexpected(ReadError{"empty body"});
    }
    return std::unexpected(ReadError{"invalid json: " + ec.message()});
  }
  return std::move(*value);
}

std::expected<boost::json::object, ReadError> ParseObjectBody(std::string_view body) {
  auto v = ParseFirstValue(body);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_object()) return std::move(v->get_object());
  if (v->is_null()) return boost::json::object{};
  return std::unexpected(ReadError{std::string("cannot read ") + kindName(*v) + " as object"});
}

const boost::json::value* FindField(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (keyMatches(kv.key(), name)) found = &kv.value();
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

std::expected<std::optional<std::string>, ReadError> GetString(const boost::json::object& obj,
                                                              std::string_view name) {
  return readField<std::string>(obj, name, "string",
                                [](const boost::json::value& v) -> std::optional<std::string> {
                                  if (!v.is_string()) return std::nullopt;
                                  return ValidUTF8(v.get_string());
                                });
}

std::expected<std::optional<bool>, ReadError> GetBool(const boost::json::object& obj, std::string_view name) {
  return readField<bool>(obj, name, "bool", [](const boost::json::value& v) -> std::optional<bool> {
    if (!v.is_bool()) return std::nullopt;
    return v.get_bool();
  });
}

std::expected<std::optional<int64_t>, ReadError> GetInt(const boost::json::object& obj, std::string_view name) {
  return readField<int64_t>(obj, name, "integer", integralValue);
}

std::expected<std::optional<boost::json::object>, ReadError> GetObject(const boost::json::object& obj,
                                                                       std::string_view name) {
  return readField<boost::json::object>(
      obj, name, "object", [](const boost::json::value& v) -> std::optional<boost::json::object> {
        if (!v.is_object()) return std::nullopt;
        return v.get_object();
      });
}

std::expected<std::optional<std::vector<std::string>>, ReadError> GetStringList(
    const boost::json::object& obj, std::string_view name) {
  return readField<std::vector<std::string>>(
      obj, name, "list of strings", [](const boost::json::value& v) -> std::optional<std::vector<std::string>> {
        if (!v.is_array()) return std::nullopt;
        std::vector<std::string> out;
        out.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) {
          if (e.is_null()) {
            out.emplace_back();  // a null element reads as the empty text
          } else if (e.is_string()) {
            out.push_back(ValidUTF8(e.get_string()));
          } else {
            return std::nullopt;
          }
        }
        return out;
      });
}

}  // namespace json
