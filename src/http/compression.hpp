// Gzip response compression (level 1, fastest) for clients that accept it,
// except for already-compressed media by extension and for paths the caller
// excludes (downloads and long polls go out as they are).
#pragma once

#include "http/context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace http {

struct GzipOptions {
  std::vector<std::string> excludedExtensions;  // compared exactly, with letter case
  std::vector<std::string> excludedPathPrefixes;
};

// The extensions that are never compressed by default.
[[nodiscard]] std::vector<std::string> DefaultGzipExcludedExtensions();

// True when an answer to `req` is to be compressed.
[[nodiscard]] bool ShouldCompress(const Request& req, const GzipOptions& options);

// The fields a compressed answer to `req` carries before its body: the
// encoding, the Vary, and a request-side ETag echoed as a weak tag.
void SetGzipAnswerFields(const Request& req, Fields& h);

// Extension of the last segment of a slash- or backslash-separated path ("" if none).
[[nodiscard]] std::string_view PathExtension(std::string_view path);

Handler Gzip(GzipOptions options);

}  // namespace http
