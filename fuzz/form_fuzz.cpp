// Fuzz target for URL-encoded form bodies and for the Content-Type value that
// decides how a body is read.
//
// Input: the first line is read as a Content-Type (MultipartBoundary), the
// rest as an application/x-www-form-urlencoded body (ParseURLEncoded).
//
// Beyond "no crash": a boundary that is accepted has the allowed form and is
// found again in a Content-Type written around it; a body parses like its
// pieces before and after the first '&' one after the other, and its fields
// survive being encoded again.
#include "http/forms.hpp"

#include "check.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using fuzz::check;
using fuzz::printable;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string formEncode(std::string_view s) { return fuzz::PercentEncode(s, true); }

std::string describe(const Pairs& pairs) {
  std::string s;
  for (const auto& [k, v] : pairs) s += " [" + printable(k) + "]=[" + printable(v) + "]";
  return s;
}

void checkBoundary(std::string_view contentType) {
  auto b = http::MultipartBoundary(contentType);
  if (!b) return;
  check(!b->empty() && b->size() <= 70 && b->back() != ' ', "boundary length or final blank", printable(*b));
  for (char c : *b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
    check(ok, "boundary character", printable(*b));
  }
  auto again = http::MultipartBoundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"" + *b + "\"");
  check(again && *again == *b, "a boundary written back reads differently", printable(*b));
}

void checkBody(std::string_view body) {
  const http::Form form = http::ParseURLEncoded(body);
  check(form.kind == http::FormKind::URLEncoded, "kind of a URL-encoded form");
  if (!form.values.empty())
    check(form.value(form.values.front().first) == form.values.front().second, "value() is not the first value");

  if (size_t amp = body.find('&'); amp != std::string_view::npos) {
    Pairs pieces = http::ParseURLEncoded(body.substr(0, amp)).values;
    const Pairs after = http::ParseURLEncoded(body.substr(amp + 1)).values;
    pieces.insert(pieces.end(), after.begin(), after.end());
    check(pieces == form.values, "a body parses unlike its pieces",
          printable(body) + "\n  whole:" + describe(form.values) + "\n  pieces:" + describe(pieces));
  }

  std::string encoded;
  for (const auto& [k, v] : form.values) {
    if (!encoded.empty()) encoded += '&';
    encoded += formEncode(k) + "=" + formEncode(v);
  }
  const Pairs again = http::ParseURLEncoded(encoded).values;
  check(again == form.values, "fields encoded again read differently",
        printable(body) + "\n  first:" + describe(form.values) + "\n  again:" + describe(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  checkBoundary(text.substr(0, nl));
  checkBody(nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1));
  return 0;
}
