#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// 64-bit FNV-1a over every code point's record, so a change in any single
// mapping changes the digest.
class Fnv64 {
 public:
  void Add32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      state_ ^= (v >> (8 * i)) & 0xFF;
      state_ *= 0x100000001B3ULL;
    }
  }
  uint64_t Value() const { return state_; }

 private:
  uint64_t state_ = 0xCBF29CE484222325ULL;
};

// Digests of (code point, lower, upper, fold) for U+0000..U+10FFFF and of the
// list of printable code points (L, M, N, P, S and the ASCII blank), recorded
// from ICU 72.1 (Unicode 15.0: u_tolower, u_toupper, u_foldCase with
// U_FOLD_CASE_DEFAULT, the general category) when the tables replaced it, after
// the tables had matched ICU's answer for every code point. A new Unicode
// version changes them on purpose; anything else that does is a fault.
constexpr uint64_t kCaseDigest = 0xFB462B37A9078B3D;
constexpr uint64_t kPrintDigest = 0xDCCA923BF445D226;

template <class Lower, class Upper, class Fold>
uint64_t caseDigest(Lower lower, Upper upper, Fold fold) {
  Fnv64 h;
  for (char32_t c = 0; c <= kMaxRune; ++c) {
    h.Add32(c);
    h.Add32(lower(c));
    h.Add32(upper(c));
    h.Add32(fold(c));
  }
  return h.Value();
}

template <class Print>
uint64_t printDigest(Print print) {
  Fnv64 h;
  for (char32_t c = 0; c <= kMaxRune; ++c) {
    if (print(c)) h.Add32(c);
  }
  return h.Value();
}

TEST(Unicode, EveryCodePointKeepsTheRecordedDigests) {
  EXPECT_EQ(platform::UnicodeVersion(), "15.0.0");
  EXPECT_EQ(caseDigest(platform::SimpleLower, platform::SimpleUpper, platform::SimpleFold), kCaseDigest);
  EXPECT_EQ(printDigest(platform::IsPrint), kPrintDigest);
}

// Rows a reader can check by eye; each names why it is a trap.
TEST(Unicode, WellKnownCaseMappings) {
  struct Case {
    const char* name;
    char32_t rune;
    char32_t lower, upper, fold;
  };
  const Case cases[] = {
      {"ASCII upper", U'A', U'a', U'A', U'a'},
      {"ASCII lower", U'z', U'z', U'Z', U'z'},
      {"ASCII neighbours of the letters", U'@', U'@', U'@', U'@'},
      {"Latin-1 A grave", 0xC0, 0xE0, 0xC0, 0xE0},
      {"sharp s has no simple upper case", 0xDF, 0xDF, 0xDF, 0xDF},
      {"y diaeresis uppers outside Latin-1", 0xFF, 0xFF, 0x178, 0xFF},
      {"micro sign folds to Greek mu", 0xB5, 0xB5, 0x39C, 0x3BC},
      {"long s folds to s", 0x17F, 0x17F, U'S', U's'},
      {"Kelvin sign lowers to k", 0x212A, U'k', 0x212A, U'k'},
      {"Ohm sign lowers to omega", 0x2126, 0x3C9, 0x2126, 0x3C9},
      {"dotted capital I lowers to i but does not fold", 0x130, U'i', 0x130, 0x130},
      {"dotless i uppers to I but does not fold", 0x131, 0x131, U'I', 0x131},
      {"titlecase DZ caron", 0x1C5, 0x1C6, 0x1C4, 0x1C6},
      {"capital sigma", 0x3A3, 0x3C3, 0x3A3, 0x3C3},
      {"final sigma folds to sigma", 0x3C2, 0x3C2, 0x3A3, 0x3C3},
      {"ypogegrammeni folds to iota", 0x345, 0x345, 0x399, 0x3B9},
      {"capital sharp s", 0x1E9E, 0xDF, 0x1E9E, 0xDF},
      {"Georgian Mtavruli lowers to Mkhedruli", 0x1C90, 0x10D0, 0x1C90, 0x10D0},
      {"Georgian Mkhedruli uppers to Mtavruli", 0x10D0, 0x10D0, 0x1C90, 0x10D0},
      {"Cherokee capital folds to itself", 0x13A0, 0xAB70, 0x13A0, 0x13A0},
      {"Cherokee small folds to the capital", 0xAB70, 0xAB70, 0x13A0, 0x13A0},
      {"Cherokee small ye", 0x13F8, 0x13F8, 0x13F0, 0x13F0},
      {"Deseret capital", 0x10400, 0x10428, 0x10400, 0x10428},
      {"Deseret small", 0x10428, 0x10428, 0x10400, 0x10428},
      {"Vithkuqi capital", 0x10570, 0x10597, 0x10570, 0x10597},
      {"Adlam small, the last cased block", 0x1E943, 0x1E943, 0x1E921, 0x1E943},
      {"CJK ideograph", 0x4E00, 0x4E00, 0x4E00, 0x4E00},
      {"surrogate", 0xD800, 0xD800, 0xD800, 0xD800},
      {"last code point", 0x10FFFF, 0x10FFFF, 0x10FFFF, 0x10FFFF},
      {"beyond Unicode", 0x110000, 0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uint32_t(platform::SimpleLower(c.rune)), uint32_t(c.lower));
    EXPECT_EQ(uint32_t(platform::SimpleUpper(c.rune)), uint32_t(c.upper));
    EXPECT_EQ(uint32_t(platform::SimpleFold(c.rune)), uint32_t(c.fold));
  }
}

TEST(Unicode, WellKnownPrintables) {
  struct Case {
    const char* name;
    char32_t rune;
    bool print;
  };
  const Case cases[] = {
      {"ASCII blank", U' ', true},
      {"tab", U'\t', false},
      {"tilde", U'~', true},
      {"DEL", 0x7F, false},
      {"C1 control", 0x85, false},
      {"no-break space", 0xA0, false},
      {"soft hyphen is a format character", 0xAD, false},
      {"unassigned in Greek", 0x378, false},
      {"combining acute", 0x301, true},
      {"line separator", 0x2028, false},
      {"private use", 0xE000, false},
      {"replacement character", 0xFFFD, true},
      {"noncharacter", 0xFFFE, false},
      {"emoji", 0x1F600, true},
      {"CJK extension B", 0x20000, true},
      {"CJK extension H, new in 15.0", 0x31350, true},
      {"variation selector supplement", 0xE0100, true},
      {"last code point", 0x10FFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::IsPrint(c.rune), c.print);
  }
}

// The string functions over the rune mappings: ASCII takes its own path, and
// invalid bytes read as U+FFFD on both sides.
TEST(Unicode, CaseOfStrings) {
  EXPECT_EQ(platform::ToLower("Host.EXAMPLE"), "host.example");
  EXPECT_EQ(platform::ToUpper("Host.example"), "HOST.EXAMPLE");
  EXPECT_EQ(platform::ToLower("\u00C0\u212A\u0130\u03A3"), "\u00E0ki\u03C3");
  EXPECT_EQ(platform::ToUpper("stra\u00DFe \u03C2 \U00010428"), "STRA\u00DFE \u03A3 \U00010400");
  EXPECT_EQ(platform::ToLower("A\xFF"), "a\uFFFD");

  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ASCII", "Projekt", "pROJEKT", true},
      {"lengths differ", "abc", "ab", false},
      {"long s", "\u017Fync", "SYNC", true},
      {"Kelvin sign", "\u212Aey", "key", true},
      {"sigma forms", "\u03A3\u03C2", "\u03C3\u03C3", true},
      {"Cherokee", "\u13A0", "\uAB70", true},
      {"Deseret", "\U00010400", "\U00010428", true},
      {"sharp s is not ss under simple folding", "stra\u00DFe", "STRASSE", false},
      {"dotted capital I is not i", "\u0130", "i", false},
      {"invalid bytes are all U+FFFD", "\xFF", "\xFE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(platform::EqualFold(c.b, c.a), c.equal);
  }
}

}  // namespace
