#include "platform/signals.hpp"

#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>

namespace platform {
namespace {

// Windows has no signals to block: the console's control events (Ctrl+C,
// Ctrl+Break, closing the window, log-off, shutdown) reach a handler thread,
// which hands them to WaitForStopSignal. There is no hang-up event.
std::mutex stopMu;                // guards pendingStop
std::condition_variable stopCv;
std::optional<int> pendingStop;  // a queue of one: later events while one waits add nothing

BOOL WINAPI onConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lk(stopMu);
    if (!pendingStop) pendingStop = sig;
  }
  stopCv.notify_all();
  // For these events Windows ends the process as soon as the handler returns:
  // it waits here instead, and the process ends when the graceful stop exits
  // (or when Windows' own time limit for the event runs out).
  if (sig == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace

void BlockStopSignals() { installHandler(); }

int WaitForStopSignal(const std::function<void()>&) {
  installHandler();
  std::unique_lock lk(stopMu);
  stopCv.wait(lk, [] { return pendingStop.has_value(); });
  const int sig = *pendingStop;
  pendingStop.reset();
  return sig;
}

std::string CurrentStackTrace() {
  // Return addresses only: naming them needs debug symbols the build does not ship.
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%p\n", frames[i]);
    out += line;
  }
  return out;
}

}  // namespace platform
