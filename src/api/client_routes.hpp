// The client routes (POST /client_ping, GET /clients, DELETE /clients/:id) and the client
// headers a file-list request may carry.
#pragma once

#include "clients.hpp"
#include "http/context.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

// Client headers sent with file-list requests.

inline constexpr std::string_view kHeaderClientID = "X-Client-ID";
inline constexpr std::string_view kHeaderAutostart = "X-Autostart";
inline constexpr std::string_view kHeaderAutoSyncEnabled = "X-AutoSync-Enabled";
inline constexpr std::string_view kHeaderConfigured = "X-Configured";
inline constexpr std::string_view kHeaderAutoSyncSeries = "X-AutoSync-Series";

// The client id from an "X-Client-ID" value, trimmed; empty when there is none.
[[nodiscard]] std::string getClientID(std::string_view headerValue);
// A yes/no header value: 1/true/yes/ja or 0/false/no/nein in any case, trimmed;
// empty or any other word gives no value.
[[nodiscard]] std::optional<bool> parseOptBoolHeader(std::string_view headerValue);
// An "X-AutoSync-Series" value split at commas, pieces trimmed, empty ones
// dropped; empty gives no list, while a value of only commas gives an empty one.
[[nodiscard]] std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(std::string_view headerValue);

// The same, reading the first value of the request's header.
[[nodiscard]] std::string getClientID(const http::Request& req);
[[nodiscard]] std::optional<bool> parseOptBoolHeader(const http::Request& req, std::string_view name);
[[nodiscard]] std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(const http::Request& req);

// Client endpoints.

// A ping body under the common request-body rules; fails on unreadable JSON or a
// wrong type (an empty client id is the caller's check).
[[nodiscard]] std::expected<clientPingReq, std::string> parseClientPingReq(std::string_view body);

// POST /client_ping: 204 after recording the ping.
http::asio::awaitable<void> ClientPingHandler(http::Context& ctx);
// GET /clients (admin): one page of the registry in id order, each record as
// the clients file holds it beside its sync position when known, with the
// total and where the next page starts.
inline constexpr size_t kDefaultClientsPage = 500;
inline constexpr size_t kMaxClientsPage = 5000;
// A "limit" value: decimal digits naming at least 1, more than kMaxClientsPage
// taken as it; nothing for anything else.
[[nodiscard]] std::optional<size_t> parseClientsLimit(std::string_view s);
http::asio::awaitable<void> ListClientsHandler(http::Context& ctx);
// DELETE /clients/:id (admin): 200 {"deleted": id}, or 400/404/500 errors.
http::asio::awaitable<void> DeleteClientHandler(http::Context& ctx);

}  // namespace syncsrv
