/*
 * Judges names by their text alone, without touching any file system, so the answer is the same on
 * every platform. WindowsRefusesPath cuts a path into elements and hands each non-empty one to
 * refusedElement, which checks characters first, then the ending, then the reserved device names.
 * LooksLikeShortName is a separate test on a single element.
 */
#include "platform/names.hpp"

#include <array>

namespace platform {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Device names are matched on what comes before the first dot, blanks at its end dropped.
bool isDeviceName(std::string_view name) {
  // "con.tar.gz" is cut to "con"; with no dot, find gives npos and substr keeps the whole name.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto d : kPlain)
    if (equalsFold(base, d)) return true;
  if (base.size() < 4) return false;
  const std::string_view head = base.substr(0, 3);
  if (!equalsFold(head, "com") && !equalsFold(head, "lpt")) return false;
  // Everything after the three letters must be one digit, so "com1" matches but "com10" does not.
  // A superscript digit takes two bytes in UTF-8, hence the comparison with whole strings below.
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
  // The superscript digits one, two and three count as digits there too.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool refusedElement(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) return true;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  // back() needs a non-empty name, which the caller ensures by skipping empty elements.
  if (name.back() == '.' || name.back() == ' ') return true;
  return isDeviceName(name);
}

}  // namespace

bool WindowsRefusesPath(std::string_view rel) {
  if (rel.size() >= 2 && isSeparator(rel[0]) && isSeparator(rel[1])) return true;
  while (!rel.empty()) {
    size_t end = 0;
    while (end < rel.size() && !isSeparator(rel[end])) ++end;
    if (end > 0 && refusedElement(rel.substr(0, end))) return true;
    // Drops the element together with its separator, so every pass shortens rel and the loop ends.
    rel.remove_prefix(end < rel.size() ? end + 1 : end);
  }
  return false;
}

bool LooksLikeShortName(std::string_view name) {
  // A '~' without a digit does not end the search: "a~b~1" is recognised at its second '~'.
  for (size_t i = name.find('~'); i != std::string_view::npos; i = name.find('~', i + 1)) {
    if (i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace platform
