// Process configuration: a YAML file with built-in defaults and environment
// overrides, read once at start-up and immutable afterwards. Also the pure
// instance-list rules (host canonicalisation, id derivation, default paths).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

// An instance's directory triple; absolute once start-up has normalised it.
struct PathsConfig {
  std::string SyncRoot;
  std::string JSONOutputDir;
  std::string LogsDir;
};

struct ServerConfig {
  std::string Host = "127.0.0.1";
  int64_t Port = 9813;
};

struct FileConfig {
  int64_t ChunkSize = 65536;
};

struct WatcherConfig {
  int64_t DebounceSeconds = 2;
};

struct SecurityConfig {
  int64_t MaxUploadSize = 2147483648;
  std::string AdminToken;
  bool AdminLocalOnly = true;
};

// Bounds on what one client may hold or send. None of them is reached by a
// well-behaved sync client; each guards the process against hostile traffic.
// A timeout of 0 (or less) turns that timeout off; 0 connections means "derived
// from the descriptor limit".
struct LimitsConfig {
  int64_t MaxHeaderBytes = 65536;          // request line and header fields together
  int64_t MaxConnections = 0;              // open client connections; more wait in the backlog
  int64_t MaxJSONBodyBytes = 1048576;      // bodies read into memory as JSON (/client_ping, /mkdir)
  int64_t MaxFormBodyBytes = 10485760;     // URL-encoded form bodies
  int64_t HeaderTimeoutSeconds = 30;       // a request head must be complete within this
  int64_t BodyIdleTimeoutSeconds = 60;     // without progress while a body is read
  int64_t SendIdleTimeoutSeconds = 60;     // without progress while an answer is written
  int64_t KeepaliveTimeoutSeconds = 75;    // between requests on a kept-alive connection
  int64_t MaxClients = 100000;             // registered clients per instance; beyond, the least recently seen go
  int64_t MaxClientRecordBytes = 8192;     // one client's entry in clients.json; larger changes are refused
};

// What the server writes about its own work. Off by default.
struct LoggingConfig {
  std::string AccessLog;  // a file, "-" for standard output; empty: no access log
};

// Delta transfer: the chunk lists of big files (GET /file_chunks).
struct DeltaConfig {
  bool Enabled = true;
  int64_t MinFileSize = 1048576;  // smaller files are fetched whole
  int64_t MinChunkSize = 8192;
  int64_t AvgChunkSize = 16384;   // a power of two
  int64_t MaxChunkSize = 65536;
};

struct RoutingConfig {
  std::string DefaultInstance;
};

struct InstanceConfig {
  std::string ID;
  std::vector<std::string> Hosts;
  PathsConfig Paths;
};

struct Config {
  PathsConfig Paths;
  ServerConfig Server;
  FileConfig File;
  WatcherConfig Watcher;
  SecurityConfig Security;
  RoutingConfig Routing;
  LimitsConfig Limits;
  LoggingConfig Logging;
  DeltaConfig Delta;
  std::vector<InstanceConfig> Instances;

  // Validated instances by id plus the trimmed default id, or the first failure's text.
  struct BuiltInstances {
    std::map<std::string, InstanceConfig> instances;
    std::string defaultID;
  };
  [[nodiscard]] std::expected<BuiltInstances, std::string> BuildInstanceConfigs() const;
};

// Reads the configuration from `configDir` (then "."), applies defaults and the
// environment, decodes and normalises. Writes the missing-file warning to stdout.
[[nodiscard]] std::expected<Config, std::string> LoadConfig(std::string_view configDir);

// Makes the non-empty members of `p` absolute and clean against the working
// directory, except that an absolute LogsDir is kept exactly as written; a
// member that cannot be resolved becomes empty.
void normalizePaths(PathsConfig& p);

// Installation base: the executable's directory, or its parent when that is "bin".
[[nodiscard]] std::string detectBaseDir();

// Normal form of a host as written in configuration or a Host header.
[[nodiscard]] std::string canonicalHost(std::string_view host);

// Instance id derived from a host: canonical host cut at its first ".".
[[nodiscard]] std::string deriveInstanceID(std::string_view host);

// Default directories <base>/instances/<host>/{sync_root,sync_json,logs}.
[[nodiscard]] PathsConfig buildAutoInstancePaths(std::string_view baseDir, std::string_view host);

}  // namespace syncsrv
