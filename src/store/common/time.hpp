// UTC instants as the stores keep them, and the text forms they are read from and written to.
//
// Every instant that enters the engine is cut to whole microseconds before it is hashed, signed,
// compared or stored, so that a value survives a round trip through either backend unchanged
// (PostgreSQL keeps microseconds). `UtcTime` therefore has microsecond resolution; the few
// callers that must keep a foreign, signed time exactly use `UtcNanos`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// An instant as an RFC 3339 text describes it: whole seconds since the epoch plus the
// nanoseconds within that second (0..999'999'999). Covers years 0000-9999 without overflow.
struct UtcNanos {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;

  friend bool operator==(const UtcNanos&, const UtcNanos&) = default;
  friend auto operator<=>(const UtcNanos&, const UtcNanos&) = default;
};

// Where "now" comes from; tests hand in a fixed clock.
using UtcClock = std::function<UtcTime()>;

// The system clock, cut to whole microseconds.
UtcTime utc_now();

// Drops the digits below the microsecond (toward the past: the value never grows).
UtcTime truncate_to_micros(const UtcNanos& t);
UtcTime truncate_to_micros(std::chrono::sys_time<std::chrono::nanoseconds> t);

// Builds an instant from calendar fields in UTC; for tests and constants.
UtcTime utc_time(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                 unsigned second = 0, std::uint32_t micros = 0);

// The parser's descriptions of a fault; they appear inside "datetime parse: {} (raw={})".
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeTrailing = "trailing input";

// Strict RFC 3339: "YYYY-MM-DD", then "T", "t" or a blank, then "HH:MM:SS" (60 is a leap second,
// read as the first instant of the next second), an optional "." with one or more fraction digits
// (digits past the nanosecond are ignored), then "Z", "z" or a sign ("+", "-" or U+2212) with
// "HH:MM". Nothing may follow. An instant outside the years 0000-9999 once in UTC is out of range.
// The error is one of the four descriptions above.
Result<UtcNanos, std::string_view> parse_rfc3339_exact(std::string_view text);

// The same, cut to whole microseconds.
Result<UtcTime, std::string_view> parse_rfc3339(std::string_view text);

// For texts that come from outside storage only: an unreadable text answers `now()`. Stored
// values never go through here: a stored time that does not read is a decode failure
// (see `parse_db_datetime` and `parse_stored_time`).
UtcTime parse_rfc3339_or_now(std::string_view text, const UtcClock& now = utc_now);

// "datetime parse: {} (raw={})".
std::string datetime_parse_message(std::string_view description, std::string_view raw);

// A stored SQLite time column. A text with an upper-case "T" is read as RFC 3339 unchanged;
// any other text has its first blank replaced by "T" and "+00:00" appended first, so SQLite's own
// "YYYY-MM-DD HH:MM:SS[.fff]" defaults read as UTC. The error is the full
// "datetime parse: {} (raw={})" message (raw = the stored text as given); each store wraps it in
// its own family's backend error.
Result<UtcTime, std::string> parse_db_datetime(std::string_view raw);

// A stored time that the writer put down as RFC 3339 but where an older row or a column default
// may hold SQLite's own form: strict RFC 3339 first, then the `parse_db_datetime` rule, whose
// error is returned. Never substitutes the current time.
Result<UtcTime, std::string> parse_stored_time(std::string_view raw);

// Text forms.
// RFC 3339 in UTC ending in "Z", with 3, 6 or 9 fraction digits (the fewest that show the value
// exactly) only when the sub-second part is not zero.
std::string format_rfc3339_z(UtcTime t);
std::string format_rfc3339_z(const UtcNanos& t);
// The text of format_rfc3339_z(t), appended to `out`.
void append_rfc3339_z(std::string& out, UtcTime t);
// The table stores' SQLite form: always six fraction digits and "Z".
std::string format_sqlite_time(UtcTime t);
// A time in exactly the form format_sqlite_time writes ("YYYY-MM-DDTHH:MM:SS.ffffffZ", years
// 1000-9999, a real calendar date, hours 00-23, no leap second), read by hand: its instant, or none
// for every other text, which the general readers (parse_db_datetime) then take.
std::optional<UtcTime> read_sqlite_time_form(std::string_view text);
// Whether read_sqlite_time_form reads `text`, without working out its instant (listings check
// every row's time but need the instant of one row only).
bool is_sqlite_time_form(std::string_view text);
// The length of every text of that form.
inline constexpr std::size_t kSqliteTimeFormSize = 27;
// Appends what append_rfc3339_z writes for the instant of `text`, a text that read_sqlite_time_form
// accepted, straight from its characters: the fraction cut to the fewest of 0, 3 or 6 digits.
void append_sqlite_time_form_as_rfc3339_z(std::string& out, std::string_view text);
// That text is the first sqlite_time_form_rfc3339_z_prefix(text) characters of `text` followed by
// "Z": the length of that prefix (19, 23 or 26).
std::size_t sqlite_time_form_rfc3339_z_prefix(std::string_view text);
// The trace table's `ts` form: "+00:00" with 0, 3, 6 or 9 fraction digits as above; with a
// fixed offset, text order is time order.
std::string format_trace_ts(UtcTime t);

}  // namespace quarn
