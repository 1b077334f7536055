// Helpers for tests that talk to a real server over loopback.
#pragma once

#include "http/server.hpp"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory below the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A path from UTF-8 text, the program's own spelling (a plain std::string
// is read in the ANSI code page on Windows).
std::filesystem::path Utf8Path(const std::string& utf8);

void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);
// `n` bytes that look random (xorshift32 from `seed`): incompressible, and the same every run.
std::string PseudoRandom(size_t n, uint32_t seed);
struct Response {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool chunked = false;
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

// Sends `raw` (a complete request) to 127.0.0.1:port and reads one response.
// For HEAD requests pass headOnly so the body is not awaited.
std::optional<Response> RawRequest(unsigned short port, const std::string& raw, bool headOnly = false);

// Sends `raw` (then, with endAfter, ends the sending side) and returns every
// byte the server sends until it closes.
std::string RawExchange(unsigned short port, const std::string& raw, bool endAfter = false);

// Builds and sends a request; the Host header defaults to "localhost".
std::optional<Response> Request(unsigned short port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = {});

// Inflates a gzip stream; nullopt when it is not valid gzip.
std::optional<std::string> Gunzip(const std::string& data);

// A server for `root` (two io and two worker threads) listening on an ephemeral
// loopback port, started; its port goes to `*port`. Null (and a test failure)
// when it cannot listen.
std::unique_ptr<http::Server> StartLoopbackServer(http::Server::RootHandler root, unsigned short* port,
                                                 http::ServerLimits limits = {},
                                                 std::shared_ptr<http::AnswerObserver> observer = nullptr);

// A port that was free a moment ago, for a server started as a child process.
// Picked at random below the kernel's ephemeral range, so that no listener or
// client socket of a test running at the same time is handed it meanwhile.
unsigned short FreePort();

// Sets or removes a variable in this process's environment (children started
// afterwards inherit it).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Makes a named pipe at `p`; false where the system has none (Windows).
bool MakeFifo(const std::filesystem::path& p);

// Sets the modification (and access) time of `p`, of a link itself unless
// `followLink`, to `unixNanos` after the epoch; false when it cannot.
bool SetMtime(const std::filesystem::path& p, int64_t unixNanos, bool followLink = true);
// The same for an open file, by its handle (platform::FileHandle), which must
// have been opened for writing.
bool SetMtime(std::intptr_t handle, int64_t unixNanos);

// True when permission bits can keep this process out of a file (not when it
// runs as root, and not on Windows, where the bits only mark files read-only).
bool PermissionsLockOut();

// Runs `fn` with this process held to one of its processors; false when the
// affinity cannot be changed.
bool OnOneProcessor(const std::function<void()>& fn);

// Signal numbers the C library of every system does not name.
inline constexpr int kSigHup = 1;
inline constexpr int kSigKill = 9;

// The syncsrv binary started as a child process.
class Process {
 public:
  // Starts `binary` with `args` in `cwd`, with `env` added to the environment
  // (an empty value unsets nothing: it sets the variable to "").
  Process(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  // Waits up to `limit` for the process to exit; its exit code, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGINT and SIGTERM are a console interrupt on Windows (Ctrl+Break to the
  // child's own process group); any other signal ends a Windows child at once.
  void signal(int sig);
  int pid() const { return pid_; }
  std::string out() const;  // everything written to stdout so far
  std::string err() const;  // everything written to stderr so far
  // Polls until the port accepts connections or the process ends.
  bool waitForPort(unsigned short port, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  std::intptr_t handle_ = 0;  // the process handle on Windows
  std::optional<int> exit_;
  TempDir logs_;
};

// Path of the built syncsrv binary (from the SYNCSRV_BIN environment variable).
std::string ServerBinary();

// A datagram socket in the role of the service manager's notify socket: its
// path goes into NOTIFY_SOCKET, and the messages sent there are read back.
class NotifySocket {
 public:
  // Binds at `path` (a test failure when it cannot).
  explicit NotifySocket(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  std::string path() const { return path_.string(); }
  // The next message, or nullopt when none arrives within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit);
  // Reads messages until one equals `want`; false when `limit` passes first.
  // Every message read is appended to `*seen`, one per line.
  bool waitFor(const std::string& want, std::chrono::milliseconds limit, std::string* seen = nullptr);

 private:
  std::filesystem::path path_;
  std::intptr_t fd_ = -1;
};

}  // namespace testsupport
