// Durations with Go's text forms ("25s", "1m30s", "1.5h", "300ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kpz::base {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: a sequence of decimal numbers with optional
// fraction and a unit (ns, us, µs, ms, s, m, h), optional sign; "0" alone is
// allowed. Overflow of int64 nanoseconds is an error.
Result<Duration> ParseDuration(std::string_view s);
// Go's Duration.String: "1m30s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace kpz::base
