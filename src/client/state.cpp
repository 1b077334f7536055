/*
 * Reads and writes the client's state files below the state folder. LoadState() streams state.json
 * through a JSON handler, then lets an intact digest file replace the digests as a whole, and
 * seals the cache so that it can be searched. SaveState() writes both files back through
 * replaceWith(), which the kept file list uses as well. The digest file and the list have formats
 * of their own, and their readers check the structure before they hand anything on. A file that
 * fails these checks counts as absent or gives an error, and is never used in part.
 */
#include "client/state.hpp"

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

namespace client {

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kListFile = "list";
constexpr std::string_view kDigestsFile = "files";
constexpr std::string_view kDigestsHeader = "syncsrv-client digests 1\n";
// Both the size of one read and the amount SaveState() gathers before it writes.
constexpr size_t kChunk = 1 << 20;

// Reads the open file `fd` in pieces, handing each to `take` (false stops).
template <class Take>
bool readPieces(platform::FileHandle fd, std::string_view name, Take take) {
  // One buffer serves every read, so `take` must copy whatever it needs beyond its own call. True
  // means that the end of the file was reached; a read error and a stop by `take` both give false.
  std::vector<char> buf(kChunk);
  uint64_t offset = 0;
  for (;;) {
    auto n = platform::PRead(fd, buf, offset, name);
    if (!n) return false;
    if (*n == 0) return true;
    if (!take(std::string_view(buf.data(), *n))) return false;
    offset += *n;
  }
}

// state.json, read as it streams by: the client id and revision at the top,
// and (in state written by older clients) the digests below "files". The
// list that older clients kept inside it is skipped, never held in memory.
class StateHandler {
 public:
  // Boost.JSON's basic_parser requires these four limits of its handler; at the maximum they
  // refuse nothing by size.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit StateHandler(State& s) : s_(s) {}

  // Each callback returns true, so only malformed input or a parser limit ends the parse; keys
  // that are not known are passed over.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return enter(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 3 && inFiles_) {
      entryPath_ = key_;
      entrySize_ = entryMtime_ = 0;
      entryHash_.clear();
    }
    return enter();
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (depth_ == 3 && inFiles_) {
      if (auto d = ParseDigest(entryHash_)) s_.files.add(entryPath_, entrySize_, entryMtime_, *d);
    }
    return leave();
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A key that crosses the border of two pieces arrives in parts, and on_key() gets just the
    // last of them, so the whole name is gathered in key_.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // Only keys of the outermost object change this, so it holds for everything nested below
    // "files".
    if (depth_ == 1) inFiles_ = key_ == "files";
    lastKey_ = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (wanted()) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (wanted()) {
      str_.append(s.data(), s.size());
      if (depth_ == 1) s_.clientId = std::move(str_);
      else entryHash_ = std::move(str_);
    }
    str_.clear();
    return true;
  }
  // Digits of an unfinished number can be ignored: the parser reports the complete value to
  // on_int64(), on_uint64() or on_double().
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
    number(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    // Boost.JSON reports integers that fit int64_t through on_int64() and only larger ones here,
    // which is why the revision is taken in both places.
    if (depth_ == 1 && lastKey_ == "revision") s_.revision = u;
    else if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) number(static_cast<int64_t>(u));
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  // The strings worth keeping: the client id, and a digest in the old "files".
  bool wanted() const {
    return (depth_ == 1 && lastKey_ == "client_id") || (depth_ == 3 && inFiles_ && lastKey_ == "hash");
  }
  void number(int64_t i) {
    if (depth_ == 1 && lastKey_ == "revision" && i >= 0) s_.revision = static_cast<uint64_t>(i);
    if (depth_ == 3 && inFiles_ && lastKey_ == "size") entrySize_ = i;
    if (depth_ == 3 && inFiles_ && lastKey_ == "mtime_ns") entryMtime_ = i;
  }

  State& s_;
  int depth_ = 0;
  bool inFiles_ = false;
  std::string key_, lastKey_, str_;
  std::string entryPath_, entryHash_;
  int64_t entrySize_ = 0, entryMtime_ = 0;
};

void loadStateJson(const platform::Root& stateDir, State& s) {
  auto opened = stateDir.openRead(kStateFile);
  if (!opened) return;
  boost::json::basic_parser<StateHandler> parser(boost::json::parse_options{}, s);
  boost::system::error_code ec;
  const bool read = readPieces(opened->file.handle(), kStateFile, [&](std::string_view piece) {
    // `true` announces that more input may follow, so a token may be split between two pieces.
    parser.write_some(true, piece.data(), piece.size(), ec);
    return !ec;
  });
  // Tells the parser that the input has ended. Without this call a file cut off in the middle
  // would pass as valid.
  if (read && !ec) parser.write_some(false, nullptr, 0, ec);
  // The handler writes into `s` while it parses, so an error found late must also undo the fields
  // already set.
  if (!read || ec) s = State{};  // damaged: everything is rebuilt
}

// One record "<digest> <size> <mtime_ns> <path length> <path>\n" from the
// front of `buf`: the bytes it took, 0 when it is not complete yet, npos when it is damaged.
size_t takeRecord(std::string_view buf, DigestCache& cache) {
  constexpr size_t kDamaged = std::string_view::npos;
  // 64 hex digits and the space after them.
  if (buf.size() < 65) return 0;
  if (buf[64] != ' ') return kDamaged;
  auto digest = ParseDigest(buf.substr(0, 64));
  if (!digest) return kDamaged;
  size_t pos = 65;
  std::array<int64_t, 3> numbers{};
  for (int64_t& n : numbers) {
    const size_t sp = buf.find(' ', pos);
    // An int64_t takes at most 20 characters, sign included. With more than 20 bytes and no space
    // this cannot be a number; with fewer, the space may come with the next piece.
    if (sp == std::string_view::npos) return buf.size() - pos > 20 ? kDamaged : 0;
    auto [end, ec] = std::from_chars(buf.data() + pos, buf.data() + sp, n);
    // The number must fill the field up to the space, so "12x" and an empty field are both damage.
    if (ec != std::errc{} || end != buf.data() + sp) return kDamaged;
    pos = sp + 1;
  }
  const auto [size, mtime, length] = numbers;
  // Bounds the path to 1 MiB. Otherwise a damaged length would look like an incomplete record, and
  // the caller would go on buffering the rest of the file.
  if (length < 0 || static_cast<uint64_t>(length) > (1u << 20)) return kDamaged;
  const auto len = static_cast<size_t>(length);
  if (buf.size() < pos + len + 1) return 0;
  if (buf[pos + len] != '\n') return kDamaged;
  // The path is cut by its length and not at a separator, so it may hold spaces and line feeds.
  // For size 12, time 5 and the path "a b.txt", the fields end at pos 65 + 3 + 2 + 2 = 72, and the
  // record takes 72 + 7 + 1 = 80 bytes.
  cache.add(buf.substr(pos, len), size, mtime, *digest);
  return pos + len + 1;
}

void loadDigests(const platform::Root& stateDir, DigestCache& cache) {
  auto opened = stateDir.openRead(kDigestsFile);
  if (!opened) return;
  // Filled apart from `cache`, so that damage found halfway leaves the caller's records as they
  // were.
  DigestCache fresh;
  std::string buf;
  bool headerSeen = false;
  const bool read = readPieces(opened->file.handle(), kDigestsFile, [&](std::string_view piece) {
    buf.append(piece);
    size_t pos = 0;
    if (!headerSeen) {
      // The first piece may be shorter than the header; wait for more.
      if (buf.size() < kDigestsHeader.size()) return true;
      if (!buf.starts_with(kDigestsHeader)) return false;
      headerSeen = true;
      pos = kDigestsHeader.size();
    }
    for (;;) {
      const size_t took = takeRecord(std::string_view(buf).substr(pos), fresh);
      if (took == std::string_view::npos) return false;
      if (took == 0) break;
      pos += took;
    }
    // What remains is the start of a record that the next piece completes.
    buf.erase(0, pos);
    return true;
  });
  // Bytes left in `buf` are a record cut off by the end of the file; a file shorter than the
  // header never sets headerSeen.
  if (!read || !headerSeen || !buf.empty()) return;  // damaged: files are hashed again
  cache = std::move(fresh);
}

std::expected<void, std::string> replaceWith(const platform::Root& stateDir, std::string_view name,
                                             const platform::Root::Fill& fill) {
  platform::Root::ReplaceOptions opts;
  opts.tempPrefix = "." + std::string(name) + ".";
  // The state is a cache of what the server and DIR say: lost in a crash, the
  // next sync fetches the list again and hashes the files again. Syncing it
  // would cost every sync of a thousand clients on one disk its own flushes.
  opts.durable = false;
  auto r = stateDir.replace(name, opts, fill);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace

// A binary search, so the records must be sorted by seal() first. A different size or time counts
// as a miss, which makes the caller hash the file again. The pointer leads into records_ and must
// not be kept across add() or seal().
const Digest* DigestCache::find(std::string_view path, int64_t size, int64_t mtimeNanos) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [&](const Record& r, std::string_view p) { return pathOf(r) < p; });
  if (it == records_.end() || pathOf(*it) != path || it->size != size || it->mtimeNanos != mtimeNanos) return nullptr;
  return &it->digest;
}

void DigestCache::add(std::string_view path, int64_t size, int64_t mtimeNanos, const Digest& digest) {
  Record r;
  // An offset and not a pointer, so the record stays valid when arena_ grows or the cache is
  // moved.
  r.pathOffset = arena_.size();
  r.pathLength = static_cast<uint32_t>(path.size());
  r.order = static_cast<uint32_t>(records_.size());
  r.size = size;
  r.mtimeNanos = mtimeNanos;
  r.digest = digest;
  arena_.append(path);
  records_.push_back(r);
}

// Within one path the latest record sorts first, and std::unique keeps the first of equals. With
// "a" added as 0 and 2 and "b" as 1, the order becomes a2, a0, b1, of which a2 and b1 remain. The
// explicit order is needed because std::sort does not keep equal elements in sequence. Paths of
// dropped records stay in arena_.
void DigestCache::seal() {
  std::sort(records_.begin(), records_.end(), [&](const Record& a, const Record& b) {
    const auto pa = pathOf(a);
    const auto pb = pathOf(b);
    return pa != pb ? pa < pb : a.order > b.order;
  });
  records_.erase(std::unique(records_.begin(), records_.end(),
                             [&](const Record& a, const Record& b) { return pathOf(a) == pathOf(b); }),
                 records_.end());
  // add() numbers a record by the current count, so the kept ones must lie below it. In the
  // example above a2 would otherwise tie with a new "a", which also gets 2.
  for (uint32_t i = 0; i < records_.size(); ++i) records_[i].order = i;
}

State LoadState(const platform::Root& stateDir) {
  State s;
  loadStateJson(stateDir, s);
  loadDigests(stateDir, s.files);
  // Needed even when no digest file was read, because find() relies on the order.
  s.files.seal();
  return s;
}

// The two files are replaced one after the other, and an error in the first leaves the digests
// untouched. They can therefore come from different syncs; an older digest still counts only while
// the size and time of its file match.
std::expected<void, std::string> SaveState(const platform::Root& stateDir, const State& state) {
  const std::string text = boost::json::serialize(
      boost::json::object{{"client_id", state.clientId}, {"revision", state.revision}});
  auto r = replaceWith(stateDir, kStateFile, [&](platform::FileHandle fd) { return platform::WriteAll(fd, text, kStateFile); });
  if (!r) return r;
  return replaceWith(stateDir, kDigestsFile, [&](platform::FileHandle fd) -> std::expected<void, platform::PathError> {
    std::string buf(kDigestsHeader);
    // Starts out as success. forEach() cannot be stopped, so after a failed write the visitor
    // skips the remaining records.
    std::expected<void, platform::PathError> ok;
    state.files.forEach([&](std::string_view path, int64_t size, int64_t mtime, const Digest& d) {
      if (!ok) return;
      buf += platform::HexEncode(std::span<const unsigned char>(d.data(), d.size()));
      buf += ' ';
      buf += std::to_string(size);
      buf += ' ';
      buf += std::to_string(mtime);
      buf += ' ';
      buf += std::to_string(path.size());
      buf += ' ';
      buf += path;
      buf += '\n';
      // Writing out at 1 MiB keeps memory bounded however many files there are.
      if (buf.size() >= kChunk) {
        ok = platform::WriteAll(fd, buf, kDigestsFile);
        buf.clear();
      }
    });
    if (!ok) return ok;
    // Writes the remainder. With no records this is the header alone, which loads as an empty
    // cache.
    return platform::WriteAll(fd, buf, kDigestsFile);
  });
}

std::string KeptListTag(const platform::Root& stateDir) {
  auto opened = stateDir.openRead(kListFile);
  if (!opened) return {};
  // Only the front of the file is read. A tag whose line feed is not within these 8192 bytes
  // counts as none, and the list is then requested without a tag.
  std::string head(8192, '\0');
  auto n = platform::PRead(opened->file.handle(), head, 0, kListFile);
  if (!n) return {};
  head.resize(*n);
  const auto nl = head.find('\n');
  if (nl == std::string::npos) return {};
  head.resize(nl);
  return head;
}

std::expected<std::string, std::string> LoadKeptList(const platform::Root& stateDir, std::string_view etag,
                                                     uint64_t maxBytes) {
  auto opened = stateDir.openRead(kListFile);
  if (!opened) return std::unexpected(opened.error().text());
  const uint64_t skip = etag.size() + 1;
  const auto total = static_cast<uint64_t>(opened->info.size);
  // The first test must come before the subtraction, which would wrap around in unsigned
  // arithmetic. With a 5-byte tag, skip is 6, and a file of 106 bytes holds 100 bytes of list. The
  // bound also holds before memory for the text is allocated.
  if (total < skip || total - skip > maxBytes) return std::unexpected("the kept file list is damaged");
  std::string head(skip, '\0');
  auto h = platform::PRead(opened->file.handle(), head, 0, kListFile);
  // The tag is compared again because the file may have been replaced since KeptListTag() read it.
  if (!h || *h != skip || head != std::string(etag) + "\n") return std::unexpected("the kept file list is outdated");
  std::string text(total - skip, '\0');
  auto n = platform::PRead(opened->file.handle(), text, skip, kListFile);
  if (!n || *n != text.size()) return std::unexpected("the kept file list could not be read");
  return text;
}

void DropKeptList(const platform::Root& stateDir) { (void)stateDir.removeAll(kListFile); }

std::expected<void, std::string> SaveKeptList(const platform::Root& stateDir, std::string_view etag,
                                              std::string_view text) {
  // The first line feed marks the end of the tag for the readers above, so one inside the tag
  // would shift the start of the list.
  if (etag.find_first_of("\r\n") != std::string_view::npos) return std::unexpected("entity tag with a line break");
  return replaceWith(stateDir, kListFile, [&](platform::FileHandle fd) -> std::expected<void, platform::PathError> {
    const std::string head = std::string(etag) + "\n";
    if (auto w = platform::WriteAll(fd, head, kListFile); !w) return w;
    return platform::WriteAll(fd, text, kListFile);
  });
}

std::string NewClientId() {
  std::array<unsigned char, 16> bytes{};
  platform::RandomBytes(bytes);
  return platform::HexEncode(bytes);
}

}  // namespace client
