// The operator's routes: /health, the JSON host metrics and the /metrics scrape.
#pragma once

#include "host_metrics.hpp"
#include "http/context.hpp"
#include "prometheus.hpp"

#include <memory>

namespace syncsrv {

// GET /health: {"status":"ok"} while the process serves.
http::asio::awaitable<void> HealthHandler(http::Context& ctx);

// GET "/health/system-metrics" and "/infra/system-metrics": a sample of
// `collector` (made at start-up, so that the first answer has a reference
// sample), 200 with the no-cache headers.
http::asio::awaitable<void> HealthSystemMetricsHandler(http::Context& ctx,
                                                       std::shared_ptr<healthMetricsCollector> collector);

// GET /status: the request's instance as an operator sees it, one JSON
// object: "feed" (revision and the latest changes with their times, newest
// first), "host" (a sample of `collector`, as the system-metrics route gives
// it), "instance" (its id) and "projects" (public name, protected or not, the
// stored index's files, bytes and time, a build running or not). Never a
// password, nor a folder name that holds one. 200 with the no-cache headers.
http::asio::awaitable<void> StatusHandler(http::Context& ctx, std::shared_ptr<healthMetricsCollector> collector);

// GET /metrics: the exposition of `metrics`.
[[nodiscard]] http::Handler MetricsHandler(std::shared_ptr<const ServerMetrics> metrics);

}  // namespace syncsrv
