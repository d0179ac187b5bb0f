// Calendar arithmetic and the date-time text shared by every time format of the system
// (RFC 3339 in records and columns, the "… UTC" form of messages, SQLite's column texts).
#pragma once

#include <cstdint>
#include <string>

namespace quarn::civil {

// Proleptic Gregorian date of a day count since 1970-01-01 (any 64-bit count).
void from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// Day count since 1970-01-01 of a proleptic Gregorian date; the inverse of from_days.
std::int64_t to_days(std::int64_t year, unsigned month, unsigned day);

// Appends "YYYY-MM-DD{sep}HH:MM:SS" for `seconds` since the epoch, in UTC. Years outside 0000-9999
// carry a sign and at least four digits. `leap_second` writes second 60 (the instant is held as
// second 59).
void append_date_time(std::string& out, std::int64_t seconds, char sep, bool leap_second = false);

// The seconds since the epoch of the first and last second of the years 0000-9999 in UTC: the
// instants whose date-time text has the plain four-digit year that the RFC 3339 readers take. An
// instant beyond them can be read (an offset carries "9999-12-31T23:59:59-01:00" into year 10000)
// but not written back in a form that reads again: the trace wire and batch instant readers refuse
// it, and records that store times check their own ranges.
inline constexpr std::int64_t kFirstFourDigitYearSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kLastFourDigitYearSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
inline constexpr bool in_four_digit_years(std::int64_t seconds) {
  return seconds >= kFirstFourDigitYearSecond && seconds <= kLastFourDigitYearSecond;
}

// Writes nothing for zero, else "." and 3, 6 or 9 digits at `p`: the fewest that show `nanos`
// exactly (at most 10 characters). Returns the end of what it wrote.
inline char* write_fraction(char* p, std::uint32_t nanos) {
  if (nanos == 0) return p;
  int digits = 9;
  if (nanos % 1'000'000 == 0) {
    nanos /= 1'000'000;
    digits = 3;
  } else if (nanos % 1000 == 0) {
    nanos /= 1000;
    digits = 6;
  }
  *p = '.';
  for (int i = digits; i >= 1; --i) {
    p[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  return p + digits + 1;
}

// Appends nothing for zero, else "." and 3, 6 or 9 digits: the fewest that show `nanos` exactly.
void append_fraction(std::string& out, std::uint32_t nanos);

}  // namespace quarn::civil
