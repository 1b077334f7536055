/*
 * Builds the router from chain-wide middleware and a table of routes. /health answers directly;
 * the other routes end in a placeholder that needs an instance and then answers 501, with the
 * admin guard ahead of it on the write routes.
 */
#include "handlers.hpp"

#include "auth_admin.hpp"
#include "http/compression.hpp"
#include "http/middleware.hpp"
#include "json/writer.hpp"

namespace syncsrv {

namespace asio = http::asio;

namespace {

// Routes whose handlers are not built yet answer this.
asio::awaitable<void> notImplemented(http::Context& ctx) {
  // Without an instance the 500 has already been answered, so this must stop before writing a
  // second one.
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  co_await ctx.abortWithError(501, "not implemented");
}

}  // namespace

std::unique_ptr<http::Router> NewRouter(std::shared_ptr<Runtime> rt, std::ostream& log) {
  auto router = std::make_unique<http::Router>();
  // Registered ahead of the routes because requireInstance depends on the instance this leaves in
  // the context.
  router->use(InstanceRoutingMiddleware(std::move(rt)));
  router->use(http::Recovery(log));
  router->use(http::Gzip({http::DefaultGzipExcludedExtensions(), {"/download_file", "/changes"}}));
  RegisterRoutes(*router);
  return router;
}

void RegisterRoutes(http::Router& r) {
  r.handle("GET", "/health", {HealthHandler});
  r.handle("GET", "/health/system-metrics", {notImplemented});
  r.handle("GET", "/infra/system-metrics", {notImplemented});
  r.handle("GET", "/list_projects", {notImplemented});
  r.handle("GET", "/list_projects_meta", {notImplemented});
  r.handle("GET", "/changes", {notImplemented});
  r.handle("GET", "/file_list/*project", {notImplemented});
  r.handle("GET", "/download_file/:project/*filepath", {notImplemented});
  r.handle("POST", "/client_ping", {notImplemented});

  // The admin group: its guard runs after the chain-wide middleware.
  auto guard = AdminWriteMiddleware();
  // Protection comes from listing the guard ahead of the handler, so a new write route must list
  // it too.
  r.handle("POST", "/mkdir", {guard, notImplemented});
  r.handle("POST", "/upload", {guard, notImplemented});
  r.handle("POST", "/delete", {guard, notImplemented});
  r.handle("POST", "/rename", {guard, notImplemented});
  r.handle("DELETE", "/clients/:id", {guard, notImplemented});
}

// A null result means the error answer is already written; callers just return.
asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx) {
  auto inst = instanceFromContext(ctx);
  if (!inst) co_await ctx.abortWithError(500, "instance not available");
  co_return inst;
}

asio::awaitable<void> HealthHandler(http::Context& ctx) {
  co_await ctx.json(200, R"({"status":"ok"})");
}

}  // namespace syncsrv
