// Reports to the service manager over systemd's notify protocol: readiness,
// the start of a stop, a status line, and keep-alives for its watchdog.
// Outside a manager (no NOTIFY_SOCKET in the environment), or in a build
// without libsystemd, every report does nothing and there is no watchdog.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

// Start-up is complete: requests are being accepted.
void NotifyReady();

// A graceful stop has begun; the manager waits for the exit from now on.
void NotifyStopping();

// A one-line status the manager shows beside the unit (line breaks become spaces).
void NotifyStatus(std::string_view text);

// The interval within which the manager expects a keep-alive, when it watches
// this process (WATCHDOG_USEC set, and WATCHDOG_PID absent or ours).
[[nodiscard]] std::optional<std::chrono::microseconds> WatchdogInterval();

// One keep-alive for the manager's watchdog.
void NotifyWatchdog();

}  // namespace platform
