/*
 * Splits a time into UTC or local calendar fields with the reentrant library calls.
 */
#include "platform/calendar.hpp"

namespace platform {

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::tm LocalCalendar(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
