/*
 * Turns clock times into UTC text and strict date-time text back into nanoseconds since 1970. Both
 * formatters share one split of the time into whole seconds and a nanosecond remainder, and differ
 * in how they write the remainder and the zone. The parser reads fixed columns up to the seconds,
 * then walks on over an optional fraction and a zone that must end the text.
 */
#include "support/rfc3339.h"

#include <cstdio>

namespace tavik {
namespace {

using namespace std::chrono;

// The first and last years that fit whole: the 64-bit range begins partway through 1677 and ends
// partway through 2262. The parts of those two years left over give an offset of up to 23:59 room
// to shift a time without overflow.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

struct Parts {
  std::string date_time;   // YYYY-MM-DDTHH:MM:SS
  std::int64_t nanos = 0;  // sub-second part
};

Parts split(system_clock::time_point at) {
  const auto ns = time_point_cast<nanoseconds>(at);
  // floor rounds towards the past, so the time of day is never negative: one nanosecond before
  // 1970 becomes 1969-12-31T23:59:59 with 999,999,999 nanoseconds.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> time{ns - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return {buffer, time.subseconds().count()};
}

std::string digits(std::int64_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '0');
  // Filled from the right over zeros, so leading zeros stay: 7 at width 3 gives 007.
  for (int i = width - 1; i >= 0; --i, value /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  return out;
}

// Reads exactly n digits at pos.
std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::string format_rfc3339(system_clock::time_point at, Rfc3339Precision precision) {
  const Parts parts = split(at);
  if (precision == Rfc3339Precision::Seconds) return parts.date_time + "Z";
  return parts.date_time + "." + digits(parts.nanos / 1'000'000, 3) + "Z";
}

std::string format_rfc3339_offset(system_clock::time_point at) {
  const Parts parts = split(at);
  std::string out = parts.date_time;
  if (parts.nanos != 0) {
    // The coarsest unit that divides the remainder wins: 120,000,000 ns gives .120, and
    // 120,500,000 ns gives .120500.
    if (parts.nanos % 1'000'000 == 0) {
      out += "." + digits(parts.nanos / 1'000'000, 3);
    } else if (parts.nanos % 1'000 == 0) {
      out += "." + digits(parts.nanos / 1'000, 6);
    } else {
      out += "." + digits(parts.nanos, 9);
    }
  }
  return out + "+00:00";
}

std::optional<SysNanos> parse_rfc3339(std::string_view text, DateTimeSeparator separator) {
  // Each read checks its own bounds, so a text that is too short gives nothing instead of being
  // read past its end.
  const auto year = read_digits(text, 0, 4);
  const auto month = read_digits(text, 5, 2);
  const auto day = read_digits(text, 8, 2);
  if (!year || !month || !day || !expect(text, 4, '-') || !expect(text, 7, '-')) return std::nullopt;
  if (text.size() <= 10) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && !(sep == ' ' && separator == DateTimeSeparator::TOrSpace)) return std::nullopt;
  const auto hour = read_digits(text, 11, 2);
  const auto minute = read_digits(text, 14, 2);
  const auto second = read_digits(text, 17, 2);
  if (!hour || !minute || !second || !expect(text, 13, ':') || !expect(text, 16, ':')) return std::nullopt;
  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262: a year outside that is no time here.
  if (*year < kFirstYear || *year > kLastYear) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so .12 gives 120,000,000. After nine digits the
      // scale is 0: later digits are consumed but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto off_hour = read_digits(text, pos + 1, 2);
    const auto off_minute = read_digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || !expect(text, pos + 3, ':') || *off_hour > 23 || *off_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Plain addition carries a second of 60 over: 23:59:60 becomes 00:00:00 of the next day.
  const SysNanos local = sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second} + nanoseconds{nanos};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 gives
  // 120 minutes and 08:00:00 UTC.
  return local - minutes{offset_minutes};
}

}  // namespace tavik
