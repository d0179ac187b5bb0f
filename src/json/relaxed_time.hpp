// A looser RFC 3339 reader for records whose callers write times by hand (creation ceremonies,
// deferral reports, incidents): the year may have one to four digits or carry a sign, the other
// date and time fields one or two digits, and white space may stand almost anywhere between parts.
//
//   [ws] year [ws] "-" [ws] month [ws] "-" [ws] day
//   ("T" | "t" | " ")
//   [ws] hour [ws] ":" [ws] minute [ws] ":" [ws] second ["." fraction]
//   [ws] zone [ws]
//
// * year: one to four digits, or "+" / "-" and any number of digits;
// * month, day, hour, minute, second: one or two digits; second 60 is a leap second, held as
//   second 59 with nanos >= 1e9 as parse_rfc3339 holds it;
// * fraction: one or more digits, the first nine kept (finer digits dropped);
// * zone: "Z", "z", "UTC" in any letter case, or a sign ("+", "-" or U+2212) with two hour digits,
//   an optional colon and two minute digits, below 24 hours in all;
// * ws: blanks, tabs, carriage returns and line feeds.
//
// Failures are the bare reasons the other readers give: "premature end of input" (the text ends
// early, a zone missing included), "input contains invalid characters", "trailing input" and
// "input is out of range" (a field outside its range, a date that does not exist, an unsigned year
// of five or more digits, and any instant whose UTC year falls outside 0000-9999: the stores write
// times as fixed-width four-digit-year text, which could neither order nor read back such a value).
#pragma once

#include <string>
#include <string_view>

#include "json/time.hpp"

namespace quarn::json {

// The relaxed reader above; the instant is converted to UTC and the offset is not kept.
Result<Timestamp, std::string> parse_rfc3339_relaxed(std::string_view text);

// A Timestamp member read by the relaxed rule and written like any other Timestamp.
struct RelaxedTimestamp : Timestamp {
  RelaxedTimestamp() = default;
  RelaxedTimestamp(Timestamp t) : Timestamp(t) {}  // NOLINT: a Timestamp in all but how it reads
};

template <>
struct Codec<RelaxedTimestamp> {
  static bool read(Reader& r, RelaxedTimestamp& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto t = parse_rfc3339_relaxed(s);
    if (!t) return r.fail(std::move(t.error()));
    out = *t;
    return true;
  }
  static void write(std::string& out, const RelaxedTimestamp& t) { Codec<Timestamp>::write(out, t); }
};

}  // namespace quarn::json
