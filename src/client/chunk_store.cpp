/*
 * Remembers, per file path, the chunks a file was cut into, and answers where a chunk or a group
 * of chunks can be read locally. files_ holds the records; two hash maps from digest to place are
 * derived from it and rebuilt at the first lookup after a change. Code that changes files_ after
 * loading must therefore adjust chunks_, reset indexed_ and set dirty_, or lookups go stale and
 * save writes nothing. Lookups do not touch the disk: the caller compares the returned size and
 * time with the file before using it.
 */
#include "client/chunk_store.hpp"

#include "platform/file.hpp"

#include <cstring>

namespace client {

namespace {

constexpr std::string_view kFileName = "chunks";
constexpr std::string_view kMagic = "syncsrv-client chunks 1\n";
constexpr size_t kMaxChunks = 4u << 20;        // about 256 GiB of files at the usual sizes
// 4 Mi chunks of 20 bytes take 80 MiB, which leaves 48 MiB for the paths and other fields.
constexpr uint64_t kMaxFileBytes = 128u << 20;  // the store itself: 20 bytes a chunk and the paths
constexpr size_t kMaxPath = 64 * 1024;

// Fixed-width integers in the machine's order: the store never leaves it.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// Reads the fields of a saved store in order, never past its end: with too few bytes left, a read
// returns false and consumes nothing.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  template <class T>
  bool get(T& v) {
    if (s_.size() < sizeof(T)) return false;
    std::memcpy(&v, s_.data(), sizeof(T));
    s_.remove_prefix(sizeof(T));
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  [[nodiscard]] bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool sameParams(const platform::ChunkParams& a, const platform::ChunkParams& b) {
  return a.minSize == b.minSize && a.avgSize == b.avgSize && a.maxSize == b.maxSize;
}

}  // namespace

bool AcceptedChunkParams(const platform::ChunkParams& p) {
  return platform::ValidChunkParams(p) && p.minSize >= kMinChunkMinSize && p.avgSize >= kMinChunkAvgSize &&
         p.maxSize <= kMaxChunkMaxSize;
}

size_t ChunkStore::DigestHash::operator()(const platform::ChunkDigest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof(h));  // already uniform: a prefix of SHA-256
  return h;
}

// Fills `loaded` and returns it only when the whole file has passed; the earlier returns hand back
// `store`, which has no records. A missing, oversized or damaged file is thus no error.
ChunkStore ChunkStore::Load(const platform::Root& stateDir) {
  ChunkStore store;
  auto opened = stateDir.openRead(kFileName);
  if (!opened || opened->info.size <= 0 || static_cast<uint64_t>(opened->info.size) > kMaxFileBytes) return store;
  std::string text(static_cast<size_t>(opened->info.size), '\0');
  auto n = platform::PRead(opened->file.handle(), text, 0, kFileName);
  if (!n || *n != text.size() || !text.starts_with(kMagic)) return store;
  Reader r(std::string_view(text).substr(kMagic.size()));
  ChunkStore loaded;
  uint32_t files = 0;
  if (!r.get(loaded.params_.minSize) || !r.get(loaded.params_.avgSize) || !r.get(loaded.params_.maxSize) ||
      !r.get(files)) {
    return store;
  }
  // Cut with sizes the client no longer takes (an older client took any):
  // dropped, and the file replaced at the next save.
  if (!AcceptedChunkParams(loaded.params_)) {
    store.dirty_ = true;
    return store;
  }
  for (uint32_t f = 0; f < files; ++f) {
    uint32_t pathLength = 0, count = 0;
    std::string_view path;
    FileRecord rec;
    // The counts are bounded before anything is sized by them, so a damaged one cannot make resize
    // ask for more than kMaxChunks entries.
    if (!r.get(pathLength) || pathLength == 0 || pathLength > kMaxPath || !r.bytes(pathLength, path) ||
        !r.get(rec.size) || !r.get(rec.mtimeNanos) || !r.get(count) || loaded.chunks_ + count > kMaxChunks) {
      return store;
    }
    rec.chunks.resize(count);
    uint64_t total = 0;
    for (auto& c : rec.chunks) {
      std::string_view d;
      if (!r.get(c.length) || c.length == 0 || !r.bytes(c.digest.size(), d)) return store;
      std::memcpy(c.digest.data(), d.data(), d.size());
      total += c.length;
    }
    if (rec.size < 0 || total != static_cast<uint64_t>(rec.size)) return store;
    loaded.chunks_ += count;
    loaded.files_.insert_or_assign(std::string(path), std::move(rec));
  }
  if (!r.empty()) return store;
  return loaded;
}

// Writes the fields in the order and widths Load reads, so the two must change together. The
// widths come from the field types: a new type in ChunkParams, Chunk or FileRecord changes the
// format.
std::expected<void, std::string> ChunkStore::save(const platform::Root& stateDir) {
  if (!dirty_) return {};
  std::string out(kMagic);
  out.reserve(kMagic.size() + 16 + chunks_ * 20 + files_.size() * 32);
  put(out, params_.minSize);
  put(out, params_.avgSize);
  put(out, params_.maxSize);
  put(out, static_cast<uint32_t>(files_.size()));
  for (const auto& [path, rec] : files_) {
    put(out, static_cast<uint32_t>(path.size()));
    out += path;
    put(out, rec.size);
    put(out, rec.mtimeNanos);
    put(out, static_cast<uint32_t>(rec.chunks.size()));
    for (const auto& c : rec.chunks) {
      put(out, c.length);
      out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
    }
  }
  platform::Root::ReplaceOptions opts;
  opts.tempPrefix = ".chunks.";
  opts.durable = false;  // lost in a crash, it is rebuilt as files are hashed again
  auto r = stateDir.replace(kFileName, opts, [&](platform::FileHandle fd) { return platform::WriteAll(fd, out, kFileName); });
  if (!r) return std::unexpected(r.error().text());
  // Only after a successful replace: a failed save leaves the store dirty, and the next call tries
  // again.
  dirty_ = false;
  return {};
}

bool ChunkStore::useParams(const platform::ChunkParams& p) {
  if (!AcceptedChunkParams(p)) return false;
  if (sameParams(p, params_)) return true;
  params_ = p;
  files_.clear();
  chunks_ = 0;
  indexed_ = false;
  dirty_ = true;
  return true;
}

// The old record goes first, even if the new one is then not taken. `path` and `chunks` must not
// point into that record, as forget frees it before they are copied. Lengths that do not add up to
// `size` make the next Load drop the whole store, not just this record.
void ChunkStore::record(std::string_view path, int64_t size, int64_t mtimeNanos,
                        std::span<const platform::Chunk> chunks) {
  forget(path);
  if (chunks.empty() || chunks_ + chunks.size() > kMaxChunks || path.size() > kMaxPath) return;
  FileRecord rec{size, mtimeNanos, std::vector<platform::Chunk>(chunks.begin(), chunks.end())};
  chunks_ += chunks.size();
  files_.emplace(std::string(path), std::move(rec));
  indexed_ = false;
  dirty_ = true;
}

void ChunkStore::forget(std::string_view path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  chunks_ -= it->second.chunks.size();
  files_.erase(it);
  indexed_ = false;
  dirty_ = true;
}

// The pointer holds until the record is replaced or dropped, by record, forget, prune or
// useParams.
const std::vector<platform::Chunk>* ChunkStore::chunksOf(std::string_view path, int64_t size,
                                                         int64_t mtimeNanos) const {
  auto it = files_.find(path);
  if (it == files_.end() || it->second.size != size || it->second.mtimeNanos != mtimeNanos) return nullptr;
  return &it->second.chunks;
}

// Places point at keys and records inside files_. A std::map does not move its nodes, so other
// files may come and go, but a dropped record leaves dangling pointers until the next rebuild;
// indexed_ keeps lookups away from them. When several files hold one digest, the first in path
// order is kept.
void ChunkStore::index() {
  byDigest_.clear();
  groups_.clear();
  byDigest_.reserve(chunks_);
  for (const auto& [path, rec] : files_) {
    uint64_t offset = 0;
    size_t first = 0;
    for (size_t i = 0; i < rec.chunks.size(); ++i) {
      const platform::Chunk& c = rec.chunks[i];
      byDigest_.try_emplace(c.digest, Place{&path, &rec, offset, c.length, i, 1});
      offset += c.length;
    }
    offset = 0;
    // `first` counts chunks, `offset` bytes: groups of 3 and 2 chunks start at chunks 0 and 3.
    for (const auto& g : platform::GroupChunks(rec.chunks)) {
      groups_.try_emplace(g.digest, Place{&path, &rec, offset, g.bytes, first, g.count});
      offset += g.bytes;
      first += g.count;
    }
  }
  indexed_ = true;
}

std::optional<ChunkStore::Source> ChunkStore::find(const platform::ChunkDigest& digest, uint32_t length) {
  if (!indexed_) index();
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end() || it->second.length != length) return std::nullopt;
  const Place& p = it->second;
  return Source{*p.path, p.offset, static_cast<uint32_t>(p.length), p.file->size, p.file->mtimeNanos};
}

std::optional<ChunkStore::GroupSource> ChunkStore::findGroup(const platform::ChunkDigest& digest, uint64_t bytes) {
  if (!indexed_) index();
  auto it = groups_.find(digest);
  if (it == groups_.end() || it->second.length != bytes) return std::nullopt;
  const Place& p = it->second;
  // The chunks are copied out, so the result outlives later changes to the store. The source's
  // length stays 0: the caller already has the group's size in `bytes`.
  const auto first = p.file->chunks.begin() + static_cast<ptrdiff_t>(p.firstChunk);
  return GroupSource{Source{*p.path, p.offset, 0, p.file->size, p.file->mtimeNanos},
                     std::vector<platform::Chunk>(first, first + p.count)};
}

// `keep` runs while files_ is being walked, so it must not change the store. If nothing is
// dropped, the index and dirty_ stay as they were.
void ChunkStore::prune(const std::function<bool(std::string_view, int64_t, int64_t)>& keep) {
  for (auto it = files_.begin(); it != files_.end();) {
    if (keep(it->first, it->second.size, it->second.mtimeNanos)) {
      ++it;
      continue;
    }
    chunks_ -= it->second.chunks.size();
    it = files_.erase(it);
    indexed_ = false;
    dirty_ = true;
  }
}

}  // namespace client
