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

// Appends nothing for zero, else "." and 3, 6 or 9 digits: the fewest that show `nanos` exactly.
void append_fraction(std::string& out, std::uint32_t nanos);

}  // namespace quarn::civil
