// Wall-clock times as the system's texts show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kpz::base {

// RFC 3339 in UTC to whole seconds: "2030-01-01T00:00:00Z". A time gmtime
// cannot represent is given as its decimal seconds.
std::string FormatUnixRFC3339(int64_t unix_seconds);

// A point in time read from RFC 3339 text.
struct UnixTime {
  int64_t Seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;    // 0 to 999,999,999
};

// Parses RFC 3339 ("2030-01-01T00:00:00Z", "2030-01-01T01:30:00.123456789+01:30",
// lower-case "t"/"z" accepted): fractions of any length (digits past the
// nanosecond are dropped), Z or a numeric offset. Checks the calendar
// (month lengths, leap years); a leap second (60) is refused.
Result<UnixTime> ParseRFC3339(std::string_view text);

}  // namespace kpz::base
