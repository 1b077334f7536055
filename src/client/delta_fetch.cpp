#include "client/delta_fetch.hpp"

#include "client/byteranges.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <algorithm>
#include <array>
#include <charconv>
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

constexpr uint64_t kListHeadBytes = 4096;  // the members before the entries, generously
constexpr uint64_t kListEntryBytes = 40;   // an entry at its widest: a group's count, size and digest
constexpr size_t kMaxTextMember = 128;     // "chunker", "digest", "sha256"

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, nothing else accepted, decoded as it
// arrives into records of 16 bytes (chunk or group digests).
class DigestRecords {
 public:
  // More characters; each whole record goes to `out`, which may refuse it.
  template <class Out>
  bool feed(std::string_view in, Out&& out) {
    for (char c : in) {
      if (padded_) return false;  // data after padding
      int v = 0;
      if (c == '=') {
        if (quadN_ < 2) return false;
        ++pad_;
      } else {
        if (pad_ > 0) return false;
        v = base64Value(c);
        if (v < 0) return false;
      }
      quad_ = (quad_ << 6) | static_cast<uint32_t>(v);
      if (++quadN_ < 4) continue;
      const unsigned char bytes[3] = {static_cast<unsigned char>(quad_ >> 16),
                                      static_cast<unsigned char>((quad_ >> 8) & 0xff),
                                      static_cast<unsigned char>(quad_ & 0xff)};
      for (int k = 0; k < 3 - pad_; ++k) {
        record_[recordN_++] = bytes[k];
        if (recordN_ == record_.size()) {
          recordN_ = 0;
          if (!out(record_)) return false;
        }
      }
      padded_ = pad_ > 0;
      quad_ = 0;
      quadN_ = 0;
    }
    return true;
  }
  // The text ended on a whole quad and a whole record.
  [[nodiscard]] bool complete() const { return quadN_ == 0 && recordN_ == 0; }

 private:
  uint32_t quad_ = 0;
  int quadN_ = 0, pad_ = 0;
  bool padded_ = false;
  platform::ChunkDigest record_{};
  size_t recordN_ = 0;
};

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

// The SHA-256 of a file being written, and its chunks, taken on a thread of
// its own that reads what the writer has written so far: the writer does not
// wait for the hash, and the file is read back from the page cache.
class TrailingHash {
 public:
  TrailingHash(platform::File file, const platform::ChunkParams& params)
      : file_(std::move(file)), cutter_(params), thread_([this] { run(); }) {}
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

  // After finish: the chunks of what was read.
  std::vector<platform::Chunk> chunks() { return cutter_.finish(); }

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
        const std::span<const unsigned char> got(reinterpret_cast<const unsigned char*>(buf.data()), *n);
        sha_.update(got);
        cutter_.feed(got);
        at += *n;
      }
      if (ended) return;
    }
  }

  platform::File file_;
  platform::Sha256 sha_;
  platform::ChunkCutter cutter_;
  std::string error_;     // written by the thread, read after the join
  std::mutex mu_;         // guards the three below
  std::condition_variable cv_;
  uint64_t written_ = 0;
  bool ended_ = false, stopped_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

// Writes the new version in order while hashing it and cutting it into
// chunks: local pieces are copied as the fetched bytes reach them, so the
// file is written and hashed once. The chunks are those of the bytes written,
// whatever the list claimed: they are what the store records.
class Assembler {
 public:
  // `readBack`, when open, is the output read by a thread that hashes it
  // meanwhile; without it the bytes are hashed as they are written.
  Assembler(const platform::Root& root, std::vector<Piece> pieces, std::vector<LocalSource> sources,
            platform::File out, std::string outName, platform::File readBack, const platform::ChunkParams& params)
      : root_(root),
        pieces_(std::move(pieces)),
        sources_(std::move(sources)),
        out_(std::move(out)),
        outName_(std::move(outName)),
        cutter_(params) {
    if (readBack.isOpen()) trailing_ = std::make_unique<TrailingHash>(std::move(readBack), params);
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

  // Copies the local pieces up to the end and checks the whole; the chunks of the file written.
  std::expected<std::vector<platform::Chunk>, std::string> finish(uint64_t size, const Digest& want) {
    if (fetchedLeft_ > 0) return std::unexpected("a range ended early");
    if (auto r = copyUpTo(size); !r) return std::unexpected(r.error());
    if (pos_ != size) return std::unexpected("the assembled file is " + std::to_string(pos_) + " bytes");
    platform::Sha256Digest got{};
    std::vector<platform::Chunk> chunks;
    if (trailing_) {
      auto d = trailing_->finish(size);
      if (!d) return std::unexpected(d.error());
      got = *d;
      chunks = trailing_->chunks();
    } else {
      got = whole_.finish();
      chunks = cutter_.finish();
    }
    if (got != want) return std::unexpected("the assembled file does not match the listed SHA-256");
    out_ = platform::File();
    return chunks;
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
      cutter_.feed(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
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
  platform::ChunkCutter cutter_;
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
// as recorded; the rest fetched. Neighbouring pieces of one kind merge, so a
// list's length costs nothing here once its chunks are placed.
class Planner {
 public:
  Planner(const platform::Root& root, ChunkStore& store) : root_(root), store_(store) {}

  // Where a local file holds a group.
  struct Held {
    int source = -1;
    uint64_t offset = 0;
  };
  // Where a local file holds the group with this digest, or nothing.
  std::optional<Held> findGroup(const platform::ChunkGroup& g) {
    auto at = store_.findGroup(g.digest, g.bytes);
    if (!at) return std::nullopt;
    const int source = sourceFor(at->source);
    if (source < 0) return std::nullopt;
    return Held{source, at->source.offset};
  }

  // A group found locally: its bytes in one piece.
  void addGroup(const platform::ChunkGroup& g, const Held& held) {
    add(Piece{offset_, g.bytes, held.source, held.offset});
    reused_ += static_cast<int64_t>(g.bytes);
  }

  void addChunk(const platform::Chunk& c) {
    Piece p{offset_, c.length, -1, 0};
    if (auto at = store_.find(c.digest, c.length)) {
      p.source = sourceFor(*at);
      p.sourceOffset = at->offset;
      if (p.source >= 0) reused_ += c.length;
    }
    add(p);
  }

  [[nodiscard]] int64_t reused() const { return reused_; }
  std::vector<Piece>& pieces() { return pieces_; }
  std::vector<LocalSource>& sources() { return sources_; }

 private:
  void add(const Piece& p) {
    offset_ += p.length;
    if (!pieces_.empty()) {
      Piece& last = pieces_.back();
      if (last.source == p.source && (p.source < 0 || last.sourceOffset + last.length == p.sourceOffset)) {
        last.length += p.length;
        return;
      }
    }
    pieces_.push_back(p);
  }

  // The source's index, or -1 when its file changed since it was recorded.
  // Opened now: the version checked here is the one read, whatever replaces
  // the file meanwhile (another download may put a new version in its place).
  // Keyed by the recorded version too: the store may record a new one between
  // two lookups, and that one is opened and checked afresh.
  int sourceFor(const ChunkStore::Source& at) {
    const std::string key = std::to_string(at.fileSize) + ":" + std::to_string(at.fileMtimeNanos) + ":" + at.path;
    auto it = sourceIndex_.find(key);
    if (it == sourceIndex_.end()) {
      auto opened = root_.openRead(at.path);
      const bool current = opened && opened->info.size == at.fileSize && opened->info.mtimeNanos == at.fileMtimeNanos;
      int index = -1;
      if (current) {
        index = static_cast<int>(sources_.size());
        sources_.push_back(LocalSource{at.path, std::move(opened->file), true});
      }
      it = sourceIndex_.emplace(key, index).first;
    }
    return it->second;
  }

  const platform::Root& root_;
  ChunkStore& store_;
  std::map<std::string, int, std::less<>> sourceIndex_;
  std::vector<Piece> pieces_;
  std::vector<LocalSource> sources_;
  uint64_t offset_ = 0;
  int64_t reused_ = 0;
};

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


// The members of a chunk list the reader knows; any other is skipped.
enum class Member {
  None, Chunker, Digest, MinSize, AvgSize, MaxSize, Size, Sha256, Chunks,
  Lengths, Digests, GroupChunks, GroupSizes, GroupDigests, Other,
  Count  // how many there are
};

Member memberOf(std::string_view key) {
  static const std::pair<std::string_view, Member> known[] = {
      {"chunker", Member::Chunker},         {"digest", Member::Digest},
      {"min_size", Member::MinSize},        {"avg_size", Member::AvgSize},
      {"max_size", Member::MaxSize},        {"size", Member::Size},
      {"sha256", Member::Sha256},           {"chunks", Member::Chunks},
      {"lengths", Member::Lengths},         {"digests", Member::Digests},
      {"group_chunks", Member::GroupChunks}, {"group_sizes", Member::GroupSizes},
      {"group_digests", Member::GroupDigests},
  };
  for (const auto& [name, m] : known) {
    if (key == name) return m;
  }
  return Member::Other;
}

bool isArrayMember(Member m) { return m == Member::Lengths || m == Member::GroupChunks || m == Member::GroupSizes; }
bool isGroupsMember(Member m) {
  return m == Member::Chunks || m == Member::GroupChunks || m == Member::GroupSizes || m == Member::GroupDigests;
}

constexpr std::string_view kNotObject = "the chunk list is not a JSON object";
constexpr std::string_view kNotWellFormed = "the chunk list is not well formed";
constexpr std::string_view kBadLength = "the chunk list has a chunk of a length the sizes do not allow";
constexpr std::string_view kTooMany = "the chunk list has more chunks than the sizes allow";
constexpr std::string_view kTooManyGroups = "the chunk list has more groups than the client takes";
constexpr std::string_view kNotTiled = "the chunk list's lengths do not tile the file";
constexpr std::string_view kDigestsMismatch = "the chunk list's digests do not match its lengths";
constexpr std::string_view kGroupsMalformed = "the chunk list's groups are not well formed";
constexpr std::string_view kGroupsMisfit = "the chunk list's groups do not fit the sizes";
constexpr std::string_view kBadSizes = "the chunk list has no valid chunk sizes";
constexpr std::string_view kRefusedSizes = "the chunk list's sizes are outside those the client takes";

}  // namespace

class ChunkListReader::Impl {
 public:
  Impl(uint64_t size, const Digest& sha256) : size_(size), sha256_(sha256), totalBound_(size) {}
  Impl(const ChunkGroups& groups, std::vector<size_t> asked)
      : groupsOf_(&groups), asked_(std::move(asked)), min_(groups.params.minSize), max_(groups.params.maxSize) {
    form_ = Form::Whole;
    for (size_t g : asked_) {
      expected_ += groups.groups.at(g).count;
      totalBound_ += groups.groups[g].bytes;
    }
    if (expected_ <= kMaxListChunks) chunks_.reserve(expected_);
  }

  std::expected<void, std::string> feed(std::string_view data) {
    if (!why_.empty()) return std::unexpected(why_);
    boost::system::error_code ec;
    size_t used = 0;
    if (!parser_.done()) used = parser_.write_some(true, data.data(), data.size(), ec);
    if (ec) return std::unexpected(why_.empty() ? "the chunk list is not valid JSON" : why_);
    // Only blanks may follow the object.
    if (data.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return std::unexpected(std::string(kNotWellFormed));
    }
    return {};
  }

  std::expected<void, std::string> finish() {
    if (!why_.empty()) return std::unexpected(why_);
    if (!parser_.done()) {
      boost::system::error_code ec;
      (void)parser_.write_some(false, nullptr, 0, ec);
      if (ec || !parser_.done()) return std::unexpected(why_.empty() ? "the chunk list is not valid JSON" : why_);
    }
    if (groupsOf_) return finishGroupChunks();
    if (auto h = finishHead(); !h) return h;
    if (form_ == Form::Groups) return finishGroups();
    if (form_ == Form::Whole) return finishWhole();
    return std::unexpected("the chunk list has no lengths");
  }

  bool byGroups() const { return form_ == Form::Groups; }

  platform::ChunkList takeList() {
    platform::ChunkList list;
    list.params = params();
    list.size = size_;
    list.sha256 = sha256_;
    list.chunks = std::move(chunks_);
    return list;
  }
  ChunkGroups takeGroups() { return ChunkGroups{params(), static_cast<size_t>(*declaredChunks_), std::move(groups_)}; }
  std::vector<platform::Chunk> takeChunks() { return std::move(chunks_); }

 private:
  enum class Form { None, Whole, Groups };
  using Ec = boost::system::error_code;

  // The parser's events, handed to the reader.
  struct Handler {
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = 64;
    Impl* self;
    bool on_document_begin(Ec&) { return true; }
    bool on_document_end(Ec&) { return true; }
    bool on_object_begin(Ec& ec) { return self->open(false, ec); }
    bool on_object_end(std::size_t, Ec& ec) { return self->close(ec); }
    bool on_array_begin(Ec& ec) { return self->open(true, ec); }
    bool on_array_end(std::size_t, Ec& ec) { return self->close(ec); }
    bool on_key_part(boost::json::string_view s, std::size_t, Ec&) {
      self->key_.append(s.data(), s.size());
      return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, Ec& ec) {
      self->key_.append(s.data(), s.size());
      return self->key(ec);
    }
    bool on_string_part(boost::json::string_view s, std::size_t, Ec& ec) {
      return self->text(std::string_view(s.data(), s.size()), false, ec);
    }
    bool on_string(boost::json::string_view s, std::size_t, Ec& ec) {
      return self->text(std::string_view(s.data(), s.size()), true, ec);
    }
    bool on_number_part(boost::json::string_view, Ec&) { return true; }
    bool on_int64(int64_t i, boost::json::string_view, Ec& ec) {
      return i < 0 ? self->scalar(ec) : self->number(static_cast<uint64_t>(i), ec);
    }
    bool on_uint64(uint64_t u, boost::json::string_view, Ec& ec) { return self->number(u, ec); }
    bool on_double(double, boost::json::string_view, Ec& ec) { return self->scalar(ec); }
    bool on_bool(bool, Ec& ec) { return self->scalar(ec); }
    bool on_null(Ec& ec) { return self->scalar(ec); }
    bool on_comment_part(boost::json::string_view, Ec&) { return true; }
    bool on_comment(boost::json::string_view, Ec&) { return true; }
  };

  bool fail(Ec& ec, std::string_view why) {
    if (why_.empty()) why_ = why;
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  platform::ChunkParams params() const { return platform::ChunkParams{*min_, *avg_, *max_}; }
  // Until the list says its sizes, the bounds of the sizes the client takes.
  uint32_t minBound() const { return min_.value_or(kMinChunkMinSize); }
  uint32_t maxBound() const { return max_.value_or(kMaxChunkMaxSize); }
  // Chunks that fit the file: none but the last below the minimum.
  uint64_t fileChunks() const { return size_ / minBound() + 1; }
  // Chunks one answer may list.
  uint64_t chunkBound() const { return std::min(groupsOf_ ? expected_ : fileChunks(), kMaxListChunks); }
  // Groups a list may have.
  uint64_t groupBound() const { return std::min(fileChunks(), kMaxListGroups); }

  bool open(bool array, Ec& ec) {
    if (depth_ == 0) {
      if (array) return fail(ec, kNotObject);
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (isArrayMember(member_)) {
        if (!array) return fail(ec, kNotWellFormed);
        inArray_ = member_;
      } else if (member_ != Member::Other) {
        return fail(ec, kNotWellFormed);  // a container where a number or a text belongs
      }
    } else if (inArray_ != Member::None) {
      return fail(ec, kNotWellFormed);  // nested inside the entries
    }
    ++depth_;
    return true;
  }

  bool close(Ec& ec) {
    --depth_;
    if (depth_ == 1 && inArray_ != Member::None) {
      const Member ended = std::exchange(inArray_, Member::None);
      if (ended == Member::Lengths) {
        lengthsDone_ = true;
        if (digestsN_ > lengthsN_) return fail(ec, kDigestsMismatch);
      }
      if (ended == Member::GroupChunks) countsDone_ = true;
      if (ended == Member::GroupSizes) sizesDone_ = true;
    }
    return true;
  }

  bool key(Ec& ec) {
    const std::string k = std::exchange(key_, {});
    if (depth_ != 1) return true;
    member_ = memberOf(k);
    if (groupsOf_ && member_ != Member::Lengths && member_ != Member::Digests) {
      // The chunks of some groups: only their entries count.
      if (isGroupsMember(member_)) return fail(ec, kNotWellFormed);
      member_ = Member::Other;
    }
    if (member_ == Member::Other) return true;
    auto& seen = seen_[static_cast<size_t>(member_)];
    if (seen) return fail(ec, kNotWellFormed);  // a member given twice
    seen = true;
    if (groupsOf_) return true;
    const Form form = isGroupsMember(member_)                                     ? Form::Groups
                      : member_ == Member::Lengths || member_ == Member::Digests ? Form::Whole
                                                                                  : Form::None;
    if (form != Form::None) {
      if (form_ != Form::None && form_ != form) return fail(ec, kNotWellFormed);  // both forms in one
      form_ = form;
    }
    return true;
  }

  // A value that is no unsigned number: refused where the list needs one.
  bool scalar(Ec& ec) {
    if (depth_ == 0) return fail(ec, kNotObject);
    if (depth_ == 1 && member_ != Member::Other) {
      return fail(ec, member_ == Member::MinSize || member_ == Member::AvgSize || member_ == Member::MaxSize
                          ? kBadSizes
                          : kNotWellFormed);
    }
    if (inArray_ == Member::Lengths) return fail(ec, kBadLength);
    if (inArray_ != Member::None) return fail(ec, kGroupsMisfit);
    return true;
  }

  bool number(uint64_t v, Ec& ec) {
    if (depth_ == 0) return fail(ec, kNotObject);
    if (depth_ > 1) {
      if (depth_ == 2 && inArray_ != Member::None) return entry(v, ec);
      return true;
    }
    auto size32 = [&](std::optional<uint32_t>& to) {
      if (v > UINT32_MAX) return fail(ec, kBadSizes);
      to = static_cast<uint32_t>(v);
      return true;
    };
    switch (member_) {
      case Member::MinSize:
        if (!size32(min_)) return false;
        if (*min_ < kMinChunkMinSize) return fail(ec, kRefusedSizes);
        return true;
      case Member::AvgSize:
        if (!size32(avg_)) return false;
        if (*avg_ < kMinChunkAvgSize) return fail(ec, kRefusedSizes);
        return true;
      case Member::MaxSize:
        if (!size32(max_)) return false;
        if (*max_ > kMaxChunkMaxSize) return fail(ec, kRefusedSizes);
        return true;
      case Member::Size:
        if (v != size_) return fail(ec, "the chunk list is for another size");
        sizeSeen_ = true;
        return true;
      case Member::Chunks:
        if (v == 0 || v > fileChunks() || v < chunkTotal_) return fail(ec, kTooMany);
        declaredChunks_ = v;
        return true;
      case Member::Other:
        return true;
      default:
        return fail(ec, kNotWellFormed);
    }
  }

  bool text(std::string_view s, bool last, Ec& ec) {
    if (depth_ == 0) return fail(ec, kNotObject);
    if (depth_ > 1) return inArray_ == Member::None ? true : fail(ec, inArray_ == Member::Lengths ? kBadLength : kGroupsMisfit);
    switch (member_) {
      case Member::Chunker:
      case Member::Digest:
      case Member::Sha256:
        if (text_.size() + s.size() > kMaxTextMember) return fail(ec, kNotWellFormed);
        text_.append(s);
        return last ? headText(std::exchange(text_, {}), ec) : true;
      case Member::Digests:
      case Member::GroupDigests: {
        const bool chunks = member_ == Member::Digests;
        DigestRecords& records = chunks ? chunkDigests_ : groupDigests_;
        const bool ok = records.feed(s, [&](const platform::ChunkDigest& d) {
          return chunks ? chunkDigest(d, ec) : groupDigest(d, ec);
        });
        if (!ok) return fail(ec, chunks ? kDigestsMismatch : kGroupsMalformed);
        if (last && !records.complete()) return fail(ec, chunks ? kDigestsMismatch : kGroupsMalformed);
        if (last) (chunks ? chunkDigestsDone_ : groupDigestsDone_) = true;
        return true;
      }
      case Member::Other:
        return true;
      default:
        return fail(ec, member_ == Member::Lengths ? "the chunk list has no lengths" : kNotWellFormed);
    }
  }

  bool headText(const std::string& t, Ec& ec) {
    if (member_ == Member::Chunker && t != kChunker) return fail(ec, "the chunk list uses an unknown cut rule");
    if (member_ == Member::Digest && t != kChunkDigest) return fail(ec, "the chunk list uses an unknown chunk digest");
    if (member_ == Member::Sha256) {
      auto listed = ParseDigest(t);
      if (!listed || *listed != sha256_) return fail(ec, "the chunk list is for another version of the file");
    }
    (member_ == Member::Chunker ? chunkerOk_ : member_ == Member::Digest ? digestOk_ : shaOk_) = true;
    return true;
  }

  // One entry of an array, checked against the bounds the file sets before it is kept.
  bool entry(uint64_t v, Ec& ec) {
    switch (inArray_) {
      case Member::Lengths: {
        // A chunk below the minimum can only be the file's last.
        if (v == 0 || v > maxBound() || shortSeen_) return fail(ec, kBadLength);
        shortSeen_ = v < minBound();
        if (lengthsN_ >= chunkBound()) return fail(ec, kTooMany);
        total_ += v;
        if (total_ > totalBound_) return fail(ec, kNotTiled);
        slot(chunks_, lengthsN_++).length = static_cast<uint32_t>(v);
        return true;
      }
      case Member::GroupChunks: {
        if (v == 0 || v > platform::kGroupMaxChunks) return fail(ec, kGroupsMisfit);
        if (countsN_ >= groupBound()) return fail(ec, kTooManyGroups);
        chunkTotal_ += v;
        if (chunkTotal_ > fileChunks() || (declaredChunks_ && chunkTotal_ > *declaredChunks_)) {
          return fail(ec, kTooMany);
        }
        slot(groups_, countsN_++).count = static_cast<uint32_t>(v);
        return true;
      }
      case Member::GroupSizes: {
        if (v == 0 || v > uint64_t{platform::kGroupMaxChunks} * maxBound()) return fail(ec, kGroupsMisfit);
        if (sizesN_ >= groupBound()) return fail(ec, kTooManyGroups);
        total_ += v;
        if (total_ > size_) return fail(ec, "the chunk list's groups do not tile the file");
        slot(groups_, sizesN_++).bytes = v;
        return true;
      }
      default:
        return fail(ec, kNotWellFormed);
    }
  }

  bool chunkDigest(const platform::ChunkDigest& d, Ec& ec) {
    if (digestsN_ >= chunkBound() || (lengthsDone_ && digestsN_ >= lengthsN_)) return fail(ec, kDigestsMismatch);
    slot(chunks_, digestsN_++).digest = d;
    return true;
  }

  bool groupDigest(const platform::ChunkDigest& d, Ec& ec) {
    if (groupDigestsN_ >= groupBound() || (countsDone_ && groupDigestsN_ >= countsN_) ||
        (sizesDone_ && groupDigestsN_ >= sizesN_)) {
      return fail(ec, kGroupsMalformed);
    }
    slot(groups_, groupDigestsN_++).digest = d;
    return true;
  }

  // Entry `i` of `v`, where the arrays that fill it arrive in any order.
  template <class T>
  static T& slot(std::vector<T>& v, size_t i) {
    if (i == v.size()) v.emplace_back();
    return v[i];
  }

  std::expected<void, std::string> finishHead() {
    if (!chunkerOk_) return std::unexpected("the chunk list uses an unknown cut rule");
    if (!digestOk_) return std::unexpected("the chunk list uses an unknown chunk digest");
    if (!min_ || !avg_ || !max_ || !platform::ValidChunkParams(params())) return std::unexpected(std::string(kBadSizes));
    if (!AcceptedChunkParams(params())) return std::unexpected(std::string(kRefusedSizes));
    if (!sizeSeen_) return std::unexpected("the chunk list is for another size");
    if (!shaOk_) return std::unexpected("the chunk list is for another version of the file");
    return {};
  }

  std::expected<void, std::string> finishChunks(size_t count) {
    if (!seen_[static_cast<size_t>(Member::Lengths)] || !lengthsDone_) return std::unexpected("the chunk list has no lengths");
    if (!chunkDigestsDone_ || digestsN_ != lengthsN_) return std::unexpected(std::string(kDigestsMismatch));
    if (lengthsN_ != count) return std::unexpected("the chunk list has another number of chunks");
    for (const auto& c : chunks_) {
      if (c.length > *max_) return std::unexpected(std::string(kBadLength));
    }
    return {};
  }

  std::expected<void, std::string> finishWhole() {
    if (lengthsN_ > size_ / *min_ + 1 || lengthsN_ > kMaxListChunks) return std::unexpected(std::string(kTooMany));
    if (auto c = finishChunks(lengthsN_); !c) return c;
    return checkTiling(chunks_, size_, *min_, true);
  }

  std::expected<void, std::string> finishGroups() {
    if (!declaredChunks_ || *declaredChunks_ > size_ / *min_ + 1) return std::unexpected(std::string(kTooMany));
    if (groups_.size() > kMaxListGroups) return std::unexpected(std::string(kTooManyGroups));
    if (!countsDone_ || !sizesDone_ || !groupDigestsDone_ || countsN_ != sizesN_ || countsN_ != groupDigestsN_ ||
        groups_.empty()) {
      return std::unexpected(std::string(kGroupsMalformed));
    }
    for (size_t i = 0; i < groups_.size(); ++i) {
      const auto& g = groups_[i];
      const bool last = i + 1 == groups_.size();
      if (g.bytes < g.count || g.bytes > uint64_t{g.count} * *max_ || (!last && g.bytes < uint64_t{g.count} * *min_)) {
        return std::unexpected(std::string(kGroupsMisfit));
      }
    }
    if (chunkTotal_ != *declaredChunks_ || total_ != size_) {
      return std::unexpected("the chunk list's groups do not tile the file");
    }
    return {};
  }

  std::expected<void, std::string> finishGroupChunks() {
    if (auto c = finishChunks(expected_); !c) return c;
    const auto& groups = groupsOf_->groups;
    size_t at = 0;
    for (size_t g : asked_) {
      const auto& group = groups[g];
      const std::span<const platform::Chunk> mine(chunks_.data() + at, group.count);
      if (auto t = checkTiling(mine, group.bytes, *min_, g + 1 == groups.size()); !t) return t;
      // The chunks must make up the very group that was listed, cut where the rule cuts.
      const auto again = platform::GroupChunks(mine);
      if (again.size() != 1 || again[0].digest != group.digest) {
        return std::unexpected("the chunks of a group do not match its digest");
      }
      at += group.count;
    }
    return {};
  }

  // What the answer is checked against.
  uint64_t size_ = 0;
  Digest sha256_{};
  const ChunkGroups* groupsOf_ = nullptr;  // reading the chunks of some groups
  std::vector<size_t> asked_;
  uint64_t expected_ = 0;    // chunks due, for some groups
  uint64_t totalBound_ = 0;  // bytes the lengths may add up to

  boost::json::basic_parser<Handler> parser_{boost::json::parse_options{}, this};
  std::string why_;  // why the list was refused, once it was
  int depth_ = 0;
  std::string key_, text_;
  Member member_ = Member::None, inArray_ = Member::None;
  std::array<bool, static_cast<size_t>(Member::Count)> seen_{};
  Form form_ = Form::None;

  std::optional<uint32_t> min_, avg_, max_;
  std::optional<uint64_t> declaredChunks_;
  bool sizeSeen_ = false, chunkerOk_ = false, digestOk_ = false, shaOk_ = false;

  std::vector<platform::Chunk> chunks_;
  size_t lengthsN_ = 0, digestsN_ = 0;
  bool lengthsDone_ = false, chunkDigestsDone_ = false, shortSeen_ = false;
  DigestRecords chunkDigests_;

  std::vector<platform::ChunkGroup> groups_;
  size_t countsN_ = 0, sizesN_ = 0, groupDigestsN_ = 0;
  bool countsDone_ = false, sizesDone_ = false, groupDigestsDone_ = false;
  uint64_t chunkTotal_ = 0;
  DigestRecords groupDigests_;

  uint64_t total_ = 0;  // bytes of the lengths, or of the groups, so far
};

ChunkListReader::ChunkListReader(uint64_t size, const Digest& sha256) : impl_(std::make_unique<Impl>(size, sha256)) {}
ChunkListReader::ChunkListReader(const ChunkGroups& groups, std::vector<size_t> asked)
    : impl_(std::make_unique<Impl>(groups, std::move(asked))) {}
ChunkListReader::~ChunkListReader() = default;
std::expected<void, std::string> ChunkListReader::feed(std::string_view data) { return impl_->feed(data); }
std::expected<void, std::string> ChunkListReader::finish() { return impl_->finish(); }
bool ChunkListReader::byGroups() const { return impl_->byGroups(); }
platform::ChunkList ChunkListReader::takeList() { return impl_->takeList(); }
ChunkGroups ChunkListReader::takeGroups() { return impl_->takeGroups(); }
std::vector<platform::Chunk> ChunkListReader::takeChunks() { return impl_->takeChunks(); }

namespace {

std::expected<void, std::string> readWhole(ChunkListReader& reader, std::string_view body) {
  if (auto r = reader.feed(body); !r) return r;
  return reader.finish();
}

}  // namespace

std::expected<platform::ChunkList, std::string> ParseChunkList(std::string_view body, uint64_t size,
                                                               const Digest& sha256) {
  ChunkListReader reader(size, sha256);
  if (auto r = readWhole(reader, body); !r) return std::unexpected(r.error());
  if (reader.byGroups()) return std::unexpected("the chunk list has no lengths");
  return reader.takeList();
}

std::expected<ChunkGroups, std::string> ParseChunkGroups(std::string_view body, uint64_t size, const Digest& sha256) {
  ChunkListReader reader(size, sha256);
  if (auto r = readWhole(reader, body); !r) return std::unexpected(r.error());
  if (!reader.byGroups()) return std::unexpected(std::string(kGroupsMalformed));
  return reader.takeGroups();
}

std::expected<std::vector<platform::Chunk>, std::string> ParseGroupChunks(std::string_view body,
                                                                          const ChunkGroups& list,
                                                                          std::span<const size_t> asked) {
  ChunkListReader reader(list, std::vector<size_t>(asked.begin(), asked.end()));
  if (auto r = readWhole(reader, body); !r) return std::unexpected(r.error());
  return reader.takeChunks();
}

uint64_t MaxChunkListBytes(uint64_t size) {
  // ceil(size / min) + 1 entries at most: a list for one more is refused unread.
  const uint64_t entries = std::min<uint64_t>(size / kMinChunkMinSize + 2, kMaxListChunks);
  return kListHeadBytes + entries * kListEntryBytes;
}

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

namespace {

// How fetching a list went: `status` 200 with the list read, another status
// (no list offered), or a failure: Refused for a list that broke the rules,
// Failed for a transfer that broke.
struct ListFetch {
  unsigned status = 0;
  DeltaResult::Kind failure = DeltaResult::Kind::Done;  // Done: no failure
  std::string why;
};

// A chunk list answer to GET `target`, read into `reader` as it arrives: one
// that declares or sends more than `maxBytes` is refused unread, or as soon
// as it passes them; the bytes received are added to `received`.
asio::awaitable<ListFetch> fetchList(Connection& conn, std::string target, const Headers& headers, uint64_t maxBytes,
                                     ChunkListReader& reader, int64_t& received) {
  using Kind = DeltaResult::Kind;
  bool refused = false;  // the answer broke the rules (as opposed to a broken transfer)
  uint64_t got = 0;
  const std::string tooLarge = "the chunk list is larger than its file allows (" + std::to_string(maxBytes) + " bytes)";
  HeadCheck check = [&](const Reply& r) -> std::expected<void, std::string> {
    refused = true;
    if (r.status != 200) return std::unexpected("the chunk list answered " + std::to_string(r.status));
    const std::string_view length = r.headers[bhttp::field::content_length];
    uint64_t declared = 0;
    if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc{} &&
        declared > maxBytes) {
      return std::unexpected(tooLarge);
    }
    refused = false;
    return {};
  };
  BodySink sink = [&](std::string_view data) -> std::expected<void, std::string> {
    got += data.size();
    received += static_cast<int64_t>(data.size());
    refused = true;
    if (got > maxBytes) return std::unexpected(tooLarge);
    if (auto r = reader.feed(data); !r) return r;
    refused = false;
    return {};
  };
  Headers h = headers;
  auto reply = co_await conn.download(std::move(target), std::move(h), check, sink, maxBytes);
  if (!reply) co_return ListFetch{0, refused ? Kind::Refused : Kind::Failed, reply.error()};
  received += static_cast<int64_t>(reply->body.size());
  if (reply->status != 200) co_return ListFetch{reply->status, Kind::Done, {}};
  if (auto f = reader.finish(); !f) co_return ListFetch{200, Kind::Refused, f.error()};
  co_return ListFetch{200, Kind::Done, {}};
}

}  // namespace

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
  // By groups; a server that sends the whole list instead is served as well.
  std::optional<ChunkGroups> groups;
  std::optional<platform::ChunkList> whole;
  {
    ChunkListReader reader(size, file.sha256);
    // Locals, not temporaries, in co_await expressions (g++ 12).
    std::string target = file.listTarget + "?groups=1";
    const uint64_t maxBytes = MaxChunkListBytes(size);
    auto got = co_await fetchList(conn, std::move(target), file.headers, maxBytes, reader, result.received);
    if (got.failure == Kind::Failed) co_return outcome(std::move(result), Kind::Failed, "chunk list: " + got.why);
    if (got.failure == Kind::Refused) co_return outcome(std::move(result), Kind::Refused, std::move(got.why));
    if (got.status != 200) co_return outcome(std::move(result), Kind::NotOffered, "no chunk list");
    if (reader.byGroups()) {
      groups = reader.takeGroups();
    } else {
      whole = reader.takeList();
    }
  }
  const platform::ChunkParams params = groups ? groups->params : whole->params;
  // The reader took only sizes the store takes; the check stays next to the switch.
  if (!store.useParams(params)) co_return outcome(std::move(result), Kind::Refused, "the chunk sizes are not accepted");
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
    whole.reset();
  } else {
    // Groups held locally need nothing more; the chunks of the others are
    // asked for, a request at most for kRangesPerRequest runs of groups, and
    // placed before the next request: only one answer's chunks are held.
    const std::vector<platform::ChunkGroup>& all = groups->groups;
    size_t next = 0, nextChunk = 0;
    while (next < all.size()) {
      // The groups held are found before the request, not after its wait:
      // other downloads may change the store meanwhile.
      std::vector<std::optional<Planner::Held>> held;
      std::vector<size_t> asked;
      std::vector<std::pair<size_t, size_t>> spans;  // chunk indexes, inclusive
      size_t end = next, chunkAt = nextChunk, runs = 0;
      uint64_t askedChunks = 0;
      for (; end < all.size(); ++end) {
        auto h = planner.findGroup(all[end]);
        if (!h) {
          const bool joins = !asked.empty() && asked.back() + 1 == end;
          if (!asked.empty() && askedChunks + all[end].count > kMaxListChunks) break;
          if (!joins && runs == kRangesPerRequest) break;
          if (joins) {
            spans.back().second = chunkAt + all[end].count - 1;
          } else {
            ++runs;
            spans.emplace_back(chunkAt, chunkAt + all[end].count - 1);
          }
          asked.push_back(end);
          askedChunks += all[end].count;
        }
        held.push_back(std::move(h));
        chunkAt += all[end].count;
      }
      std::vector<platform::Chunk> chunks;
      if (!asked.empty()) {
        ChunkListReader reader(*groups, asked);
        const uint64_t maxBytes = std::min(MaxChunkListBytes(size), kListHeadBytes + askedChunks * kListEntryBytes);
        std::string target = file.listTarget + "?chunks=" + spansQuery(spans);
        auto got = co_await fetchList(conn, std::move(target), file.headers, maxBytes, reader, result.received);
        if (got.failure == Kind::Failed) co_return outcome(std::move(result), Kind::Failed, "chunk list: " + got.why);
        if (got.failure == Kind::Refused) co_return outcome(std::move(result), Kind::Refused, std::move(got.why));
        if (got.status != 200) {
          co_return outcome(std::move(result), Kind::Refused,
                            "the chunks of the groups answered " + std::to_string(got.status));
        }
        chunks = reader.takeChunks();
      }
      size_t at = 0;
      for (size_t g = next; g < end; ++g) {
        if (const auto& h = held[g - next]) {
          planner.addGroup(all[g], *h);
        } else {
          for (uint32_t k = 0; k < all[g].count; ++k) planner.addChunk(chunks[at + k]);
          at += all[g].count;
        }
        nextChunk += all[g].count;
      }
      next = end;
    }
    groups.reset();
  }
  result.reused = planner.reused();
  if (result.reused == 0) co_return outcome(std::move(result), Kind::NotOffered, "no chunk held locally");
  std::vector<ByteSpan> missing;
  for (const auto& p : planner.pieces()) {
    if (p.source < 0) missing.push_back({p.offset, p.length});
  }

  (void)stateDir.removeAll(partPath);
  auto out = stateDir.openAppend(partPath, 0600);
  if (!out) co_return outcome(std::move(result), Kind::Failed, out.error().text());
  auto readBack = stateDir.openRead(partPath);
  Assembler assembler(root, std::move(planner.pieces()), std::move(planner.sources()), std::move(*out), partPath,
                      readBack ? std::move(readBack->file) : platform::File(), params);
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
  auto done = assembler.finish(size, file.sha256);
  if (!done) co_return fail(Kind::Refused, done.error());
  result.chunks = std::move(*done);
  result.kind = Kind::Done;
  co_return result;
}

}  // namespace client
