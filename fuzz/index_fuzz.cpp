// Fuzz target for project index files as read back from disk (ParseFileInfoList,
// the parser that also reads the previous index during a rebuild).
//
// Input: the file's text.
//
// Beyond "no crash": the parser agrees with Boost.JSON on what is JSON (text
// it accepts is JSON; text it calls malformed is not); the strings it gives
// are valid UTF-8; and entries it read survive the real index writer
// (atomicWriteJSONFile, into a scratch directory) and a second read exactly,
// leaving no temporary file behind.
#include "project.hpp"

#include "check.hpp"

#include <boost/json/parse.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz::check;
using fuzz::printable;

const fuzz::Scratch& scratch() {
  static const fuzz::Scratch& s = fuzz::MakeScratch("index", "project.json");
  return s;
}

// Names in the scratch directory other than the index file itself.
std::string strayFiles() {
  std::string found;
  DIR* d = ::opendir(scratch().dir);
  check(d != nullptr, "opendir scratch dir");
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") && std::strcmp(e->d_name, "project.json"))
      found += std::string(" ") + e->d_name;
  }
  ::closedir(d);
  return found;
}

// A \u escape of a UTF-16 surrogate: Boost.JSON refuses unpaired ones, the
// index parser reads them as U+FFFD, so such texts are left out of the comparison.
bool mayHoldSurrogateEscape(std::string_view text) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::strchr("89abcdefABCDEF", text[at + 3]) != nullptr && text[at + 3] != '\0')
      return true;
  }
  return false;
}

// Whether Boost.JSON reads `text` as JSON; nullopt when it gives up on a
// number whose exponent exceeds its range, which JSON itself allows.
std::optional<bool> boostAccepts(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 1u << 20;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, opts);
  if (ec == boost::json::error::exponent_overflow) return std::nullopt;
  return !ec;
}

bool isSyntaxError(const std::string& message) {
  return message.starts_with("invalid character") || message.starts_with("unexpected end of JSON input");
}

std::string describe(const syncsrv::FileInfo& e) {
  return "[" + printable(e.RelativePath) + " " + std::to_string(e.Size) + " " + std::to_string(e.Mtime) + " " +
         printable(e.Hash) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = syncsrv::ParseFileInfoList(text);

  if (auto json = boostAccepts(text); json && !mayHoldSurrogateEscape(text)) {
    if (entries) check(*json, "the index parser accepted text that is not JSON", printable(text));
    else if (isSyntaxError(entries.error()))
      check(!*json, "the index parser called JSON malformed", entries.error() + ": " + printable(text));
  }
  if (!entries) return 0;

  for (const auto& e : *entries)
    check(fuzz::validUTF8(e.RelativePath) && fuzz::validUTF8(e.Hash), "an index string is not valid UTF-8",
          describe(e));

  auto written = syncsrv::atomicWriteJSONFile(scratch().file, *entries);
  check(written.has_value(), "atomicWriteJSONFile failed", written ? "" : written.error().message());
  check(strayFiles().empty(), "the index writer left files behind", strayFiles());
  std::ifstream in(scratch().file, std::ios::binary);
  const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  check(fuzz::validUTF8(stored) && stored.ends_with('\n'), "the stored index is not valid UTF-8 text",
        printable(stored));
  check(boostAccepts(stored).value_or(true), "the stored index is not JSON", printable(stored));
  auto back = syncsrv::ParseFileInfoList(stored);
  check(back.has_value(), "the stored index does not read back", back ? "" : back.error());
  check(back->size() == entries->size(), "the stored index has another number of entries");
  for (size_t i = 0; i < back->size(); ++i) {
    const auto& a = (*entries)[i];
    const auto& b = (*back)[i];
    check(a.RelativePath == b.RelativePath && a.Size == b.Size && a.Mtime == b.Mtime && a.Hash == b.Hash,
          "an entry changed on its way through the index file", describe(a) + " -> " + describe(b));
  }
  return 0;
}
