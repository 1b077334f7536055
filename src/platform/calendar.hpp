// Broken-down calendar time of a moment, thread-safe (the C library's gmtime
// and localtime share one buffer).
#pragma once

#include <ctime>

namespace platform {

// `t` in UTC.
[[nodiscard]] std::tm UtcCalendar(std::time_t t);
// `t` in the process's local time zone.
[[nodiscard]] std::tm LocalCalendar(std::time_t t);

}  // namespace platform
