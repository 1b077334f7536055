// The client's command line, the server address and the rule that decides
// which index paths may be written below the sync folder. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// The folder below DIR that holds the client's own state; never synced into.
inline constexpr std::string_view kStateDirName = ".syncsrv-client";

struct Options {
  std::string url;
  std::string project;
  std::string dir;
  std::string host;      // Host header; empty: the URL's host
  std::string password;  // X-Project-Password; empty: none sent
  std::string clientId;  // empty: the one kept in the state dir
  bool watch = false;
  bool deleteExtra = false;
  int jobs = 4;
  bool json = false;
  bool help = false;
};

// Parses the arguments after the program name: three positional arguments and
// "--name value" / "--name=value" options in any order. The error is one line.
[[nodiscard]] std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
[[nodiscard]] std::string Usage();

// "http://host[:port][/]": host (brackets removed for IPv6) and port ("80" by default).
struct ServerAddress {
  std::string host;
  std::string port;
  std::string hostHeader;  // host[:port] as the URL wrote it
};
[[nodiscard]] std::expected<ServerAddress, std::string> ParseServerUrl(std::string_view url);

// Why an index path must not be written below DIR, or nothing when it may.
// Refused: empty, NUL, absolute, backslash, "." or ".." elements, empty
// elements, and anything inside the state folder.
[[nodiscard]] std::expected<void, std::string> CheckIndexPath(std::string_view rel);

// `path` with every byte outside the unreserved set and "/" percent-encoded, for a request target.
[[nodiscard]] std::string EncodePath(std::string_view path);

}  // namespace client
