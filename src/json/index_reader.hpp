// Index file text read back without copying: a JSON list (or null) of entries
// (objects or nulls) with the members relative_path, size, mtime and hash. Keys
// match exactly or else without regard to case, unknown members are skipped,
// null leaves a member as it is, and a known member of the wrong type fails the
// whole text, as a decoder filling a list of records would.
#pragma once

#include "platform/limits.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

namespace json {

// One entry of an index file as read: the strings are views into the text, or
// into the caller's storage for decoded strings where the text had escapes.
struct IndexEntryView {
  std::string_view RelativePath;
  int64_t Size = 0;
  double Mtime = 0;
  std::string_view Hash;
};

// The entries of `text` in order, or why it is no index; strings with escapes or
// invalid UTF-8 (as U+FFFD) are decoded into `kept`, the views into both stay valid.
[[nodiscard]] std::expected<platform::BigVector<IndexEntryView>, std::string> ReadIndex(
    std::string_view text, std::deque<std::string>& kept);

}  // namespace json
