// Invariant checks for the fuzz targets. A broken invariant prints what broke
// and aborts: the fuzz driver saves the input, the seed regression test fails.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

namespace fuzz {

[[noreturn]] inline void broken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz: invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) broken(what, detail);
}

// `s` with bytes outside printable ASCII as \xNN, for messages.
inline std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Whether `s` is well-formed UTF-8: no stray continuation bytes, overlong
// forms, surrogates or code points past U+10FFFF. Written apart from the
// project's own UTF-8 rules, which the targets check against it.
inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 0) {
      ++i;
      continue;
    }
    if (n == 9 || i + n >= s.size()) return false;
    char32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// `s` percent-encoded (upper-case digits), every byte but the unreserved
// letters, digits and "-._~"; with `spaceAsPlus`, a space as "+" (form style).
inline std::string PercentEncode(std::string_view s, bool spaceAsPlus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (spaceAsPlus && c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A target's scratch directory with one file in it, made on first use and
// removed when the process exits. Plain data: the exit hook may outlive any
// string. Several targets linked into one program get one each.
struct Scratch {
  char dir[64] = {};
  char file[128] = {};
};

inline Scratch* scratchSlots() {
  static Scratch slots[8];
  return slots;
}

inline std::atomic<int>& scratchCount() {
  static std::atomic<int> n{0};
  return n;
}

// Call once per target (keep the reference in a function-local static).
inline const Scratch& MakeScratch(const char* target, const char* fileName) {
  const int slot = scratchCount().fetch_add(1);
  check(slot < 8, "too many scratch directories");
  Scratch& s = scratchSlots()[slot];
  std::snprintf(s.dir, sizeof s.dir, "/tmp/syncsrv-%s-fuzz-XXXXXX", target);
  if (!::mkdtemp(s.dir)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::snprintf(s.file, sizeof s.file, "%s/%s", s.dir, fileName);
  if (slot == 0) {
    std::atexit([] {
      for (int i = 0; i < scratchCount().load() && i < 8; ++i) {
        ::unlink(scratchSlots()[i].file);
        ::rmdir(scratchSlots()[i].dir);
      }
    });
  }
  return s;
}

}  // namespace fuzz
