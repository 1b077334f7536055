#include "project.hpp"

#include "clients.hpp"
#include "delta.hpp"
#include "platform/crypto.hpp"
#include "json/index_reader.hpp"
#include "json/writer.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/limits.hpp"
#include "platform/stats.hpp"
#include "platform/unicode.hpp"
#include "storage.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>


namespace syncsrv {

namespace {

using json::IndexEntryView;
using platform::BigVector;

ProjectError otherError(std::string text) { return ProjectError{ProjectErrc::Other, std::move(text)}; }
ProjectError notFound() { return ProjectError{ProjectErrc::NotFound, {}}; }

// ---------------------------------------------------------------------------
// Hashing

// A base-10 integer with an optional sign and nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// ---------------------------------------------------------------------------
// Index file text

// Writes one index entry: members in declaration order, "series" only when given.
void writeEntry(json::Writer& w, std::string_view path, int64_t size, double mtime, std::string_view hash,
                const std::string* series = nullptr) {
  w.beginObject();
  w.key("relative_path");
  w.string(path);
  w.key("size");
  w.number(size);
  w.key("mtime");
  w.number(mtime);
  w.key("hash");
  w.string(hash);
  if (series != nullptr) {
    w.key("series");
    w.string(*series);
  }
  w.endObject();
}

// Index file text goes to the file in pieces of this size through one reused
// buffer: a 100k-entry index (20 MB) never sits in memory as a whole.
constexpr size_t kWriteChunk = 1 << 20;

// Writes an index file at `target` through a temporary file in the same
// directory, so that readers see the old file or the new one, never a mix.
// `encode(w, flush)` writes the array with `w` and may call `flush()` between
// entries to pass the text so far on to the file.
template <class Encode>
std::expected<void, ProjectError> writeIndexAtomically(const std::string& target, Encode encode) {
  const std::string dir = platform::DirName(target);
  if (auto made = platform::MkdirAll(dir); !made) return std::unexpected(otherError(made.error().text()));
  auto root = platform::Root::Open(dir);
  if (!root) return std::unexpected(otherError(root.error().text()));
  const std::string name = platform::BaseName(target);
  // An exclusively created "<name>.<random>.tmp" holds the text until the
  // rename; the start-up clean-up knows the pattern. Entity tags are made of
  // the file's size and time: a rewrite in the same clock tick must not repeat
  // both.
  platform::Root::ReplaceOptions options{0600, name + ".", ".tmp", true};
  auto written = root->replace(name, options, [&](platform::FileHandle fd) -> std::expected<void, platform::PathError> {
    std::string buf;
    buf.reserve(kWriteChunk + 4096);
    std::optional<platform::PathError> writeErr;
    auto flushAll = [&] {
      if (!writeErr) {
        if (auto r = platform::WriteAll(fd, buf, target); !r) writeErr = std::move(r.error());
      }
      buf.clear();
    };
    auto flush = [&] {
      if (buf.size() >= kWriteChunk) flushAll();
    };
    json::Writer w(buf, json::Style::Indent4);
    encode(w, flush);
    w.finish();
    flushAll();
    if (writeErr) return std::unexpected(std::move(*writeErr));
    return {};
  });
  // Counted whether or not the rename happened: a validator taken before may be stale.
  NoteIndexWritten();
  if (!written) return std::unexpected(otherError(written.error().text()));
  return {};
}

// The text of the stored index at `path`, or why it cannot be had.
std::expected<platform::FileBytes, std::string> readIndexText(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text) {
    platform::PathError e = std::move(text.error());
    // A directory in its place is a file that cannot be read.
    if (e.code == EISDIR) e.op = "read";
    return std::unexpected(e.text());
  }
  return std::move(*text);
}

// The stored index at `path` with its own copies of the strings.
std::expected<std::vector<FileInfo>, std::string> readIndexFile(const std::string& path) {
  auto text = readIndexText(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseFileInfoList(text->view());
}

constexpr std::string_view kAllIndexName = "..json";

// ---------------------------------------------------------------------------
// Project builds

using BuildResult = std::expected<void, ProjectError>;

// Runs of a build, by key, shared by their callers. A caller that arrives
// while a run for its key is going cannot take that run's result: the walk may
// already have passed the file it just changed. It waits for a queued run
// instead, which starts once the running one has ended and is shared by
// everyone who arrived meanwhile (its first caller runs it). A caller that
// waits is a callback in a list, not a thread: an asynchronous caller holds
// none while it waits, a blocking one only its own.
class SharedRuns {
 public:
  using Done = std::function<void(BuildResult)>;

  // `work()` run for `key` on this thread, or the result of the run queued
  // behind the running one.
  template <class Work>
  BuildResult run(const std::string& key, Work work) {
    // Held by the callbacks too: the thread that sets one may still be inside
    // set_value when this one wakes and returns.
    auto shared = std::make_shared<std::promise<BuildResult>>();  // the queued run's result, if this caller joined it
    auto turn = std::make_shared<std::promise<void>>();  // the running run has ended: this caller's queued run begins
    std::future<BuildResult> sharedResult = shared->get_future();
    std::future<void> myTurn = turn->get_future();
    auto [role, mine] = enter(key, [turn](const std::shared_ptr<oneRun>&) { turn->set_value(); },
                              [shared](BuildResult r) { shared->set_value(std::move(r)); });
    if (role == Role::Joined) return sharedResult.get();
    if (role == Role::Queued) myTurn.wait();
    BuildResult result = guarded(work);
    finish(key, mine, result);
    return result;
  }

  // The same without a waiting thread: a run this caller begins goes to
  // `pool`, and `done` hears the result on whichever thread ends the run.
  void runAsync(const std::string& key, boost::asio::any_io_executor pool, std::function<BuildResult()> work,
                Done done) {
    auto begin = [this, key, pool, work, done](const std::shared_ptr<oneRun>& run) {
      boost::asio::post(pool, [this, key, work, done, run] {
        BuildResult result = guarded(work);
        finish(key, run, result);
        done(std::move(result));
      });
    };
    auto [role, mine] = enter(key, begin, done);
    if (role == Role::Now) begin(mine);
  }

  // Callers waiting for a run of `key`, running or queued.
  int64_t waiters(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    return it == table_.end() ? 0 : it->second.waiting;
  }

  // A run of `key` is going.
  bool running(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    return it != table_.end() && it->second.running != nullptr;
  }

 private:
  struct oneRun;
  using Begin = std::function<void(const std::shared_ptr<oneRun>&)>;
  struct oneRun {
    Begin begin;                // how the caller who queued it runs it; called once the running one has ended
    std::vector<Done> joined;   // callers sharing its result, told when it ends; guarded by mu_
  };
  struct runs {
    std::shared_ptr<oneRun> running;
    std::shared_ptr<oneRun> queued;  // null when nobody waits for a next run
    int64_t waiting = 0;             // the queued run's caller and those who joined it
  };
  enum class Role {
    Now,     // runs `work` at once
    Queued,  // runs `work` through `begin` once the running run has ended
    Joined,  // hears the queued run's result through `done`
  };

  std::pair<Role, std::shared_ptr<oneRun>> enter(const std::string& key, Begin begin, Done done) {
    std::lock_guard lock(mu_);
    runs& r = table_[key];
    if (!r.running) {
      r.running = std::make_shared<oneRun>();
      return {Role::Now, r.running};
    }
    ++r.waiting;
    if (r.queued) {
      r.queued->joined.push_back(std::move(done));
      return {Role::Joined, r.queued};
    }
    r.queued = std::make_shared<oneRun>();
    r.queued->begin = std::move(begin);
    return {Role::Queued, r.queued};
  }

  template <class Work>
  static BuildResult guarded(Work& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      // Out of memory, most likely: the waiters must still be released.
      return std::unexpected(otherError(e.what()));
    }
  }

  // Ends `run`: tells those who joined it, then begins the run queued behind it.
  void finish(const std::string& key, const std::shared_ptr<oneRun>& run, const BuildResult& result) {
    std::vector<Done> joined;
    std::shared_ptr<oneRun> next;
    {
      std::lock_guard lock(mu_);
      joined = std::move(run->joined);
      auto it = table_.find(key);
      if (it != table_.end() && it->second.running == run) {
        it->second.waiting -= static_cast<int64_t>(joined.size());
        if (it->second.queued) {
          next = std::move(it->second.queued);
          it->second.running = next;
          --it->second.waiting;  // its caller runs it now
        } else {
          table_.erase(it);
        }
      }
    }
    for (Done& d : joined) d(result);
    if (next) next->begin(next);
  }

  std::mutex mu_;  // run-table lock: held only to look up, enter or leave an entry, never during a run or a callback
  std::unordered_map<std::string, runs> table_;  // guarded by mu_
};

// Project builds in progress, keyed by "<sync root>::<public name>", for all instances.
SharedRuns projectBuilds;
// Instance-wide builds in progress, keyed by the index directory.
SharedRuns instanceBuilds;

// The build key of project `d`: the sync root and the name of the index file
// the build writes, so that every name of one project (its folder name, its
// public name in any case) shares one build and no two projects ever do.
std::optional<std::string> projectBuildKey(const PathsConfig& paths, const ProjectDescriptor& d) {
  auto file = ProjectIndexFileName(d);
  if (!file) return std::nullopt;
  return paths.SyncRoot + "::" + *file;
}

// Stable storage for many short strings, in large blocks: one allocation per
// block instead of one per string, and views into it stay valid.
class StringArena {
 public:
  StringArena() = default;
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;
  ~StringArena() {
    for (const auto& [p, size] : blocks_) platform::FreeBig(p, size);
  }

  char* alloc(size_t n) {
    if (n > left_) {
      // Small first, so that small projects stay small; then big blocks.
      const size_t size = std::max(blocks_.empty() ? kFirstBlock : kBlock, n);
      blocks_.emplace_back(static_cast<char*>(platform::AllocateBig(size)), size);
      next_ = blocks_.back().first;
      left_ = size;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kBlock = 4 * 1024 * 1024;
  std::vector<std::pair<char*, size_t>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// A walked file as the build keeps it; the strings live in the build's arena,
// the previous index text or the hashing batch.
struct BuildEntry {
  std::string_view path;      // RelativePath: "content/...", "/"-separated
  std::string_view original;  // the path below the project folder where it differs from `path`
  std::string_view hash;
  int64_t size = 0;
  double mtime = 0;
  int64_t job = -1;    // the hashing job of a file not reused from the previous index
};

// How far apart two modification times may lie and still come from the same
// clock tick: FAT keeps two-second stamps, and a network file system's clock
// may run a little apart from ours. A file whose time lies within this window
// of the previous index's write, on either side, may have changed again after
// the walk saw it, in the same tick, so with the same size and time: its
// stored digest proves nothing. A time further off, before or after (a file
// dated in the future), is not the tick of that walk: a later write would
// have given the file another time.
constexpr int64_t kRacyWindowNanos = 2'000'000'000;

// One build of the listed project `d`.
BuildResult generateProjectJSONInternal(const PathsConfig& paths, const ProjectDescriptor& d) {
  const auto jsonPath = ProjectJSONPath(paths, d);
  if (!jsonPath) return std::unexpected(notFound());
  const std::string& indexPath = *jsonPath;
  const std::string projectDir = platform::JoinPath({paths.SyncRoot, d.InternalName});
  if (auto st = platform::Stat(projectDir); !st || st->type != platform::EntryType::Directory) {
    return std::unexpected(notFound());
  }

  // The previous index, sorted by path so that one merge pass pairs it with the
  // walk; of several entries for one path the last one counts. Missing or
  // damaged means no previous index.
  platform::FileBytes previousText;
  std::deque<std::string> previousDecoded;
  BigVector<IndexEntryView> previous;
  // Its time is looked at before and after the text is read: the text is
  // trusted only when both agree, so the window below is that of the write
  // whose text it is (each rewrite moves the time on).
  const auto previousInfo = platform::Stat(indexPath);
  if (auto text = readIndexText(indexPath); text && previousInfo) {
    const auto afterRead = platform::Stat(indexPath);
    if (afterRead && afterRead->mtimeNanos == previousInfo->mtimeNanos && afterRead->size == previousInfo->size) {
      previousText = std::move(*text);
      if (auto list = json::ReadIndex(previousText.view(), previousDecoded)) previous = std::move(*list);
    }
  }
  const int64_t indexWritten = previousInfo ? previousInfo->mtimeNanos : 0;
  auto prevLess = [](const IndexEntryView& a, const IndexEntryView& b) { return a.RelativePath < b.RelativePath; };
  if (!std::is_sorted(previous.begin(), previous.end(), prevLess)) {
    std::stable_sort(previous.begin(), previous.end(), prevLess);
  }

  // The digest stored for `path` if the file still has the size and the exact
  // modification time it had, and that time lies safely apart from the
  // previous index's write; of several entries for one path the last one counts.
  const std::optional<ReindexCutting> cutting = ReindexCuttingSetting();
  // Big files hashed by a build that follows an earlier one changed or came
  // since: clients will ask for their lists. A first build cuts nothing.
  const bool cutChanged = cutting.has_value() && previousInfo.has_value();
  auto reusable = [&previous, indexWritten](std::string_view path, int64_t size, int64_t mtimeNanos,
                                             double mtime) -> std::string_view {
    // The distance in unsigned arithmetic: exact for any two times, no overflow.
    const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    const uint64_t apart = mtimeNanos >= indexWritten ? u(mtimeNanos) - u(indexWritten) : u(indexWritten) - u(mtimeNanos);
    const bool racy = apart <= static_cast<uint64_t>(kRacyWindowNanos);
    if (racy) return {};
    auto end = std::upper_bound(previous.begin(), previous.end(), path,
                                [](std::string_view p, const IndexEntryView& e) { return p < e.RelativePath; });
    if (end == previous.begin()) return {};
    const IndexEntryView& p = *(end - 1);
    // The stored time is the one this build would write (the same double, printed
    // for an exact round trip): equal means the same nanosecond stamp.
    if (p.RelativePath != path || p.Hash.empty() || p.Size != size || p.Mtime != mtime) return {};
    return p.Hash;
  };

  // Files that need a digest are hashed while the walk goes on, through the
  // sync root's handle: a link is followed only while it stays below the root,
  // and only regular files are read.
  auto root = platform::Root::Open(paths.SyncRoot);
  hashPipeline hashing(root ? &*root : nullptr);
  int64_t jobs = 0;

  StringArena arena;
  BigVector<BuildEntry> files;
  files.reserve(std::max<size_t>(4096, previous.size() + previous.size() / 8));
  const std::string contentDir = platform::JoinPath({projectDir, "content"});
  if (auto st = platform::Stat(contentDir); st && st->type == platform::EntryType::Directory) {
    platform::WalkNoFollow(contentDir, [&](std::string_view rel, const platform::PathInfo& info) {
      constexpr std::string_view kPrefix = "content/";
      const size_t n = rel.empty() ? kPrefix.size() - 1 : kPrefix.size() + rel.size();
      char* p = arena.alloc(n);
      std::memcpy(p, kPrefix.data(), std::min(n, kPrefix.size()));
      if (!rel.empty()) std::memcpy(p + kPrefix.size(), rel.data(), rel.size());
      BuildEntry& f = files.emplace_back();
      f.path = std::string_view(p, n);
      // Relative paths use "/" whatever the names hold; hashing needs the real name.
      if (rel.find('\\') != std::string_view::npos) {
        char* q = arena.alloc(n);
        std::replace_copy(p, p + n, q, '\\', '/');
        f.original = f.path;
        f.path = std::string_view(q, n);
      }
      f.size = info.size;
      f.mtime = static_cast<double>(info.mtimeNanos) / 1e9;
      // Unchanged files (same size, same time, apart from the previous index's write) keep their digest.
      f.hash = reusable(f.path, f.size, info.mtimeNanos, f.mtime);
      if (!f.hash.empty() || !root) return;
      std::string job = d.InternalName;
      job += '/';
      job += f.original.empty() ? f.path : f.original;
      f.job = jobs++;
      // A big file that changed or came: its chunk list is cut on this same read.
      std::string cutInto;
      if (cutChanged && f.size >= cutting->minFileSize) cutInto = paths.JSONOutputDir;
      hashing.add({f.job, std::move(job), std::move(cutInto)});
    });
  }
  const hashBatchResult batch = hashing.finish();
  for (BuildEntry& f : files) {
    if (f.job < 0) continue;
    if (auto it = batch.digests.find(f.job); it != batch.digests.end()) f.hash = it->second;
  }
  // The walk reports paths in byte order; only backslashes turned into "/" can
  // upset that.
  auto fileLess = [](const BuildEntry& a, const BuildEntry& b) { return a.path < b.path; };
  if (!std::is_sorted(files.begin(), files.end(), fileLess)) std::sort(files.begin(), files.end(), fileLess);

  return writeIndexAtomically(indexPath, [&files](json::Writer& w, auto flush) {
    w.beginArray();
    for (const BuildEntry& f : files) {
      writeEntry(w, f.path, f.size, f.mtime, f.hash);
      flush();
    }
    w.endArray();
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashing

namespace {

// Build counters; relaxed: each is read on its own by monitoring.
struct buildCounters {
  static constexpr int64_t kMs = 1'000'000;
  static constexpr int64_t kBounds[] = {10 * kMs,  50 * kMs,   100 * kMs,   250 * kMs,    500 * kMs,   1000 * kMs,
                                        2500 * kMs, 5000 * kMs, 10000 * kMs, 30000 * kMs, 60000 * kMs, 300000 * kMs};
  std::atomic<uint64_t> builds{0}, failures{0}, hashedBytes{0};
  std::atomic<int64_t> durationNsSum{0};
  std::atomic<uint64_t> buckets[std::size(kBounds) + 1] = {};
};
buildCounters counters;

// SHA-256 of an open regular file's whole content; `name` names it in errors.
std::expected<std::string, platform::PathError> digestOf(const platform::File& file, std::string_view name) {
  // One digest state per thread, reused for every file the thread hashes.
  thread_local platform::Sha256 digest;
  // 128 KiB per read: a quarter of the system calls of 32 KiB reads, and still
  // within the core's own cache while it is hashed.
  constexpr size_t kReadSize = 128 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kReadSize]);
  for (uint64_t offset = 0;;) {
    auto n = platform::PRead(file.handle(), std::span<char>(buf.get(), kReadSize), offset);
    if (!n) return std::unexpected(platform::MakePathError("read", name, n.error().code));
    if (*n == 0) break;
    digest.update(std::string_view(buf.get(), *n));
    offset += *n;
    counters.hashedBytes.fetch_add(*n, std::memory_order_relaxed);
    if (*n < kReadSize) break;
  }
  const platform::Sha256Digest md = digest.finish();
  return platform::HexEncode(md);
}

// The digest of a changed big file, cut into its chunk list on the same read;
// the list is kept for the chunk route when the file held still meanwhile.
std::expected<std::string, platform::PathError> hashAndCut(const platform::Root* within, const std::string& path,
                                                           const std::string& indexDir) {
  auto opened = within != nullptr ? within->openRead(path) : platform::OpenRegular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::optional<ReindexCutting> cutting = ReindexCuttingSetting();
  if (!cutting) return digestOf(opened->file, path);
  const uint64_t size = static_cast<uint64_t>(opened->info.size);
  auto list = platform::ChunkFile(opened->file.handle(), size, cutting->params);
  if (!list) return std::unexpected(std::move(list.error()));
  counters.hashedBytes.fetch_add(list->size, std::memory_order_relaxed);
  // A file that grew while it was read is hashed whole, as any other file.
  if (list->size != size) return digestOf(opened->file, path);
  auto after = platform::FileStat(opened->file.handle());
  if (after && after->size == opened->info.size && after->mtimeNanos == opened->info.mtimeNanos) {
    SaveChunkListFile(indexDir, *list);
  }
  return platform::HexEncode(list->sha256);
}

}  // namespace

std::expected<std::string, platform::PathError> ComputeSHA256(const std::string& path) {
  auto opened = platform::OpenRegular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return digestOf(opened->file, path);
}

std::expected<std::string, platform::PathError> ComputeSHA256(const platform::Root& root, std::string_view rel) {
  auto opened = root.openRead(rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return digestOf(opened->file, rel);
}

int64_t hashWorkerCount(int64_t n) {
  if (n < 2) return n;
  int64_t workers = std::clamp<int64_t>(platform::AvailableProcessors(), 2, 16);
  if (auto env = platform::GetEnv("SYNC_HASH_WORKERS")) {
    if (auto v = parseDecimal(platform::TrimSpace(*env)); v && *v >= 1 && *v <= 128) workers = *v;
  }
  return std::min(n, workers);
}

namespace {
std::mutex hashHookMu;  // guards hashHook only
std::function<void(std::string_view)> hashHook;
}  // namespace

void SetHashStartHookForTesting(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(hashHookMu);
  hashHook = std::move(hook);
}

struct hashPipeline::slot {
  hashJob job;
  std::string hash;
  bool failed = false;
};

hashPipeline::hashPipeline(const platform::Root* within)
    : within_(within), workerLimit_(hashWorkerCount(INT64_MAX)) {
  std::lock_guard lock(hashHookMu);
  hook_ = hashHook;
}

hashPipeline::~hashPipeline() {
  if (!closed_) (void)finish();
}

void hashPipeline::add(hashJob job) {
  size_t added;
  {
    std::lock_guard lock(mu_);
    slots_.push_back({std::move(job), {}, false});
    added = slots_.size();
  }
  ready_.notify_one();
  if (static_cast<int64_t>(workers_.size()) < std::min<int64_t>(static_cast<int64_t>(added), workerLimit_)) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the workers there are (or finish()) take the rest.
    }
  }
}

void hashPipeline::work() {
  for (;;) {
    slot* s = nullptr;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return next_ < slots_.size() || closed_; });
      if (next_ >= slots_.size()) return;
      s = &slots_[next_++];
    }
    if (hook_) hook_(s->job.Path);
    auto digest = !s->job.CutInto.empty()
                      ? hashAndCut(within_, s->job.Path, s->job.CutInto)
                      : (within_ != nullptr ? ComputeSHA256(*within_, s->job.Path) : ComputeSHA256(s->job.Path));
    if (digest && !digest->empty()) {
      s->hash = std::move(*digest);
    } else {
      s->failed = true;
    }
  }
}

hashBatchResult hashPipeline::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  if (workers_.empty()) work();  // no thread could be started: hash here
  for (auto& t : workers_) t.join();
  workers_.clear();
  hashBatchResult out;
  out.digests.reserve(slots_.size());
  for (auto& s : slots_) {
    if (s.failed) {
      ++out.failed;
    } else {
      out.digests[s.job.Idx] = std::move(s.hash);
    }
  }
  slots_.clear();
  return out;
}

hashBatchResult runHashJobs(const std::vector<hashJob>& jobs, const platform::Root* within) {
  hashPipeline pipeline(within);
  for (const auto& j : jobs) pipeline.add(j);
  return pipeline.finish();
}

// ---------------------------------------------------------------------------
// Index files

std::expected<std::vector<FileInfo>, std::string> ParseFileInfoList(std::string_view text) {
  std::deque<std::string> decoded;
  auto views = json::ReadIndex(text, decoded);
  if (!views) return std::unexpected(std::move(views.error()));
  std::vector<FileInfo> out;
  out.reserve(views->size());
  for (const auto& v : *views) out.push_back({std::string(v.RelativePath), v.Size, v.Mtime, std::string(v.Hash)});
  return out;
}

std::expected<void, ProjectError> atomicWriteJSONFile(const std::string& target, std::span<const FileInfo> entries) {
  return writeIndexAtomically(target, [entries](json::Writer& w, auto flush) {
    w.beginArray();
    for (const FileInfo& e : entries) {
      writeEntry(w, e.RelativePath, e.Size, e.Mtime, e.Hash);
      flush();
    }
    w.endArray();
  });
}

std::expected<void, ProjectError> atomicWriteJSONFile(const std::string& target,
                                                      std::span<const AllFileInfo> entries) {
  return writeIndexAtomically(target, [entries](json::Writer& w, auto flush) {
    w.beginArray();
    for (const AllFileInfo& e : entries) {
      writeEntry(w, e.RelativePath, e.Size, e.Mtime, e.Hash, &e.Series);
      flush();
    }
    w.endArray();
  });
}

namespace {

// The project a build names, resolved once, and its build key: the index file
// the build writes. Or why no build runs for it.
struct Buildable {
  ProjectDescriptor d;
  std::string key;
};
std::expected<Buildable, ProjectError> buildable(const PathsConfig& paths, std::string_view name) {
  const std::string_view trimmed = platform::TrimSpace(name);
  if (trimmed.empty()) return std::unexpected(notFound());
  if (platform::TrimSpace(paths.SyncRoot).empty() || platform::TrimSpace(paths.JSONOutputDir).empty()) {
    return std::unexpected(otherError("invalid paths config"));
  }
  auto d = ResolveProjectDescriptor(paths.SyncRoot, trimmed);
  if (!d) return std::unexpected(notFound());
  auto key = projectBuildKey(paths, *d);
  if (!key) return std::unexpected(notFound());
  return Buildable{std::move(*d), std::move(*key)};
}

// One project build, counted for monitoring.
BuildResult countedProjectBuild(const PathsConfig& paths, const ProjectDescriptor& d) {
  const auto started = std::chrono::steady_clock::now();
  BuildResult r = generateProjectJSONInternal(paths, d);
  const int64_t tookNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  counters.builds.fetch_add(1, std::memory_order_relaxed);
  if (!r) counters.failures.fetch_add(1, std::memory_order_relaxed);
  counters.durationNsSum.fetch_add(tookNs, std::memory_order_relaxed);
  counters.buckets[platform::BucketFor(buildCounters::kBounds, tookNs)].fetch_add(1, std::memory_order_relaxed);
  return r;
}

}  // namespace

std::expected<void, ProjectError> GenerateProjectJSONFor(const PathsConfig& paths, std::string_view name) {
  auto b = buildable(paths, name);
  if (!b) return std::unexpected(std::move(b.error()));
  return projectBuilds.run(b->key, [&] { return countedProjectBuild(paths, b->d); });
}

namespace {

// `work` as a run of `runs` for `key`, awaited: begun on `pool`, or shared;
// the caller resumes on its own executor, which it keeps running (the
// server's io contexts hold work of their own).
boost::asio::awaitable<BuildResult> awaitShared(SharedRuns& runs, std::string key, boost::asio::any_io_executor pool,
                                                std::function<BuildResult()> work) {
  auto initiate = [&](auto handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    runs.runAsync(key, pool, std::move(work), [h, ex](BuildResult r) {
      boost::asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
    });
  };
  BuildResult r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(BuildResult)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return r;
}

}  // namespace

boost::asio::awaitable<std::expected<void, ProjectError>> AsyncGenerateProjectJSONFor(boost::asio::any_io_executor pool,
                                                                                      PathsConfig paths,
                                                                                      std::string name) {
  auto b = buildable(paths, name);
  if (!b) co_return std::unexpected(std::move(b.error()));
  std::function<BuildResult()> work = [paths, d = b->d] { return countedProjectBuild(paths, d); };
  BuildResult r = co_await awaitShared(projectBuilds, std::move(b->key), std::move(pool), std::move(work));
  co_return r;
}

std::span<const int64_t> IndexBuildDurationBounds() { return buildCounters::kBounds; }

IndexBuildStats ReadIndexBuildStats() {
  IndexBuildStats s;
  s.builds = counters.builds.load(std::memory_order_relaxed);
  s.failures = counters.failures.load(std::memory_order_relaxed);
  s.hashedBytes = counters.hashedBytes.load(std::memory_order_relaxed);
  s.durationNsSum = counters.durationNsSum.load(std::memory_order_relaxed);
  for (const auto& b : counters.buckets) s.durationBuckets.push_back(b.load(std::memory_order_relaxed));
  return s;
}

int64_t projectBuildWaiters(const PathsConfig& paths, std::string_view name) {
  auto d = ResolveProjectDescriptor(paths.SyncRoot, name);
  if (!d) return 0;
  auto key = projectBuildKey(paths, *d);
  return key ? projectBuilds.waiters(*key) : 0;
}

bool projectBuildRunning(const PathsConfig& paths, const ProjectDescriptor& d) {
  auto key = projectBuildKey(paths, d);
  return key && projectBuilds.running(*key);
}

StoredIndexFigures storedIndexFigures(const PathsConfig& paths, const ProjectDescriptor& d) {
  StoredIndexFigures out;
  const auto path = ProjectJSONPath(paths, d);
  if (!path) return out;
  // The stat first: a write landing between the two gives an older time for a
  // newer list, never a time the list it is shown with has not reached.
  auto info = platform::Stat(*path);
  if (!info) return out;
  auto list = readIndexFile(*path);
  if (!list) return out;
  out.writtenNanos = info->mtimeNanos;
  out.files = static_cast<int64_t>(list->size());
  int64_t bytes = 0;
  for (const FileInfo& f : *list) bytes += f.Size;
  out.bytes = bytes;
  return out;
}

namespace {

// The stored index of the listed project `d`, rebuilt once when it is missing
// or damaged; `name` is how the caller named it, for the error text.
std::expected<std::vector<FileInfo>, ProjectError> loadProjectIndex(const PathsConfig& paths,
                                                                    const ProjectDescriptor& d, std::string_view name) {
  const auto jsonPath = ProjectJSONPath(paths, d);
  if (!jsonPath) return std::unexpected(notFound());
  const std::string& path = *jsonPath;
  auto first = readIndexFile(path);
  if (first) return std::move(*first);
  // Rebuilt by its folder: the public name may be shared with another folder.
  if (auto rebuilt = GenerateProjectJSONFor(paths, d.InternalName); !rebuilt) {
    std::string msg = "load index ";
    msg.append(name).append(" failed (").append(first.error()).append("), regenerate failed (");
    msg.append(rebuilt.error().message()).append(")");
    return std::unexpected(otherError(std::move(msg)));
  }
  auto second = readIndexFile(path);
  if (!second) return std::unexpected(otherError(std::move(second.error())));
  return std::move(*second);
}

}  // namespace

std::expected<std::vector<FileInfo>, ProjectError> loadProjectIndexFor(const PathsConfig& paths,
                                                                       std::string_view name) {
  auto d = ResolveProjectDescriptor(paths.SyncRoot, name);
  if (!d) return std::unexpected(std::move(d.error()));
  return loadProjectIndex(paths, *d, name);
}

namespace {

std::mutex allIndexMu;  // instance-index lock: held for a whole instance-wide build, shared by all instances

std::expected<void, ProjectError> generateAllJSON(const PathsConfig& paths) {
  std::lock_guard lock(allIndexMu);
  auto projects = ListProjectDescriptors(paths.SyncRoot);
  if (!projects) return std::unexpected(std::move(projects.error()));
  std::vector<AllFileInfo> all;
  all.reserve(4096);
  for (const ProjectDescriptor& d : *projects) {
    // Loaded by folder name: two folders whose public names fold together are
    // each still one project.
    // Taken from the listing in hand: no second listing per project.
    auto entries = loadProjectIndex(paths, d, d.InternalName);
    if (!entries) continue;  // neither readable nor rebuildable: left out
    for (FileInfo& e : *entries) {
      all.push_back({std::move(e.RelativePath), e.Size, e.Mtime, std::move(e.Hash), d.PublicName});
    }
  }
  std::sort(all.begin(), all.end(), [](const AllFileInfo& a, const AllFileInfo& b) {
    if (a.Series != b.Series) return a.Series < b.Series;
    return a.RelativePath < b.RelativePath;
  });
  // Chunk lists are kept for contents that some index lists; the others go with it.
  std::unordered_set<std::string> hashes;
  hashes.reserve(all.size());
  for (const AllFileInfo& e : all) hashes.insert(e.Hash);
  auto written = atomicWriteJSONFile(platform::JoinPath({paths.JSONOutputDir, kAllIndexName}),
                                     std::span<const AllFileInfo>(all));
  if (written) PruneChunkListFiles(paths.JSONOutputDir, hashes);
  return written;
}

}  // namespace

std::expected<void, ProjectError> GenerateAllJSONFor(const PathsConfig& paths) {
  // Keyed by the file it writes; the lock inside still lets one build run at a time.
  return instanceBuilds.run(platform::CleanPath(paths.JSONOutputDir), [&paths] { return generateAllJSON(paths); });
}

boost::asio::awaitable<std::expected<void, ProjectError>> AsyncGenerateAllJSONFor(boost::asio::any_io_executor pool,
                                                                                  PathsConfig paths) {
  std::string key = platform::CleanPath(paths.JSONOutputDir);
  std::function<BuildResult()> work = [paths] { return generateAllJSON(paths); };
  BuildResult r = co_await awaitShared(instanceBuilds, std::move(key), std::move(pool), std::move(work));
  co_return r;
}

std::expected<void, ProjectError> cleanupStaleProjectJSONFor(const PathsConfig& paths,
                                                             const std::unordered_set<std::string>& keep) {
  auto entries = platform::ReadDirSorted(paths.JSONOutputDir);
  if (!entries) return std::unexpected(otherError(std::move(entries.error().text())));
  for (const auto& e : *entries) {
    if (e.type == platform::EntryType::Directory) continue;
    const std::string_view name = platform::TrimSpace(e.name);
    if (name.empty() || name == kAllIndexName || !platform::ToLower(name).ends_with(".json")) continue;
    if (keep.contains(std::string(name))) continue;
    (void)platform::Remove(platform::JoinPath({paths.JSONOutputDir, name}));
    NoteIndexWritten();
  }
  return {};
}

namespace {

bool sameDirectory(const std::string& a, const std::string& b) {
  if (platform::TrimSpace(a).empty() || platform::TrimSpace(b).empty()) return false;
  auto x = platform::Stat(a);
  auto y = platform::Stat(b);
  return x && y && x->device == y->device && x->inode == y->inode;
}

}  // namespace

std::expected<void, ProjectError> RefreshAllJSONFor(const PathsConfig& paths) {
  auto projects = ListProjectDescriptors(paths.SyncRoot);
  if (!projects) return std::unexpected(std::move(projects.error()));
  std::unordered_set<std::string> keep;
  // A name shared by two folders is kept by neither: a file left from before
  // could hold either's list.
  for (const ProjectDescriptor& d : *projects) {
    if (auto name = ProjectIndexFileName(d)) keep.insert(std::move(*name));
  }
  // The client registry may share the folder (logs_dir = json_output_dir): its
  // files are no stale indexes.
  if (sameDirectory(paths.LogsDir, paths.JSONOutputDir)) {
    keep.emplace(kClientsFile);
    keep.emplace(kDeletedClientsFile);
  }
  (void)cleanupStaleProjectJSONFor(paths, keep);
  for (const ProjectDescriptor& d : *projects) (void)GenerateProjectJSONFor(paths, d.InternalName);
  return GenerateAllJSONFor(paths);
}

}  // namespace syncsrv
