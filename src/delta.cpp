/*
 * Renders chunk lists as JSON, keeps them on disk by content and in memory by file version, and
 * limits how many cuts run at once. The JSON writers gather digests as raw bytes first and encode
 * them in one base64 pass. A cache entry renders its answers when it is built, so a later hit only
 * hands out a shared pointer. On a miss a caller joins a flight, and its leader must land it on
 * failure too, because followers learn the outcome only from there. Each successful tryStartCut
 * needs one endCut.
 */
#include "delta.hpp"

#include "json/writer.hpp"
#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "project.hpp"
#include "project_access.hpp"

#include <algorithm>
#include <cstring>
#include "platform/hex.hpp"

#include <span>
#include <vector>

namespace syncsrv {

namespace {

// Three bytes make 24 bits, read as four 6-bit alphabet indexes from the top down.
void appendBase64(std::string& out, std::span<const unsigned char> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left: the missing low bits count as zero and "=" fills the group to four.
  // The single byte 0x4D gives indexes 19 and 16, so "TQ==".
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

namespace {

void writeHead(json::Writer& w, const ChunkList& list) {
  w.key("chunker");
  w.string("gear-fastcdc-v1");
  w.key("digest");
  w.string("sha256-128");
  w.key("min_size");
  w.number(uint64_t{list.params.minSize});
  w.key("avg_size");
  w.number(uint64_t{list.params.avgSize});
  w.key("max_size");
  w.number(uint64_t{list.params.maxSize});
  w.key("size");
  w.number(list.size);
  w.key("sha256");
  w.string(platform::HexEncode(list.sha256));
}

// "lengths" and "digests" of chunks [first, last] of each span.
void writeChunks(json::Writer& w, const ChunkList& list, const std::vector<ChunkSpan>& spans) {
  // Collected over all spans before encoding, since encoding digest by digest would leave padding
  // in the middle of the string: one 16-byte digest already ends in "==".
  std::vector<unsigned char> raw;
  w.key("lengths");
  w.beginArray();
  for (const auto& [first, last] : spans) {
    // `last` is inclusive and not checked against the list here; ParseChunkSpans refuses indexes
    // at or above the count it is given.
    for (size_t i = first; i <= last; ++i) {
      const platform::Chunk& c = list.chunks[i];
      w.number(uint64_t{c.length});
      raw.insert(raw.end(), c.digest.begin(), c.digest.end());
    }
  }
  w.endArray();
  std::string digests;
  appendBase64(digests, raw);
  w.key("digests");
  w.string(digests);
}

}  // namespace

std::string ChunkListJSON(const ChunkList& list) {
  std::string out;
  // A chunk takes about 22 base64 characters plus its length and a comma, so 30 usually avoids
  // regrowth.
  out.reserve(256 + list.chunks.size() * 30);
  json::Writer w(out);
  w.beginObject();
  writeHead(w, list);
  // With no chunks, size() - 1 would wrap to the largest size_t, so an empty list passes no span
  // and yields two empty values.
  if (!list.chunks.empty()) {
    writeChunks(w, list, {{0, list.chunks.size() - 1}});
  } else {
    writeChunks(w, list, {});
  }
  w.endObject();
  return out;
}

std::string ChunkGroupsJSON(const ChunkList& list) {
  const std::vector<platform::ChunkGroup> groups = platform::GroupChunks(list.chunks);
  std::string out;
  out.reserve(320 + groups.size() * 40);
  json::Writer w(out);
  w.beginObject();
  writeHead(w, list);
  w.key("chunks");
  w.number(uint64_t{list.chunks.size()});
  w.key("group_chunks");
  w.beginArray();
  // Groups carry counts, not indexes: with counts 3 and 5, the second group is chunks 3 to 7,
  // which a client asks for as "3-7".
  for (const auto& g : groups) w.number(uint64_t{g.count});
  w.endArray();
  w.key("group_sizes");
  w.beginArray();
  for (const auto& g : groups) w.number(g.bytes);
  w.endArray();
  std::vector<unsigned char> raw;
  for (const auto& g : groups) raw.insert(raw.end(), g.digest.begin(), g.digest.end());
  std::string digests;
  appendBase64(digests, raw);
  w.key("group_digests");
  w.string(digests);
  w.endObject();
  return out;
}

// One bad range refuses the whole text. With count 8, "0-3,7-7" gives {0,3} and {7,7}, while
// "0-3,3-5" overlaps and "5-8" runs past the end.
std::optional<std::vector<ChunkSpan>> ParseChunkSpans(std::string_view text, size_t count) {
  std::vector<ChunkSpan> spans;
  auto number = [](std::string_view s) -> std::optional<size_t> {
    // Twelve digits at most keep the sum below 10^12, so it cannot overflow a 64-bit size_t.
    if (s.empty() || s.size() > 12) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
  };
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view one = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing comma
    const size_t dash = one.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = number(one.substr(0, dash));
    // A second dash lands in this part and is refused as a non-digit, as in "1-2-3".
    auto last = number(one.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= count) return std::nullopt;
    // Ranges may touch, as in "0-3,4-5", but must not share an index or go backwards.
    if (!spans.empty() && *first <= spans.back().second) return std::nullopt;
    if (spans.size() == kMaxChunkSpans) return std::nullopt;
    spans.emplace_back(*first, *last);
  }
  if (spans.empty()) return std::nullopt;
  return spans;
}

std::string ChunkSpansJSON(const ChunkList& list, const std::vector<ChunkSpan>& spans) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeChunks(w, list, spans);
  w.endObject();
  return out;
}

namespace {

constexpr std::string_view kChunkFilesMagic = "syncsrv chunk list 1\n";
// A kept list is written under ".tmp-<decimal>.tmp" (the atomic writer's
// fresh name) and renamed into place; a crash between the two leaves that name.
constexpr std::string_view kChunkTempPrefix = ".tmp-";
constexpr std::string_view kChunkTempSuffix = ".tmp";

// Accepts ".tmp-42.tmp" but not ".tmp-.tmp" or ".tmp-4a.tmp". The size test keeps the subtraction
// for the digits from wrapping.
bool isChunkTempName(std::string_view name) {
  if (!name.starts_with(kChunkTempPrefix) || !name.ends_with(kChunkTempSuffix)) return false;
  if (name.size() < kChunkTempPrefix.size() + kChunkTempSuffix.size()) return false;
  const std::string_view digits =
      name.substr(kChunkTempPrefix.size(), name.size() - kChunkTempPrefix.size() - kChunkTempSuffix.size());
  return !digits.empty() && digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sizes are part of the name, so lists cut with other settings are simply not found.
// PruneChunkListFiles relies on the 64 hex digits and the dash coming first.
std::string chunkFileName(const platform::Sha256Digest& sha, const ChunkParams& p) {
  return platform::HexEncode(sha) + "-" + std::to_string(p.minSize) + "-" + std::to_string(p.avgSize) + "-" +
         std::to_string(p.maxSize);
}

// Copies the bytes of one number. The width comes from T, so the argument types in
// SaveChunkListFile must match what LoadChunkListFile reads.
template <class T>
void putRaw(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

}  // namespace

std::string ChunkListFilesDir(const std::string& indexDir) { return platform::JoinPath({indexDir, ".chunks"}); }

// Layout: magic, 8-byte file size, 4-byte chunk count, then a length and digest per chunk. With
// 16-byte digests a record is 20 bytes, so three chunks need 21 + 12 + 60 = 93 bytes.
std::optional<ChunkList> LoadChunkListFile(const std::string& indexDir, const platform::Sha256Digest& sha,
                                           const ChunkParams& params, uint64_t size) {
  auto text = platform::ReadFile(platform::JoinPath({ChunkListFilesDir(indexDir), chunkFileName(sha, params)}));
  if (!text || !text->starts_with(kChunkFilesMagic)) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(kChunkFilesMagic.size());
  uint64_t listed = 0;
  uint32_t count = 0;
  if (rest.size() < sizeof listed + sizeof count) return std::nullopt;
  std::memcpy(&listed, rest.data(), sizeof listed);
  std::memcpy(&count, rest.data() + sizeof listed, sizeof count);
  rest.remove_prefix(sizeof listed + sizeof count);
  constexpr size_t kRecord = sizeof(uint32_t) + sizeof(platform::ChunkDigest);
  // Tested before the resize, so a damaged count cannot ask for more memory than the file's own
  // length accounts for.
  if (listed != size || rest.size() != size_t{count} * kRecord) return std::nullopt;
  ChunkList list;
  list.params = params;
  list.size = size;
  list.sha256 = sha;
  list.chunks.resize(count);
  uint64_t total = 0;
  for (auto& c : list.chunks) {
    std::memcpy(&c.length, rest.data(), sizeof c.length);
    std::memcpy(c.digest.data(), rest.data() + sizeof c.length, c.digest.size());
    rest.remove_prefix(kRecord);
    if (c.length == 0 || c.length > params.maxSize) return std::nullopt;
    total += c.length;
  }
  // The lengths must cover the file exactly, or the chunk offsets a reader adds up from them would
  // be wrong.
  if (total != size) return std::nullopt;
  return list;
}

void SaveChunkListFile(const std::string& indexDir, const ChunkList& list) {
  const std::string dir = ChunkListFilesDir(indexDir);
  if (!platform::MkdirAll(dir)) return;
  auto root = platform::Root::Open(dir);
  if (!root) return;
  // Fixed-width numbers in the machine's order: the files never leave it.
  std::string out(kChunkFilesMagic);
  putRaw(out, list.size);
  putRaw(out, static_cast<uint32_t>(list.chunks.size()));
  for (const auto& c : list.chunks) {
    putRaw(out, c.length);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  // RemoveChunkListLeftovers recognises leftovers by these same two constants, so the names must
  // change together.
  platform::Root::ReplaceOptions opts;
  opts.tempPrefix = std::string(kChunkTempPrefix);
  opts.tempSuffix = std::string(kChunkTempSuffix);
  opts.durable = false;  // lost in a crash, the list is cut again
  const std::string name = chunkFileName(list.sha256, list.params);
  (void)root->replace(name, opts, [&](platform::FileHandle fd) { return platform::WriteAll(fd, out, name); });
}

void PruneChunkListFiles(const std::string& indexDir, const std::unordered_set<std::string>& keep) {
  const std::string dir = ChunkListFilesDir(indexDir);
  auto entries = platform::ReadDirSorted(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // "<64 hex>-<sizes>": anything else there is left alone.
    if (e.name.size() < 65 || e.name[64] != '-') continue;
    // Lists of one content under several chunk sizes share this prefix and stay or go together.
    // Temporary names are too short to get this far.
    if (keep.contains(e.name.substr(0, 64))) continue;
    (void)platform::Remove(platform::JoinPath({dir, e.name}));
  }
}

size_t RemoveChunkListLeftovers(const std::string& indexDir) {
  const std::string dir = ChunkListFilesDir(indexDir);
  auto entries = platform::ReadDirSorted(dir);
  if (!entries) return 0;
  size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.type != platform::EntryType::Regular || !isChunkTempName(e.name)) continue;
    if (platform::Remove(platform::JoinPath({dir, e.name}))) ++removed;
  }
  return removed;
}

std::optional<platform::Sha256Digest> IndexedDigest(const std::string& indexPath, std::string_view rel,
                                                    int64_t size, int64_t mtimeNanos) {
  auto text = platform::ReadFile(indexPath);
  if (!text) return std::nullopt;
  auto entries = ParseFileInfoList(*text);
  if (!entries) return std::nullopt;
  // The time as the index writes it: the same double means the same nanosecond stamp.
  const double mtime = static_cast<double>(mtimeNanos) / 1e9;
  for (const FileInfo& e : *entries) {
    if (e.RelativePath != rel) continue;
    // The first entry for the path decides: a stale one ends the search. The length test keeps
    // index 2 * i + 1 within the hash.
    if (e.Size != size || e.Mtime != mtime || e.Hash.size() != 64) return std::nullopt;
    platform::Sha256Digest d{};
    for (size_t i = 0; i < d.size(); ++i) {
      const int hi = platform::HexValue(e.Hash[2 * i]), lo = platform::HexValue(e.Hash[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      d[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return d;
  }
  return std::nullopt;
}

// Members initialise in declaration order, so the three texts are rendered before `l` is moved
// from. Declaring `list` earlier in the class would make them read an emptied list.
ChunkListCache::Entry::Entry(ChunkList l)
    : etag(ChunkListETag(l)), body(ChunkListJSON(l)), groups(ChunkGroupsJSON(l)), list(std::move(l)) {}

// Must give the same figure at store and at eviction, or the cache's running total drifts; entries
// are shared as const for that reason.
size_t ChunkListCache::Entry::bytes() const {
  return etag.size() + body.size() + groups.size() + list.chunks.size() * sizeof(platform::Chunk);
}

std::string ChunkListETag(const ChunkList& list) {
  return "\"" + platform::HexEncode(list.sha256) + "-" + std::to_string(list.params.minSize) + "-" +
         std::to_string(list.params.avgSize) + "-" + std::to_string(list.params.maxSize) + "\"";
}

// The shared pointer keeps an entry usable after its eviction. A hit does not move the key in
// order_, so age counts from the store.
std::shared_ptr<const ChunkListCache::Entry> ChunkListCache::find(const Key& k) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : it->second;
}

void ChunkListCache::store(const Key& k, std::shared_ptr<const Entry> e) {
  const size_t size = e->bytes();
  // An entry above the whole limit would push out everything, itself included.
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  // The first entry for a key stays. This keeps each key in order_ once, which the eviction loop
  // needs to find its entry.
  if (auto [it, added] = entries_.try_emplace(k, e); !added) return;
  order_.push_back(k);
  bytes_ += size;
  // With a limit of 100, 90 held and 30 added, an oldest entry of 50 goes and 70 remain.
  while (bytes_ > maxBytes_ && !order_.empty()) {
    auto old = entries_.find(order_.front());
    bytes_ -= old->second->bytes();
    entries_.erase(old);
    order_.pop_front();
  }
}

}  // namespace syncsrv

namespace syncsrv {

// The null placeholder means a Flight is allocated only for the caller that added the key, who
// becomes leader.
ChunkListCache::Joined ChunkListCache::join(const Key& k) {
  std::lock_guard lock(mu_);
  auto [it, added] = flights_.try_emplace(k, nullptr);
  if (added) it->second = std::make_shared<Flight>();
  return {it->second, added};
}

// Marks the flight before dropping it from the map, so someone joining in between finds the result
// ready. A leader should store its entry first, or a request just after landing finds neither and
// cuts again.
void ChunkListCache::land(const Key& k, const std::shared_ptr<Flight>& f, std::shared_ptr<const Entry> e) {
  {
    std::lock_guard lock(f->mu);
    f->landed = true;
    f->entry = std::move(e);
  }
  std::lock_guard lock(mu_);
  // Removes only this flight, not a newer one under the same key.
  if (auto it = flights_.find(k); it != flights_.end() && it->second == f) flights_.erase(it);
}

// Does not wait: an empty optional means still running, a null pointer inside means the cut
// failed.
std::optional<std::shared_ptr<const ChunkListCache::Entry>> ChunkListCache::landed(const Flight& f) {
  std::lock_guard lock(f.mu);
  if (!f.landed) return std::nullopt;
  return f.entry;
}

bool ChunkListCache::tryStartCut() {
  unsigned n = cuts_.load();
  while (n < maxCuts_) {
    // A failed exchange reloads n, so the limit is tested again. With a limit of 1, two callers
    // may both read 0; one succeeds, the other sees 1 and gets false.
    if (cuts_.compare_exchange_weak(n, n + 1)) {
      ++cutsStarted_;
      return true;
    }
  }
  return false;
}

// Call only after tryStartCut returned true: an extra call at zero wraps the unsigned count and
// blocks all later cuts.
void ChunkListCache::endCut() { --cuts_; }

}  // namespace syncsrv

namespace syncsrv {

namespace {
std::mutex reindexCuttingMu;  // guards reindexCutting only
std::optional<ReindexCutting> reindexCutting;
}  // namespace

void SetReindexCutting(std::optional<ReindexCutting> setting) {
  std::lock_guard lock(reindexCuttingMu);
  reindexCutting = setting;
}

// Returns a copy, so a caller keeps one consistent setting even if it is replaced meanwhile.
std::optional<ReindexCutting> ReindexCuttingSetting() {
  std::lock_guard lock(reindexCuttingMu);
  return reindexCutting;
}

}  // namespace syncsrv
