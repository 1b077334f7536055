#include "platform/calendar.hpp"

#include <ctime>

namespace platform {

// The C runtime's _s forms write into the caller's struct, so they are safe
// across threads. They refuse moments before 1970 (and after 3000): the result
// is then an all-zero tm rather than a made-up date.
std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  if (::gmtime_s(&tm, &t) != 0) tm = std::tm{};
  return tm;
}

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) tm = std::tm{};
  return tm;
}

}  // namespace platform
