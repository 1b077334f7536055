#include "json/writer.hpp"

#include "platform/hex.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace json {
namespace {

// Bytes that end a verbatim run: control characters, the quote and backslash, the
// HTML-sensitive <, > and &, and every non-ASCII byte (then checked as UTF-8).
constexpr std::array<bool, 256> kStopsRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// Length of the prefix of `s` that can be copied verbatim. Checks 16 bytes at a
// time with GCC vector extensions (plain SSE2 on x86-64): as signed bytes,
// controls and non-ASCII are exactly the values below 0x20.
size_t verbatimPrefix(const unsigned char* p, size_t n) {
  using Bytes = signed char __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes v;
    std::memcpy(&v, p + i, sizeof v);
    const Bytes hit = (v < 0x20) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < n && !kStopsRun[p[i]]) ++i;
  return i;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // Other controls and <, >, &: the \u form keeps the text safe inside HTML.
  const char esc[6] = {'\\', 'u', '0', '0', platform::HexDigit(c >> 4), platform::HexDigit(c)};
  out.append(esc, sizeof esc);
}

// Appends the digits of a shortest round-trip double the way the protocol prints
// it: plain notation for 1e-6 <= |v| < 1e21 (and zero), else d.ddde±N without
// leading exponent zeros. Starts from the scientific form because the fixed
// form of std::to_chars may print a large value's exact digits
// (123456789012345667584 where the shortest form is 123456789012345670000).
void appendFiniteDouble(std::string& out, double v) {
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = res.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;

  char digits[24];
  size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;
  int exp = 0;
  for (; p != end; ++p) exp = exp * 10 + (*p - '0');
  if (negExp) exp = -exp;

  if (negative) out += '-';
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += negExp ? '-' : '+';
    char e[8];
    const auto er = std::to_chars(e, e + sizeof e, negExp ? -exp : exp);
    out.append(e, er.ptr);
    return;
  }
  // Plain notation: the decimal point goes after `point` digits.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, n - static_cast<size_t>(point));
  }
}

void writeValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); return;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
    case boost::json::kind::int64: w.number(v.get_int64()); return;
    case boost::json::kind::uint64: w.number(v.get_uint64()); return;
    case boost::json::kind::double_: w.number(v.get_double()); return;
    case boost::json::kind::string: w.string(v.get_string()); return;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.endArray();
      return;
    case boost::json::kind::object: {
      // boost::json::object keeps insertion order; ad-hoc objects go out sorted.
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return a->key() < b->key();
      });
      w.beginObject();
      for (const auto* kv : members) {
        w.key(kv->key());
        writeValue(w, kv->value());
      }
      w.endObject();
      return;
    }
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0.. (no overlongs), ED stops at 9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90.. (no overlongs), F4 stops at 8F (nothing above U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = verbatimPrefix(p, n);
  if (i == n) {
    // Plain ASCII, the usual case for paths, hashes and keys: one copy.
    const size_t old = out.size();
    out.resize_and_overwrite(old + n + 2, [&](char* d, size_t) {
      d[old] = '"';
      if (n != 0) std::memcpy(d + old + 1, s.data(), n);  // an empty view may carry a null pointer
      d[old + n + 1] = '"';
      return old + n + 2;
    });
    return;
  }
  out += '"';
  size_t runStart = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!kStopsRun[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(s.substr(i));
      // U+2028 and U+2029 (E2 80 A8/A9) end statements in JavaScript.
      const bool lineSep = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !lineSep) {
        i += len;
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      if (lineSep) {
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += "\\ufffd";  // one per invalid byte
        ++i;
      }
      runStart = i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    appendEscapedAscii(out, c);
    runStart = ++i;
  }
  out.append(s.data() + runStart, n - runStart);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  // NaN and infinities have no JSON form; no caller produces them, and a 0 keeps
  // the document readable should one slip through.
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  appendFiniteDouble(out, v);
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newline() {
  if (style_ == Style::Compact) return;
  // A line feed and the indentation in one copy for the usual depths.
  static constexpr std::string_view kLine =
      "\n                                                                ";
  const size_t len = 1 + stack_.size() * (style_ == Style::Indent4 ? 4 : 2);
  if (len <= kLine.size()) {
    out_.append(kLine.data(), len);
  } else {
    out_ += '\n';
    out_.append(len - 1, ' ');
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
}

void Writer::endObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
}

void Writer::endArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  if (style_ == Style::Compact) {
    out_ += ':';
  } else {
    out_ += ": ";
  }
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::number(int64_t v) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(uint64_t v) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  beforeValue();
  AppendDouble(out_, v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::finish() {
  if (style_ == Style::Indent4) out_ += '\n';
}

std::string Write(const boost::json::value& v, Style style) {
  std::string out;
  Writer w(out, style);
  writeValue(w, v);
  w.finish();
  return out;
}

std::string ErrorBody(std::string_view message) {
  std::string out = "{\"error\":";
  AppendString(out, message);
  out += '}';
  return out;
}

std::string FormatRFC3339Nano(int64_t unixNanos) {
  int64_t secs = unixNanos / 1'000'000'000;
  int64_t nanos = unixNanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // Civil date from days since the epoch (proleptic Gregorian).
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                        static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                        static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace json
