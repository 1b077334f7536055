// The admin write routes: mkdir, upload, delete and rename, each followed by
// the re-indexing of the projects it touched.
#pragma once

#include "http/context.hpp"
#include "http/forms.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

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

// The top-level folder a sync-root-relative request path belongs to ("" for none);
// both slash and backslash separate.
[[nodiscard]] std::string firstSegment(std::string_view path);

}  // namespace syncsrv
