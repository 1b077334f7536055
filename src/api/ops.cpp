#include "api/ops.hpp"

#include <string>

namespace syncsrv {

http::asio::awaitable<void> HealthHandler(http::Context& ctx) {
  co_await ctx.json(200, R"({"status":"ok"})");
}

http::asio::awaitable<void> HealthSystemMetricsHandler(http::Context& ctx,
                                                       std::shared_ptr<healthMetricsCollector> collector) {
  // The reads are quick but blocking file and system calls; keep them off the io threads.
  HealthSystemMetrics m = co_await ctx.runBlocking([&] { return collector->snapshot(); });
  const std::string body = HealthSystemMetricsJSON(m);
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, body);
}

http::Handler MetricsHandler(std::shared_ptr<const ServerMetrics> metrics) {
  return [metrics](http::Context& ctx) -> boost::asio::awaitable<void> {
    // Off the io thread: counting the open descriptors walks a directory as
    // long as the connection count.
    const ServerMetrics* m = metrics.get();  // the handler keeps it alive
    const std::string text = co_await ctx.runBlocking([m] { return m->Render(); });
    http::SetNoCache(ctx.writer->header());
    co_await ctx.send(200, "text/plain; version=0.0.4; charset=utf-8", text);
  };
}

}  // namespace syncsrv
