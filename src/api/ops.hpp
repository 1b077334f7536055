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

// GET /metrics: the exposition of `metrics`.
[[nodiscard]] http::Handler MetricsHandler(std::shared_ptr<const ServerMetrics> metrics);

}  // namespace syncsrv
