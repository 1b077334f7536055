// Reading a 206 answer to a request for several ranges: the boundary of its
// multipart/byteranges Content-Type, and a parser that takes the body in
// pieces of any size and hands on each part's bytes with their offset in the
// file. Everything a server sends is checked against what was asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// The boundary of "multipart/byteranges; boundary=..." (quoted or not), or nothing.
[[nodiscard]] std::optional<std::string> ByteRangesBoundary(std::string_view contentType);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the offset and length when
// the range lies inside a file of `size` bytes and TOTAL, when given, is `size`.
struct ContentRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
[[nodiscard]] std::optional<ContentRange> ParseContentRange(std::string_view value, uint64_t size);

class ByteRangesParser {
 public:
  // Takes the bytes of one part piece by piece: the offset in the file of
  // the first of them. An error stops the parse.
  using Out = std::function<std::expected<void, std::string>(uint64_t offset, std::string_view bytes)>;

  ByteRangesParser(std::string boundary, uint64_t fileSize) : boundary_(std::move(boundary)), size_(fileSize) {}

  [[nodiscard]] std::expected<void, std::string> feed(std::string_view data, const Out& out);
  // Whether the closing delimiter has been read.
  [[nodiscard]] bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Delimiter, Head, Body, Done };
  [[nodiscard]] std::expected<void, std::string> endHead();

  std::string boundary_;
  uint64_t size_;
  State state_ = State::Delimiter;
  bool first_ = true;
  std::string held_;  // a delimiter or part head read so far
  uint64_t offset_ = 0, left_ = 0;  // the part being read
};

}  // namespace client
