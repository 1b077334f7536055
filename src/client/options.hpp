// The client's command line, the server address, redirects it may follow, the
// project's public name and the rule that decides which index paths may be
// written below the sync folder. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// The folder below DIR that holds the client's own state; never synced into.
inline constexpr std::string_view kStateDirName = ".syncsrv-client";

// Bounds on what one server may make the client do; every one a flag.
struct TransferLimits {
  // From opening the connection to the end of an answer's head (a long poll adds its wait).
  std::chrono::seconds headTimeout{60};
  // An answer body that brings fewer than minRateBytes within minRateWindow is
  // abandoned (a download then resumes on its next attempt).
  int64_t minRateBytes = 1024;
  std::chrono::seconds minRateWindow{60};
  // File lists with more entries are refused.
  int64_t maxEntries = 10'000'000;
};

struct Options {
  std::string url;
  std::string project;
  std::string dir;
  std::string host;      // Host header; empty: the URL's host
  std::string password;  // X-Project-Password; empty: none sent
  std::string clientId;  // empty: the one kept in the state dir
  std::string caFile;    // trusted for https instead of the system's store; empty: the system's
  TransferLimits limits;
  bool watch = false;
  bool deleteExtra = false;
  bool delta = true;
  int jobs = 4;
  bool json = false;
  bool help = false;
};

// Parses the arguments after the program name: three positional arguments and
// "--name value" / "--name=value" options in any order. The error is one line.
[[nodiscard]] std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
[[nodiscard]] std::string Usage();

// "http[s]://host[:port]": host (brackets removed for IPv6) and port (80 or 443 by default).
struct ServerAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;  // host[:port] as the URL wrote it
};
// The server URL of the command line: nothing after the authority but an optional "/".
[[nodiscard]] std::expected<ServerAddress, std::string> ParseServerUrl(std::string_view url);

// Where a redirect's Location leads: an absolute http(s) URL, or a path on
// the server that answered (`from`). The target is the path with its query.
struct RedirectTarget {
  ServerAddress address;
  std::string target;
};
[[nodiscard]] std::expected<RedirectTarget, std::string> ParseLocation(std::string_view location,
                                                                      const ServerAddress& from);

// Why a redirect from `from` to `to` must not be followed, or nothing: the host
// must be one of `sameHost` (letter case aside), and https never leads to http.
[[nodiscard]] std::expected<void, std::string> CheckRedirect(const ServerAddress& from, const ServerAddress& to,
                                                             const std::vector<std::string>& sameHost);

// The host part of a Host header value ("[::1]:80" gives "::1", "a.org:80" gives "a.org").
[[nodiscard]] std::string HostOfHeader(std::string_view hostHeader);

// The name under which the server's change feed reports a project that the
// user may have named by its folder: a name "P_W_" (W without "_", both
// non-empty) is reported as P; any other name as itself.
[[nodiscard]] std::string PublicProjectName(std::string_view name);

// Why an index path must not be written below DIR, or nothing when it may.
// Refused: empty, NUL, absolute, backslash, "." or ".." elements, empty
// elements, and anything inside the state folder.
[[nodiscard]] std::expected<void, std::string> CheckIndexPath(std::string_view rel);

// `path` with every byte outside the unreserved set and "/" percent-encoded, for a request target.
[[nodiscard]] std::string EncodePath(std::string_view path);

}  // namespace client
