/*
 * Decodes a multipart/byteranges body as it streams in. The caller takes the boundary from the
 * Content-Type, builds a parser with it, and calls feed for each piece of the body in order. The
 * parser cycles through delimiter, head and body: held_ gathers the first two across calls, while
 * body bytes pass to the callback uncopied. Whether the parts are the ones asked for, and in
 * order, is for the callback to judge. A body that merely stops is no error to feed, so complete()
 * must be asked at the end.
 */
#include "client/byteranges.hpp"

#include "platform/unicode.hpp"

#include <charconv>

namespace client {

namespace {

constexpr size_t kMaxHead = 8192;  // one part's head; ours are about 150 bytes
constexpr size_t kMaxPadding = 64; // blanks a server may put after a delimiter

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most 19 digits, so the value stays below 10^19 and cannot overflow 64 bits. from_chars must
// use up the whole text: "12x" and "+5" are refused.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> ByteRangesBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (!platform::EqualFold(trim(contentType.substr(0, semi)), "multipart/byteranges")) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : contentType.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // npos + 1 would wrap to 0 and hand back the same parameter forever, so the last one must end
    // the loop here.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !platform::EqualFold(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 70) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<ContentRange> ParseContentRange(std::string_view value, uint64_t size) {
  value = trim(value);
  if (value.size() < 6 || !platform::EqualFold(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total = value.substr(slash + 1);
  // LAST is inclusive, so it must stay below `size`; "0-99/500" gives the length 99 - 0 + 1 = 100.
  // A range thus holds at least one byte, which lets feed leave the body state by counting left_
  // down to 0.
  if (!first || !last || *first > *last || *last >= size) return std::nullopt;
  if (total != "*") {
    auto t = number(total);
    if (!t || *t != size) return std::nullopt;
  }
  return ContentRange{*first, *last - *first + 1};
}

// Called with the whole head in held_, its blank line included. Other header lines are skipped; of
// several Content-Range lines each must fit the file, and the last counts.
std::expected<void, std::string> ByteRangesParser::endHead() {
  std::string_view head(held_);
  std::optional<ContentRange> range;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !platform::EqualFold(trim(line.substr(0, colon)), "content-range")) continue;
    range = ParseContentRange(line.substr(colon + 1), size_);
    if (!range) return std::unexpected("a part's Content-Range \"" + std::string(line.substr(colon + 1)) +
                                       "\" does not fit the file");
  }
  if (!range) return std::unexpected("a part without a Content-Range");
  offset_ = range->offset;
  left_ = range->length;
  held_.clear();
  state_ = State::Body;
  return {};
}

std::expected<void, std::string> ByteRangesParser::feed(std::string_view data, const Out& out) {
  while (!data.empty()) {
    switch (state_) {
      case State::Done:
        return {};  // an epilogue, ignored
      case State::Body: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        if (auto r = out(offset_, data.substr(0, n)); !r) return r;
        offset_ += n;
        left_ -= n;
        data.remove_prefix(n);
        if (left_ == 0) {
          state_ = State::Delimiter;
          first_ = false;
        }
        break;
      }
      case State::Head: {
        // Byte by byte, so that a blank line split between two calls is still found and no body
        // byte lands in held_.
        held_ += data.front();
        data.remove_prefix(1);
        if (held_.size() > kMaxHead) return std::unexpected("a part head longer than " + std::to_string(kMaxHead));
        if (held_.ends_with("\r\n\r\n")) {
          if (auto r = endHead(); !r) return r;
        } else if (held_ == "\r\n") {
          // A part without header lines: it cannot say which range it holds.
          return std::unexpected("a part without a Content-Range");
        }
        break;
      }
      case State::Delimiter: {
        held_ += data.front();
        data.remove_prefix(1);
        // Some servers open the body with a line break before the first delimiter.
        if (first_ && held_ == "\r\n") {
          held_.clear();
          break;
        }
        // With boundary "abc" the first delimiter is "--abc", each later one "\r\n--abc": that
        // line break follows the part's counted bytes and is not file data.
        const std::string want = (first_ ? "--" : "\r\n--") + boundary_;
        if (held_.size() <= want.size()) {
          // A wrong body fails at its first byte that leaves `want`. The lone "\r" may be the
          // start of the line break skipped above.
          if (!want.starts_with(held_) && !(first_ && held_ == "\r")) {
            return std::unexpected("the body is not the multipart answer it announced");
          }
          break;
        }
        std::string_view tail = std::string_view(held_).substr(want.size());
        if (tail == "-") break;
        if (tail == "--") {
          state_ = State::Done;
          held_.clear();
          break;
        }
        tail = trim(tail);
        if (tail.size() > kMaxPadding) return std::unexpected("the body is not the multipart answer it announced");
        if (tail.empty() || tail == "\r") break;
        // Catches a longer word that only begins with the boundary: "--abcd" against "abc" leaves
        // the tail "d".
        if (tail != "\r\n") return std::unexpected("the body is not the multipart answer it announced");
        held_.clear();
        state_ = State::Head;
        break;
      }
    }
  }
  return {};
}

}  // namespace client
