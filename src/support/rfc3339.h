// RFC 3339 time stamps in UTC: formatting at the precisions this application writes, and a strict
// parser for any offset. Pure functions; a text that is not a time stamp parses to nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Rfc3339Precision {
  Seconds,       // 2026-03-01T09:15:42Z
  Milliseconds,  // 2026-03-01T09:15:42.123Z
};

std::string format_rfc3339(std::chrono::system_clock::time_point at, Rfc3339Precision precision);

// The numeric zero offset "+00:00"; a fraction only when the time has one, of 3, 6 or 9 digits,
// as few as show it exactly: 2026-03-01T09:15:42+00:00, 2026-03-01T09:15:42.120+00:00.
std::string format_rfc3339_offset(std::chrono::system_clock::time_point at);

enum class DateTimeSeparator { TOnly, TOrSpace };

// Date, "T" (or "t"), time with an optional fraction, then "Z"/"z" or a numeric offset. Fractions
// beyond nanoseconds are cut. A leap second (60) is read as the next second. Years outside
// 1678-2261, which nanoseconds since 1970 cannot hold, are no time.
std::optional<SysNanos> parse_rfc3339(std::string_view text, DateTimeSeparator separator = DateTimeSeparator::TOnly);

}  // namespace tavik
