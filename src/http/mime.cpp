/*
 * Finds a media type in two separate ways: by file extension or by the leading bytes of the
 * content. Extensions go to a fixed table first and then to one merged from the host's files by
 * ParseMimeTypes, so the fixed entries win. Content is tested against an ordered signature list,
 * where the kind of each entry picks the matcher and the view of the data it gets. The tables and
 * the list are function-local statics, built once on first use and only read afterwards, so later
 * edits to the host's files go unnoticed until the process restarts.
 */
#include "http/mime.hpp"

#include "platform/fs.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace http {

namespace {

// Touches only A to Z, so the result does not depend on the locale and the bytes of UTF-8
// sequences pass through unchanged.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Common web types that must not depend on what the host happens to have installed.
const std::map<std::string, std::string, std::less<>>& builtinTypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// The host's tables, read on first use; later files override earlier ones.
const std::map<std::string, std::string, std::less<>>& hostTypes() {
  // The lambda runs once, under the language's guard for local statics: threads that arrive during
  // the first call wait for the finished map.
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> all;
    for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      auto text = platform::ReadFile(path);
      // A path that yields no text is skipped; if none of them does, the map is simply empty.
      if (!text) continue;
      // The parsed map is a temporary that dies with this loop, so its strings can be moved out.
      // Assigning through all[ext] is what lets a later file replace an earlier entry.
      for (auto& [ext, type] : ParseMimeTypes(*text)) all[ext] = std::move(type);
    }
    return all;
  }();
  return table;
}

// Returns a view into the table's own string, valid as long as the table; an empty view means the
// key is absent.
std::string_view lookup(const std::map<std::string, std::string, std::less<>>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string_view{} : std::string_view(it->second);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const std::string lower = asciiLower(ext);
  // Both spellings are tried in the built-in table before the host's table is consulted, so a host
  // entry cannot override a built-in one through letter case.
  for (const auto* table : {&builtinTypes(), &hostTypes()}) {
    // Keys are lower case in both tables: ".PNG" misses here and is found as ".png" by the next
    // line.
    if (auto t = lookup(*table, ext); !t.empty()) return std::string(t);
    if (auto t = lookup(*table, lower); !t.empty()) return std::string(t);
  }
  return {};
}

std::string_view FileExtension(std::string_view name) {
  // Walks back from the end with i one past the character examined, so the unsigned index never
  // wraps. "a.tar.gz" gives ".gz", "conf.d/hosts" stops at the slash and gives "", and ".profile"
  // is returned whole. The result is a view into `name`.
  for (size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i)
    if (name[i - 1] == '.') return name.substr(i - 1);
  return {};
}

std::map<std::string, std::string, std::less<>> ParseMimeTypes(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still parsed: find gives npos, the line takes all that is
    // left, and the emptied text ends the loop.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    std::string type;
    bool first = true;
    while (true) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      size_t end = 0;
      while (end < line.size() && !isSpace(line[end])) ++end;
      std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      // Only a "#" at the start of a field opens a comment; one inside a field is kept as part of
      // it.
      if (field.front() == '#') break;  // the rest of the line is a comment
      if (first) {
        first = false;
        // Without a "/" the first field is no media type, and the whole line is dropped.
        if (field.find('/') == std::string_view::npos) break;
        type = asciiLower(field);
        // Text without a declared charset is taken as UTF-8, as browsers would otherwise guess.
        if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
        continue;
      }
      // "text/x-foo FOO bar" stores "text/x-foo; charset=utf-8" under ".foo" and ".bar". A line
      // with a type but no extensions stores nothing.
      out["." + asciiLower(field)] = type;
    }
  }
  return out;
}

namespace {

// WHATWG "whitespace byte" and "tag-terminating byte".
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Html, Masked and Exact compare against the entry's pattern; Mp4 and Text have none and are
// decided by a function of their own.
enum class SigKind { Html, Masked, Exact, Mp4, Text };

// The views do not own their bytes, so entries must be built from string literals or other storage
// that lasts as long as the table.
struct Sig {
  SigKind kind;
  std::string_view pat;
  std::string_view mask;  // Masked only, same length as pat
  bool skipWS;            // Masked only: match after leading whitespace
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

Sig html(std::string_view p) { return {SigKind::Html, p, {}, false, kHtml}; }
Sig exact(std::string_view p, std::string_view t) { return {SigKind::Exact, p, {}, false, t}; }
// Takes the mask before the pattern, the reverse of the field order in Sig.
Sig masked(std::string_view m, std::string_view p, std::string_view t, bool skipWS = false) {
  return {SigKind::Masked, p, m, skipWS, t};
}

// The pattern table, in the order the algorithm prescribes: the first match wins.
const std::vector<Sig>& signatures() {
  // Patterns holding zero bytes need the sv suffix, since a view made from a plain literal ends at
  // the first zero. Literals are split before "AIFF" and "AVI " because a hex escape would
  // otherwise swallow the following A. The Text entry must stay last: it accepts almost anything
  // and would hide whatever came after it.
  static const std::vector<Sig> sigs = {
      html("<!DOCTYPE HTML"), html("<HTML"), html("<HEAD"), html("<SCRIPT"), html("<IFRAME"), html("<H1"),
      html("<DIV"), html("<FONT"), html("<TABLE"), html("<A"), html("<STYLE"), html("<TITLE"), html("<B"),
      html("<BODY"), html("<BR"), html("<P"), html("<!--"),
      masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
      exact("%PDF-"sv, "application/pdf"),
      exact("%!PS-Adobe-"sv, "application/postscript"),

      // Byte order marks.
      masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
      masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
      masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

      // Images.
      exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      exact("BM"sv, "image/bmp"),
      exact("GIF87a"sv, "image/gif"),
      exact("GIF89a"sv, "image/gif"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
      exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
      exact("\xFF\xD8\xFF"sv, "image/jpeg"),

      // Audio and video, in the order the standard fixes.
      masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"),
      masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
      masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
      masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"),
      masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
      {SigKind::Mp4, {}, {}, false, "video/mp4"},
      exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

      // Fonts: 34 bytes of anything, then "LP".
      masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
             "application/vnd.ms-fontobject"),
      exact("\x00\x01\x00\x00"sv, "font/ttf"),
      exact("OTTO"sv, "font/otf"),
      exact("ttcf"sv, "font/collection"),
      exact("wOFF"sv, "font/woff"),
      exact("wOF2"sv, "font/woff2"),

      // Archives. RAR uses the signatures RAR's authors publish (v1.5-4.0 and v5+),
      // which differ from the table in the standard.
      exact("\x1F\x8B\x08"sv, "application/x-gzip"),
      exact("PK\x03\x04"sv, "application/zip"),
      exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

      exact("\x00\x61\x73\x6D"sv, "application/wasm"),

      {SigKind::Text, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return sigs;
}

// Needs one byte beyond the signature, which must end the tag name. For "<BODY>" the entry "<B"
// fails because "O" follows it, and "<BODY" matches because ">" does.
bool matchHtml(std::string_view sig, std::string_view data) {
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    auto b = static_cast<unsigned char>(sig[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns "d" (0x64) into "D" (0x44). It is limited to letters because it
    // would also alter bytes such as "<" (0x3C to 0x1C).
    if (b >= 'A' && b <= 'Z') d &= 0xDF;  // letters of the signature match either case
    if (b != d) return false;
  }
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

// Only the data is masked, so a pattern byte must be zero wherever its mask is zero, or it can
// never match. In the WebP entry the four bytes after "RIFF" have mask 0 and accept any value, but
// they must be present, as the length check covers the full pattern.
bool matchMasked(const Sig& s, std::string_view data) {
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return false;
  return true;
}

// The caller guarantees four bytes. Going through unsigned char keeps bytes from 0x80 up from
// being sign-extended where char is signed.
uint32_t bigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) | (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) | uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO base media file whose "ftyp" box names an mp4 brand (major or compatible).
bool matchMp4(std::string_view data) {
  // Twelve bytes hold the box size, the "ftyp" tag and the major brand.
  if (data.size() < 12) return false;
  uint64_t boxSize = bigEndian32(data);
  // The box must lie wholly within the sniffed bytes. The multiple of 4 keeps each 3-byte read
  // below inside the box.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8. A 24-byte box is checked at 8, 16 and 20. Three
  // characters are compared, so "mp41" and "mp42" both match.
  for (uint64_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(static_cast<size_t>(st), 3) == "mp4") return true;
  }
  return false;
}

// Text unless a byte that never appears in text shows up (the standard's "binary data bytes").
bool matchText(std::string_view data) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do bytes from 0x80 up,
  // so UTF-8 counts as text. Empty input passes too, which makes an empty file text/plain.
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Cutting first means that the matchers below, the mp4 box check included, never depend on later
  // bytes.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  // Input that is all whitespace leaves an empty view here, which then matches as text.
  const std::string_view trimmed = data.substr(firstNonWS);

  for (const Sig& s : signatures()) {
    bool hit = false;
    switch (s.kind) {
      case SigKind::Html: hit = matchHtml(s.pat, trimmed); break;
      // Binary signatures are anchored at byte 0; only entries with skipWS, such as "<?xml", may
      // follow whitespace.
      case SigKind::Masked: hit = matchMasked(s, s.skipWS ? trimmed : data); break;
      case SigKind::Exact: hit = data.starts_with(s.pat); break;
      case SigKind::Mp4: hit = matchMp4(data); break;
      case SigKind::Text: hit = matchText(trimmed); break;
    }
    if (hit) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace http
