#include "platform/service.hpp"

#include <cstdint>
#include <string>

#ifdef SYNCSRV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace platform {

#ifdef SYNCSRV_HAVE_SYSTEMD

namespace {

// The environment is kept (unset_environment = 0): the stop and the watchdog
// report over the same socket later. A failed report changes nothing for the
// server, so the result is not looked at.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void NotifyReady() { send("READY=1"); }

void NotifyStopping() { send("STOPPING=1"); }

void NotifyStatus(std::string_view text) {
  // One message carries newline-separated assignments, and the text is handed
  // on as a C string: either character would cut or split the status.
  std::string state = "STATUS=";
  for (char c : text) state += c == '\n' || c == '\0' ? ' ' : c;
  send(state);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

void NotifyWatchdog() { send("WATCHDOG=1"); }

#else

void NotifyReady() {}
void NotifyStopping() {}
void NotifyStatus(std::string_view) {}
std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }
void NotifyWatchdog() {}

#endif

}  // namespace platform
