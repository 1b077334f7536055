#include "platform/unicode.hpp"

#include "platform/hex.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/unicode_tables.inc"

namespace platform {

// Text. Host names and keys are compared after Unicode simple lower-casing,
// blanks are Unicode white space, and invalid UTF-8 reads as U+FFFD, so every
// input has exactly one normal form.

// Decodes the rune at the start of non-empty `s`; an invalid or truncated
// sequence (overlong forms and surrogates included) gives {U+FFFD, 1}.
Rune DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {char32_t((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {char32_t((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)), 4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Case and category come from tables generated from the Unicode data, not
// from a system library, so every platform gives the same answer for every
// code point.
std::string_view UnicodeVersion() { return ucd::kUnicodeVersion; }

namespace {

const ucd::CaseDelta& caseDelta(char32_t r) {
  using namespace ucd;
  if (r >= kCaseEnd) return kCaseDeltas[0];
  constexpr char32_t kMidMask = (1u << kCaseMidBits) - 1;
  constexpr char32_t kLeafMask = (1u << kCaseLeafBits) - 1;
  const char32_t mid = kCaseTop[r >> (kCaseLeafBits + kCaseMidBits)];
  const char32_t leaf = kCaseMid[mid << kCaseMidBits | (r >> kCaseLeafBits & kMidMask)];
  return kCaseDeltas[kCaseLeaves[leaf << kCaseLeafBits | (r & kLeafMask)]];
}

char32_t shifted(char32_t r, int32_t delta) { return static_cast<char32_t>(static_cast<int32_t>(r) + delta); }

}  // namespace

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return shifted(r, caseDelta(r).lower);
}

char32_t SimpleUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  return shifted(r, caseDelta(r).upper);
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return shifted(r, caseDelta(r).fold);
}

// Applies `map` to every rune; invalid bytes become U+FFFD.
namespace {

template <class F>
std::string mapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    AppendRune(out, map(r.cp));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return mapRunes(s, SimpleLower);
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return mapRunes(s, SimpleUpper);
}

// Unicode white space: the ASCII blanks, NEL, NBSP and the Z-category spaces.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = 0;  // one past the last non-space rune
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!IsSpace(r.cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + r.width;
    }
    i += r.width;
  }
  if (!seen) return {};
  return s.substr(begin, end - begin);
}

// Case-insensitive comparison under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    if (ra.cp != rb.cp && SimpleFold(ra.cp) != SimpleFold(rb.cp)) {
      return false;
    }
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= ' ' && r < 0x7F;
  // The last range that starts at or before `r`, if it reaches `r`.
  auto within = [r](const auto& ranges) {
    auto after = std::ranges::upper_bound(ranges, r, {}, [](const auto& range) { return char32_t{range.lo}; });
    return after != std::ranges::begin(ranges) && r <= std::prev(after)->hi;
  };
  return r < 0x10000 ? within(ucd::kPrint16) : within(ucd::kPrint32);
}

// `s` in double quotes with backslash escapes, the way operators see a value
// quoted in messages: printable runes raw, others escaped, invalid bytes as \xNN.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  auto hexEscape = [&](char prefix, uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HexDigit(v >> shift));
  };
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.width == 1 && r.cp == kRuneError) {
      hexEscape('x', static_cast<unsigned char>(s[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else if (IsPrint(r.cp)) {
      AppendRune(out, r.cp);
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < ' ' || r.cp == 0x7F) {
            hexEscape('x', r.cp, 2);
          } else if (r.cp < 0x10000) {
            hexEscape('u', r.cp, 4);
          } else {
            hexEscape('U', r.cp, 8);
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
  return out;
}


}  // namespace platform
