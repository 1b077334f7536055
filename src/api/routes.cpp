#include "api/routes.hpp"

#include "auth_admin.hpp"
#include "host_metrics.hpp"
#include "project_access.hpp"
#include "storage.hpp"
#include "http/compression.hpp"
#include "http/middleware.hpp"
#include "http/forms.hpp"
#include "http/static_file.hpp"
#include "http/uri.hpp"
#include "api/download_stream.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "project.hpp"
#include "reindex.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/unicode.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/json/array.hpp>

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdint>
#include <set>

namespace syncsrv {

namespace asio = http::asio;

namespace {

// The answer to a body over its route's cap.
constexpr std::string_view kBodyTooLarge = "request body too large";

}  // namespace

ProjectFilter parseProjectFilter(std::string_view raw) {
  std::string_view value = platform::TrimSpace(raw);
  if (value.empty()) return std::nullopt;
  std::set<std::string> names;
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = platform::TrimSpace(value.substr(start, comma - start));
    if (!piece.empty()) names.insert(platform::ToLower(piece));
    start = comma + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::string firstSegment(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string cleaned = http::CleanPath(p);
  std::string_view rest = cleaned;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest == ".") return {};
  return std::string(rest.substr(0, rest.find('/')));
}

std::optional<uint64_t> parseSince(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parseWait(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseSince(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::unique_ptr<http::Router> NewRouter(std::shared_ptr<Runtime> rt, std::shared_ptr<const Config> config,
                                        std::ostream& log, std::shared_ptr<healthMetricsCollector> metrics,
                                        std::shared_ptr<ServerMetrics> serverMetrics) {
  auto router = std::make_unique<http::Router>();
  router->use(InstanceRoutingMiddleware(rt));
  router->use(http::Recovery(log));
  http::GzipOptions gzip{http::DefaultGzipExcludedExtensions(), {"/download_file", "/changes"}};
  router->use(http::Gzip(gzip));
  if (!metrics) metrics = newHealthMetricsCollector();
  if (!serverMetrics) serverMetrics = std::make_shared<ServerMetrics>();
  serverMetrics->setRuntime(rt);
  RegisterRoutes(*router, std::move(config), std::move(metrics), serverMetrics);
  // A client revalidating an unchanged index is the most common request:
  // answered before the chain, with no frame per middleware.
  router->setQuickAnswer("GET", "/file_list/*project",
                         [rt, gzip = std::move(gzip)](http::Context& ctx, const http::Router::Match& m) {
                           return rt && FileListNotModified(*rt, gzip, ctx, m);
                         });
  serverMetrics->setRoutes(router->routePatterns());
  return router;
}

void RegisterRoutes(http::Router& r, std::shared_ptr<const Config> config,
                    std::shared_ptr<healthMetricsCollector> metrics,
                    std::shared_ptr<const ServerMetrics> serverMetrics) {
  // Settings are read once here and handed to the handlers as values.
  const int64_t chunkSize = config && config->File.ChunkSize > 0 ? config->File.ChunkSize : 65536;
  const int64_t maxUpload = config && config->Security.MaxUploadSize > 0 ? config->Security.MaxUploadSize : 2147483648;
  auto download = [chunkSize](http::Context& ctx) { return DownloadFileHandler(ctx, chunkSize); };
  auto upload = [maxUpload](http::Context& ctx) { return UploadHandler(ctx, maxUpload); };

  r.handle("GET", "/health", {HealthHandler});
  auto systemMetrics = [metrics](http::Context& ctx) { return HealthSystemMetricsHandler(ctx, metrics); };
  r.handle("GET", "/health/system-metrics", {systemMetrics});
  r.handle("GET", "/infra/system-metrics", {systemMetrics});
  r.handle("GET", "/list_projects", {ListProjectsHandler});
  r.handle("GET", "/list_projects_meta", {ListProjectsMetaHandler});
  r.handle("GET", "/changes", {ChangesHandler});
  r.handle("GET", "/file_list/*project", {FileListHandler});
  r.handle("GET", "/download_file/:project/*filepath", {download});
  r.handle("POST", "/client_ping", {ClientPingHandler});

  // The admin group: its guard runs after the chain-wide middleware.
  auto guard = AdminWriteMiddleware(std::move(config));
  r.handle("POST", "/mkdir", {guard, MkDirHandler});
  r.handle("POST", "/upload", {guard, upload});
  r.handle("POST", "/delete", {guard, DeleteHandler});
  r.handle("POST", "/rename", {guard, RenameHandler});
  r.handle("DELETE", "/clients/:id", {guard, DeleteClientHandler});
  // Monitoring: an operator's view of the whole process, behind the same
  // guard as the write routes.
  if (serverMetrics) r.handle("GET", "/metrics", {guard, MetricsHandler(std::move(serverMetrics))});
}

asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx) {
  auto inst = instanceFromContext(ctx);
  if (!inst) co_await ctx.abortWithError(500, "instance not available");
  co_return inst;
}

namespace {


int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// What a /changes request asks for, read from its query outside the waiting
// coroutine, so that a waiting request keeps only this in its frame.
struct changesRequest {
  uint64_t since = 0;
  int64_t wait = 25;
  ProjectFilter filter;
};

std::expected<changesRequest, std::string_view> parseChangesRequest(std::string_view rawQuery) {
  const http::Query query = http::ParseQuery(rawQuery);
  const std::string sinceText = query.get("since");
  const std::string waitText = query.get("wait");
  const std::string_view sinceValue = platform::TrimSpace(sinceText);
  const std::string_view waitValue = platform::TrimSpace(waitText);
  changesRequest r;
  if (!sinceValue.empty()) {
    auto v = parseSince(sinceValue);
    if (!v) return std::unexpected("invalid since");
    r.since = *v;
  }
  if (!waitValue.empty()) {
    auto v = parseWait(waitValue);
    if (!v) return std::unexpected("invalid wait");
    r.wait = std::clamp<int64_t>(*v, 0, 120);
  }
  r.filter = parseProjectFilter(query.get("projects"));
  return r;
}

}  // namespace

namespace {

// The answer to a /changes request from the feed as it is now.
asio::awaitable<void> writeChangesAnswer(http::Context& ctx, InstanceRuntime& inst, const changesRequest& r) {
  const ChangeSnapshot snap = inst.ChangeFeed->snapshot(r.since, r.filter);
  // The waiters one change wakes share one answer text; the first builds it.
  auto text = inst.ChangeFeed->answerFor(snap, r.since, r.filter, [&] {
    // While the sync root is unchanged the listing is one stat, done here
    // rather than through the worker pool.
    std::vector<ProjectDescriptor> descriptors;
    if (snap.fullResync || !snap.projects.empty()) {
      if (auto listed = inst.Projects->list()) descriptors = std::move(*listed);
    }
    return ChangesAnswerBody(snap, r.filter, descriptors, nowUnixNanos());
  });
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, *text);
}

// A /changes request left to its connection while it waits for a change.
class changesWait final : public http::DeferredAnswer {
 public:
  changesWait(std::shared_ptr<InstanceRuntime> inst, changesRequest r)
      : inst_(std::move(inst)),
        r_(std::move(r)),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(r_.wait)) {}
  ~changesWait() override { disarm(); }

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool arm(const std::shared_ptr<Timer>& timer) override {
    return inst_->ChangeFeed->arm(r_.since, r_.filter, timer, registered_);
  }
  void disarm() override { inst_->ChangeFeed->disarm(registered_); }
  asio::awaitable<void> answer(http::Context& ctx) override { co_await writeChangesAnswer(ctx, *inst_, r_); }

 private:
  const std::shared_ptr<InstanceRuntime> inst_;
  const changesRequest r_;
  const std::chrono::steady_clock::time_point deadline_;
  changeWait registered_;
};

}  // namespace

asio::awaitable<void> ChangesHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  auto parsed = parseChangesRequest(ctx.req.rawQuery);
  if (!parsed) {
    const std::string_view why = parsed.error();
    co_await ctx.abortWithError(400, why);
    co_return;
  }
  if (parsed->wait > 0) {
    // The connection waits for the change; this chain's frames are freed meanwhile.
    ctx.defer(std::make_unique<changesWait>(std::move(inst), std::move(*parsed)));
    co_return;
  }
  const changesRequest& r = *parsed;
  co_await writeChangesAnswer(ctx, *inst, r);
}

std::string ChangesAnswerBody(ChangeSnapshot snap, const ProjectFilter& filter,
                              const std::vector<ProjectDescriptor>& descriptors, int64_t serverTimeNanos) {
  if (snap.fullResync && snap.projects.empty()) {
    if (filter) {
      snap.projects.assign(filter->begin(), filter->end());
    } else {
      for (const auto& d : descriptors) snap.projects.push_back(d.PublicName);
      std::sort(snap.projects.begin(), snap.projects.end());
    }
  }
  boost::json::object passwords;
  if (!snap.projects.empty()) {
    std::map<std::string, bool> flags;
    for (const auto& d : descriptors) flags[platform::ToLower(d.PublicName)] = d.RequiresPassword;
    for (const auto& name : snap.projects) {
      auto it = flags.find(platform::ToLower(platform::TrimSpace(name)));
      if (it != flags.end()) passwords[name] = it->second;
    }
  }
  boost::json::array projects;
  for (const auto& p : snap.projects) projects.emplace_back(p);
  boost::json::object body;
  body["full_resync"] = snap.fullResync;
  body["has_changes"] = snap.hasChanges || snap.fullResync;
  body["project_password_required"] = std::move(passwords);
  body["projects"] = std::move(projects);
  body["revision"] = snap.revision;
  body["server_time"] = json::FormatRFC3339Nano(serverTimeNanos);
  return json::Write(body);
}

// ---- project selection and read endpoints ----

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
  inst.Clients->NoteHeaders(ctx.blockingExecutor(), clientID, ip, parseOptBoolHeader(ctx.req, kHeaderAutostart),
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
  if (!project || project->RequiresPassword || !ProjectHasIndexFile(*project)) return false;
  auto validator = inst->IndexFiles->lookup(ProjectJSONPath(inst->Paths, project->PublicName));
  if (!validator || (*validator)->etag != tag) return false;
  if (http::ShouldCompress(ctx.req, gzip)) http::SetGzipAnswerFields(ctx.req, ctx.writer->header());
  ctx.writer->writeHeader(304);
  return true;
}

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
  if (!ProjectHasIndexFile(*project)) {
    co_await ctx.abortWithError(404, "could not create JSON");
    co_return;
  }
  const PathsConfig& paths = inst->Paths;  // `inst` holds it for the whole request
  const std::string indexPath = ProjectJSONPath(paths, project->PublicName);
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
    info = co_await ctx.runBlocking([&]() -> IndexStat {
      auto st = platform::Stat(indexPath);
      if (!st && st.error().code == ENOENT && !GenerateProjectJSONFor(paths, folderName)) {
        return std::unexpected(IndexErrc::BuildFailed);
      }
      return statIndex();
    });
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

asio::awaitable<void> DownloadFileHandler(http::Context& ctx, int64_t chunkSize) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  const std::string projectName = ctx.param("project");
  // The parameter always begins with "/", so ".." cannot climb above it here.
  std::string rel = http::CleanPath(ctx.param("filepath"));
  if (rel.starts_with('/')) rel.erase(0, 1);

  auto project = co_await resolveRequestedProject(ctx, *inst->Projects, projectName);
  if (!project) co_return;
  const std::string projectDir = platform::JoinPath({inst->Paths.SyncRoot, project->InternalName});
  if (!SecureJoin(projectDir, rel)) {
    co_await ctx.abortWithError(403, "invalid path");
    co_return;
  }
  const std::string target = project->InternalName + "/" + RootRelative(rel);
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

// ---- admin write endpoints ----

namespace {

// "path" and "name" joined with the host separator and cleaned.
std::string joinRel(std::string_view path, std::string_view name) {
  return platform::CleanPath(platform::JoinPath({path, name}));
}

asio::awaitable<void> answerObject(http::Context& ctx, unsigned status, boost::json::object obj) {
  const std::string body = json::Write(obj);
  // With its length declared, the answer is complete for the client as soon as
  // it is flushed, while the re-indexing goes on (a compressed answer drops it).
  ctx.writer->header().set("Content-Length", std::to_string(body.size()));
  co_await ctx.json(status, body);
}

asio::awaitable<void> reindex(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, std::vector<std::string> names);

// The form of an admin write; nothing once a body over its cap has been
// answered 413. A body that is no form reads as an empty one (every field "").
asio::awaitable<std::optional<http::Form>> readWriteForm(http::Context& ctx) {
  http::FormLimits limits;
  auto form = co_await http::ReadForm(ctx, limits);
  if (!form && form.error().tooLarge) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return std::nullopt;
  }
  if (!form) co_return http::Form{};
  co_return std::move(*form);
}

// Answers a successful change, then re-indexes the touched project folders.
asio::awaitable<void> answerThenReindex(http::Context& ctx, const std::shared_ptr<InstanceRuntime>& inst, unsigned status,
                                        boost::json::object answer, std::vector<std::string> touched) {
  co_await answerObject(ctx, status, std::move(answer));
  co_await reindex(ctx, inst, std::move(touched));
}

// Runs the re-indexing of `names` on the worker pool; the answer is already out.
asio::awaitable<void> reindex(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  if (names.empty()) co_return;
  // The answer must reach the client now, not after the re-indexing.
  (void)co_await ctx.writer->flush();
  co_await ctx.runBlocking([&] { reindexProjectsAndNotify(inst, names); });
}

// Runs the storage change `op` on the worker pool. Its error text is answered
// 400; success is answered `status` with `answer`, then the touched project
// folders are re-indexed.
template <class Op>
asio::awaitable<void> changeThenAnswer(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, Op op,
                                       unsigned status, boost::json::object answer,
                                       std::vector<std::string> touched) {
  std::expected<void, std::string> done = co_await ctx.runBlocking(op);
  if (!done) {
    co_await ctx.abortWithError(400, done.error());
    co_return;
  }
  co_await answerThenReindex(ctx, inst, status, std::move(answer), std::move(touched));
}

}  // namespace

asio::awaitable<void> MkDirHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  auto body = co_await ctx.readBody(ctx.bodyLimits().json);
  if (!body && body.error() == boost::beast::http::error::body_limit) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return;
  }
  std::optional<std::string> path;
  std::optional<std::string> dir;
  bool ok = false;
  if (body) {
    if (auto obj = json::ParseObjectBody(*body)) {
      auto p = json::GetString(*obj, "path");
      auto d = json::GetString(*obj, "dirname");
      if (p && d) {
        ok = true;
        path = *p;
        dir = *d;
      }
    }
  }
  if (!ok) {
    co_await ctx.abortWithError(400, "invalid json");
    co_return;
  }
  const std::string syncRoot = inst->Paths.SyncRoot;
  const std::string dirname = dir.value_or("");
  if (!path.value_or("").empty()) {
    const std::string rel = joinRel(*path, dirname);
    auto op = [&] { return Mkdir(syncRoot, rel); };
    boost::json::object answer{{"created", rel}};
    std::vector<std::string> touched{firstSegment(rel)};
    co_await changeThenAnswer(ctx, inst, op, 201, std::move(answer), std::move(touched));
    co_return;
  }
  auto op = [&] {
    auto r = Mkdir(syncRoot, dirname);
    if (r) {
      // A new project gets its standard layout; these may fail without consequence.
      (void)Mkdir(syncRoot, platform::JoinPath({dirname, "content", "cars"}));
      (void)Mkdir(syncRoot, platform::JoinPath({dirname, "content", "tracks"}));
    }
    return r;
  };
  boost::json::object answer{{"created", dirname}};
  std::vector<std::string> touched{dirname};
  co_await changeThenAnswer(ctx, inst, op, 201, std::move(answer), std::move(touched));
}

namespace {

// The error text of a part whose path `rel` was refused.
std::string invalidPath(const std::string& rel) { return "invalid path " + rel; }

}  // namespace

UploadOutcome SaveUploadParts(const std::string& syncRoot, const std::string& prefix,
                              const std::vector<http::FilePart>& files, int64_t limit) {
  UploadOutcome o;
  auto root = platform::Root::Open(syncRoot);
  for (const auto& part : files) {
    // Only the last element of the client's file name counts.
    std::string name = part.filename;
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
    const std::string rel = prefix.empty() ? name : joinRel(prefix, name);
    // A name that is no file name ("", "." or "..") would make the target
    // folder itself, or its parent, the file to write.
    if (name.empty() || name == "." || name == ".." || !SecureJoin(syncRoot, rel)) {
      o.errors.push_back(invalidPath(rel));
      continue;
    }
    if (!root) {
      o.errors.push_back(root.error().text());
      continue;
    }
    const std::string target = RootRelative(rel);
    // Refused before anything is written: a path that leads out of the sync
    // root through a link, and a folder standing where the file would go.
    if (auto st = root->lstat(target); !st && st.error().outside) {
      o.errors.push_back(invalidPath(rel));
      continue;
    } else if (st && st->type == platform::EntryType::Directory) {
      o.errors.push_back(platform::MakePathError("open", root->full(target), EISDIR).text());
      continue;
    }
    if (auto r = root->mkdirAll(platform::DirName(target)); !r) {
      o.errors.push_back(r.error().outside ? invalidPath(rel) : r.error().text());
      continue;
    }
    if (part.size > static_cast<uint64_t>(limit)) {
      o.errors.push_back("file too large " + name);
      continue;
    }
    if (auto r = SaveUploadedFile(*root, part, target); !r) {
      o.errors.push_back(r.error().outside ? invalidPath(rel) : r.error().text());
      continue;
    }
    ++o.saved;
    o.touched.push_back(firstSegment(rel));
  }
  return o;
}

asio::awaitable<void> UploadHandler(http::Context& ctx, int64_t maxUploadSize) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  if (form->kind != http::FormKind::Multipart) {
    co_await ctx.abortWithError(400, "invalid multipart");
    co_return;
  }
  std::string prefix = form->value("path");
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  prefix = platform::CleanPath(prefix);
  if (prefix == ".") prefix.clear();
  const auto& files = form->files("files");
  if (files.empty()) {
    co_await ctx.abortWithError(400, "no files");
    co_return;
  }
  const int64_t limit = maxUploadSize;
  const std::string syncRoot = inst->Paths.SyncRoot;

  UploadOutcome out = co_await ctx.runBlocking([&] { return SaveUploadParts(syncRoot, prefix, files, limit); });
  boost::json::array errors;
  for (const auto& e : out.errors) errors.emplace_back(e);
  boost::json::object answer{{"errors", std::move(errors)}, {"saved", out.saved}};
  co_await answerThenReindex(ctx, inst, 201, std::move(answer), std::move(out.touched));
}

asio::awaitable<void> DeleteHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  const std::string path = form->value("path");
  const std::string target = form->value("target");
  if (target.empty()) {
    co_await ctx.abortWithError(400, "no target");
    co_return;
  }
  const std::string rel = joinRel(path, target);
  const std::string syncRoot = inst->Paths.SyncRoot;
  auto op = [&] { return DeletePath(syncRoot, rel); };
  boost::json::object answer{{"deleted", rel}};
  std::vector<std::string> touched{firstSegment(rel)};
  co_await changeThenAnswer(ctx, inst, op, 200, std::move(answer), std::move(touched));
}

asio::awaitable<void> RenameHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  const std::string path = form->value("path");
  const std::string oldName = form->value("old_name");
  const std::string newName = form->value("new_name");
  if (oldName.empty() || newName.empty()) {
    co_await ctx.abortWithError(400, "missing fields");
    co_return;
  }
  const std::string oldRel = joinRel(path, oldName);
  const std::string newRel = joinRel(path, newName);
  const std::string syncRoot = inst->Paths.SyncRoot;
  auto op = [&] { return RenamePath(syncRoot, oldRel, newRel); };
  const std::string a = firstSegment(oldRel);
  const std::string b = firstSegment(newRel);
  std::vector<std::string> touched = a == b ? std::vector<std::string>{a} : std::vector<std::string>{a, b};
  boost::json::object answer{{"renamed", oldRel + " -> " + newRel}};
  co_await changeThenAnswer(ctx, inst, op, 200, std::move(answer), std::move(touched));
}

asio::awaitable<void> HealthHandler(http::Context& ctx) {
  co_await ctx.json(200, R"({"status":"ok"})");
}

// ---- client headers ----

std::string getClientID(std::string_view headerValue) { return std::string(platform::TrimSpace(headerValue)); }

std::optional<bool> parseOptBoolHeader(std::string_view headerValue) {
  const std::string_view v = platform::TrimSpace(headerValue);
  if (v.empty()) return std::nullopt;
  const std::string word = platform::ToLower(v);
  if (word == "1" || word == "true" || word == "yes" || word == "ja") return true;
  if (word == "0" || word == "false" || word == "no" || word == "nein") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(std::string_view headerValue) {
  std::string_view v = platform::TrimSpace(headerValue);
  if (v.empty()) return std::nullopt;
  // A given list even when nothing is left: "," clears the stored series.
  std::vector<std::string> out;
  while (true) {
    const size_t comma = v.find(',');
    const std::string_view piece = platform::TrimSpace(v.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string getClientID(const http::Request& req) {
  const std::string v = req.header(kHeaderClientID);
  return getClientID(std::string_view(v));
}

std::optional<bool> parseOptBoolHeader(const http::Request& req, std::string_view name) {
  const std::string v = req.header(name);
  return parseOptBoolHeader(std::string_view(v));
}

std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(const http::Request& req) {
  const std::string v = req.header(kHeaderAutoSyncSeries);
  return parseAutoSyncSeriesHeader(std::string_view(v));
}

// ---- client endpoints ----

std::expected<clientPingReq, std::string> parseClientPingReq(std::string_view body) {
  auto obj = json::ParseObjectBody(body);
  if (!obj) return std::unexpected(obj.error().message);
  clientPingReq req;
  std::optional<std::string> failure;
  auto text = [&](std::string_view name, std::string& into) {
    auto v = json::GetString(*obj, name);
    if (!v) {
      failure = v.error().message;
    } else if (*v) {
      into = std::move(**v);
    }
  };
  auto flag = [&](std::string_view name, std::optional<bool>& into) {
    auto v = json::GetBool(*obj, name);
    if (!v) {
      failure = v.error().message;
    } else {
      into = *v;
    }
  };
  text("client_id", req.ClientID);
  text("version", req.Version);
  text("platform", req.Platform);
  text("language", req.Language);
  text("ts", req.TS);
  flag("autostart", req.Autostart);
  flag("auto_sync_enabled", req.AutoSyncEnabled);
  if (auto series = json::GetStringList(*obj, "auto_sync_series"); !series) {
    failure = series.error().message;
  } else {
    req.AutoSyncSeries = std::move(*series);
  }
  flag("configured", req.Configured);
  if (failure) return std::unexpected(*failure);
  // The registry's limits apply to the bytes as sent: the readers above turn
  // invalid UTF-8 into U+FFFD, which would hide it and change the length.
  auto raw = [&](std::string_view name) {
    const boost::json::value* v = json::FindField(*obj, name);
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  std::vector<std::string> rawSeries;
  if (const boost::json::value* v = json::FindField(*obj, "auto_sync_series"); v != nullptr && v->is_array()) {
    for (const boost::json::value& e : v->get_array()) {
      rawSeries.emplace_back(e.is_string() ? std::string_view(e.get_string()) : std::string_view());
    }
  }
  if (auto ok = CheckClientFields({{"client_id", raw("client_id")},
                                   {"version", raw("version")},
                                   {"platform", raw("platform")},
                                   {"language", raw("language")},
                                   {"ts", raw("ts")}},
                                  rawSeries);
      !ok) {
    return std::unexpected(ok.error());
  }
  return req;
}

http::asio::awaitable<void> ClientPingHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::shared_ptr<ClientStore> store = inst->Clients;
  if (!store) {
    co_await ctx.abortWithError(500, "clients store not available");
    co_return;
  }
  auto body = co_await ctx.readBody(ctx.bodyLimits().json);
  if (!body && body.error() == boost::beast::http::error::body_limit) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return;
  }
  std::expected<clientPingReq, std::string> req = std::unexpected(std::string("unreadable body"));
  if (body) req = parseClientPingReq(*body);
  if (!req || req->ClientID.empty()) {
    co_await ctx.abortWithError(400, "invalid json or client_id");
    co_return;
  }
  // The answer waits for the journal write; no thread waits with it. Locals,
  // not temporaries, in the co_await expression (g++ 12).
  const http::asio::any_io_executor pool = ctx.blockingExecutor();
  std::string ip = ClientIP(ctx.req);
  const std::expected<void, ClientStoreError> saved = co_await store->AsyncPing(pool, std::move(ip), std::move(*req));
  if (!saved && saved.error().code == ClientStoreErrc::Refused) {
    co_await ctx.abortWithError(400, "invalid json or client_id");
    co_return;
  }
  if (!saved) {
    co_await ctx.abortWithError(500, "could not store client ping");
    co_return;
  }
  ctx.writer->writeHeader(204);
}

http::asio::awaitable<void> DeleteClientHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::shared_ptr<ClientStore> store = inst->Clients;
  if (!store) {
    co_await ctx.abortWithError(500, "clients store not available");
    co_return;
  }
  const std::string raw = ctx.param("id");
  const std::string id(platform::TrimSpace(raw));
  if (id.empty()) {
    co_await ctx.abortWithError(400, "missing client id");
    co_return;
  }
  const http::asio::any_io_executor pool = ctx.blockingExecutor();
  const std::expected<bool, std::string> found = co_await store->AsyncDelete(pool, id);
  if (!found) {
    co_await ctx.abortWithError(500, "could not delete client");
    co_return;
  }
  if (!*found) {
    co_await ctx.abortWithError(404, "client not found");
    co_return;
  }
  const std::string text = json::Write(boost::json::object{{"deleted", id}});
  co_await ctx.json(200, text);
}

}  // namespace syncsrv
