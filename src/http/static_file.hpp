// Serving a file's bytes with conditional requests (RFC 7232) and byte ranges
// (RFC 7233): the pure rules for dates, validators and ranges, and the
// coroutines that answer from an open file or a path.
#pragma once

#include "http/context.hpp"
#include "platform/file.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A file's modification time; nullopt when unknown. Unknown and the Unix epoch
// both count as "no time": no Last-Modified, date conditions ignored.
using ModTime = std::optional<std::chrono::system_clock::time_point>;

// The time `nanos` nanoseconds after 1970-01-01T00:00:00Z.
[[nodiscard]] ModTime ModTimeFromUnixNanos(int64_t nanos);

// IMF-fixdate in UTC, truncated to the second: "Tue, 14 Nov 2023 22:13:20 GMT".
[[nodiscard]] std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Parses IMF-fixdate, RFC 850 ("Tuesday, 14-Nov-23 22:13:20 GMT") or asctime
// ("Tue Nov 14 22:13:20 2023"), the whole text; nullopt when none fits.
[[nodiscard]] std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

// One satisfiable byte range (length > 0) of a representation.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
  // "bytes first-last/size" for the Content-Range header.
  [[nodiscard]] std::string contentRange(uint64_t size) const;
};

enum class RangeError { Invalid, NoOverlap };

// A Range header with more ranges than this is served as if it had none.
inline constexpr size_t kMaxRanges = 100;

// The plain-text message a client gets for `e`.
[[nodiscard]] std::string_view RangeErrorMessage(RangeError e);

// The ranges of a Range header for content of `size` bytes, in request order.
// Empty header: no ranges. Syntax errors: Invalid. Ranges that start at or
// past the end are dropped; NoOverlap when all were dropped.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, uint64_t size);

// Answer of one conditional header: absent (or not applicable), true or false.
enum class Cond { None, True, False };

// If-Match against the response's ETag: strong comparison, lists, "*".
[[nodiscard]] Cond CheckIfMatch(std::string_view ifMatch, std::string_view etag);
// If-Unmodified-Since at one-second precision; None for no time or a bad date.
[[nodiscard]] Cond CheckIfUnmodifiedSince(std::string_view ifUnmodifiedSince, ModTime modtime);
// If-None-Match against the response's ETag: weak comparison, lists, "*"; False on a match.
[[nodiscard]] Cond CheckIfNoneMatch(std::string_view ifNoneMatch, std::string_view etag);
// If-Modified-Since for GET and HEAD at one-second precision; False when not modified.
[[nodiscard]] Cond CheckIfModifiedSince(std::string_view method, std::string_view ifModifiedSince, ModTime modtime);
// If-Range for GET and HEAD: an entity tag compared strongly, or a date equal to modtime.
[[nodiscard]] Cond CheckIfRange(std::string_view method, std::string_view ifRange, std::string_view etag,
                                ModTime modtime);

// What the conditional headers of a request decide, combined in the order of
// RFC 7232 section 6: status 304 or 412 to answer at once, or 0 to go on with
// `range` (the Range header, emptied when If-Range fails).
struct Preconditions {
  unsigned status = 0;
  std::string range;
};
[[nodiscard]] Preconditions CheckPreconditions(const Request& req, std::string_view etag, ModTime modtime);

// Answers `status` with "message\n" as text/plain (nosniff), without any
// Content-Length set so far; other headers stay.
asio::awaitable<void> PlainTextError(Context& ctx, unsigned status, std::string_view message);

// PlainTextError that first drops Cache-Control, Content-Encoding, ETag and
// Last-Modified: validators of the file must not describe an error text.
asio::awaitable<void> ServeFileError(Context& ctx, unsigned status, std::string_view message);

// Answers a GET or HEAD with `size` bytes of the open regular file `fd`,
// honouring conditional and range headers against the response's ETag and
// `modtime`; the Content-Type comes from the response, the extension of `name`
// or the first bytes. The body is sent with the writer's sendFile. The caller
// keeps `fd` open until this returns; `name` must outlive the call.
asio::awaitable<void> ServeContent(Context& ctx, std::string_view name, ModTime modtime, platform::FileHandle fd, uint64_t size);

// The one mapping from a failed file operation to a status: 404 when the file
// is missing (or no regular file), 403 when access is denied, 500 otherwise.
// Routes word the answer their own way (ServeFile in plain text, the download
// route in JSON), keyed by this status.
[[nodiscard]] unsigned FileErrorStatus(platform::FileErrorKind kind);

// Opens `path` and serves it with ServeContent. Plain-text errors: 404 when it
// does not exist or is a directory, 403 when access is denied, 500 otherwise.
asio::awaitable<void> ServeFile(Context& ctx, const std::string& path);

}  // namespace http
