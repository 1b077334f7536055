/*
 * Assembles the router and binds each path to its handler. NewRouter installs the shared
 * middleware, supplies missing metrics objects and has RegisterRoutes fill the table, then adds
 * the file-list shortcut and passes the finished route patterns to the metrics. RegisterRoutes
 * reduces the size settings to values the handlers capture, and also sets how reindexing cuts
 * files, an effect that reaches beyond the router.
 */
#include "api/routes.hpp"

#include "api/changes.hpp"
#include "api/client_routes.hpp"
#include "api/chunks.hpp"
#include "api/ops.hpp"
#include "api/read.hpp"
#include "api/write.hpp"
#include "auth_admin.hpp"
#include "http/compression.hpp"
#include "http/middleware.hpp"
#include "platform/limits.hpp"

namespace syncsrv {

std::unique_ptr<http::Router> NewRouter(std::shared_ptr<Runtime> rt, std::shared_ptr<const Config> config,
                                        std::ostream& log, std::shared_ptr<healthMetricsCollector> metrics,
                                        std::shared_ptr<ServerMetrics> serverMetrics) {
  auto router = std::make_unique<http::Router>();
  router->use(InstanceRoutingMiddleware(rt));
  router->use(http::Recovery(log));
  // The file-list shortcut gets these same options, so its 304 carries the compression fields the
  // chain would have set.
  http::GzipOptions gzip{http::DefaultGzipExcludedExtensions(), {"/download_file", "/changes"}};
  router->use(http::Gzip(gzip));
  if (!metrics) metrics = newHealthMetricsCollector();
  if (!serverMetrics) serverMetrics = std::make_shared<ServerMetrics>();
  serverMetrics->setRuntime(rt);
  RegisterRoutes(*router, std::move(config), std::move(metrics), serverMetrics);
  // A client revalidating an unchanged index is the most common request:
  // answered before the chain, with no frame per middleware.
  router->setQuickAnswer("GET", "/file_list/*project", FileListQuickAnswer(rt, std::move(gzip)));
  // Has to follow RegisterRoutes, since the patterns are read from the filled table.
  serverMetrics->setRoutes(router->routePatterns());
  return router;
}

void RegisterRoutes(http::Router& r, std::shared_ptr<const Config> config,
                    std::shared_ptr<healthMetricsCollector> metrics,
                    std::shared_ptr<const ServerMetrics> serverMetrics) {
  // Settings are read once here and handed to the handlers as values.
  const int64_t chunkSize = config && config->File.ChunkSize > 0 ? config->File.ChunkSize : 65536;
  // A configured limit of zero or less also becomes 2147483648, so 0 does not reach the upload
  // handler.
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
  if (config && config->Delta.Enabled) {
    ChunkRouteSettings delta;
    delta.minFileSize = config->Delta.MinFileSize;
    const auto& d = config->Delta;
    // Checked before the narrowing casts below: 4294967297 would otherwise turn into 1 as a
    // uint32_t.
    const auto fits = [](int64_t v) { return v > 0 && v <= INT32_MAX; };
    // All three sizes are taken or none, so one unusable value leaves the default set whole
    // instead of mixing it with configured sizes.
    if (fits(d.MinChunkSize) && fits(d.AvgChunkSize) && fits(d.MaxChunkSize)) {
      delta.params = ChunkParams{static_cast<uint32_t>(d.MinChunkSize), static_cast<uint32_t>(d.AvgChunkSize),
                                 static_cast<uint32_t>(d.MaxChunkSize)};
    }
    if (!platform::ValidChunkParams(delta.params)) delta.params = ChunkParams{};
    // Set after the fallback above, so reindexing and the chunk route work with the same minimum
    // size and parameters.
    SetReindexCutting(ReindexCutting{delta.minFileSize, delta.params});
    r.handle("GET", "/file_chunks/:project/*filepath",
             // A cut keeps two cores busy (the cut and the whole digest beside it).
             {FileChunksHandler(delta, std::make_shared<ChunkListCache>(
                                           64u << 20, static_cast<unsigned>(std::max<int64_t>(
                                                          1, platform::AvailableProcessors() / 2))))});
  }

  // Must stay above the guard, which takes `config` by move: a moved-from shared_ptr is null, so
  // this test would then clear the cutting even with delta enabled.
  if (!config || !config->Delta.Enabled) SetReindexCutting(std::nullopt);

  // The admin group: its guard runs after the chain-wide middleware.
  auto guard = AdminWriteMiddleware(std::move(config));
  // The guard is copied into each route's list ahead of the handler; an admin route added without
  // it would be open like those above.
  r.handle("POST", "/mkdir", {guard, MkDirHandler});
  r.handle("POST", "/upload", {guard, upload});
  r.handle("POST", "/delete", {guard, DeleteHandler});
  r.handle("POST", "/rename", {guard, RenameHandler});
  r.handle("GET", "/clients", {guard, ListClientsHandler});
  r.handle("DELETE", "/clients/:id", {guard, DeleteClientHandler});
  r.handle("GET", "/status", {guard, [metrics](http::Context& ctx) { return StatusHandler(ctx, metrics); }});
  // Monitoring: an operator's view of the whole process, behind the same
  // guard as the write routes.
  if (serverMetrics) r.handle("GET", "/metrics", {guard, MetricsHandler(std::move(serverMetrics))});
}

}  // namespace syncsrv
