// The HTTP surface: the route table, the chain every request passes, and the
// request handlers.
#pragma once

#include "http/context.hpp"
#include "http/router.hpp"
#include "runtime.hpp"

#include <memory>
#include <ostream>

namespace syncsrv {

// The router with the chain-wide middleware (instance routing, recovery
// reporting to `log`, compression) and every route registered.
[[nodiscard]] std::unique_ptr<http::Router> NewRouter(std::shared_ptr<Runtime> rt, std::ostream& log);

// Registers the route table on `router`; chain-wide middleware must be installed first.
void RegisterRoutes(http::Router& router);

// The request's instance; when there is none, answers 500 and returns null.
http::asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx);

http::asio::awaitable<void> HealthHandler(http::Context& ctx);

}  // namespace syncsrv
