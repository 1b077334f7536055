/*
 * Turns an exception thrown further down the handler chain into a log entry and an aborted
 * request. The wrapper runs the rest of the chain, keeps the exception's text, and sorts it by
 * wording: a lost connection is logged with the request head, anything else with a stack trace
 * and, if still possible, a 500. Both reports open with the same red timestamp prefix and must end
 * with the colour reset, or later terminal output stays red.
 */
#include "http/middleware.hpp"

#include "platform/calendar.hpp"
#include "platform/signals.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>

namespace http {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string localTime(long long now, const char* format) {
  const std::tm tm = platform::LocalCalendar(static_cast<std::time_t>(now));
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string prefix(long long now) {
  std::string out = "\n\n";
  out += kRed;
  out += localTime(now, "%Y/%m/%d %H:%M:%S ");
  return out;
}

// Matches on message text, ignoring case, so "Broken pipe" and "write: broken pipe" both count; an
// exception worded differently gets the full report and the 500.
bool isBrokenConnection(std::string what) {
  std::transform(what.begin(), what.end(), what.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return what.find("broken pipe") != std::string::npos || what.find("connection reset by peer") != std::string::npos;
}

}  // namespace

std::string RecoveryReport(std::string_view what, std::string_view stack, long long now) {
  std::string out = prefix(now);
  out += "[Recovery] " + localTime(now, "%Y/%m/%d - %H:%M:%S") + " panic recovered:\n";
  out += what;
  out += '\n';
  out += stack;
  out += kReset;
  out += '\n';
  return out;
}

std::string BrokenPipeReport(std::string_view what, const Request& req, long long now) {
  std::string out = prefix(now);
  out += what;
  out += '\n';
  // Version 10 prints as HTTP/1.0; every other value, 11 included, prints as HTTP/1.1.
  out += req.method + " " + req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
  for (const auto& f : req.headers) {
    std::string_view name = f.name_string();
    // Credential headers keep their name in the log but show "*" as value; a new header carrying a
    // secret must be added here.
    bool secret = boost::beast::iequals(name, "Authorization") || boost::beast::iequals(name, "X-Admin-Token") ||
                  boost::beast::iequals(name, "X-Project-Password");
    out.append(name);
    out += ": ";
    out += secret ? std::string_view("*") : std::string_view(f.value());
    out += "\r\n";
  }
  out += kReset;
  out += '\n';
  return out;
}

// The handler keeps a reference to `log`, so the stream must outlive it.
Handler Recovery(std::ostream& log) {
  return [&log](Context& ctx) -> asio::awaitable<void> {
    std::string what;
    bool failed = false;
    try {
      co_await ctx.next();
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
      what = "unknown exception";
    }
    if (!failed) co_return;
    long long now = static_cast<long long>(std::time(nullptr));
    static std::mutex logMu;  // one report at a time, never interleaved
    if (isBrokenConnection(what)) {
      std::lock_guard lock(logMu);
      log << BrokenPipeReport(what, ctx.req, now) << std::flush;
      ctx.abort();
      co_return;
    }
    {
      std::lock_guard lock(logMu);
      log << RecoveryReport(what, platform::CurrentStackTrace(), now) << std::flush;
    }
    ctx.abort();
    // Once a response has begun its status cannot change, so 500 is set only when nothing was
    // written.
    if (!ctx.writer->written()) ctx.writer->writeHeader(500);
  };
}

}  // namespace http
