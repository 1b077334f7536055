// Fuzz target for JSON request bodies: the reader (first value only, unpaired
// surrogate escapes, case-insensitive keys, typed fields) as the /mkdir and
// /client_ping handlers use it, and the writer that echoes values back.
//
// Input: the body.
//
// Beyond "no crash": bytes after the first value change nothing (numbers may
// move by a rounding step, a Boost.JSON 1.81 trait); an object body is read
// exactly when the first value is an object or null; every string handed out
// is valid UTF-8 and agrees with the member FindField sees; what the writer
// makes of a value is valid UTF-8 JSON that reads back to a value it writes
// the same way.
#include "api/client_routes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include "check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using fuzz::check;
using fuzz::printable;

std::optional<double> numberOf(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Equal values, numbers compared by magnitude: the writer gives 1.0 as 1, read
// back as an integer, and Boost.JSON 1.81 reads some decimal texts one unit in
// the last place away from the nearest double (and 0e400 as NaN).
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (auto x = numberOf(a)) {
    auto y = numberOf(b);
    return y && (*x == *y || (std::isnan(*x) && std::isnan(*y)) ||
                 std::fabs(*x - *y) <= 1e-15 * std::max(std::fabs(*x), std::fabs(*y)));
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !sameValue(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Nesting depth of a value (arrays and objects), without recursion.
size_t depthOf(const boost::json::value& top) {
  size_t deepest = 0;
  std::vector<std::pair<const boost::json::value*, size_t>> todo{{&top, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (v->is_array())
      for (const auto& e : v->get_array()) todo.emplace_back(&e, depth + 1);
    else if (v->is_object())
      for (const auto& kv : v->get_object()) todo.emplace_back(&kv.value(), depth + 1);
  }
  return deepest;
}

void checkWriter(const boost::json::value& v, std::string_view body) {
  const std::string first = json::Write(v);
  check(fuzz::validUTF8(first), "the writer produced invalid UTF-8", printable(first));
  auto back = json::ParseFirstValue(first);
  check(back.has_value(), "the writer's text does not read back", printable(body) + " -> " + printable(first));
  // Invalid UTF-8 becomes U+FFFD, and keys that only differed there merge, on
  // the first trip: from the second on, nothing may change.
  const std::string second = json::Write(*back);
  auto again = json::ParseFirstValue(second);
  check(again && sameValue(*again, *back), "the writer's text changes on every trip",
        printable(first) + " -> " + printable(second));
}

// A string field as the handlers read it.
void checkString(const boost::json::object& obj, std::string_view name) {
  auto s = json::GetString(obj, name);
  if (!s || !*s) return;
  check(fuzz::validUTF8(**s), "a string field is not valid UTF-8", printable(**s));
  const boost::json::value* found = json::FindField(obj, name);
  check(found && found->is_string() && json::ValidUTF8(found->get_string()) == **s,
        "GetString and FindField disagree", std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto v = json::ParseFirstValue(body);
  auto obj = json::ParseObjectBody(body);
  check(obj.has_value() == (v && (v->is_object() || v->is_null())),
        "an object body is read unlike its first value", printable(body));
  const size_t depth = v ? depthOf(*v) : 0;
  check(depth <= 10000, "a value nested deeper than the reader's limit", std::to_string(depth));
  // The writer and the comparisons here recurse per level. The optimized
  // server needs well under 1 MB of stack for the reader's limit, but frames
  // under the sanitizers are ten times larger: deep values stop at the reader.
  if (v && depth <= 2000) {
    checkWriter(*v, body);
    // Numbers only nearly: Boost.JSON 1.81 rounds a long decimal differently
    // when it ends the buffer than when two or more bytes follow it.
    auto padded = json::ParseFirstValue(std::string(body) + "}\"\\udc00\x01 ]");
    check(padded && sameValue(*padded, *v), "bytes after the first value changed it", printable(body));
  }
  if (obj) {
    // POST /mkdir
    checkString(*obj, "path");
    checkString(*obj, "dirname");
    if (auto list = json::GetStringList(*obj, "auto_sync_series"); list && *list)
      for (const std::string& s : **list) check(fuzz::validUTF8(s), "a list element is not valid UTF-8", printable(s));
    (void)json::GetInt(*obj, "size");
    (void)json::GetObject(*obj, "meta");
  }
  // POST /client_ping
  auto ping = syncsrv::parseClientPingReq(body);
  if (ping) {
    check(obj.has_value(), "a ping read from a body that is no object");
    for (const std::string* s : {&ping->ClientID, &ping->Version, &ping->Platform, &ping->Language, &ping->TS})
      check(fuzz::validUTF8(*s), "a ping field is not valid UTF-8", printable(*s));
  }
  return 0;
}
