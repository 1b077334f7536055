// Hexadecimal digits: written in lower case (digests, escapes), read in either
// case (percent-encoding, \u escapes).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace platform {

// The lower-case digit for the low four bits of `nibble`.
[[nodiscard]] constexpr char HexDigit(unsigned nibble) { return "0123456789abcdef"[nibble & 0xF]; }

// The value of the digit `c` in either case, or -1 when `c` is not a hex digit.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `bytes` as two lower-case digits each, high half first.
[[nodiscard]] constexpr std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = HexDigit(bytes[i] >> 4);
    out[2 * i + 1] = HexDigit(bytes[i]);
  }
  return out;
}

}  // namespace platform
