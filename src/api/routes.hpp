// The HTTP surface: the route table, the chain every request passes, and the
// request handlers.
#pragma once

#include "http/compression.hpp"
#include "http/context.hpp"
#include "http/forms.hpp"
#include "http/router.hpp"
#include "changefeed.hpp"
#include "clients.hpp"
#include "host_metrics.hpp"
#include "prometheus.hpp"
#include "platform/root.hpp"
#include "project_access.hpp"
#include "runtime.hpp"

#include <memory>
#include <optional>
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

// The request's instance; when there is none, answers 500 and returns null.
http::asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx);

http::asio::awaitable<void> HealthHandler(http::Context& ctx);
http::asio::awaitable<void> ChangesHandler(http::Context& ctx);
http::asio::awaitable<void> ListProjectsHandler(http::Context& ctx);
http::asio::awaitable<void> ListProjectsMetaHandler(http::Context& ctx);
http::asio::awaitable<void> FileListHandler(http::Context& ctx);
// The 304 FileListHandler would give, decided without awaiting anything; false
// (with nothing written) for every other answer.
bool FileListNotModified(Runtime& rt, const http::GzipOptions& gzip, http::Context& ctx,
                         const http::Router::Match& m);
// Downloads fall back to a stream of `chunkSize` bytes per write when the open
// file's metadata cannot be read.
http::asio::awaitable<void> DownloadFileHandler(http::Context& ctx, int64_t chunkSize);

// The body of a /changes answer: the snapshot's projects (for a full resync
// without any, the filter's names or else every project, sorted), whether each
// needs a password, and the server time.
[[nodiscard]] std::string ChangesAnswerBody(ChangeSnapshot snap, const ProjectFilter& filter,
                                            const std::vector<ProjectDescriptor>& descriptors, int64_t serverTimeNanos);

// A project listing's JSON body and the text its tag is computed from.
struct ListingAnswer {
  std::string tagInput;
  std::string body;
};
// /list_projects: the public names, sorted. /list_projects_meta: name and
// password flag of each, in listing order.
[[nodiscard]] ListingAnswer ProjectNamesListing(const std::vector<ProjectDescriptor>& projects);
[[nodiscard]] ListingAnswer ProjectMetaListing(const std::vector<ProjectDescriptor>& projects);

// The project a read request names, with the password gate applied. When it
// gives nothing, the error answer (404, 409 or 401) has been written.
http::asio::awaitable<std::optional<ProjectDescriptor>> resolveRequestedProject(http::Context& ctx,
                                                                                ProjectListing& projects,
                                                                                const std::string& requested);
// 401 with the password-required headers; `status` is "missing" or "invalid".
http::asio::awaitable<void> writeProjectPasswordError(http::Context& ctx, const ProjectDescriptor& project,
                                                      std::string_view status);

// A download opened below the sync root, through its handle: a link that leads
// out of the root fails as outside, and only a regular file is ever opened (a
// pipe would park the thread). Blocking.
struct DownloadFile {
  std::optional<platform::Root> root;  // set once the sync root is open
  std::expected<platform::OpenedFile, platform::PathError> file = std::unexpected(platform::PathError{});
};
[[nodiscard]] DownloadFile OpenDownload(const std::string& syncRoot, const std::string& rel);

// The strong listing tag: the first 8 bytes of SHA-256(input) as quoted hex.
[[nodiscard]] std::string listingETag(std::string_view input);

http::asio::awaitable<void> MkDirHandler(http::Context& ctx);
// What an upload did: the error text of each refused part in order, the number
// saved, and the project folders touched.
struct UploadOutcome {
  std::vector<std::string> errors;
  int64_t saved = 0;
  std::vector<std::string> touched;
};
// Saves each file part below `prefix` (a cleaned sync-root-relative folder, ""
// for the root itself) under the last element of its file name; a part larger
// than `limit` bytes is refused ("file too large"). Blocking.
[[nodiscard]] UploadOutcome SaveUploadParts(const std::string& syncRoot, const std::string& prefix,
                                            const std::vector<http::FilePart>& files, int64_t limit);

// A part larger than `maxUploadSize` bytes is refused ("file too large").
http::asio::awaitable<void> UploadHandler(http::Context& ctx, int64_t maxUploadSize);
http::asio::awaitable<void> DeleteHandler(http::Context& ctx);
http::asio::awaitable<void> RenameHandler(http::Context& ctx);

// The project filter of a comma-separated "projects" value: trimmed, lower-cased
// names; no filter when the value names none.
[[nodiscard]] ProjectFilter parseProjectFilter(std::string_view raw);

// The top-level folder a sync-root-relative request path belongs to ("" for none);
// both slash and backslash separate.
[[nodiscard]] std::string firstSegment(std::string_view path);

// "since": unsigned decimal digits only; "wait": optional sign and digits, 64-bit.
[[nodiscard]] std::optional<uint64_t> parseSince(std::string_view s);
[[nodiscard]] std::optional<int64_t> parseWait(std::string_view s);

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
// DELETE /clients/:id (admin): 200 {"deleted": id}, or 400/404/500 errors.
http::asio::awaitable<void> DeleteClientHandler(http::Context& ctx);

}  // namespace syncsrv
