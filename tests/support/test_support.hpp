// Helpers for tests that talk to a real server over loopback.
#pragma once

#include "http/server.hpp"

#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <filesystem>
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

void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);
// Makes a named pipe (a FIFO) at `p`; false where the system has none.
bool MakeFifo(const std::filesystem::path& p);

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

// A port that was free a moment ago.
unsigned short FreePort();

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
  void signal(int sig);
  int pid() const { return pid_; }
  std::string out() const;  // everything written to stdout so far
  std::string err() const;  // everything written to stderr so far
  // Polls until the port accepts connections or the process ends.
  bool waitForPort(unsigned short port, std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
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
  int fd_ = -1;
};

}  // namespace testsupport
