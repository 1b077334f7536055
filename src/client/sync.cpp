#include "client/sync.hpp"

#include "client/digest.hpp"
#include "json/index_reader.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

namespace client {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPartsDir = "parts";
constexpr auto kMaxBackoff = std::chrono::seconds(30);

struct Entry {
  std::string path;
  int64_t size = 0;
  std::string hash;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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

// The digest of the local file `rel` when its size is `size`, from the cache
// while size and modification time are as cached; nullopt when the file is
// missing, not a regular file, or of another size.
std::optional<std::string> localDigest(SyncFolder& folder, const std::string& rel, int64_t size) {
  auto info = folder.root().lstat(rel);
  if (!info || info->type != platform::EntryType::Regular || info->size != size) return std::nullopt;
  auto& cache = folder.state().files;
  if (auto it = cache.find(rel);
      it != cache.end() && it->second.size == info->size && it->second.mtimeNanos == info->mtimeNanos) {
    return it->second.hash;
  }
  auto opened = folder.root().openRead(rel);
  if (!opened) return std::nullopt;
  auto digest = Sha256OfFd(opened->file.fd(), rel);
  if (!digest) return std::nullopt;
  // The time of the open file: a change between lstat and open is seen next time.
  cache[rel] = CachedFile{opened->info.size, opened->info.mtimeNanos, *digest};
  if (opened->info.size != size) return std::nullopt;
  return *digest;
}

struct Job {
  const SyncSettings& settings;
  SyncFolder& folder;
  Progress& progress;
  SyncReport& report;
};

std::string partMetaText(const std::string& hash, const std::string& lastModified) {
  return hash + "\n" + lastModified + "\n";
}

// The Last-Modified of an earlier attempt for the same content, or empty.
std::string earlierValidator(const platform::Root& stateDir, const PartFiles& part, const std::string& hash) {
  auto opened = stateDir.openRead(part.meta);
  if (!opened || opened->info.size > 4096) return {};
  std::string text(static_cast<size_t>(opened->info.size), '\0');
  auto n = platform::PRead(opened->file.fd(), text, 0, part.meta);
  if (!n || *n != text.size()) return {};
  auto nl = text.find('\n');
  if (nl == std::string::npos || text.substr(0, nl) != hash) return {};
  std::string lm = text.substr(nl + 1);
  while (!lm.empty() && (lm.back() == '\n' || lm.back() == '\r')) lm.pop_back();
  return lm;
}

void dropPart(const platform::Root& stateDir, const PartFiles& part) {
  (void)stateDir.removeAll(part.data);
  (void)stateDir.removeAll(part.meta);
}

// Puts the verified part file in place of `rel` in one rename and remembers its digest.
std::expected<void, std::string> install(Job& job, const Entry& e, const PartFiles& part) {
  auto& root = job.folder.root();
  const std::string parent = platform::DirName(e.path);
  if (parent != "." && parent != "") {
    if (auto m = root.mkdirAll(parent); !m) return std::unexpected(m.error().text());
  }
  if (auto r = root.moveIn(job.folder.stateDir().full(part.data), e.path, 0644); !r) {
    return std::unexpected(r.error().text());
  }
  (void)job.folder.stateDir().removeAll(part.meta);
  if (auto info = root.lstat(e.path); info) {
    job.folder.state().files[e.path] = CachedFile{info->size, info->mtimeNanos, e.hash};
  }
  return {};
}

// The digest of the part file, or nullopt when it cannot be read.
std::optional<std::string> partDigest(const platform::Root& stateDir, const PartFiles& part, int64_t* size) {
  auto opened = stateDir.openRead(part.data);
  if (!opened) return std::nullopt;
  *size = opened->info.size;
  auto d = Sha256OfFd(opened->file.fd(), part.data);
  if (!d) return std::nullopt;
  return *d;
}

enum class Outcome { Done, Mismatch, Failed };

// One attempt at `e`: resume what an earlier attempt left when its validator
// is known, else start afresh; verify; install.
asio::awaitable<Outcome> fetchOnce(Job& job, Connection& conn, const Entry& e, std::string* why) {
  auto& stateDir = job.folder.stateDir();
  const PartFiles part = PartFilesFor(e.path);
  int64_t have = 0;
  std::string validator = earlierValidator(stateDir, part, e.hash);
  if (auto info = stateDir.lstat(part.data); info && info->type == platform::EntryType::Regular && !validator.empty()) {
    have = info->size;
  } else {
    dropPart(stateDir, part);
    validator.clear();
  }
  if (have > e.size) {
    dropPart(stateDir, part);
    have = 0;
  }
  if (have == e.size && have > 0) {
    // Everything arrived last time; only the check and the rename were missing.
    int64_t size = 0;
    if (auto d = partDigest(stateDir, part, &size); d && *d == e.hash) {
      auto r = install(job, e, part);
      if (!r) *why = r.error();
      co_return r ? Outcome::Done : Outcome::Failed;
    }
    dropPart(stateDir, part);
    have = 0;
  }

  const std::string dataPath = stateDir.full(part.data);
  auto file = platform::OpenAppend(dataPath, 0600);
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
  const std::string target =
      "/download_file/" + EncodePath(job.settings.project) + "/" + EncodePath(e.path);
  int64_t received = 0;
  HeadCheck check = [&](const Reply& r) -> std::expected<void, std::string> {
    if (r.status == 206) {
      const std::string want = "bytes " + std::to_string(have) + "-";
      if (!std::string_view(r.headers[bhttp::field::content_range]).starts_with(want)) {
        return std::unexpected("unexpected Content-Range");
      }
      ++job.report.resumed;
    } else if (have > 0) {
      // A whole answer: what the earlier attempt left belongs to another version.
      *file = platform::File();
      (void)stateDir.removeAll(part.data);
      auto fresh = platform::OpenAppend(dataPath, 0600);
      if (!fresh) return std::unexpected(fresh.error().text());
      *file = std::move(*fresh);
      have = 0;
    }
    // Written before the body so that an interrupted transfer can be resumed.
    const std::string meta = partMetaText(e.hash, std::string(r.headers[bhttp::field::last_modified]));
    auto mf = platform::OpenAppend(stateDir.full(part.meta) + ".new", 0600);
    if (!mf) return std::unexpected(mf.error().text());
    if (auto w = platform::WriteAll(mf->fd(), meta, part.meta); !w) return std::unexpected(w.error().text());
    if (auto rn = stateDir.rename(part.meta + ".new", part.meta); !rn) return std::unexpected(rn.error().text());
    return {};
  };
  BodySink sink = [&](std::string_view data) -> std::expected<void, std::string> {
    if (auto w = platform::WriteAll(file->fd(), data, part.data); !w) return std::unexpected(w.error().text());
    received += static_cast<int64_t>(data.size());
    job.report.bytes += static_cast<int64_t>(data.size());
    job.progress.addBytes(static_cast<int64_t>(data.size()));
    return {};
  };
  auto reply = co_await conn.download(target, std::move(headers), check, sink);
  *file = platform::File();
  if (!reply) {
    *why = reply.error();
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
  int64_t size = 0;
  auto digest = partDigest(stateDir, part, &size);
  if (!digest || size != e.size || (!e.hash.empty() && *digest != e.hash)) {
    dropPart(stateDir, part);
    *why = "digest or size does not match the file list";
    co_return Outcome::Mismatch;
  }
  auto r = install(job, e, part);
  if (!r) {
    *why = r.error();
    co_return Outcome::Failed;
  }
  co_return Outcome::Done;
}

// Brings one file up to date. A digest mismatch is retried once from scratch;
// a broken transfer once more (resuming what arrived).
asio::awaitable<void> fetch(Job& job, Connection& conn, const Entry& e) {
  std::string why;
  Outcome o = co_await fetchOnce(job, conn, e, &why);
  if (o != Outcome::Done) o = co_await fetchOnce(job, conn, e, &why);
  const bool ok = o == Outcome::Done;
  if (ok) {
    ++job.report.downloaded;
  } else {
    job.report.failed.push_back(e.path);
    job.report.messages.push_back("failed: " + printable(e.path) + ": " + why);
  }
  job.progress.fileDone(printable(e.path), ok);
}

// Runs the downloads `jobs` at a time, each worker on its own connection.
asio::awaitable<void> fetchAll(Job& job, const std::vector<Entry>& todo) {
  auto ex = co_await asio::this_coro::executor;
  size_t next = 0;
  const int workers = std::max(1, std::min<int>(job.settings.jobs, static_cast<int>(todo.size())));
  int running = workers;
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          Connection conn(ex, job.settings.address, job.settings.hostHeader);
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
void deleteExtra(Job& job, const std::set<std::string, std::less<>>& listed) {
  std::vector<std::string> extra;
  platform::WalkNoFollow(job.folder.root().path(), [&](std::string_view rel, const platform::PathInfo&) {
    if (rel.empty() || rel == kStateDirName) return;
    if (rel.starts_with(kStateDirName) && rel.size() > kStateDirName.size() && rel[kStateDirName.size()] == '/') return;
    if (!listed.contains(rel)) extra.emplace_back(rel);
  });
  for (const auto& rel : extra) {
    if (auto r = job.folder.root().removeAll(rel); r) {
      ++job.report.deleted;
      job.folder.state().files.erase(rel);
      job.progress.note("deleted " + printable(rel));
    } else {
      job.report.messages.push_back("could not delete " + printable(rel) + ": " + r.error().text());
    }
  }
}

asio::awaitable<std::expected<boost::json::object, std::string>> changes(Connection& conn, const SyncSettings& s,
                                                                         uint64_t since, int wait) {
  const std::string target = "/changes?since=" + std::to_string(since) + "&wait=" + std::to_string(wait) +
                             "&projects=" + EncodePath(s.project);
  auto r = co_await conn.request(bhttp::verb::get, target, {}, {}, std::chrono::seconds(wait + 30));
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

struct Plan {
  std::vector<Entry> entries;                 // the paths that may be written
  std::set<std::string, std::less<>> listed;  // every path the list names
};

// The entries of the list, each path checked before anything touches it.
Plan planFrom(std::string_view indexText, SyncReport& report) {
  Plan plan;
  std::deque<std::string> kept;
  auto parsed = json::ReadIndex(indexText, kept);
  if (!parsed) {
    report.error = "the file list is not valid: " + parsed.error();
    return plan;
  }
  for (const auto& v : *parsed) {
    std::string path(v.RelativePath);
    plan.listed.insert(path);
    auto ok = CheckIndexPath(path);
    if (ok && v.Size < 0) ok = std::unexpected("negative size");
    if (!ok) {
      report.refused.push_back(path);
      report.messages.push_back("refused: " + printable(path) + ": " + ok.error());
      continue;
    }
    plan.entries.push_back(Entry{std::move(path), v.Size, std::string(v.Hash)});
  }
  report.files = static_cast<int64_t>(plan.entries.size());
  return plan;
}

// The entries whose local file is missing or differs in size or digest.
std::vector<Entry> outdated(SyncFolder& folder, const std::vector<Entry>& entries) {
  std::vector<Entry> todo;
  for (const auto& e : entries) {
    auto digest = localDigest(folder, e.path, e.size);
    if (digest && (e.hash.empty() || *digest == e.hash)) continue;
    todo.push_back(e);
  }
  return todo;
}

void finish(SyncFolder& folder, SyncReport& report, const Plan& plan, std::string etag, std::string indexText) {
  State& state = folder.state();
  // Forget what the list no longer names, so the cache cannot grow without end.
  std::erase_if(state.files, [&](const auto& kv) { return !plan.listed.contains(kv.first); });
  // The list is kept even when some files failed: the next run checks every
  // file against it again, also after a 304.
  state.etag = std::move(etag);
  state.indexText = std::move(indexText);
  state.revision = report.revision;
  if (auto s = SaveState(folder.stateDir(), state); !s) report.messages.push_back("could not save state: " + s.error());
}

}  // namespace

PartFiles PartFilesFor(std::string_view rel) {
  // Named by the digest of the path: any index path gives a short, safe name.
  const std::string key = Sha256Hex(rel);
  return {std::string(kPartsDir) + "/" + key + ".part", std::string(kPartsDir) + "/" + key + ".meta"};
}

std::expected<SyncFolder, std::string> SyncFolder::Open(const std::string& dir) {
  if (auto m = platform::MkdirAll(dir); !m) return std::unexpected(m.error().text());
  auto root = platform::Root::Open(dir);
  if (!root) return std::unexpected(root.error().text());
  if (auto m = root->mkdirAll(std::string(kStateDirName) + "/" + std::string(kPartsDir)); !m) {
    return std::unexpected(m.error().text());
  }
  // The state folder must be a folder of its own, not a link leading elsewhere.
  if (auto info = root->lstat(kStateDirName); !info || info->type != platform::EntryType::Directory) {
    return std::unexpected(root->full(kStateDirName) + " is not a folder");
  }
  auto stateDir = platform::Root::Open(root->full(kStateDirName));
  if (!stateDir) return std::unexpected(stateDir.error().text());
  SyncFolder f(std::move(*root), std::move(*stateDir));
  f.state_ = LoadState(f.stateDir_);
  return f;
}

std::string ReportJson(const SyncReport& r) {
  boost::json::object o;
  o["project"] = r.project;
  o["files"] = r.files;
  o["downloaded"] = r.downloaded;
  o["bytes"] = r.bytes;
  o["deleted"] = r.deleted;
  o["resumed"] = r.resumed;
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
  Connection conn(ex, settings.address, settings.hostHeader);

  // The revision first: a change made while the files are fetched is then
  // reported by the next look at the feed instead of being lost.
  if (auto c = co_await changes(conn, settings, 0, 0); c) {
    report.revision = revisionOf(*c);
  } else {
    report.error = c.error();
    co_return report;
  }

  Headers headers = passwordHeader(settings);
  if (!settings.clientId.empty()) headers.emplace_back("X-Client-ID", settings.clientId);
  headers.emplace_back("X-Configured", "1");
  headers.emplace_back("X-Autostart", "0");
  headers.emplace_back("X-AutoSync-Enabled", settings.watch ? "1" : "0");
  const bool haveList = !state.etag.empty() && !state.indexText.empty();
  if (haveList) headers.emplace_back("If-None-Match", state.etag);
  // Arguments bound to locals: g++ 12 may destroy a temporary inside a
  // co_await expression twice.
  std::string listTarget = "/file_list/" + EncodePath(settings.project);
  auto list = co_await conn.request(bhttp::verb::get, std::move(listTarget), headers);
  if (!list) {
    report.error = list.error();
    co_return report;
  }
  std::string indexText;
  std::string etag;
  if (list->status == 304 && haveList) {
    report.notModified = true;
    indexText = state.indexText;
    etag = state.etag;
  } else if (list->status == 200) {
    indexText = std::move(list->body);
    etag = std::string(list->headers[bhttp::field::etag]);
  } else {
    report.error = fileListError(*list);
    co_return report;
  }
  conn.close();

  Plan plan = planFrom(indexText, report);
  if (!report.error.empty()) co_return report;
  Job job{settings, folder, progress, report};
  const std::vector<Entry> todo = outdated(folder, plan.entries);
  int64_t todoBytes = 0;
  for (const auto& e : todo) todoBytes += e.size;
  progress.begin(static_cast<int64_t>(todo.size()), todoBytes);
  if (!todo.empty()) co_await fetchAll(job, todo);
  progress.end();
  if (settings.deleteExtra) deleteExtra(job, plan.listed);
  finish(folder, report, plan, std::move(etag), std::move(indexText));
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
  Connection conn(co_await asio::this_coro::executor, settings.address, settings.hostHeader);
  Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  std::string body = pingBody(settings);  // a local: see SyncOnce
  auto r = co_await conn.request(bhttp::verb::post, "/client_ping", std::move(headers), std::move(body));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 204 && r->status != 200) co_return std::unexpected("ping answered " + std::to_string(r->status));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Watch(const SyncSettings& settings, SyncFolder& folder, Progress& progress,
                            std::function<void(const SyncReport&)> onReport) {
  auto ex = co_await asio::this_coro::executor;
  Connection conn(ex, settings.address, settings.hostHeader);
  const std::string project = lower(settings.project);
  auto backoff = std::chrono::seconds(1);
  bool needSync = true;
  uint64_t since = 0;
  bool pinged = false;
  for (;;) {
    if (needSync) {
      // Reported once the server is reachable, also when it was away at start.
      if (!pinged) pinged = (co_await SendPing(settings)).has_value();
      SyncReport report = co_await SyncOnce(settings, folder, progress);
      onReport(report);
      if (!report.error.empty()) {
        co_await pause(backoff);
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      backoff = std::chrono::seconds(1);
      needSync = false;
      since = report.revision;
    }
    auto c = co_await changes(conn, settings, since, 110);
    if (!c) {
      progress.note("server away (" + c.error() + "), retrying in " + std::to_string(backoff.count()) + " s");
      co_await pause(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = std::chrono::seconds(1);
    const uint64_t revision = revisionOf(*c);
    const auto* full = c->if_contains("full_resync");
    bool named = full && full->is_bool() && full->get_bool();
    if (const auto* list = c->if_contains("projects"); list && list->is_array()) {
      for (const auto& p : list->get_array()) {
        if (p.is_string() && lower(std::string_view(p.get_string())) == project) named = true;
      }
    }
    // A sync takes the revision afresh before it reads the list, so nothing
    // recorded in between is lost.
    if (named) needSync = true;
    else since = revision;
  }
}

}  // namespace client
