// How a sync shows its progress: on a terminal one line redrawn in place
// (files, bytes, rate, time left); elsewhere one plain line per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace client {

struct ProgressFigures {
  int64_t filesDone = 0;
  int64_t filesTotal = 0;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  double seconds = 0;  // since the transfers began
};

// The one-line bar, at most `width` columns: "[####----] 3/10 files  1.2 MiB/4.0 MiB  800 KiB/s  0:04 left".
[[nodiscard]] std::string FormatProgressLine(const ProgressFigures& f, int width);

// "1.2 MiB" and the like.
[[nodiscard]] std::string FormatBytes(int64_t bytes);

class Progress {
 public:
  // `terminal`: redraw one line on `out`; otherwise plain lines. `quiet` prints nothing.
  Progress(std::FILE* out, bool terminal, int width, bool quiet);
  void begin(int64_t files, int64_t bytes);
  void addBytes(int64_t n);
  void fileDone(std::string_view path, bool ok);
  void note(std::string_view line);  // a message line, keeping the bar intact
  void end();

 private:
  void redraw(bool force);
  std::FILE* out_;
  bool terminal_;
  int width_;
  bool quiet_;
  ProgressFigures f_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

}  // namespace client
