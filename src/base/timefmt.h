// Wall-clock times as the system's texts show them.
#pragma once

#include <cstdint>
#include <string>

namespace kpz::base {

// RFC 3339 in UTC to whole seconds: "2030-01-01T00:00:00Z". A time gmtime
// cannot represent is given as its decimal seconds.
std::string FormatUnixRFC3339(int64_t unix_seconds);

}  // namespace kpz::base
