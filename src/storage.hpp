// Storage below an instance's sync root.
#pragma once

#include "project_access.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class FilePart;
}  // namespace http

namespace syncsrv {

// The public names of ListProjectDescriptors(syncRoot), in its order, or its failure.
[[nodiscard]] std::expected<std::vector<std::string>, ProjectError> ListProjects(std::string_view syncRoot);

// Confines the request path `rel` (slash or backslash separated) to `base`: the
// absolute, cleaned joined path, or "path outside base" (also when either
// holds a NUL byte). The base itself is a valid result; the test is lexical
// (links below the base are not resolved).
[[nodiscard]] std::expected<std::string, std::string> SecureJoin(std::string_view base, std::string_view rel);

// Creates the confined folder `rel` with its parents (0755).
[[nodiscard]] std::expected<void, std::string> Mkdir(std::string_view base, std::string_view rel);

// Writes an uploaded file to `dest` (already confined; its folder exists). The
// content goes to a temporary file beside it that replaces `dest` only when
// complete, so a failed upload never leaves a partial or damaged file.
[[nodiscard]] std::expected<void, std::string> SaveUploadedFile(const http::FilePart& part, const std::string& dest);

// Deletes the confined file, or folder with everything below it. The base
// itself is refused like a path outside it.
[[nodiscard]] std::expected<void, std::string> DeletePath(std::string_view base, std::string_view rel);

// Renames one confined path to another, replacing an existing file. Neither may
// be the base itself.
[[nodiscard]] std::expected<void, std::string> RenamePath(std::string_view base, std::string_view oldRel,
                                                         std::string_view newRel);

}  // namespace syncsrv
