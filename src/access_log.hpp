// The opt-in access log: one JSON object per answered request and line, written
// by a thread of its own in batches so that no io thread waits for the file.
// Passwords and tokens never reach it: no header but User-Agent is logged,
// query values other than since and wait are replaced by "***", and the
// password part of a project folder name in a path by "***".
//
// A line: {"time":"2026-12-16T03:10:00.123Z","client":"203.0.113.7",
// "host":"sync.example.org","method":"GET","path":"/file_list/Design",
// "status":200,"bytes":1234,"duration_ms":0.412,"user_agent":"curl/7.88.1"}
#pragma once

#include "http/context.hpp"
#include "platform/file.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace syncsrv {

class AccessLog {
 public:
  // Opens `target` for appending (created 0640), or standard output for "-".
  [[nodiscard]] static std::expected<std::shared_ptr<AccessLog>, std::string> Open(std::string target);
  // Writes what is queued, then stops the writer.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line (its line feed is added); never waits for the file.
  void append(std::string_view line);
  // The file is opened again by name before the next write, as log rotation
  // expects after it moved the old one away.
  void reopen();
  // Waits until everything queued so far has been written (tests, stop).
  void flush();

 private:
  AccessLog(std::string target, platform::File file);
  void run();

  const std::string target_;
  // mu_ guards everything below it; held to queue or to take a batch, never while writing.
  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::string pending_;
  uint64_t queued_ = 0, written_ = 0;  // batches, for flush()
  uint64_t dropped_ = 0;               // lines refused while the writer was behind
  bool reopen_ = false;
  bool stop_ = false;
  platform::File file_;  // used by the writer thread only
  std::thread writer_;
};

// The request's path (decoded) as the access log writes it: the password
// part of anything with the protected folder form ("Name_password_") in the
// project segment of /file_list, /download_file and /file_chunks paths
// (every segment on /file_list, the first non-blank one on the others), with
// blanks and ".json" endings around it ignored whether or not the name
// resolves, and every query value but since and wait, replaced by "***".
[[nodiscard]] std::string RedactedTarget(std::string_view path, std::string_view rawQuery);

// Tells `log` about every answered request.
[[nodiscard]] std::shared_ptr<http::AnswerObserver> AccessLogObserver(std::shared_ptr<AccessLog> log);

}  // namespace syncsrv
