#include "api/read.hpp"

#include "api/client_routes.hpp"
#include "api/download_stream.hpp"
#include "auth_admin.hpp"
#include "clients.hpp"
#include "http/static_file.hpp"
#include "http/uri.hpp"
#include "json/writer.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "platform/unicode.hpp"
#include "project.hpp"
#include "storage.hpp"

#include <algorithm>

namespace syncsrv {

namespace asio = http::asio;

asio::awaitable<void> writeProjectPasswordError(http::Context& ctx, const ProjectDescriptor& project,
                                                std::string_view status) {
  auto& h = ctx.writer->header();
  h.set("X-Project-Password-Required", "1");
  h.set("X-Project-Password-Status", status);
  ctx.abort();
  const std::string body = json::Write(boost::json::object{{"error", "project password required"}, {"project", project.PublicName}});
  co_await ctx.json(401, body);
}

asio::awaitable<std::optional<ProjectDescriptor>> resolveRequestedProject(http::Context& ctx, ProjectListing& projects,
                                                                          const std::string& requested) {
  // One stat of the sync root while its listing is unchanged (a short directory
  // read otherwise): cheaper on the io thread than a hop to the worker pool.
  auto resolved = projects.resolve(requested);
  if (!resolved) {
    if (resolved.error() == ProjectErrc::Ambiguous) {
      co_await ctx.abortWithError(409, "ambiguous project");
    } else {
      co_await ctx.abortWithError(404, "project not found");
    }
    co_return std::nullopt;
  }
  if (!resolved->RequiresPassword) co_return std::move(*resolved);
  const std::string given = ctx.req.header("X-Project-Password");
  if (given.empty()) {
    co_await writeProjectPasswordError(ctx, *resolved, "missing");
    co_return std::nullopt;
  }
  // Compared in constant time so that response timing does not reveal how much of a guess was right.
  if (!ConstantTimeEquals(given, resolved->Password)) {
    co_await writeProjectPasswordError(ctx, *resolved, "invalid");
    co_return std::nullopt;
  }
  co_return std::move(*resolved);
}

std::string listingETag(std::string_view input) {
  const platform::Sha256Digest digest = platform::Sha256Of(input);
  return "\"" + platform::HexEncode(std::span<const unsigned char>(digest.data(), 8)) + "\"";
}

namespace {

// 304 when the client's first If-None-Match value is exactly the current tag.
bool exactTagMatch(const http::Context& ctx, std::string_view tag) {
  const std::string_view inm = ctx.req.headerView("If-None-Match");
  return !inm.empty() && inm == tag;
}

// Answers a listing: 304 on an exact tag match, else the body with its tag.
asio::awaitable<void> answerListing(http::Context& ctx, std::string_view tag, std::string_view body) {
  if (exactTagMatch(ctx, tag)) {
    ctx.writer->writeHeader(304);
    co_return;
  }
  ctx.writer->header().set("ETag", tag);
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, body);
}

}  // namespace

ListingAnswer ProjectNamesListing(const std::vector<ProjectDescriptor>& projects) {
  std::vector<std::string> names;
  names.reserve(projects.size());
  for (const auto& d : projects) names.push_back(d.PublicName);
  std::sort(names.begin(), names.end());
  ListingAnswer out;
  boost::json::array arr;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.tagInput += '|';
    out.tagInput += names[i];
    arr.emplace_back(names[i]);
  }
  out.body = json::Write(arr);
  return out;
}

ListingAnswer ProjectMetaListing(const std::vector<ProjectDescriptor>& projects) {
  ListingAnswer out;
  json::Writer w(out.body);
  w.beginArray();
  for (size_t i = 0; i < projects.size(); ++i) {
    const ProjectDescriptor& d = projects[i];
    if (i) out.tagInput += '|';
    out.tagInput += d.PublicName;
    out.tagInput += d.RequiresPassword ? "|true" : "|false";
    w.beginObject();
    w.key("name");
    w.string(d.PublicName);
    w.key("requires_password");
    w.boolean(d.RequiresPassword);
    w.endObject();
  }
  w.endArray();
  return out;
}

namespace {

// A listing route: the instance's projects through `build`, tagged; "[]"
// without a tag when the sync root cannot be listed.
asio::awaitable<void> serveListing(http::Context& ctx,
                                   ListingAnswer (*build)(const std::vector<ProjectDescriptor>&)) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  // The listing is cached while the sync root is unchanged: one stat, on the io thread.
  auto projects = inst->Projects->list();
  if (!projects) {
    co_await ctx.json(200, "[]");
    co_return;
  }
  const ListingAnswer listing = build(*projects);
  const std::string tag = listingETag(listing.tagInput);
  co_await answerListing(ctx, tag, listing.body);
}

}  // namespace

asio::awaitable<void> ListProjectsHandler(http::Context& ctx) { return serveListing(ctx, ProjectNamesListing); }

asio::awaitable<void> ListProjectsMetaHandler(http::Context& ctx) { return serveListing(ctx, ProjectMetaListing); }

namespace {

// Records the client that sent a file-list request, from its headers. Runs after
// the answer; a failure changes nothing for the client.
asio::awaitable<void> registerClientFromHeaders(http::Context& ctx, const InstanceRuntime& inst) {
  if (!inst.Clients) co_return;
  const std::string clientID = getClientID(ctx.req);
  if (clientID.empty() || clientID == "-") co_return;
  const std::string ip = ClientIP(ctx.req);
  // Queued, not awaited: the connection's next request must not wait for a
  // registry write.
  inst.Clients->NoteHeaders(inst.registryExecutor(), clientID, ip, parseOptBoolHeader(ctx.req, kHeaderAutostart),
                            parseOptBoolHeader(ctx.req, kHeaderAutoSyncEnabled),
                            parseOptBoolHeader(ctx.req, kHeaderConfigured), parseAutoSyncSeriesHeader(ctx.req));
  co_return;
}

}  // namespace

bool FileListNotModified(Runtime& rt, const http::GzipOptions& gzip, http::Context& ctx,
                         const http::Router::Match& m) {
  // Only what FileListHandler would answer 304 with no other field: an
  // instance for the host, a project without a password, an index whose
  // current tag the request names exactly. Anything else takes the chain.
  const std::string_view tag = ctx.req.headerView("If-None-Match");
  if (ctx.req.method != "GET" || tag.empty() || m.params.size() != 1) return false;
  const std::string_view name = FileListProjectName(m.params[0].second);
  if (name.empty()) return false;
  auto inst = rt.ResolveByHost(ctx.req.host);
  if (!inst) return false;
  auto project = inst->Projects->resolve(name);
  if (!project || project->RequiresPassword) return false;
  const auto indexPath = ProjectJSONPath(inst->Paths, *project);
  if (!indexPath) return false;
  auto validator = inst->IndexFiles->lookup(*indexPath);
  if (!validator || (*validator)->etag != tag) return false;
  if (http::ShouldCompress(ctx.req, gzip)) http::SetGzipAnswerFields(ctx.req, ctx.writer->header());
  ctx.writer->writeHeader(304);
  return true;
}

http::Router::QuickAnswer FileListQuickAnswer(std::shared_ptr<Runtime> rt, http::GzipOptions gzip) {
  return [rt = std::move(rt), gzip = std::move(gzip)](http::Context& ctx, const http::Router::Match& m) {
    return rt && FileListNotModified(*rt, gzip, ctx, m);
  };
}

// g++ 12 inlines Asio's recycling frame allocator into this coroutine and then
// pairs its aligned new with the frame's sized delete as a mismatch: a false
// positive (the two are the allocator's own pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> FileListHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  // The access log masks the password by the same parse.
  const std::string param = ctx.param("project");
  const std::string name(FileListProjectName(param));
  if (name.empty()) {
    co_await ctx.abortWithError(400, "missing project");
    co_return;
  }
  auto project = co_await resolveRequestedProject(ctx, *inst->Projects, name);
  if (!project) co_return;

  // A project whose index file name would be the instance-wide "..json" has no
  // index of its own; serving that file would hand out every project's list.
  const PathsConfig& paths = inst->Paths;  // `inst` holds it for the whole request
  const auto jsonPath = ProjectJSONPath(paths, *project);
  if (!jsonPath) {
    co_await ctx.abortWithError(404, "could not create JSON");
    co_return;
  }
  const std::string indexPath = *jsonPath;
  // Built by its folder name: the public name may be shared with another folder.
  const std::string folderName = project->InternalName;
  // The common case is a validator already known to be current (no system call
  // at all) or one stat on the io thread; only a missing index is built, on
  // the worker pool.
  enum class IndexErrc { Unreadable, BuildFailed };
  using IndexStat = std::expected<std::shared_ptr<const IndexValidator>, IndexErrc>;
  IndexValidators& validators = *inst->IndexFiles;
  auto statIndex = [&]() -> IndexStat {
    auto v = validators.lookup(indexPath);
    if (!v) return std::unexpected(IndexErrc::Unreadable);
    return std::move(*v);
  };
  IndexStat info = statIndex();
  if (!info && !platform::Lstat(indexPath)) {
    // While another request's build of this project runs, this one waits as a
    // callback, not on a pool thread: many of them must not empty the pool.
    // Locals, not temporaries, in the co_await expression (g++ 12).
    const asio::any_io_executor pool = ctx.blockingExecutor();
    PathsConfig buildPaths = paths;
    std::string buildName = folderName;
    const std::expected<void, ProjectError> built =
        co_await AsyncGenerateProjectJSONFor(pool, std::move(buildPaths), std::move(buildName));
    info = built ? statIndex() : IndexStat(std::unexpected(IndexErrc::BuildFailed));
  }
  if (!info && info.error() == IndexErrc::BuildFailed) {
    co_await ctx.abortWithError(404, "could not create JSON");
    co_return;
  }
  // An index that is there but cannot be read is left to the file server's own answer.
  if (info) {
    const IndexValidator& v = **info;
    if (exactTagMatch(ctx, v.etag)) {
      ctx.writer->writeHeader(304);
      co_return;
    }
    ctx.writer->header().set("ETag", v.etag);
    if (!v.lastModified.empty()) ctx.writer->header().set("Last-Modified", v.lastModified);
  }
  http::SetNoCache(ctx.writer->header());
  ctx.writer->header().set("Content-Type", "application/json");
  co_await http::ServeFile(ctx, indexPath);
  co_await registerClientFromHeaders(ctx, *inst);
}
#pragma GCC diagnostic pop

asio::awaitable<std::optional<ProjectFile>> requestedProjectFile(http::Context& ctx, const InstanceRuntime& inst) {
  const std::string projectName = ctx.param("project");
  // The parameter always begins with "/", so ".." cannot climb above it here.
  std::string rel = http::CleanPath(ctx.param("filepath"));
  if (rel.starts_with('/')) rel.erase(0, 1);

  auto project = co_await resolveRequestedProject(ctx, *inst.Projects, projectName);
  if (!project) co_return std::nullopt;
  const std::string projectDir = platform::JoinPath({inst.Paths.SyncRoot, project->InternalName});
  if (!SecureJoin(projectDir, rel)) {
    co_await ctx.abortWithError(403, "invalid path");
    co_return std::nullopt;
  }
  std::string target = project->InternalName + "/" + RootRelative(rel);
  co_return ProjectFile{std::move(*project), std::move(target)};
}

asio::awaitable<void> DownloadFileHandler(http::Context& ctx, int64_t chunkSize) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  const auto requested = co_await requestedProjectFile(ctx, *inst);
  if (!requested) co_return;
  const std::string& target = requested->target;
  // Opening never blocks (a pipe or device is refused, not waited on) and
  // costs a few microseconds with the file's inode cached: done here, a hop to
  // the worker pool and back would cost more than the open.
  DownloadFile opened = OpenDownload(inst->Paths.SyncRoot, target);
  const std::string base = platform::BaseName(target);
  const std::string disposition = "attachment; filename=" + platform::GoQuote(base);
  if (!opened.file) {
    const platform::PathError& e = opened.file.error();
    if (e.op == "stat" && !e.outside && opened.root) {
      // Opened, but its metadata cannot be had: stream it without a length.
      ctx.writer->header().set("Content-Disposition", disposition);
      co_await StreamFile(ctx, *opened.root, target, chunkSize);
      co_return;
    }
    // A path that leads out of the sync root is as good as missing.
    const unsigned status = e.outside ? 404 : http::FileErrorStatus(platform::FileErrorKindOf(e));
    if (status == 500) {
      ctx.abort();
      ctx.writer->writeHeader(500);
      co_return;
    }
    if (status == 403) ctx.writer->header().set("Content-Disposition", disposition);
    co_await ctx.abortWithError(status, status == 404 ? "file not found" : "file access denied");
    co_return;
  }
  ctx.writer->header().set("Content-Disposition", disposition);
  const platform::OpenedFile& f = *opened.file;
  co_await http::ServeContent(ctx, base, http::ModTimeFromUnixNanos(f.info.mtimeNanos), f.file.handle(),
                              static_cast<uint64_t>(f.info.size));
}

DownloadFile OpenDownload(const std::string& syncRoot, const std::string& rel) {
  DownloadFile d;
  auto root = platform::Root::Open(syncRoot);
  if (!root) {
    d.file = std::unexpected(std::move(root.error()));
    return d;
  }
  d.file = root->openRead(rel);
  d.root = std::move(*root);
  return d;
}

}  // namespace syncsrv
