// What the log formatting needs from the operating system. Included by the
// log sources only.
#pragma once

#include <ctime>

namespace nimbrel::logimpl {

struct LocalTime {
  std::tm fields{};   // the calendar fields of the local time
  long offset_s = 0;  // the zone's offset from UTC, east positive
};

// The local time of `t` in the process's time zone (TZ when set).
LocalTime ToLocal(std::time_t t);

}  // namespace nimbrel::logimpl
