// The guard on the admin write routes, and the client-address rule shared by
// every place that checks or records where a request came from.
#pragma once

#include "config.hpp"
#include "http/context.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace syncsrv {

// Middleware for the admin group under the settings of `config`: 503 without
// one, loopback-only when configured, shared token compared in constant time.
http::Handler AdminWriteMiddleware(std::shared_ptr<const Config> config);

// The request's client address: the peer, or, when the peer is a loopback
// proxy, the forwarded address it names (X-Forwarded-For, then X-Real-IP).
[[nodiscard]] std::string ClientIP(const http::Request& req);

// True for 127.0.0.0/8 (also IPv4-mapped IPv6) and ::1; false when not an IP.
[[nodiscard]] bool IsLoopbackIP(std::string_view ip);

// Equality that takes the same time whatever the position of the first difference.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace syncsrv
