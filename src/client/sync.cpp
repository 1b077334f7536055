#include "client/sync.hpp"

#include "client/delta_fetch.hpp"
#include "client/digest.hpp"
#include "client/file_list.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "platform/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

namespace client {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPartsDir = "parts";
constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr auto kMinSyncGap = std::chrono::seconds(1);
constexpr int kLongPollSeconds = 110;
constexpr uint64_t kMaxList = 256u << 20;  // a file list of a very large project still fits
constexpr size_t kMaxRefusedListed = 1000;
constexpr int64_t kWritebackStep = 8 << 20;

// A path from the server as it can be shown on a terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hexOf(const Digest* d) {
  return d ? platform::HexEncode(std::span<const unsigned char>(d->data(), d->size())) : std::string();
}

Headers passwordHeader(const SyncSettings& s) {
  Headers h;
  if (!s.password.empty()) h.emplace_back("X-Project-Password", s.password);
  return h;
}

std::string fileListError(const Reply& r) {
  if (r.status == 401) {
    std::string status(r.headers["X-Project-Password-Status"]);
    return status == "invalid" ? "the project password is wrong" : "the project needs a password (--password)";
  }
  if (r.status == 404) return "project not found";
  return "file list answered " + std::to_string(r.status);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kTuple);
}

struct Job {
  const SyncSettings& settings;
  SyncFolder& folder;
  Progress& progress;
  SyncReport& report;
  const FileList& list;
  DigestCache& seen;  // the files found current by this sync, for the next one
  std::vector<uint32_t> unfinished;  // entries whose download failed: their parts may be resumed
};

// The SHA-256 of the open file. A big one is cut into chunks on the same
// read when delta transfer is on, so that its chunks can serve later
// transfers of any file; they go to `chunks`.
std::optional<Digest> digestOf(Job& job, const platform::OpenedFile& f, std::string_view name,
                               std::vector<platform::Chunk>* chunks) {
  if (job.settings.delta && f.info.size >= kDeltaMinSize) {
    auto list = platform::ChunkFile(f.file.handle(), static_cast<uint64_t>(f.info.size),
                                    job.folder.chunks().params());
    if (!list || list->size != static_cast<uint64_t>(f.info.size)) return std::nullopt;
    *chunks = std::move(list->chunks);
    return list->sha256;
  }
  auto hex = Sha256OfFd(f.file.handle(), name);
  return hex ? ParseDigest(*hex) : std::nullopt;
}

// Whether the local file at entry `i` is current: a regular file of the
// listed size with the listed digest (taken from the cache while size and
// time are as cached). An entry without a digest is current on its size alone.
bool isCurrent(Job& job, size_t i) {
  const std::string_view rel = job.list.path(i);
  const int64_t size = job.list.size(i);
  auto info = job.folder.root().lstat(rel);
  if (!info || info->type != platform::EntryType::Regular || info->size != size) return false;
  const Digest* want = job.list.digest(i);
  if (!want) return true;
  if (const Digest* d = job.folder.state().files.find(rel, info->size, info->mtimeNanos)) {
    if (*d != *want) return false;
    job.seen.add(rel, info->size, info->mtimeNanos, *d);
    return true;
  }
  auto opened = job.folder.root().openRead(rel);
  if (!opened) return false;
  std::vector<platform::Chunk> chunks;
  auto digest = digestOf(job, *opened, rel, &chunks);
  if (!digest) return false;
  // The time of the open file: a change between lstat and open is seen next time.
  job.seen.add(rel, opened->info.size, opened->info.mtimeNanos, *digest);
  if (!chunks.empty()) job.folder.chunks().record(rel, opened->info.size, opened->info.mtimeNanos, chunks);
  return opened->info.size == size && *digest == *want;
}

// What a part's meta file says: the digest the part is meant to reach, and
// the Last-Modified of the answer it came from.
struct PartMeta {
  std::string hash;
  std::string lastModified;
};
std::optional<PartMeta> readMeta(const platform::Root& stateDir, const PartFiles& part) {
  auto opened = stateDir.openRead(part.meta);
  if (!opened || opened->info.size > 4096) return std::nullopt;
  std::string text(static_cast<size_t>(opened->info.size), '\0');
  auto n = platform::PRead(opened->file.handle(), text, 0, part.meta);
  if (!n || *n != text.size()) return std::nullopt;
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  PartMeta meta{text.substr(0, nl), text.substr(nl + 1)};
  while (!meta.lastModified.empty() && (meta.lastModified.back() == '\n' || meta.lastModified.back() == '\r')) {
    meta.lastModified.pop_back();
  }
  return meta;
}

// The Last-Modified of an earlier attempt for the same content, or empty.
std::string earlierValidator(const platform::Root& stateDir, const PartFiles& part, const std::string& hash) {
  auto meta = readMeta(stateDir, part);
  if (!meta || meta->hash != hash) return {};
  return std::move(meta->lastModified);
}

void dropPart(const platform::Root& stateDir, const PartFiles& part) {
  (void)stateDir.removeAll(part.data);
  (void)stateDir.removeAll(part.meta);
}

// Replaces the part's meta file whole: a crash leaves the old text or the new, never a mix.
std::expected<void, std::string> writeMeta(const platform::Root& stateDir, const PartFiles& part,
                                           const std::string& hash, std::string_view lastModified) {
  const std::string text = hash + "\n" + std::string(lastModified) + "\n";
  platform::Root::ReplaceOptions opts;
  opts.tempPrefix = ".meta.";
  opts.durable = false;  // lost in a crash, the download starts over; the digest check still guards it
  auto r = stateDir.replace(part.meta, opts, [&](platform::FileHandle fd) { return platform::WriteAll(fd, text, part.meta); });
  if (!r) return std::unexpected(r.error().text());
  return {};
}

enum class Outcome { Done, Mismatch, Failed };

// Gives the verified file `opened` (that very descriptor, not a name looked up
// again) its place at entry `i`'s path, and records its chunks when known.
Outcome placeFile(Job& job, size_t i, const platform::OpenedFile& opened, const Digest& digest,
                  std::span<const platform::Chunk> chunks, std::string* why) {
  auto& root = job.folder.root();
  const std::string_view rel = job.list.path(i);
  const std::string parent = platform::DirName(rel);
  if (parent != "." && parent != "") {
    if (auto m = root.mkdirAll(parent); !m) {
      *why = m.error().text();
      return Outcome::Failed;
    }
  }
  platform::Root::ReplaceOptions opts;
  opts.mode = 0644;
  opts.tempPrefix = ".syncsrv-client-";
  if (auto r = root.linkIn(opened.file.handle(), rel, opts); !r) {
    *why = r.error().text();
    return Outcome::Failed;
  }
  job.folder.chunks().forget(rel);
  if (auto info = root.lstat(rel); info) {
    job.seen.add(rel, info->size, info->mtimeNanos, digest);
    if (!chunks.empty()) job.folder.chunks().record(rel, info->size, info->mtimeNanos, chunks);
  }
  return Outcome::Done;
}

// Checks the complete part file of entry `i` and puts it in place.
Outcome installPart(Job& job, size_t i, const PartFiles& part, std::string* why) {
  auto& stateDir = job.folder.stateDir();
  auto opened = stateDir.openRead(part.data);
  if (!opened) {
    *why = opened.error().text();
    return Outcome::Failed;
  }
  std::vector<platform::Chunk> chunks;
  auto digest = digestOf(job, *opened, part.data, &chunks);
  const Digest* want = job.list.digest(i);
  if (!digest || opened->info.size != job.list.size(i) || (want && *digest != *want)) {
    dropPart(stateDir, part);
    *why = "digest or size does not match the file list";
    return Outcome::Mismatch;
  }
  const Outcome placed = placeFile(job, i, *opened, *digest, chunks, why);
  if (placed == Outcome::Done) dropPart(stateDir, part);
  return placed;
}

std::string downloadTarget(const Job& job, std::string_view route, size_t i) {
  return "/" + std::string(route) + "/" + EncodePath(job.settings.project) + "/" + EncodePath(job.list.path(i));
}

// Entry `i` by delta transfer: true when the file is in place. Anything else
// leaves the whole download to do, with a message when the server's answers
// were refused.
asio::awaitable<bool> byDelta(Job& job, Connection& conn, size_t i) {
  const PartFiles part = PartFilesFor(job.list.path(i));
  DeltaFile file{downloadTarget(job, "file_chunks", i), downloadTarget(job, "download_file", i),
                 passwordHeader(job.settings), std::string(job.list.path(i)), job.list.size(i), *job.list.digest(i)};
  auto& stateDir = job.folder.stateDir();
  DeltaResult r = co_await FetchByDelta(conn, file, job.folder.root(), stateDir, part.delta, job.folder.chunks());
  job.report.bytes += r.received;
  std::string why = r.why;
  if (r.kind == DeltaResult::Kind::Done) {
    auto opened = stateDir.openRead(part.delta);
    if (opened && opened->info.size == file.size &&
        placeFile(job, i, *opened, file.sha256, r.chunks, &why) == Outcome::Done) {
      (void)stateDir.removeAll(part.delta);
      job.report.reused += r.reused;
      ++job.report.deltaFiles;
      job.progress.addBytes(file.size);
      co_return true;
    }
    if (!opened) why = opened.error().text();
    (void)stateDir.removeAll(part.delta);
  }
  if (r.kind == DeltaResult::Kind::Refused || r.kind == DeltaResult::Kind::Done) {
    job.report.messages.push_back("delta transfer of " + printable(file.rel) + " refused (" + why +
                                  "): downloading it whole");
  }
  co_return false;
}

// One attempt at entry `i`: resume what an earlier attempt left when its
// validator is known, else start afresh; verify; install. The answer must
// agree with the list: a Content-Length or Content-Range for another size is
// refused before any byte is written, and the body is cut off one byte past
// the listed size.
asio::awaitable<Outcome> fetchOnce(Job& job, Connection& conn, size_t i, bool tryDelta, std::string* why) {
  auto& stateDir = job.folder.stateDir();
  const std::string_view rel = job.list.path(i);
  const int64_t size = job.list.size(i);
  const std::string hash = hexOf(job.list.digest(i));
  const PartFiles part = PartFilesFor(rel);
  int64_t have = 0;
  std::string validator = earlierValidator(stateDir, part, hash);
  if (auto info = stateDir.lstat(part.data); info && info->type == platform::EntryType::Regular && !validator.empty()) {
    have = info->size;
  } else {
    dropPart(stateDir, part);
    validator.clear();
  }
  if (have > size) {
    dropPart(stateDir, part);
    have = 0;
  }
  if (have == size && have > 0) {
    // Everything arrived last time; only the check and the rename were missing.
    if (installPart(job, i, part, why) == Outcome::Done) co_return Outcome::Done;
    dropPart(stateDir, part);
    have = 0;
  }
  // A big file with a digest to check against, and no whole download to resume.
  if (tryDelta && have == 0 && size >= kDeltaMinSize && job.list.digest(i)) {
    if (co_await byDelta(job, conn, i)) co_return Outcome::Done;
  }

  // Opened below the state folder's handle: a link planted in its place is refused, then removed.
  auto file = stateDir.openAppend(part.data, 0600);
  if (!file) {
    dropPart(stateDir, part);
    have = 0;
    file = stateDir.openAppend(part.data, 0600);
  }
  if (!file) {
    *why = file.error().text();
    co_return Outcome::Failed;
  }
  Headers headers = passwordHeader(job.settings);
  if (have > 0) {
    // If-Range: should the file have changed since, the server sends it whole.
    headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    headers.emplace_back("If-Range", validator);
  }
  const std::string target = downloadTarget(job, "download_file", i);
  int64_t received = 0, writtenBack = 0;
  bool wrongAnswer = false;  // the answer contradicts the list: start over, never resume it
  HeadCheck check = [&](const Reply& r) -> std::expected<void, std::string> {
    const std::string_view length = r.headers[bhttp::field::content_length];
    if (r.status == 206) {
      const std::string want = "bytes " + std::to_string(have) + "-" + std::to_string(size - 1) + "/";
      const std::string_view range = r.headers[bhttp::field::content_range];
      const std::string_view total = range.starts_with(want) ? range.substr(want.size()) : std::string_view();
      if (have == 0 || total.empty() || (total != "*" && total != std::to_string(size))) {
        wrongAnswer = true;
        return std::unexpected("Content-Range \"" + std::string(range) + "\" does not fit the listed size");
      }
      if (!length.empty() && length != std::to_string(size - have)) {
        wrongAnswer = true;
        return std::unexpected("Content-Length " + std::string(length) + " does not fit the asked range");
      }
      ++job.report.resumed;
    } else {
      if (!length.empty() && length != std::to_string(size)) {
        wrongAnswer = true;
        return std::unexpected("Content-Length " + std::string(length) + " but the list says " + std::to_string(size));
      }
      if (have > 0) {
        // A whole answer: what the earlier attempt left belongs to another version.
        *file = platform::File();
        (void)stateDir.removeAll(part.data);
        auto fresh = stateDir.openAppend(part.data, 0600);
        if (!fresh) return std::unexpected(fresh.error().text());
        *file = std::move(*fresh);
        have = 0;
      }
    }
    // Written before the body so that an interrupted transfer can be resumed.
    return writeMeta(stateDir, part, hash, r.headers[bhttp::field::last_modified]);
  };
  BodySink sink = [&](std::string_view data) -> std::expected<void, std::string> {
    if (have + received + static_cast<int64_t>(data.size()) > size) {
      wrongAnswer = true;
      return std::unexpected("the body is longer than the listed " + std::to_string(size) + " bytes");
    }
    if (auto w = platform::WriteAll(file->handle(), data, part.data); !w) return std::unexpected(w.error().text());
    received += static_cast<int64_t>(data.size());
    // Written back as it arrives, so that the sync before the rename is short.
    if (received - writtenBack >= kWritebackStep) {
      platform::StartWriteback(file->handle(), static_cast<uint64_t>(have + writtenBack),
                               static_cast<uint64_t>(received - writtenBack));
      writtenBack = received;
    }
    job.report.bytes += static_cast<int64_t>(data.size());
    job.progress.addBytes(static_cast<int64_t>(data.size()));
    return {};
  };
  // Bounded by the listed size (a whole answer may replace a part); the sink
  // holds a partial answer to what is left.
  auto reply = co_await conn.download(target, std::move(headers), check, sink, static_cast<uint64_t>(size));
  *file = platform::File();
  if (!reply) {
    *why = reply.error();
    if (wrongAnswer) {
      dropPart(stateDir, part);
      co_return Outcome::Mismatch;
    }
    co_return Outcome::Failed;
  }
  if (reply->status == 416) {
    // The range no longer fits the file: start over on the next attempt.
    dropPart(stateDir, part);
    *why = "range not satisfiable";
    co_return Outcome::Mismatch;
  }
  if (reply->status != 200 && reply->status != 206) {
    dropPart(stateDir, part);
    *why = "download answered " + std::to_string(reply->status);
    co_return Outcome::Failed;
  }
  co_return installPart(job, i, part, why);
}

// Brings one file up to date. A digest mismatch is retried once from scratch;
// a broken transfer once more (resuming what arrived).
asio::awaitable<void> fetch(Job& job, Connection& conn, size_t i) {
  std::string why;
  Outcome o = co_await fetchOnce(job, conn, i, job.settings.delta, &why);
  if (o != Outcome::Done) o = co_await fetchOnce(job, conn, i, false, &why);
  const bool ok = o == Outcome::Done;
  const std::string shown = printable(job.list.path(i));
  if (ok) {
    ++job.report.downloaded;
    job.report.delivered += job.list.size(i);
  } else {
    job.unfinished.push_back(static_cast<uint32_t>(i));
    job.report.failed.emplace_back(job.list.path(i));
    job.report.messages.push_back("failed: " + shown + ": " + why);
  }
  job.progress.fileDone(shown, ok);
}

// Runs the downloads `jobs` at a time, each worker on its own connection.
asio::awaitable<void> fetchAll(Job& job, const std::vector<uint32_t>& todo) {
  auto ex = co_await asio::this_coro::executor;
  size_t next = 0;
  const int workers = std::max(1, std::min<int>(job.settings.jobs, static_cast<int>(todo.size())));
  int running = workers;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          Connection conn(ex, job.settings.remote);
          while (next < todo.size()) co_await fetch(job, conn, todo[next++]);
        },
        [&](std::exception_ptr) {
          if (--running == 0) allDone.cancel();
        });
  }
  while (running > 0) (void)co_await allDone.async_wait(kTuple);
}

// Removes the files below the folder that the list does not name; never the
// state folder, never through a link (a link itself is removed like a file).
void deleteExtra(Job& job) {
  std::vector<std::string> extra;
  platform::WalkNoFollow(job.folder.root().path(), [&](std::string_view rel, const platform::PathInfo&) {
    if (rel.empty() || rel == kStateDirName) return;
    if (rel.starts_with(kStateDirName) && rel.size() > kStateDirName.size() && rel[kStateDirName.size()] == '/') return;
    if (!job.list.names(rel)) extra.emplace_back(rel);
  });
  for (const auto& rel : extra) {
    if (auto r = job.folder.root().removeAll(rel); r) {
      ++job.report.deleted;
      job.progress.note("deleted " + printable(rel));
    } else {
      job.report.messages.push_back("could not delete " + printable(rel) + ": " + r.error().text());
    }
  }
}

// Whether `name` in the parts folder has the form this client gives its files
// there: "<64 hex digits>.part", ".meta" or ".delta", or a meta file's
// temporary name. Anything else was put there by someone else and is left alone.
bool isPartName(std::string_view name) {
  if (name.starts_with(".meta.")) return true;
  const auto dot = name.find('.');
  if (dot != 64 || name.substr(0, 64).find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return ext == ".part" || ext == ".meta" || ext == ".delta";
}

// Clears the parts folder of what no later sync would resume: parts of files
// the list no longer names or names with another digest, of files now in
// place, and delta assemblies (never resumed). Only the parts of downloads that
// failed in this sync, for the version listed, stay for the next attempt.
void pruneParts(Job& job) {
  auto& stateDir = job.folder.stateDir();
  std::vector<std::string> keep;  // names in the parts folder
  for (uint32_t i : job.unfinished) {
    const PartFiles part = PartFilesFor(job.list.path(i));
    auto meta = readMeta(stateDir, part);
    if (!meta || meta->hash != hexOf(job.list.digest(i))) continue;
    for (const std::string* rel : {&part.data, &part.meta}) keep.push_back(rel->substr(kPartsDir.size() + 1));
  }
  std::sort(keep.begin(), keep.end());
  auto entries = platform::ReadDirSorted(stateDir.full(kPartsDir));
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!isPartName(e.name) || std::binary_search(keep.begin(), keep.end(), e.name)) continue;
    if (auto r = stateDir.removeAll(std::string(kPartsDir) + "/" + e.name); !r) {
      job.report.messages.push_back("could not remove an unfinished download: " + r.error().text());
    }
  }
}

asio::awaitable<std::expected<boost::json::object, std::string>> changes(Connection& conn, const SyncSettings& s,
                                                                         uint64_t since, int wait) {
  // The feed reports projects by their public names, and filters by them too.
  const std::string target = "/changes?since=" + std::to_string(since) + "&wait=" + std::to_string(wait) +
                             "&projects=" + EncodePath(PublicProjectName(s.project));
  // The id lets operators see how far behind this installation is.
  Headers headers;
  if (!s.clientId.empty()) headers.emplace_back("X-Client-ID", s.clientId);
  auto r = co_await conn.request(bhttp::verb::get, target, std::move(headers), {}, std::chrono::seconds(wait));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200) co_return std::unexpected("changes answered " + std::to_string(r->status));
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) co_return std::unexpected("changes answer is not a JSON object");
  co_return v.get_object();
}

uint64_t revisionOf(const boost::json::object& o) {
  const auto* v = o.if_contains("revision");
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return 0;
}

void refuse(SyncReport& report, std::string_view path, std::string_view why) {
  if (report.refused.size() >= kMaxRefusedListed) {
    ++report.refusedMore;
    return;
  }
  report.refused.emplace_back(path);
  report.messages.push_back("refused: " + printable(path) + ": " + std::string(why));
}

// The file list of the project: fetched, or (with `revalidate`) the one kept
// from last time when the server answers 304 to its tag. Empty when the
// report says why not.
asio::awaitable<std::optional<std::string>> fetchList(const SyncSettings& settings, Connection& conn,
                                                      const platform::Root& stateDir, bool revalidate,
                                                      SyncReport& report) {
  Headers headers = passwordHeader(settings);
  if (!settings.clientId.empty()) headers.emplace_back("X-Client-ID", settings.clientId);
  headers.emplace_back("X-Configured", "1");
  headers.emplace_back("X-Autostart", "0");
  headers.emplace_back("X-AutoSync-Enabled", settings.watch ? "1" : "0");
  std::string etag = revalidate ? KeptListTag(stateDir) : std::string();
  for (int round = 0; round < 2; ++round) {
    Headers h = headers;
    if (!etag.empty()) h.emplace_back("If-None-Match", etag);
    // Arguments bound to locals: g++ 12 may destroy a temporary inside a
    // co_await expression twice.
    std::string target = "/file_list/" + EncodePath(settings.project);
    auto list = co_await conn.request(bhttp::verb::get, std::move(target), std::move(h), {}, std::chrono::seconds(0),
                                      kMaxList);
    if (!list) {
      report.error = list.error();
      co_return std::nullopt;
    }
    if (list->status == 304 && !etag.empty()) {
      auto kept = LoadKeptList(stateDir, etag, kMaxList);
      if (kept) {
        report.notModified = true;
        co_return std::move(*kept);
      }
      etag.clear();  // the kept copy is gone: ask for the list itself
      continue;
    }
    if (list->status != 200) {
      report.error = fileListError(*list);
      co_return std::nullopt;
    }
    const std::string newTag(list->headers[bhttp::field::etag]);
    if (!newTag.empty()) {
      if (auto k = SaveKeptList(stateDir, newTag, list->body); !k) {
        report.messages.push_back("could not keep the file list: " + k.error());
      }
    }
    co_return std::move(list->body);
  }
  report.error = "the file list answered 304 to a tag it never gave";
  co_return std::nullopt;
}

void finish(SyncFolder& folder, SyncReport& report, DigestCache seen) {
  State& state = folder.state();
  // Only what this sync found current is remembered: the cache follows the
  // files present, and cannot grow without end.
  seen.seal();
  ChunkStore& chunks = folder.chunks();
  chunks.prune([&](std::string_view path, int64_t size, int64_t mtimeNanos) {
    return seen.find(path, size, mtimeNanos) != nullptr;
  });
  if (auto s = chunks.save(folder.stateDir()); !s) report.messages.push_back("could not save the chunk store: " + s.error());
  state.files = std::move(seen);
  state.revision = report.revision;
  if (auto s = SaveState(folder.stateDir(), state); !s) report.messages.push_back("could not save state: " + s.error());
}

}  // namespace

PartFiles PartFilesFor(std::string_view rel) {
  // Named by the digest of the path: any index path gives a short, safe name.
  const std::string base = std::string(kPartsDir) + "/" + Sha256Hex(rel);
  return {base + ".part", base + ".meta", base + ".delta"};
}

std::expected<SyncFolder, std::string> SyncFolder::Open(const std::string& dir) {
  if (auto m = platform::MkdirAll(dir); !m) return std::unexpected(m.error().text());
  auto root = platform::Root::Open(dir);
  if (!root) return std::unexpected(root.error().text());
  if (auto m = root->mkdirAll(std::string(kStateDirName) + "/" + std::string(kPartsDir)); !m) {
    return std::unexpected(m.error().text());
  }
  // The state folder must be a folder of its own, not a link leading
  // elsewhere: it is opened through DIR's handle, never by its name.
  auto stateDir = root->openDir(kStateDirName);
  if (!stateDir) return std::unexpected(root->full(kStateDirName) + " is not a folder: " + stateDir.error().text());
  SyncFolder f(std::move(*root), std::move(*stateDir));
  f.state_ = LoadState(f.stateDir_);
  f.chunks_ = ChunkStore::Load(f.stateDir_);
  return f;
}

std::string ReportJson(const SyncReport& r) {
  boost::json::object o;
  o["project"] = r.project;
  o["files"] = r.files;
  o["downloaded"] = r.downloaded;
  o["bytes"] = r.bytes;
  o["delivered"] = r.delivered;
  o["reused"] = r.reused;
  o["delta_files"] = r.deltaFiles;
  o["deleted"] = r.deleted;
  o["resumed"] = r.resumed;
  o["unverified"] = r.unverified;
  o["not_modified"] = r.notModified;
  boost::json::array failed, refused;
  for (const auto& p : r.failed) failed.emplace_back(p);
  for (const auto& p : r.refused) refused.emplace_back(p);
  o["failed"] = std::move(failed);
  o["refused"] = std::move(refused);
  o["revision"] = r.revision;
  if (!r.error.empty()) o["error"] = r.error;
  return boost::json::serialize(o);
}

// g++ 12 inlines Asio's recycling frame allocator into this coroutine and then
// pairs its aligned new with the frame's sized delete as a mismatch: a false
// positive (the two are the allocator's own pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SyncReport> SyncOnce(const SyncSettings& settings, SyncFolder& folder, Progress& progress) {
  SyncReport report;
  report.project = settings.project;
  State& state = folder.state();
  report.revision = state.revision;
  auto ex = co_await asio::this_coro::executor;
  Connection conn(ex, settings.remote);

  // The revision first: a change made while the files are fetched is then
  // reported by the next look at the feed instead of being lost.
  if (auto c = co_await changes(conn, settings, 0, 0); c) {
    report.revision = revisionOf(*c);
  } else {
    report.error = c.error();
    co_return report;
  }
  std::expected<FileList, std::string> list = std::unexpected(std::string());
  for (int round = 0; round < 2; ++round) {
    std::optional<std::string> text = co_await fetchList(settings, conn, folder.stateDir(), round == 0, report);
    conn.close();
    if (!text) co_return report;
    const size_t messages = report.messages.size();
    list = FileList::Parse(*text, settings.remote->limits().maxEntries,
                           [&](std::string_view path, std::string_view why) { refuse(report, path, why); });
    std::string().swap(*text);  // the compact form is all that is needed from here on
    if (list) break;
    // A list that does not parse is kept by no one. When it was the kept
    // copy (damaged on disk, though its first line still names the current
    // tag), the server is asked for the list itself, once.
    DropKeptList(folder.stateDir());
    if (!report.notModified) break;
    report.messages.resize(messages);
    report.messages.push_back("the kept file list is damaged (" + list.error() + "): fetched again");
    report.notModified = false;
    report.refused.clear();
    report.refusedMore = 0;
  }
  if (!list) {
    report.error = "the file list is not valid: " + list.error();
    co_return report;
  }
  if (report.refusedMore > 0) {
    report.messages.push_back("refused " + std::to_string(report.refusedMore) + " more paths");
  }
  report.files = static_cast<int64_t>(list->count());
  report.unverified = list->unverified();

  DigestCache seen;
  Job job{settings, folder, progress, report, *list, seen, {}};
  std::vector<uint32_t> todo;
  int64_t todoBytes = 0;
  for (size_t i = 0; i < list->count(); ++i) {
    if (isCurrent(job, i)) continue;
    todo.push_back(static_cast<uint32_t>(i));
    todoBytes += list->size(i);
  }
  progress.begin(static_cast<int64_t>(todo.size()), todoBytes);
  if (!todo.empty()) co_await fetchAll(job, todo);
  progress.end();
  if (settings.deleteExtra) deleteExtra(job);
  pruneParts(job);
  finish(folder, report, std::move(seen));
  co_return report;
}
#pragma GCC diagnostic pop

namespace {

// The user's language as the locale variables name it ("de" of "de_DE.UTF-8").
std::string userLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = platform::GetEnv(var);
    if (!v) continue;
    std::string lang = v->substr(0, v->find_first_of("_.@"));
    if (lang.empty() || lang == "C" || lang == "POSIX") continue;
    return lang;
  }
  return "en";
}

std::string pingBody(const SyncSettings& settings) {
  boost::json::object body;
  body["client_id"] = settings.clientId;
  body["version"] = settings.version;
  body["platform"] = "linux";
  body["language"] = userLanguage();
  body["auto_sync_enabled"] = settings.watch;
  body["configured"] = true;
  return boost::json::serialize(body);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> SendPing(const SyncSettings& settings) {
  Connection conn(co_await asio::this_coro::executor, settings.remote);
  Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  std::string body = pingBody(settings);  // a local: see SyncOnce
  auto r = co_await conn.request(bhttp::verb::post, "/client_ping", std::move(headers), std::move(body));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 204 && r->status != 200) co_return std::unexpected("ping answered " + std::to_string(r->status));
  co_return std::expected<void, std::string>{};
}

// The same false positive as in SyncOnce.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PingedSync> PingThenSync(const SyncSettings& settings, SyncFolder& folder, Progress& progress,
                                         bool ping) {
  PingedSync run;
  if (ping) {
    const auto start = std::chrono::steady_clock::now();
    auto p = co_await SendPing(settings);
    run.pinged = p.has_value();
    if (!p) {
      run.pingError = p.error();
      // One deadline for the server's first word: a server that took
      // connections and let the ping's deadline pass in silence would only
      // do the same to the sync's first request.
      if (std::chrono::steady_clock::now() - start >= settings.remote->limits().headTimeout) {
        run.report.project = settings.project;
        run.report.revision = folder.state().revision;
        run.report.error = p.error();
        co_return run;
      }
    }
  }
  run.report = co_await SyncOnce(settings, folder, progress);
  co_return run;
}

asio::awaitable<void> Watch(const SyncSettings& settings, SyncFolder& folder, Progress& progress,
                            std::function<void(const SyncReport&)> onReport) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  Connection conn(ex, settings.remote);
  const std::string project = PublicProjectName(settings.project);
  auto backoff = std::chrono::seconds(1);
  auto backOff = [&]() -> asio::awaitable<void> {
    co_await pause(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };
  bool needSync = true;
  uint64_t since = 0;
  bool pinged = false;
  std::optional<Clock::time_point> lastSync;
  for (;;) {
    if (needSync) {
      // However often a server names the project, syncs stay apart.
      if (lastSync && Clock::now() - *lastSync < kMinSyncGap) co_await pause(*lastSync + kMinSyncGap - Clock::now());
      lastSync = Clock::now();
      // Reported once the server is reachable, also when it was away at start.
      PingedSync run = co_await PingThenSync(settings, folder, progress, !pinged);
      pinged = pinged || run.pinged;
      const SyncReport& report = run.report;
      onReport(report);
      if (!report.error.empty()) {
        co_await backOff();
        continue;
      }
      needSync = false;
      since = report.revision;
    }
    const auto asked = Clock::now();
    auto c = co_await changes(conn, settings, since, kLongPollSeconds);
    if (!c) {
      progress.note("server away (" + c.error() + "), retrying in " + std::to_string(backoff.count()) + " s");
      co_await backOff();
      continue;
    }
    const uint64_t revision = revisionOf(*c);
    const auto* full = c->if_contains("full_resync");
    bool named = full && full->is_bool() && full->get_bool();
    if (const auto* list = c->if_contains("projects"); list && list->is_array()) {
      for (const auto& p : list->get_array()) {
        if (p.is_string() && platform::EqualFold(std::string_view(p.get_string()), project)) named = true;
      }
    }
    if (named && revision != since) {
      // A real change. The sync takes the revision afresh before it reads the
      // list, so nothing recorded in between is lost.
      backoff = std::chrono::seconds(1);
      needSync = true;
      continue;
    }
    // Nothing new: normally the answer to a wait that ran out. One that comes
    // well before its wait, or names the same revision again, is a server (or
    // something in front of it) that would otherwise be asked in a tight loop.
    const bool early = Clock::now() - asked < std::chrono::seconds(kLongPollSeconds / 2);
    if (!named) since = revision;
    if (named || early) {
      co_await backOff();
    } else {
      backoff = std::chrono::seconds(1);
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace client
