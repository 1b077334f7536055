#include "client/delta_fetch.hpp"

#include "client/byteranges.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace client {

namespace {

constexpr std::string_view kChunker = "gear-fastcdc-v1";
constexpr std::string_view kChunkDigest = "sha256-128";
constexpr uint64_t kPartHeadAllowance = 512;  // a multipart part's delimiter and head, generously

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
  uint32_t length = 0;
  int source = -1;  // index into the sources, or -1: fetched
  uint64_t sourceOffset = 0;
};

struct LocalSource {
  std::string path;
  platform::File file;  // opened on first use
  bool opened = false;
};

// Writes the new version in order while hashing it: local pieces are copied
// as the fetched bytes reach them, so the file is written and hashed once.
class Assembler {
 public:
  Assembler(const platform::Root& root, std::vector<Piece> pieces, std::vector<LocalSource> sources,
            platform::File out, std::string outName)
      : root_(root),
        pieces_(std::move(pieces)),
        sources_(std::move(sources)),
        out_(std::move(out)),
        outName_(std::move(outName)) {}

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
    if (whole_.finish() != want) return std::unexpected("the assembled file does not match the listed SHA-256");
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
      buffer_.resize(p.length);
      auto n = platform::PRead(src.file.handle(), buffer_, p.sourceOffset, src.path);
      if (!n) return std::unexpected(n.error().text());
      if (*n != p.length) return std::unexpected(src.path + " is shorter than recorded");
      if (auto r = write(buffer_); !r) return r;
    }
    return {};
  }

  std::expected<void, std::string> write(std::string_view bytes) {
    if (auto w = platform::WriteAll(out_.handle(), bytes, outName_); !w) return std::unexpected(w.error().text());
    whole_.update(bytes);
    pos_ += bytes.size();
    return {};
  }

  const platform::Root& root_;
  std::vector<Piece> pieces_;
  std::vector<LocalSource> sources_;
  platform::File out_;
  std::string outName_;
  platform::Sha256 whole_;
  std::string buffer_;
  uint64_t pos_ = 0;
  size_t next_ = 0;
  uint64_t fetchedLeft_ = 0;  // bytes still due in the fetched piece being written
};

std::string rangeHeader(const std::vector<ByteSpan>& spans) {
  std::string h = "bytes=";
  for (const auto& s : spans) {
    if (h.size() > 6) h += ',';
    h += std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1);
  }
  return h;
}

// The pieces of the new version, each chunk found locally where the store
// knows it in a file whose size and time are still as recorded.
std::vector<Piece> plan(const platform::ChunkList& list, const platform::Root& root, ChunkStore& store,
                        std::vector<LocalSource>& sources, int64_t& reused) {
  std::map<std::string, int, std::less<>> sourceIndex;  // path -> index, or -1 when it changed
  std::vector<Piece> pieces;
  pieces.reserve(list.chunks.size());
  uint64_t offset = 0;
  for (const auto& c : list.chunks) {
    Piece p{offset, c.length, -1, 0};
    if (auto at = store.find(c.digest, c.length)) {
      auto it = sourceIndex.find(at->path);
      if (it == sourceIndex.end()) {
        auto info = root.lstat(at->path);
        const bool current = info && info->type == platform::EntryType::Regular && info->size == at->fileSize &&
                             info->mtimeNanos == at->fileMtimeNanos;
        int index = -1;
        if (current) {
          index = static_cast<int>(sources.size());
          sources.push_back(LocalSource{at->path, platform::File(), false});
        }
        it = sourceIndex.emplace(at->path, index).first;
      }
      if (it->second >= 0) {
        p.source = it->second;
        p.sourceOffset = at->offset;
        reused += c.length;
      }
    }
    pieces.push_back(p);
    offset += c.length;
  }
  return pieces;
}

}  // namespace

std::expected<platform::ChunkList, std::string> ParseChunkList(std::string_view body, uint64_t size,
                                                               const Digest& sha256) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::unexpected("the chunk list is not a JSON object");
  const auto& o = v.get_object();
  if (stringOf(o, "chunker") != kChunker) return std::unexpected("the chunk list uses an unknown cut rule");
  if (stringOf(o, "digest") != kChunkDigest) return std::unexpected("the chunk list uses an unknown chunk digest");
  platform::ChunkList list;
  auto mn = sizeParam(o, "min_size"), avg = sizeParam(o, "avg_size"), mx = sizeParam(o, "max_size");
  if (!mn || !avg || !mx) return std::unexpected("the chunk list has no valid chunk sizes");
  list.params = platform::ChunkParams{*mn, *avg, *mx};
  if (!platform::ValidChunkParams(list.params)) return std::unexpected("the chunk list has no valid chunk sizes");
  auto listedSize = unsignedOf(o.if_contains("size"));
  if (!listedSize || *listedSize != size) return std::unexpected("the chunk list is for another size");
  list.size = size;
  auto listed = ParseDigest(stringOf(o, "sha256"));
  if (!listed || *listed != sha256) return std::unexpected("the chunk list is for another version of the file");
  std::copy(sha256.begin(), sha256.end(), list.sha256.begin());
  const auto* lengths = o.if_contains("lengths");
  if (!lengths || !lengths->is_array()) return std::unexpected("the chunk list has no lengths");
  const auto& a = lengths->get_array();
  auto digests = decodeBase64(stringOf(o, "digests"));
  if (!digests || digests->size() != a.size() * sizeof(platform::ChunkDigest)) {
    return std::unexpected("the chunk list's digests do not match its lengths");
  }
  // Every chunk but the last is between the sizes; the lengths tile the file.
  list.chunks.resize(a.size());
  uint64_t total = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    auto len = unsignedOf(&a[i]);
    const bool last = i + 1 == a.size();
    if (!len || *len == 0 || *len > list.params.maxSize || (!last && *len < list.params.minSize)) {
      return std::unexpected("the chunk list has a chunk of a length the sizes do not allow");
    }
    total += *len;
    if (total > size) return std::unexpected("the chunk list's lengths do not tile the file");
    list.chunks[i].length = static_cast<uint32_t>(*len);
    std::memcpy(list.chunks[i].digest.data(), digests->data() + i * sizeof(platform::ChunkDigest),
                sizeof(platform::ChunkDigest));
  }
  if (total != size) return std::unexpected("the chunk list's lengths do not tile the file");
  return list;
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
  std::string target = file.listTarget;
  Headers headers = file.headers;
  auto reply = co_await conn.request(bhttp::verb::get, std::move(target), std::move(headers), {},
                                     std::chrono::seconds(0), MaxChunkListBytes(size));
  if (!reply) co_return outcome(std::move(result), Kind::Failed, "chunk list: " + reply.error());
  result.received += static_cast<int64_t>(reply->body.size());
  if (reply->status != 200) co_return outcome(std::move(result), Kind::NotOffered, "no chunk list");
  auto list = ParseChunkList(reply->body, size, file.sha256);
  if (!list) co_return outcome(std::move(result), Kind::Refused, list.error());

  store.useParams(list->params);
  // The old version at the same path: cut now unless the store knows it.
  if (hasOld && !store.chunksOf(file.rel, oldVersion->size, oldVersion->mtimeNanos)) {
    if (auto old = root.openRead(file.rel); old) {
      auto cut = platform::ChunkFile(old->file.handle(), static_cast<uint64_t>(old->info.size), list->params);
      if (cut && cut->size == static_cast<uint64_t>(old->info.size)) {
        store.record(file.rel, old->info.size, old->info.mtimeNanos, cut->chunks);
      }
    }
  }
  std::vector<LocalSource> sources;
  std::vector<Piece> pieces = plan(*list, root, store, sources, result.reused);
  if (result.reused == 0) co_return outcome(std::move(result), Kind::NotOffered, "no chunk held locally");
  std::vector<ByteSpan> missing;
  for (const auto& p : pieces) {
    if (p.source < 0) missing.push_back({p.offset, p.length});
  }

  (void)stateDir.removeAll(partPath);
  auto out = stateDir.openAppend(partPath, 0600);
  if (!out) co_return outcome(std::move(result), Kind::Failed, out.error().text());
  Assembler assembler(root, std::move(pieces), std::move(sources), std::move(*out), partPath);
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
  result.chunks = std::move(list->chunks);
  result.kind = Kind::Done;
  co_return result;
}

}  // namespace client
