#include "access_log.hpp"

#include "auth_admin.hpp"
#include "json/writer.hpp"
#include "platform/calendar.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "project_access.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace syncsrv {

namespace {

// Queued text beyond this is dropped (and counted) rather than held while the
// file does not keep up.
constexpr size_t kMaxPending = 16u << 20;


std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const std::tm tm = platform::UtcCalendar(secs);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return std::string(buf, static_cast<size_t>(n));
}

// A requested project name without the password of the protected folder
// form. The form is read as resolution reads it, and also after ".json"
// endings and blanks are taken off, in any order and any case: whether or
// not the name resolves, a segment that has the form may hold a real
// password ("Secret_pw1_.json" names no project on a download). The rest of
// the segment stays as it was sent.
std::string redactedProject(std::string_view requested) {
  std::string_view name = requested;
  for (;;) {
    const std::string_view trimmed = platform::TrimSpace(name);
    if (const ProjectDescriptor d = ParseProjectDescriptor(trimmed); d.RequiresPassword) {
      const size_t at = static_cast<size_t>(trimmed.data() - requested.data()) + d.PublicName.size() + 1;
      std::string out(requested.substr(0, at));
      out += "***";
      out += requested.substr(at + d.Password.size());
      return out;
    }
    constexpr std::string_view kIndexEnding = ".json";
    if (trimmed.size() < kIndexEnding.size() ||
        platform::ToLower(trimmed.substr(trimmed.size() - kIndexEnding.size())) != kIndexEnding) {
      return std::string(requested);
    }
    name = trimmed.substr(0, trimmed.size() - kIndexEnding.size());
  }
}

// The routes that take a project name from the path (already decoded, as the
// router matches it), and how their handler reads it.
struct projectRoute {
  std::string_view prefix;  // up to the project segment, its "/" included
  // /file_list takes the rest of the path as the name, ".json" ending and all;
  // a rest of several segments names no project, but a mistyped request can
  // carry the password in any of them, and the route has no file path to keep.
  bool fileList;
};
constexpr projectRoute kProjectRoutes[] = {{"/file_list/", true}, {"/download_file/", false}, {"/file_chunks/", false}};

struct requestNote final : http::AnswerObserver::Note {
  std::chrono::system_clock::time_point time;
  std::string client, host, method, target, userAgent;
};

class observer final : public http::AnswerObserver {
 public:
  explicit observer(std::shared_ptr<AccessLog> log) : log_(std::move(log)) {}

  std::unique_ptr<Note> begin(const http::Request& req) override {
    auto n = std::make_unique<requestNote>();
    n->time = std::chrono::system_clock::now();
    n->client = std::string(platform::TrimSpace(ClientIP(req)));
    n->host = req.host;
    n->method = req.method;
    n->target = RedactedTarget(req.path, req.rawQuery);
    n->userAgent = req.header("User-Agent");
    return n;
  }

  void answered(const http::AnswerRecord& r, Note* note) noexcept override {
    const auto* n = dynamic_cast<const requestNote*>(note);
    if (n == nullptr) return;
    try {
      std::string line;
      line.reserve(256);
      line += "{\"time\":";
      json::AppendString(line, isoTime(n->time));
      line += ",\"client\":";
      json::AppendString(line, n->client);
      line += ",\"host\":";
      json::AppendString(line, n->host);
      line += ",\"method\":";
      json::AppendString(line, n->method);
      line += ",\"path\":";
      json::AppendString(line, n->target);
      line += ",\"status\":" + std::to_string(r.status);
      line += ",\"bytes\":" + std::to_string(r.bytes);
      line += ",\"duration_ms\":";
      json::AppendDouble(line, static_cast<double>(r.durationNs / 1000) / 1000.0);
      line += ",\"user_agent\":";
      json::AppendString(line, n->userAgent);
      line += "}";
      log_->append(line);
    } catch (const std::exception&) {
      // Out of memory: the line is lost, the answer is not.
    }
  }

 private:
  std::shared_ptr<AccessLog> log_;
};

}  // namespace

std::string RedactedTarget(std::string_view path, std::string_view rawQuery) {
  std::string out;
  std::string_view rest = path;
  for (const projectRoute& route : kProjectRoutes) {
    if (!path.starts_with(route.prefix)) continue;
    size_t copied = 0;
    size_t slash = route.prefix.size() - 1;  // before the project segment
    bool more = true;
    while (more && slash < path.size()) {
      const size_t end = std::min(path.find('/', slash + 1), path.size());
      // A lone segment with its "/" is the /file_list parameter itself.
      const std::string_view segment = path.substr(slash, end - slash);
      const std::string_view name = route.fileList ? FileListProjectName(segment) : segment.substr(1);
      const size_t at = static_cast<size_t>(name.data() - path.data());
      out.append(path.substr(copied, at - copied));
      out += redactedProject(name);
      copied = at + name.size();
      slash = end;
      // A blank project segment ("//") names no project, but the name meant
      // may follow it.
      more = route.fileList || platform::TrimSpace(name).empty();
    }
    rest = path.substr(copied);
    break;
  }
  out.append(rest);
  if (rawQuery.empty()) return out;
  out.push_back('?');
  bool first = true;
  while (true) {
    const size_t amp = rawQuery.find('&');
    const std::string_view item = rawQuery.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    if (eq != std::string_view::npos && (key == "since" || key == "wait")) {
      out.append(item);
    } else if (eq != std::string_view::npos) {
      out.append(key).append("=***");
    } else if (!item.empty()) {
      out.append("***");  // a bare item may itself be the secret
    }
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return out;
}

std::expected<std::shared_ptr<AccessLog>, std::string> AccessLog::Open(std::string target) {
  platform::File file;
  if (target != "-") {
    auto opened = platform::OpenAppend(target, 0640);
    if (!opened) return std::unexpected(opened.error().text());
    file = std::move(*opened);
  }
  return std::shared_ptr<AccessLog>(new AccessLog(std::move(target), std::move(file)));
}

AccessLog::AccessLog(std::string target, platform::File file)
    : target_(std::move(target)), file_(std::move(file)), writer_([this] { run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void AccessLog::append(std::string_view line) {
  bool first;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() + 1 > kMaxPending) {
      ++dropped_;
      return;
    }
    first = pending_.empty();
    pending_.append(line).push_back('\n');
    if (first) ++queued_;
  }
  // Only the line that starts a batch wakes the writer; later ones join it.
  if (first) wake_.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mu_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::flush() {
  std::unique_lock lock(mu_);
  const uint64_t want = queued_;
  drained_.wait(lock, [&] { return written_ >= want || stop_; });
}

void AccessLog::run() {
  std::string batch;
  for (;;) {
    bool reopen = false;
    uint64_t dropped = 0;
    uint64_t batchNo = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !pending_.empty() || reopen_ || stop_; });
      if (pending_.empty() && !reopen_ && stop_) return;
      batch.swap(pending_);
      pending_.clear();
      reopen = std::exchange(reopen_, false);
      dropped = std::exchange(dropped_, 0);
      batchNo = queued_;
    }
    if (reopen && target_ != "-") {
      if (auto opened = platform::OpenAppend(target_, 0640)) {
        file_ = std::move(*opened);
      } else {
        std::cerr << "access log: reopen failed: " << opened.error().text() << "\n";
      }
    }
    if (dropped != 0) std::cerr << "access log: " << dropped << " lines dropped while the file was behind\n";
    if (!batch.empty()) {
      const platform::FileHandle fd = target_ == "-" ? platform::StandardOutput() : file_.handle();
      if (auto w = platform::WriteAll(fd, batch, target_); !w) {
        std::cerr << "access log: " << w.error().text() << "\n";
      }
      batch.clear();
    }
    {
      std::lock_guard lock(mu_);
      written_ = batchNo;
    }
    drained_.notify_all();
  }
}

std::shared_ptr<http::AnswerObserver> AccessLogObserver(std::shared_ptr<AccessLog> log) {
  return std::make_shared<observer>(std::move(log));
}

}  // namespace syncsrv
