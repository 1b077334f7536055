/*
 * Turns the JSON text of a file list into a FileList in one pass, then settles repeated paths.
 * Parse drives a Boost.JSON parser whose events reach ListHandler: on_key picks the member, the
 * value events fill the arena, size_ and hash_, and endEntry checks the result and either stores
 * it or reports it through refuse_. Malformed text or too many entries fail the whole parse, while
 * a bad entry is only dropped. Parse then sorts indexes by path, compares the listings of each
 * path and fills wanted_, which the numbered accessors read; names searches sorted_ instead.
 */
#include "client/file_list.hpp"

#include "client/options.hpp"
#include "platform/unicode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <limits>

namespace client {

// Both letter cases are taken, so two spellings of one digest compare equal once parsed. Each pair
// of digits makes a byte: "aF" gives 10 << 4 | 15 = 175.
std::optional<Digest> ParseDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// Reads the list as a decoder filling a list of records would: the top value
// is a list (or null) of objects (or nulls), keys match exactly or else
// without regard to case, unknown members are skipped, null leaves a member as
// it is, and a known member of the wrong type fails the whole text. Each entry
// goes into the arena as it ends; nothing else is kept per entry.
class ListHandler {
 public:
  // The parser requires these four limits of its handler; at their maximum it refuses nothing for
  // size, and the bound on entries is maxEntries_ in endEntry.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  ListHandler(FileList& list, int64_t maxEntries, const FileList::Refuse& refuse)
      : list_(list), maxEntries_(maxEntries), refuse_(refuse) {}

  // Set by fail only. Empty after a failed parse means the parser itself found the text malformed,
  // and Parse then reports the error code's message.
  std::string error;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) {
    if (depth_ == 0) return enter();
    if (depth_ == 1) return fail(ec, "an entry of the list is an array, not an object");
    if (depth_ == 2 && known()) return fail(ec, "member of the wrong type (array)");
    return enter();
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ == 0) return fail(ec, "the list is an object, not an array");
    if (depth_ == 1) {
      beginEntry();
      return enter();
    }
    if (depth_ == 2 && known()) return fail(ec, "member of the wrong type (object)");
    return enter();
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    // The entry must be finished while depth_ is still 2, which tells its own closing brace from
    // that of an object nested in a skipped member.
    if (depth_ == 2 && !endEntry(ec)) return false;
    return leave();
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A long key may arrive in parts. Once 64 bytes are kept the rest is dropped, which cannot
    // produce a false match: the longest known name, "relative_path", has 13.
    if (depth_ == 2 && key_.size() < 64) key_.append(s.data(), std::min<size_t>(s.size(), 64));
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ != 2) return true;
    if (key_.size() < 64) key_.append(s.data(), std::min<size_t>(s.size(), 64));
    field_ = fieldOf(key_);
    key_.clear();
    if (field_ == Field::Path) {
      // A repeated member replaces the earlier value.
      list_.arena_.resize(pathStart_);
      // Tested before the new path's text arrives, so it bounds where a path may start: at most
      // 2147483647, which fits the 32-bit pathOffset.
      if (list_.arena_.size() > std::numeric_limits<uint32_t>::max() / 2) return fail(ec, "the list's paths are too long");
    }
    if (field_ == Field::Hash) hash_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return text(s, ec);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!text(s, ec)) return false;
    // Cleared only here and not in on_string_part, since the later parts of a long string still
    // need to know their member.
    field_ = Field::None;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code& ec) { return integer(i, ec); }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(ec, "size out of range");
    return integer(static_cast<int64_t>(u), ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) {
    if (!value(ec, "number")) return false;
    if (field_ == Field::Size) return fail(ec, "size is not a whole number");
    if (field_ == Field::Path || field_ == Field::Hash) return fail(ec, "member of the wrong type (number)");
    field_ = Field::None;
    return true;
  }
  bool on_bool(bool, boost::system::error_code& ec) {
    if (!value(ec, "bool")) return false;
    // No depth test is needed: a known member may not hold an array or object, and on_key ignores
    // deeper keys, so inside a skipped value field_ is never a known one.
    if (known()) return fail(ec, "member of the wrong type (bool)");
    return true;
  }
  bool on_null(boost::system::error_code& ec) {
    if (depth_ == 0) return true;  // no list at all: no entries
    if (depth_ == 1) {
      // A null entry reads as an entry with nothing set, and is refused for its empty path.
      beginEntry();
      return endEntry(ec);
    }
    if (depth_ == 2) field_ = Field::None;
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Field { None, Path, Size, Mtime, Hash, Other };

  // Stops the parse: the parser gives up when a handler returns false with ec set. The code itself
  // is a placeholder, the words for the user are in `error`.
  bool fail(boost::system::error_code& ec, std::string why) {
    error = std::move(why);
    ec = boost::json::error::syntax;
    return false;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    if (depth_ == 2) field_ = Field::None;  // a skipped member's value ended
    return true;
  }
  bool known() const { return field_ == Field::Path || field_ == Field::Size || field_ == Field::Mtime || field_ == Field::Hash; }
  // A scalar value: only members of entries may have one.
  bool value(boost::system::error_code& ec, std::string_view kind) {
    if (depth_ == 0) return fail(ec, "the list is a " + std::string(kind) + ", not an array");
    if (depth_ == 1) return fail(ec, "an entry of the list is a " + std::string(kind) + ", not an object");
    return true;
  }
  static Field fieldOf(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"relative_path", Field::Path}, {"size", Field::Size}, {"mtime", Field::Mtime}, {"hash", Field::Hash}};
    for (const auto& [name, f] : kFields) {
      if (key == name) return f;
    }
    // A second pass, so that an exact name is preferred over one that differs in case.
    for (const auto& [name, f] : kFields) {
      if (platform::EqualFold(key, name)) return f;
    }
    return Field::Other;
  }
  bool text(boost::json::string_view s, boost::system::error_code& ec) {
    if (!value(ec, "string")) return false;
    if (depth_ > 2) return true;
    switch (field_) {
      case Field::Path: list_.arena_.append(s.data(), s.size()); break;
      case Field::Hash:
        // Keeps enough of an overlong hash to show that it is too long: of 70 characters in one
        // piece 65 stay, and ParseDigest refuses any length but 64.
        if (hash_.size() <= 64) hash_.append(s.data(), std::min<size_t>(s.size(), 65));
        break;
      case Field::Size:
      case Field::Mtime: return fail(ec, "member of the wrong type (string)");
      default: break;
    }
    return true;
  }
  bool integer(int64_t i, boost::system::error_code& ec) {
    if (!value(ec, "number")) return false;
    if (depth_ > 2) return true;
    if (field_ == Field::Path || field_ == Field::Hash) return fail(ec, "member of the wrong type (number)");
    // An mtime is accepted as a number but its value is dropped; only a size is kept.
    if (field_ == Field::Size) size_ = i;
    field_ = Field::None;
    return true;
  }
  // Clears what the previous entry left, so a missing member reads as an empty path, size 0 or no
  // hash. pathStart_ marks where this entry's path begins in the arena.
  void beginEntry() {
    pathStart_ = list_.arena_.size();
    size_ = 0;
    hash_.clear();
    field_ = Field::None;
  }
  bool endEntry(boost::system::error_code& ec) {
    // Refused entries count too, as this comes before the checks: with maxEntries_ at 2, the third
    // entry ends the parse even if the first two were dropped.
    if (++entries_ > maxEntries_) {
      return fail(ec, "more than " + std::to_string(maxEntries_) + " entries (see --max-entries)");
    }
    const std::string_view path(list_.arena_.data() + pathStart_, list_.arena_.size() - pathStart_);
    auto ok = CheckIndexPath(path);
    if (ok && size_ < 0) ok = std::unexpected("negative size");
    std::optional<Digest> digest;
    // An absent, null or empty hash is no error; the entry is kept without a digest and counted in
    // unverified_ if it ends up wanted.
    if (ok && !hash_.empty()) {
      digest = ParseDigest(hash_);
      if (!digest) ok = std::unexpected("the hash is not a SHA-256 digest");
    }
    if (!ok) {
      // `path` points into the arena, so the callback must run before the resize, and must copy
      // the path if it wants it after the call.
      refuse_(path, ok.error());
      list_.arena_.resize(pathStart_);
      return true;
    }
    FileList::Entry e;
    e.pathOffset = static_cast<uint32_t>(pathStart_);
    e.pathLength = static_cast<uint32_t>(path.size());
    e.size = size_;
    if (digest) {
      // The index is taken before the push, so it names the digest about to be added. Entries
      // without one take no room in digests_.
      e.digest = static_cast<uint32_t>(list_.digests_.size());
      list_.digests_.push_back(*digest);
    }
    list_.entries_.push_back(e);
    return true;
  }

  FileList& list_;
  int64_t maxEntries_;
  const FileList::Refuse& refuse_;
  int depth_ = 0;  // 1 inside the list, 2 inside an entry, more inside a skipped value
  Field field_ = Field::None;
  std::string key_;
  size_t pathStart_ = 0;
  int64_t size_ = 0;
  std::string hash_;
  int64_t entries_ = 0;
};

std::expected<FileList, std::string> FileList::Parse(std::string_view text, int64_t maxEntries,
                                                     const Refuse& refuse) {
  FileList list;
  boost::json::parse_options options;
  options.max_depth = 10000;
  // Lets bytes that are not valid UTF-8 through the parser, so that one odd path does not fail the
  // whole list; CheckIndexPath then sees the raw bytes.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<ListHandler> parser(options, list, maxEntries, refuse);
  boost::system::error_code ec;
  // False says that no more text follows, so a list cut short is an error. If n falls short of the
  // text, something comes after the list, as in "[] x".
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (!parser.handler().error.empty()) return std::unexpected(parser.handler().error);
    return std::unexpected(ec.message());
  }
  list.arena_.shrink_to_fit();

  const auto& entries = list.entries_;
  list.sorted_.resize(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) list.sorted_[i] = i;
  // Equal paths are ordered by list position, because std::sort does not keep their order; the
  // run's first index is then the earliest listing, the one that is kept.
  std::sort(list.sorted_.begin(), list.sorted_.end(), [&](uint32_t a, uint32_t b) {
    const auto pa = list.pathOf(entries[a]);
    const auto pb = list.pathOf(entries[b]);
    return pa != pb ? pa < pb : a < b;
  });
  // A path listed more than once is one file when every listing agrees, and
  // refused when they do not: the client cannot tell which one is meant.
  std::vector<bool> skip(entries.size(), false);
  // A listing with a digest and one without disagree. The kNoDigest test must come before the
  // lookup, as that value is no index into digests_.
  auto sameContent = [&](const Entry& a, const Entry& b) {
    if (a.size != b.size) return false;
    if ((a.digest == Entry::kNoDigest) != (b.digest == Entry::kNoDigest)) return false;
    return a.digest == Entry::kNoDigest || list.digests_[a.digest] == list.digests_[b.digest];
  };
  // Each round handles one run of equal paths, i to j - 1, comparing every later listing with the
  // first. Sizes 5, 5 and 7 for one path drop all three and call refuse once, with "listed 3
  // times".
  for (size_t i = 0; i < list.sorted_.size();) {
    size_t j = i + 1;
    const auto path = list.pathOf(entries[list.sorted_[i]]);
    bool agree = true;
    while (j < list.sorted_.size() && list.pathOf(entries[list.sorted_[j]]) == path) {
      agree = agree && sameContent(entries[list.sorted_[i]], entries[list.sorted_[j]]);
      skip[list.sorted_[j]] = true;
      ++j;
    }
    if (!agree) {
      skip[list.sorted_[i]] = true;
      refuse(path, "listed " + std::to_string(j - i) + " times with different sizes or digests");
    }
    i = j;
  }
  // Going through entries_ rather than sorted_ keeps list order. For paths b, a, a that agree,
  // sorted_ is 1, 2, 0, entry 2 is skipped and wanted_ becomes 0, 1.
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (skip[i]) continue;
    list.wanted_.push_back(i);
    if (entries[i].digest == Entry::kNoDigest) ++list.unverified_;
  }
  return list;
}

// Here and in size and digest, `i` counts wanted entries and must be below count(); it is not
// checked. The view points into this list's arena.
std::string_view FileList::path(size_t i) const { return pathOf(entries_[wanted_[i]]); }

int64_t FileList::size(size_t i) const { return entries_[wanted_[i]].size; }

const Digest* FileList::digest(size_t i) const {
  const uint32_t d = entries_[wanted_[i]].digest;
  return d == Entry::kNoDigest ? nullptr : &digests_[d];
}

// A binary search that relies on Parse's sort by path. As sorted_ still holds the entries that
// were skipped, a path refused for disagreeing listings is found too.
bool FileList::names(std::string_view path) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), path,
                             [&](uint32_t idx, std::string_view p) { return pathOf(entries_[idx]) < p; });
  return it != sorted_.end() && pathOf(entries_[*it]) == path;
}

}  // namespace client
