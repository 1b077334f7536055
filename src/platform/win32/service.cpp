#include "platform/service.hpp"

namespace platform {

// Windows has no notify socket: the program runs as a console process (a
// service wrapper reports for it), so every report does nothing.
void NotifyReady() {}
void NotifyStopping() {}
void NotifyStatus(std::string_view) {}
std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }
void NotifyWatchdog() {}

}  // namespace platform
