// A project's file list in a compact form: the paths in one arena, digests as
// 32 bytes, 24 bytes an entry besides, so a dense list costs about its own
// size in memory. Each entry's path is checked as it is read; a path listed
// twice is one file when size and digest agree and refused when they do not.
#pragma once

#include "platform/limits.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

using Digest = std::array<unsigned char, 32>;

// "64 hex digits" as 32 bytes, or nothing.
[[nodiscard]] std::optional<Digest> ParseDigest(std::string_view hex);

class FileList {
 public:
  // Called for each entry that must not be synced, with the path and the reason.
  using Refuse = std::function<void(std::string_view path, std::string_view why)>;

  // The entries of the list `text` in their order. More than `maxEntries`
  // entries, or text that is no list of entries, is an error.
  [[nodiscard]] static std::expected<FileList, std::string> Parse(std::string_view text, int64_t maxEntries,
                                                                  const Refuse& refuse);

  // The entries that may be synced, each path once, in list order: 0 to count()-1.
  [[nodiscard]] size_t count() const { return wanted_.size(); }
  [[nodiscard]] std::string_view path(size_t i) const;
  [[nodiscard]] int64_t size(size_t i) const;
  // The listed digest, or nothing: the server lists none for a file it could not hash.
  [[nodiscard]] const Digest* digest(size_t i) const;
  // Entries that may be synced but have no digest.
  [[nodiscard]] int64_t unverified() const { return unverified_; }

  // Whether the list names `path`, refused or not (--delete keeps what it names).
  [[nodiscard]] bool names(std::string_view path) const;

 private:
  struct Entry {
    uint32_t pathOffset = 0;
    uint32_t pathLength = 0;
    int64_t size = 0;
    uint32_t digest = kNoDigest;  // index into digests_
    static constexpr uint32_t kNoDigest = UINT32_MAX;
  };
  friend class ListHandler;
  [[nodiscard]] std::string_view pathOf(const Entry& e) const { return {arena_.data() + e.pathOffset, e.pathLength}; }

  std::string arena_;
  platform::BigVector<Entry> entries_;   // every well-formed path, in list order
  platform::BigVector<Digest> digests_;
  platform::BigVector<uint32_t> sorted_;  // entries_ by path
  platform::BigVector<uint32_t> wanted_;  // entries_ to sync, in list order
  int64_t unverified_ = 0;
};

}  // namespace client
