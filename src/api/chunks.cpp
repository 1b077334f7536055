#include "api/chunks.hpp"

#include "api/read.hpp"
#include "http/static_file.hpp"
#include "project_access.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace syncsrv {

namespace asio = http::asio;

namespace {

// How often a request waiting for another's cut, or for a free cut, looks again.
constexpr auto kFollowPoll = std::chrono::milliseconds(20);

// g++ 12 inlines Asio's recycling frame allocator into this coroutine and then
// pairs its aligned new with the frame's sized delete as a mismatch: a false
// positive (the two are the allocator's own pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serveChunks(http::Context& ctx, const ChunkRouteSettings& settings, ChunkListCache& cache) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  const auto requested = co_await requestedProjectFile(ctx, *inst);
  if (!requested) co_return;
  const std::string& target = requested->target;
  DownloadFile opened = OpenDownload(inst->Paths.SyncRoot, target);
  if (!opened.file) {
    const platform::PathError& e = opened.file.error();
    // A path that leads out of the sync root is as good as missing.
    const unsigned status = e.outside ? 404 : http::FileErrorStatus(platform::FileErrorKindOf(e));
    if (status == 500) {
      ctx.abort();
      ctx.writer->writeHeader(500);
      co_return;
    }
    co_await ctx.abortWithError(status, status == 404 ? "file not found" : "file access denied");
    co_return;
  }
  const platform::OpenedFile& f = *opened.file;
  if (f.info.size < settings.minFileSize) {
    co_await ctx.abortWithError(404, "no chunks for small files");
    co_return;
  }
  const ChunkListCache::Key key{f.info.device, f.info.inode, f.info.size, f.info.mtimeNanos};
  auto entry = cache.find(key);
  ChunkListCache::Joined joined;
  if (!entry) {
    joined = cache.join(key);
    if (!joined.leader) {
      // Another request cuts this version: its entry, once landed. Should
      // its cut fail (or its request go away), this one cuts for itself.
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (;;) {
        if (auto landed = ChunkListCache::landed(*joined.flight)) {
          entry = std::move(*landed);
          break;
        }
        wait.expires_after(kFollowPoll);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  if (!entry) {
    // Lands the flight on every way out, a failure or an abandoned request included.
    struct Landing {
      ChunkListCache& cache;
      const ChunkListCache::Key& key;
      const ChunkListCache::Joined& joined;
      std::shared_ptr<const ChunkListCache::Entry> entry;
      ~Landing() {
        if (joined.leader) cache.land(key, joined.flight, std::move(entry));
      }
    } landing{cache, key, joined, nullptr};
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!cache.tryStartCut()) {
      wait.expires_after(kFollowPoll);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    struct Slot {
      ChunkListCache& cache;
      ~Slot() { cache.endCut(); }
    } slot{cache};
    const uint64_t size = static_cast<uint64_t>(f.info.size);
    // Kept only for a version that cannot hide a change: unchanged across the
    // read, and last modified longer ago than a file system's timestamps can
    // blur (a rewrite of the same size within one tick keeps size and time).
    // Anything else is answered as read, the client's check of the whole
    // file's SHA-256 catching a mix, and cut again next time.
    const bool settled = SystemWallNanos() - f.info.mtimeNanos >= kSettledNanos;
    const std::string indexDir = inst->Paths.JSONOutputDir;
    // The project's own index only: a project without one (a public name of
    // ".", whose file name would be the instance-wide index) looks up nothing.
    const std::optional<std::string> indexPath = ProjectJSONPath(inst->Paths, requested->project);
    const size_t slash = target.find('/');
    const std::string rel = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    struct Cut {
      std::expected<ChunkList, platform::PathError> list;
      bool keep = false;  // a list of this very version, fit to be kept
    };
    Cut cut = co_await ctx.runBlocking([&] {
      // A version the index knows: its list may be on disk already, cut by
      // the index build that hashed it or kept for its content by any
      // earlier cut. The list is right for that content whatever happened
      // since; the digest is the one the client's file list names.
      if (auto sha = indexPath ? IndexedDigest(*indexPath, rel, f.info.size, f.info.mtimeNanos) : std::nullopt) {
        if (auto kept = LoadChunkListFile(indexDir, *sha, settings.params, size)) {
          return Cut{std::move(*kept), settled};
        }
      }
      Cut c{platform::ChunkFile(f.file.handle(), size, settings.params)};
      auto after = platform::FileStat(f.file.handle());
      c.keep = settled && c.list && c.list->size == size && after && after->size == f.info.size &&
               after->mtimeNanos == f.info.mtimeNanos;
      if (c.keep) SaveChunkListFile(indexDir, *c.list);
      return c;
    });
    if (!cut.list) {
      ctx.abort();
      ctx.writer->writeHeader(500);
      co_return;
    }
    auto made = std::make_shared<ChunkListCache::Entry>(std::move(*cut.list));
    if (cut.keep) cache.store(key, made);
    landing.entry = made;
    entry = std::move(made);
  }
  auto& h = ctx.writer->header();
  h.set("ETag", entry->etag);
  // Stored by caches, but asked for again: the list belongs to the file's
  // current version, and the tag changes with it.
  h.set("Cache-Control", "no-cache");
  if (ctx.req.headerView("If-None-Match") == entry->etag) {
    ctx.writer->writeHeader(304);
    co_return;
  }
  // ?groups: the list by groups; ?chunks=A-B,...: the chunks of some groups.
  const std::string spansText = ctx.query("chunks");
  if (!spansText.empty()) {
    auto spans = ParseChunkSpans(spansText, entry->list.chunks.size());
    if (!spans) {
      ctx.writer->header().erase("ETag");
      co_await ctx.abortWithError(400, "invalid chunk ranges");
      co_return;
    }
    const std::string body = ChunkSpansJSON(entry->list, *spans);
    co_await ctx.json(200, body);
    co_return;
  }
  if (!ctx.query("groups").empty()) {
    co_await ctx.json(200, entry->groups);
    co_return;
  }
  co_await ctx.json(200, entry->body);
}
#pragma GCC diagnostic pop

}  // namespace

http::Handler FileChunksHandler(ChunkRouteSettings settings, std::shared_ptr<ChunkListCache> cache) {
  return [settings, cache](http::Context& ctx) { return serveChunks(ctx, settings, *cache); };
}

}  // namespace syncsrv
