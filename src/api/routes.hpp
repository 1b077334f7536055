// The HTTP surface: the chain every request passes and the route table, which
// reads as the API's table of contents. The handlers live by family beside it.
#pragma once

#include "config.hpp"
#include "host_metrics.hpp"
#include "http/router.hpp"
#include "prometheus.hpp"
#include "runtime.hpp"

#include <memory>
#include <ostream>

namespace syncsrv {

// The router with the chain-wide middleware (instance routing, recovery
// reporting to `log`, compression) and every route registered under the
// settings of `config` (null: the admin routes answer 503 "config not loaded").
// The system-metrics routes sample `metrics` (null: a collector made here);
// GET /metrics renders `serverMetrics` (null: one made here), whose routes
// are set from the table.
[[nodiscard]] std::unique_ptr<http::Router> NewRouter(std::shared_ptr<Runtime> rt,
                                                      std::shared_ptr<const Config> config, std::ostream& log,
                                                      std::shared_ptr<healthMetricsCollector> metrics = nullptr,
                                                      std::shared_ptr<ServerMetrics> serverMetrics = nullptr);

// Registers the route table on `router`; chain-wide middleware must be installed first.
void RegisterRoutes(http::Router& router, std::shared_ptr<const Config> config,
                    std::shared_ptr<healthMetricsCollector> metrics,
                    std::shared_ptr<const ServerMetrics> serverMetrics);

}  // namespace syncsrv
