// Unicode text rules used across the server: UTF-8 decoding with invalid bytes
// read as U+FFFD, simple lower/upper-casing, white-space trimming, simple case
// folding, and the quoted form operators see in messages and headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t width;
};

// The rune at the start of non-empty `s`; an invalid or truncated sequence
// (overlong forms and surrogates included) gives {U+FFFD, 1}.
[[nodiscard]] Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
[[nodiscard]] bool IsASCII(std::string_view s);

// The Unicode version of the case and category tables (the same on every
// platform).
[[nodiscard]] std::string_view UnicodeVersion();

// Simple (one rune to one rune) lower case, upper case and default case
// folding of `r`; a rune without a mapping, or beyond U+10FFFF, is itself.
[[nodiscard]] char32_t SimpleLower(char32_t r);
[[nodiscard]] char32_t SimpleUpper(char32_t r);
[[nodiscard]] char32_t SimpleFold(char32_t r);

// Per-rune Unicode lower/upper case; invalid bytes become U+FFFD.
[[nodiscard]] std::string ToLower(std::string_view s);
[[nodiscard]] std::string ToUpper(std::string_view s);

// Unicode white space (ASCII blanks, NEL, NBSP, the Z-category spaces).
[[nodiscard]] bool IsSpace(char32_t r);
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Equality under Unicode simple case folding.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
[[nodiscard]] bool IsPrint(char32_t r);

// `s` in double quotes with backslash escapes: printable runes raw, \a \b \f \n
// \r \t \v, other controls and DEL as \xNN, other non-printables as \uNNNN or
// \UNNNNNNNN, invalid bytes as \xNN.
[[nodiscard]] std::string GoQuote(std::string_view s);

}  // namespace platform
