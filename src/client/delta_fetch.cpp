#include "client/delta_fetch.hpp"

#include "client/byteranges.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"

#include <boost/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace client {

namespace {

constexpr std::string_view kChunker = "gear-fastcdc-v1";
constexpr std::string_view kChunkDigest = "sha256-128";
constexpr uint64_t kPartHeadAllowance = 512;  // a multipart part's delimiter and head, generously
constexpr size_t kCopyStep = 1 << 20;
constexpr uint64_t kWritebackStep = 8 << 20;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<uint64_t> unsignedOf(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<uint32_t> sizeParam(const boost::json::object& o, std::string_view key) {
  auto v = unsignedOf(o.if_contains(key));
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::string_view stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

DeltaResult outcome(DeltaResult r, DeltaResult::Kind kind, std::string why) {
  r.kind = kind;
  r.why = std::move(why);
  return r;
}

// One piece of the new version: a chunk, taken from a local file or fetched.
struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;  // a chunk, or a whole group found locally
  int source = -1;      // index into the sources, or -1: fetched
  uint64_t sourceOffset = 0;
};

struct LocalSource {
  std::string path;
  platform::File file;  // opened on first use
  bool opened = false;
};

// The SHA-256 of a file being written, taken on a thread of its own that
// reads what the writer has written so far: the writer does not wait for
// the hash, and the file is read back from the page cache.
class TrailingHash {
 public:
  explicit TrailingHash(platform::File file) : file_(std::move(file)), thread_([this] { run(); }) {}
  TrailingHash(const TrailingHash&) = delete;
  TrailingHash& operator=(const TrailingHash&) = delete;
  ~TrailingHash() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The writer has written the first `bytes` bytes.
  void advance(uint64_t bytes) {
    {
      std::lock_guard lock(mu_);
      written_ = bytes;
    }
    cv_.notify_one();
  }

  // The digest of the first `size` bytes, once read.
  std::expected<platform::Sha256Digest, std::string> finish(uint64_t size) {
    {
      std::lock_guard lock(mu_);
      written_ = size;
      ended_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (!error_.empty()) return std::unexpected(error_);
    return sha_.finish();
  }

 private:
  void run() {
    std::vector<char> buf(kCopyStep);
    uint64_t at = 0;
    for (;;) {
      uint64_t until = 0;
      bool ended = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || ended_ || written_ > at; });
        if (stopped_) return;
        until = written_;
        ended = ended_;
      }
      while (at < until) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), until - at));
        auto n = platform::PRead(file_.handle(), std::span<char>(buf.data(), want), at);
        if (!n || *n == 0) {
          error_ = n ? "the part file ended early" : n.error().text();
          return;
        }
        sha_.update(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buf.data()), *n));
        at += *n;
      }
      if (ended) return;
    }
  }

  platform::File file_;
  platform::Sha256 sha_;
  std::string error_;     // written by the thread, read after the join
  std::mutex mu_;         // guards the three below
  std::condition_variable cv_;
  uint64_t written_ = 0;
  bool ended_ = false, stopped_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

// Writes the new version in order while hashing it: local pieces are copied
// as the fetched bytes reach them, so the file is written and hashed once.
class Assembler {
 public:
  // `readBack`, when open, is the output read by a thread that hashes it
  // meanwhile; without it the bytes are hashed as they are written.
  Assembler(const platform::Root& root, std::vector<Piece> pieces, std::vector<LocalSource> sources,
            platform::File out, std::string outName, platform::File readBack)
      : root_(root),
        pieces_(std::move(pieces)),
        sources_(std::move(sources)),
        out_(std::move(out)),
        outName_(std::move(outName)) {
    if (readBack.isOpen()) trailing_ = std::make_unique<TrailingHash>(std::move(readBack));
  }

  // Takes fetched bytes at `offset`: everything before it must be local
  // pieces (copied now), and the bytes must lie in fetched pieces.
  std::expected<void, std::string> fetched(uint64_t offset, std::string_view bytes) {
    if (offset != pos_) {
      if (offset < pos_ || fetchedLeft_ > 0) return std::unexpected("a range arrived out of order");
      if (auto r = copyUpTo(offset); !r) return r;
    }
    while (!bytes.empty()) {
      if (fetchedLeft_ == 0) {
        if (next_ == pieces_.size() || pieces_[next_].source >= 0 || pieces_[next_].offset != pos_) {
          return std::unexpected("the server sent bytes that were not asked for");
        }
        fetchedLeft_ = pieces_[next_++].length;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(fetchedLeft_, bytes.size()));
      if (auto r = write(bytes.substr(0, n)); !r) return r;
      fetchedLeft_ -= n;
      bytes.remove_prefix(n);
    }
    return {};
  }

  // Copies the local pieces up to the end and checks the whole.
  std::expected<void, std::string> finish(uint64_t size, const Digest& want) {
    if (fetchedLeft_ > 0) return std::unexpected("a range ended early");
    if (auto r = copyUpTo(size); !r) return r;
    if (pos_ != size) return std::unexpected("the assembled file is " + std::to_string(pos_) + " bytes");
    platform::Sha256Digest got{};
    if (trailing_) {
      auto d = trailing_->finish(size);
      if (!d) return std::unexpected(d.error());
      got = *d;
    } else {
      got = whole_.finish();
    }
    if (got != want) return std::unexpected("the assembled file does not match the listed SHA-256");
    out_ = platform::File();
    return {};
  }

  [[nodiscard]] uint64_t position() const { return pos_; }

 private:
  std::expected<void, std::string> copyUpTo(uint64_t until) {
    while (pos_ < until) {
      if (next_ == pieces_.size() || pieces_[next_].source < 0 || pieces_[next_].offset != pos_) {
        return std::unexpected("the server skipped a range that was asked for");
      }
      const Piece& p = pieces_[next_++];
      LocalSource& src = sources_[static_cast<size_t>(p.source)];
      if (!src.opened) {
        auto f = root_.openRead(src.path);
        if (!f) return std::unexpected(f.error().text());
        src.file = std::move(f->file);
        src.opened = true;
      }
      for (uint64_t done = 0; done < p.length;) {
        buffer_.resize(static_cast<size_t>(std::min<uint64_t>(kCopyStep, p.length - done)));
        auto n = platform::PRead(src.file.handle(), buffer_, p.sourceOffset + done, src.path);
        if (!n) return std::unexpected(n.error().text());
        if (*n != buffer_.size()) return std::unexpected(src.path + " is shorter than recorded");
        if (auto r = write(buffer_); !r) return r;
        done += *n;
      }
    }
    return {};
  }

  std::expected<void, std::string> write(std::string_view bytes) {
    if (auto w = platform::WriteAll(out_.handle(), bytes, outName_); !w) return std::unexpected(w.error().text());
    pos_ += bytes.size();
    if (trailing_) {
      trailing_->advance(pos_);
    } else {
      whole_.update(bytes);
    }
    // Written back while the rest is assembled: the sync before the rename
    // then finds most of the file on disk already.
    if (pos_ - writtenBack_ >= kWritebackStep) {
      platform::StartWriteback(out_.handle(), writtenBack_, pos_ - writtenBack_);
      writtenBack_ = pos_;
    }
    return {};
  }

  const platform::Root& root_;
  std::vector<Piece> pieces_;
  std::vector<LocalSource> sources_;
  platform::File out_;
  std::string outName_;
  platform::Sha256 whole_;
  std::unique_ptr<TrailingHash> trailing_;
  std::string buffer_;
  uint64_t pos_ = 0;
  size_t next_ = 0;
  uint64_t fetchedLeft_ = 0;  // bytes still due in the fetched piece being written
  uint64_t writtenBack_ = 0;  // bytes handed to the disk so far
};

std::string rangeHeader(const std::vector<ByteSpan>& spans) {
  std::string h = "bytes=";
  for (const auto& s : spans) {
    if (h.size() > 6) h += ',';
    h += std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1);
  }
  return h;
}

// Builds the pieces of the new version in order, each part of it found
// locally where the store knows it in a file whose size and time are still
// as recorded; the rest fetched.
class Planner {
 public:
  Planner(const platform::Root& root, ChunkStore& store) : root_(root), store_(store) {}

  // Where a local file holds the group with this digest, or nothing.
  struct Held {
    int source = -1;
    uint64_t offset = 0;
    std::vector<platform::Chunk> chunks;
  };
  std::optional<Held> findGroup(const platform::ChunkGroup& g) {
    auto at = store_.findGroup(g.digest, g.bytes);
    if (!at) return std::nullopt;
    const int source = sourceFor(at->source);
    if (source < 0) return std::nullopt;
    return Held{source, at->source.offset, std::move(at->chunks)};
  }

  // A group found locally: one piece.
  void addGroup(const platform::ChunkGroup& g, const Held& held) {
    pieces_.push_back(Piece{offset_, g.bytes, held.source, held.offset});
    offset_ += g.bytes;
    reused_ += static_cast<int64_t>(g.bytes);
    chunks_.insert(chunks_.end(), held.chunks.begin(), held.chunks.end());
  }

  void addChunk(const platform::Chunk& c) {
    Piece p{offset_, c.length, -1, 0};
    if (auto at = store_.find(c.digest, c.length)) {
      p.source = sourceFor(*at);
      p.sourceOffset = at->offset;
      if (p.source >= 0) reused_ += c.length;
    }
    pieces_.push_back(p);
    offset_ += c.length;
    chunks_.push_back(c);
  }

  [[nodiscard]] int64_t reused() const { return reused_; }
  std::vector<Piece>& pieces() { return pieces_; }
  std::vector<LocalSource>& sources() { return sources_; }
  std::vector<platform::Chunk>& chunks() { return chunks_; }

 private:
  // The source's index, or -1 when its file changed since it was recorded.
  // Opened now: the version checked here is the one read, whatever replaces
  // the file meanwhile (another download may put a new version in its place).
  int sourceFor(const ChunkStore::Source& at) {
    auto it = sourceIndex_.find(at.path);
    if (it == sourceIndex_.end()) {
      auto opened = root_.openRead(at.path);
      const bool current = opened && opened->info.size == at.fileSize && opened->info.mtimeNanos == at.fileMtimeNanos;
      int index = -1;
      if (current) {
        index = static_cast<int>(sources_.size());
        sources_.push_back(LocalSource{at.path, std::move(opened->file), true});
      }
      it = sourceIndex_.emplace(at.path, index).first;
    }
    return it->second;
  }

  const platform::Root& root_;
  ChunkStore& store_;
  std::map<std::string, int, std::less<>> sourceIndex_;
  std::vector<Piece> pieces_;
  std::vector<LocalSource> sources_;
  std::vector<platform::Chunk> chunks_;  // the new version's, for the store
  uint64_t offset_ = 0;
  int64_t reused_ = 0;
};

std::expected<boost::json::object, std::string> parseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string(what) + " is not a JSON object");
  return std::move(v.get_object());
}

// The members every list begins with: the rule, the sizes, the file.
std::expected<platform::ChunkParams, std::string> parseHead(const boost::json::object& o, uint64_t size,
                                                            const Digest& sha256) {
  if (stringOf(o, "chunker") != kChunker) return std::unexpected("the chunk list uses an unknown cut rule");
  if (stringOf(o, "digest") != kChunkDigest) return std::unexpected("the chunk list uses an unknown chunk digest");
  auto mn = sizeParam(o, "min_size"), avg = sizeParam(o, "avg_size"), mx = sizeParam(o, "max_size");
  if (!mn || !avg || !mx) return std::unexpected("the chunk list has no valid chunk sizes");
  const platform::ChunkParams params{*mn, *avg, *mx};
  if (!platform::ValidChunkParams(params)) return std::unexpected("the chunk list has no valid chunk sizes");
  auto listedSize = unsignedOf(o.if_contains("size"));
  if (!listedSize || *listedSize != size) return std::unexpected("the chunk list is for another size");
  auto listed = ParseDigest(stringOf(o, "sha256"));
  if (!listed || *listed != sha256) return std::unexpected("the chunk list is for another version of the file");
  return params;
}

// "lengths" and "digests", as many as expected, each length at most `max`.
std::expected<std::vector<platform::Chunk>, std::string> parseChunks(const boost::json::object& o, size_t count,
                                                                     uint32_t max) {
  const auto* lengths = o.if_contains("lengths");
  if (!lengths || !lengths->is_array()) return std::unexpected("the chunk list has no lengths");
  const auto& a = lengths->get_array();
  if (a.size() != count) return std::unexpected("the chunk list has another number of chunks");
  auto digests = decodeBase64(stringOf(o, "digests"));
  if (!digests || digests->size() != a.size() * sizeof(platform::ChunkDigest)) {
    return std::unexpected("the chunk list's digests do not match its lengths");
  }
  std::vector<platform::Chunk> chunks(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto len = unsignedOf(&a[i]);
    if (!len || *len == 0 || *len > max) return std::unexpected("the chunk list has a chunk of a length the sizes do not allow");
    chunks[i].length = static_cast<uint32_t>(*len);
    std::memcpy(chunks[i].digest.data(), digests->data() + i * sizeof(platform::ChunkDigest),
                sizeof(platform::ChunkDigest));
  }
  return chunks;
}

// Chunks cut by the rule: none but the file's last below the minimum; and
// they add up to `bytes`.
std::expected<void, std::string> checkTiling(std::span<const platform::Chunk> chunks, uint64_t bytes,
                                             uint32_t min, bool endsFile) {
  uint64_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].length < min && !(endsFile && i + 1 == chunks.size())) {
      return std::unexpected("the chunk list has a chunk of a length the sizes do not allow");
    }
    total += chunks[i].length;
  }
  if (total != bytes) return std::unexpected("the chunk list's lengths do not tile the file");
  return {};
}

std::string spansQuery(const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string q;
  for (const auto& [first, last] : spans) {
    if (!q.empty()) q += ',';
    q += std::to_string(first) + "-" + std::to_string(last);
  }
  return q;
}

}  // namespace

std::expected<platform::ChunkList, std::string> ParseChunkList(std::string_view body, uint64_t size,
                                                               const Digest& sha256) {
  auto o = parseObject(body, "the chunk list");
  if (!o) return std::unexpected(o.error());
  auto params = parseHead(*o, size, sha256);
  if (!params) return std::unexpected(params.error());
  const auto* lengths = o->if_contains("lengths");
  if (!lengths || !lengths->is_array()) return std::unexpected("the chunk list has no lengths");
  if (lengths->get_array().size() > size / params->minSize + 1) {
    return std::unexpected("the chunk list has more chunks than the sizes allow");
  }
  platform::ChunkList list;
  list.params = *params;
  list.size = size;
  list.sha256 = sha256;
  auto chunks = parseChunks(*o, lengths->get_array().size(), params->maxSize);
  if (!chunks) return std::unexpected(chunks.error());
  if (auto t = checkTiling(*chunks, size, params->minSize, true); !t) return std::unexpected(t.error());
  list.chunks = std::move(*chunks);
  return list;
}

std::expected<ChunkGroups, std::string> ParseChunkGroups(std::string_view body, uint64_t size, const Digest& sha256) {
  auto o = parseObject(body, "the chunk list");
  if (!o) return std::unexpected(o.error());
  auto params = parseHead(*o, size, sha256);
  if (!params) return std::unexpected(params.error());
  ChunkGroups g;
  g.params = *params;
  auto chunks = unsignedOf(o->if_contains("chunks"));
  if (!chunks || *chunks == 0 || *chunks > size / params->minSize + 1) {
    return std::unexpected("the chunk list has more chunks than the sizes allow");
  }
  g.chunks = static_cast<size_t>(*chunks);
  const auto* counts = o->if_contains("group_chunks");
  const auto* sizes = o->if_contains("group_sizes");
  if (!counts || !sizes || !counts->is_array() || !sizes->is_array() ||
      counts->get_array().size() != sizes->get_array().size() || counts->get_array().empty()) {
    return std::unexpected("the chunk list's groups are not well formed");
  }
  const auto& ca = counts->get_array();
  const auto& sa = sizes->get_array();
  auto digests = decodeBase64(stringOf(*o, "group_digests"));
  if (!digests || digests->size() != ca.size() * sizeof(platform::ChunkDigest) || ca.size() > g.chunks) {
    return std::unexpected("the chunk list's groups are not well formed");
  }
  g.groups.resize(ca.size());
  uint64_t totalChunks = 0, totalBytes = 0;
  for (size_t i = 0; i < ca.size(); ++i) {
    auto count = unsignedOf(&ca[i]);
    auto bytes = unsignedOf(&sa[i]);
    const bool last = i + 1 == ca.size();
    if (!count || *count == 0 || *count > platform::kGroupMaxChunks || !bytes || *bytes < *count ||
        *bytes > *count * params->maxSize || (!last && *bytes < *count * params->minSize)) {
      return std::unexpected("the chunk list's groups do not fit the sizes");
    }
    totalChunks += *count;
    totalBytes += *bytes;
    g.groups[i].count = static_cast<uint32_t>(*count);
    g.groups[i].bytes = *bytes;
    std::memcpy(g.groups[i].digest.data(), digests->data() + i * sizeof(platform::ChunkDigest),
                sizeof(platform::ChunkDigest));
  }
  if (totalChunks != g.chunks || totalBytes != size) return std::unexpected("the chunk list's groups do not tile the file");
  return g;
}

std::expected<std::vector<platform::Chunk>, std::string> ParseGroupChunks(std::string_view body,
                                                                          const ChunkGroups& list,
                                                                          std::span<const size_t> asked) {
  auto o = parseObject(body, "the chunks of the groups");
  if (!o) return std::unexpected(o.error());
  size_t count = 0;
  for (size_t g : asked) count += list.groups.at(g).count;
  auto chunks = parseChunks(*o, count, list.params.maxSize);
  if (!chunks) return std::unexpected(chunks.error());
  size_t at = 0;
  for (size_t g : asked) {
    const auto& group = list.groups[g];
    const std::span<const platform::Chunk> mine(chunks->data() + at, group.count);
    if (auto t = checkTiling(mine, group.bytes, list.params.minSize, g + 1 == list.groups.size()); !t) {
      return std::unexpected(t.error());
    }
    // The chunks must make up the very group that was listed, cut where the rule cuts.
    const auto again = platform::GroupChunks(mine);
    if (again.size() != 1 || again[0].digest != group.digest) {
      return std::unexpected("the chunks of a group do not match its digest");
    }
    at += group.count;
  }
  return chunks;
}

uint64_t MaxChunkListBytes(uint64_t size) { return std::min<uint64_t>(64u << 20, (1u << 20) + size / 128); }

std::vector<std::vector<ByteSpan>> BatchRanges(std::vector<ByteSpan> spans, size_t perRequest) {
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  std::vector<ByteSpan> merged;
  for (const auto& s : spans) {
    if (s.length == 0) continue;
    if (!merged.empty() && merged.back().offset + merged.back().length >= s.offset) {
      merged.back().length = std::max(merged.back().offset + merged.back().length, s.offset + s.length) -
                             merged.back().offset;
    } else {
      merged.push_back(s);
    }
  }
  std::vector<std::vector<ByteSpan>> batches;
  for (size_t i = 0; i < merged.size(); i += std::max<size_t>(perRequest, 1)) {
    const size_t end = std::min(merged.size(), i + std::max<size_t>(perRequest, 1));
    batches.emplace_back(merged.begin() + static_cast<ptrdiff_t>(i), merged.begin() + static_cast<ptrdiff_t>(end));
  }
  return batches;
}

asio::awaitable<DeltaResult> FetchByDelta(Connection& conn, const DeltaFile& file, const platform::Root& root,
                                          const platform::Root& stateDir, const std::string& partPath,
                                          ChunkStore& store) {
  using Kind = DeltaResult::Kind;
  DeltaResult result;
  const uint64_t size = static_cast<uint64_t>(file.size);
  // Nothing local to take chunks from: the list would be bytes for nothing.
  auto oldVersion = root.lstat(file.rel);
  const bool hasOld = oldVersion && oldVersion->type == platform::EntryType::Regular && oldVersion->size > 0;
  if (!hasOld && store.files() == 0) co_return outcome(std::move(result), Kind::NotOffered, "no local file");
  // Locals, not temporaries, in co_await expressions (g++ 12).
  std::string target = file.listTarget + "?groups=1";
  Headers headers = file.headers;
  auto reply = co_await conn.request(bhttp::verb::get, std::move(target), std::move(headers), {},
                                     std::chrono::seconds(0), MaxChunkListBytes(size));
  if (!reply) co_return outcome(std::move(result), Kind::Failed, "chunk list: " + reply.error());
  result.received += static_cast<int64_t>(reply->body.size());
  if (reply->status != 200) co_return outcome(std::move(result), Kind::NotOffered, "no chunk list");
  // By groups; a server that sends the whole list instead is served as well.
  const bool byGroups = reply->body.find("\"group_digests\"") != std::string::npos;
  std::optional<ChunkGroups> groups;
  std::optional<platform::ChunkList> whole;
  if (byGroups) {
    auto g = ParseChunkGroups(reply->body, size, file.sha256);
    if (!g) co_return outcome(std::move(result), Kind::Refused, g.error());
    groups = std::move(*g);
  } else {
    auto l = ParseChunkList(reply->body, size, file.sha256);
    if (!l) co_return outcome(std::move(result), Kind::Refused, l.error());
    whole = std::move(*l);
  }
  std::string().swap(reply->body);
  const platform::ChunkParams params = groups ? groups->params : whole->params;

  store.useParams(params);
  // The old version at the same path: cut now unless the store knows it.
  if (hasOld && !store.chunksOf(file.rel, oldVersion->size, oldVersion->mtimeNanos)) {
    if (auto old = root.openRead(file.rel); old) {
      auto cut = platform::ChunkFile(old->file.handle(), static_cast<uint64_t>(old->info.size), params);
      if (cut && cut->size == static_cast<uint64_t>(old->info.size)) {
        store.record(file.rel, old->info.size, old->info.mtimeNanos, cut->chunks);
      }
    }
  }

  Planner planner(root, store);
  if (whole) {
    for (const auto& c : whole->chunks) planner.addChunk(c);
  } else {
    // Groups held locally need nothing more; the chunks of the others are
    // asked for, a request at most for kRangesPerRequest runs of groups.
    // Found now, before any wait: other downloads may change the store meanwhile.
    std::vector<std::optional<Planner::Held>> held(groups->groups.size());
    std::vector<size_t> firstChunk(groups->groups.size());
    size_t first = 0;
    for (size_t g = 0; g < groups->groups.size(); ++g) {
      held[g] = planner.findGroup(groups->groups[g]);
      firstChunk[g] = first;
      first += groups->groups[g].count;
    }
    std::vector<std::vector<platform::Chunk>> chunksOf(groups->groups.size());
    std::vector<size_t> asked;
    auto ask = [&]() -> asio::awaitable<std::expected<void, std::string>> {
      std::vector<std::pair<size_t, size_t>> spans;
      for (size_t g : asked) {
        const size_t first = firstChunk[g], last = first + groups->groups[g].count - 1;
        if (!spans.empty() && spans.back().second + 1 == first) {
          spans.back().second = last;
        } else {
          spans.emplace_back(first, last);
        }
      }
      std::string t = file.listTarget + "?chunks=" + spansQuery(spans);
      Headers h = file.headers;
      auto r = co_await conn.request(bhttp::verb::get, std::move(t), std::move(h), {}, std::chrono::seconds(0),
                                     MaxChunkListBytes(size));
      if (!r) co_return std::unexpected("chunk list: " + r.error());
      result.received += static_cast<int64_t>(r->body.size());
      if (r->status != 200) co_return std::unexpected("the chunks of the groups answered " + std::to_string(r->status));
      auto chunks = ParseGroupChunks(r->body, *groups, asked);
      if (!chunks) co_return std::unexpected(chunks.error());
      size_t at = 0;
      for (size_t g : asked) {
        const auto first = chunks->begin() + static_cast<ptrdiff_t>(at);
        chunksOf[g].assign(first, first + groups->groups[g].count);
        at += groups->groups[g].count;
      }
      asked.clear();
      co_return std::expected<void, std::string>{};
    };
    size_t runs = 0;
    for (size_t g = 0; g < groups->groups.size(); ++g) {
      if (held[g]) continue;
      const bool joins = !asked.empty() && asked.back() + 1 == g;
      if (!joins && runs == kRangesPerRequest) {
        if (auto r = co_await ask(); !r) co_return outcome(std::move(result), Kind::Refused, r.error());
        runs = 0;
      }
      if (!joins) ++runs;
      asked.push_back(g);
    }
    if (!asked.empty()) {
      if (auto r = co_await ask(); !r) co_return outcome(std::move(result), Kind::Refused, r.error());
    }
    for (size_t g = 0; g < groups->groups.size(); ++g) {
      if (held[g]) {
        planner.addGroup(groups->groups[g], *held[g]);
      } else {
        for (const auto& c : chunksOf[g]) planner.addChunk(c);
      }
    }
  }
  result.reused = planner.reused();
  if (result.reused == 0) co_return outcome(std::move(result), Kind::NotOffered, "no chunk held locally");
  std::vector<ByteSpan> missing;
  for (const auto& p : planner.pieces()) {
    if (p.source < 0) missing.push_back({p.offset, p.length});
  }
  std::vector<platform::Chunk> newChunks = std::move(planner.chunks());

  (void)stateDir.removeAll(partPath);
  auto out = stateDir.openAppend(partPath, 0600);
  if (!out) co_return outcome(std::move(result), Kind::Failed, out.error().text());
  auto readBack = stateDir.openRead(partPath);
  Assembler assembler(root, std::move(planner.pieces()), std::move(planner.sources()), std::move(*out), partPath,
                      readBack ? std::move(readBack->file) : platform::File());
  auto fail = [&](Kind kind, std::string why) {
    (void)stateDir.removeAll(partPath);
    return outcome(std::move(result), kind, std::move(why));
  };

  for (const auto& batch : BatchRanges(std::move(missing), kRangesPerRequest)) {
    uint64_t want = 0;
    for (const auto& s : batch) want += s.length;
    Headers h = file.headers;
    h.emplace_back("Range", rangeHeader(batch));
    bool refused = false;  // the answer contradicts the request (as opposed to a broken transfer)
    std::optional<ByteRangesParser> parts;
    uint64_t single = 0;  // the next offset of a one-range answer
    HeadCheck check = [&](const Reply& r) -> std::expected<void, std::string> {
      refused = true;
      if (r.status != 206) return std::unexpected("ranges answered " + std::to_string(r.status));
      if (batch.size() == 1) {
        auto range = ParseContentRange(r.headers[bhttp::field::content_range], size);
        if (!range || range->offset != batch[0].offset || range->length != batch[0].length) {
          return std::unexpected("the answer's Content-Range is not the range asked for");
        }
        single = range->offset;
      } else {
        auto boundary = ByteRangesBoundary(r.headers[bhttp::field::content_type]);
        if (!boundary) return std::unexpected("the answer to several ranges is not multipart/byteranges");
        parts.emplace(std::move(*boundary), size);
      }
      refused = false;
      return {};
    };
    const ByteRangesParser::Out deliver = [&](uint64_t offset, std::string_view bytes) {
      return assembler.fetched(offset, bytes);
    };
    BodySink sink = [&](std::string_view data) -> std::expected<void, std::string> {
      result.received += static_cast<int64_t>(data.size());
      auto r = parts ? parts->feed(data, deliver) : deliver(single, data);
      if (!parts) single += data.size();
      if (!r) refused = true;
      return r;
    };
    std::string bytesTarget = file.bytesTarget;
    const uint64_t maxBody = want + kPartHeadAllowance * (batch.size() + 1);
    auto got = co_await conn.download(std::move(bytesTarget), std::move(h), check, sink, maxBody);
    if (!got) co_return fail(refused ? Kind::Refused : Kind::Failed, got.error());
    if (got->status != 206) co_return fail(Kind::Refused, "ranges answered " + std::to_string(got->status));
    if (parts && !parts->complete()) co_return fail(Kind::Refused, "the multipart answer ended early");
  }
  if (auto done = assembler.finish(size, file.sha256); !done) co_return fail(Kind::Refused, done.error());
  result.chunks = std::move(newChunks);
  result.kind = Kind::Done;
  co_return result;
}

}  // namespace client
