/*
 * Keeps the running totals of a sync and turns them into text on a stream. begin() sets the totals
 * and starts the clock, addBytes() and fileDone() raise the counts, and redraw() stamps the
 * elapsed time and prints the formatted line. The drawn_ flag says whether a bar stands on the
 * current terminal line, so that messages know when to erase it. Nothing is locked, so calls must
 * not overlap.
 */
#include "client/progress.hpp"

#include <algorithm>
#include <cinttypes>

namespace client {

// Divides by 1024 at most four times: 1536 gives "1.5 KiB", and very large values stay in TiB.
std::string FormatBytes(int64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%" PRId64 " B", bytes);
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string FormatProgressLine(const ProgressFigures& f, int width) {
  const double rate = f.seconds > 0 ? static_cast<double>(f.bytesDone) / f.seconds : 0;
  std::string tail = " " + std::to_string(f.filesDone) + "/" + std::to_string(f.filesTotal) + " files  " +
                     FormatBytes(f.bytesDone) + "/" + FormatBytes(f.bytesTotal) + "  " +
                     FormatBytes(static_cast<int64_t>(rate)) + "/s";
  if (rate > 0 && f.bytesTotal > f.bytesDone) {
    // Adding 0.5 rounds to the nearest second: 3072 KiB left at 800 KiB/s is 3.84 s, shown as
    // "0:04 left".
    const auto left = static_cast<int64_t>(static_cast<double>(f.bytesTotal - f.bytesDone) / rate + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %" PRId64 ":%02" PRId64 " left", left / 60, left % 60);
    tail += buf;
  }
  // The 2 is for the brackets; a bar that would get fewer than 5 cells is left out.
  const int barWidth = std::clamp(width - static_cast<int>(tail.size()) - 2, 0, 30);
  std::string line;
  if (barWidth >= 5) {
    const double done = f.bytesTotal > 0 ? static_cast<double>(f.bytesDone) / static_cast<double>(f.bytesTotal)
                        : f.filesTotal > 0 ? static_cast<double>(f.filesDone) / static_cast<double>(f.filesTotal)
                                           : 1.0;
    // Bytes fetched again after a failed attempt are counted again, so the share can pass 1.
    const int filled = std::clamp(static_cast<int>(done * barWidth), 0, barWidth);
    line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
  }
  line += tail;
  if (width > 0 && static_cast<int>(line.size()) > width) line.resize(width);
  return line;
}

Progress::Progress(std::FILE* out, bool terminal, int width, bool quiet)
    : out_(out), terminal_(terminal), width_(width), quiet_(quiet) {}

void Progress::begin(int64_t files, int64_t bytes) {
  f_ = ProgressFigures{0, files, 0, bytes, 0};
  start_ = std::chrono::steady_clock::now();
  drawn_ = false;
  if (quiet_ || files == 0) return;
  if (!terminal_) std::fprintf(out_, "downloading %" PRId64 " files, %s\n", files, FormatBytes(bytes).c_str());
  redraw(true);
}

void Progress::addBytes(int64_t n) {
  f_.bytesDone += n;
  redraw(false);
}

void Progress::fileDone(std::string_view path, bool ok) {
  ++f_.filesDone;
  if (quiet_) return;
  if (!terminal_) {
    std::fprintf(out_, "%s %.*s\n", ok ? "got" : "FAILED", static_cast<int>(path.size()), path.data());
    std::fflush(out_);
  }
  redraw(true);
}

void Progress::note(std::string_view line) {
  if (quiet_) return;
  if (terminal_ && drawn_) std::fputs("\r\033[K", out_);
  std::fprintf(out_, "%.*s\n", static_cast<int>(line.size()), line.data());
  // The message ended its line, so no bar stands on the new one.
  drawn_ = false;
  redraw(true);
}

void Progress::end() {
  if (quiet_) return;
  if (terminal_ && drawn_) {
    // Forced, since the 100 ms limit may have held back the last figures.
    redraw(true);
    std::fputs("\n", out_);
  }
  drawn_ = false;
  std::fflush(out_);
}

void Progress::redraw(bool force) {
  if (quiet_ || !terminal_ || f_.filesTotal == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Ten redraws a second are enough to look live and cost nothing.
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  f_.seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "\r\033[K%s", FormatProgressLine(f_, width_).c_str());
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace client
