// The read routes: the project listings, a project's file list (and its
// quick 304) and downloads, behind the project selection and password gate.
#pragma once

#include "http/compression.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "platform/file.hpp"
#include "platform/root.hpp"
#include "project_access.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

http::asio::awaitable<void> ListProjectsHandler(http::Context& ctx);
http::asio::awaitable<void> ListProjectsMetaHandler(http::Context& ctx);
http::asio::awaitable<void> FileListHandler(http::Context& ctx);
// The 304 FileListHandler would give, decided without awaiting anything; false
// (with nothing written) for every other answer.
bool FileListNotModified(Runtime& rt, const http::GzipOptions& gzip, http::Context& ctx,
                         const http::Router::Match& m);
// FileListNotModified as the file-list route's quick answer, for the chain
// `gzip` configures.
[[nodiscard]] http::Router::QuickAnswer FileListQuickAnswer(std::shared_ptr<Runtime> rt, http::GzipOptions gzip);
// Downloads fall back to a stream of `chunkSize` bytes per write when the open
// file's metadata cannot be read.
http::asio::awaitable<void> DownloadFileHandler(http::Context& ctx, int64_t chunkSize);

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
// The file a request names by its "project" and "filepath" parameters, through
// the project gate and confined below the project folder: the project chosen
// and the file's path from the sync root. When it gives nothing, the refusal
// (401/404/409, or 403 "invalid path") has been written.
struct ProjectFile {
  ProjectDescriptor project;
  std::string target;
};
http::asio::awaitable<std::optional<ProjectFile>> requestedProjectFile(http::Context& ctx,
                                                                      const InstanceRuntime& inst);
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

}  // namespace syncsrv
