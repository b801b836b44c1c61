// RFC 3339 time stamps such as "2026-12-16T09:30:01.123456789+01:00", read
// without the operating system's time-zone functions.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace nimbrel {

// The instant a time stamp names. Fractions of a second may have 1 to 9
// digits; the zone is "Z" or "+HH:MM"/"-HH:MM". Instants outside the range of
// system_clock (such as "0001-01-01T00:00:00Z") are clamped to its ends.
[[nodiscard]] Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace nimbrel
