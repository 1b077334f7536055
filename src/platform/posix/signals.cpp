/*
 * Takes stop signals synchronously: BlockStopSignals keeps them pending, and WaitForStopSignal
 * collects them with sigwait from the same set. Blocking must come first, or a signal takes its
 * default action instead.
 */
#include "platform/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <execinfo.h>
#include <pthread.h>

namespace platform {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes early must give EPIPE on write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal(const std::function<void()>& onHangup) {
  sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    // Runs as an ordinary call on the waiting thread, not inside a signal handler, so it may lock
    // and allocate.
    if (onHangup) onHangup();
  }
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace platform
