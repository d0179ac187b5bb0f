// Timestamps: an instant in UTC with nanosecond resolution, read from and written as RFC 3339 text.
//
// Reading is lenient: date YYYY-MM-DD, a separator ("T", "t" or white space), time HH:MM:SS with an
// optional fraction (digits past the ninth are dropped), then an offset: "Z", "z", "UTC" in any
// letter case, or a signed hours-and-minutes offset with or without a colon; spaces or tabs may stand
// between the parts and before the offset. The instant is converted to UTC. Failures use the date
// reader's messages: "input is out of range", "input contains invalid characters", "premature end
// of input", "trailing input".
//
// Writing: YYYY-MM-DDTHH:MM:SS, then a fraction only when the sub-second part is not zero (3 digits
// for whole milliseconds, 6 for whole microseconds, 9 otherwise), then "Z". A leap second is held
// as second 59 with nanos >= 1e9 and written as second 60.
//
// Callers that store, hash or compare times truncate them to microseconds first
// (truncated_to_micros) so both storage backends agree.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "util/result.hpp"

namespace quarn::json {

struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999; up to 1'999'999'999 inside a leap second

  auto operator<=>(const Timestamp&) const = default;

  static Timestamp from_micros(std::int64_t micros_since_epoch);
  static Timestamp from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // The stores' microsecond time points (any year 1-9999: a nanosecond time point would overflow).
  static Timestamp from_sys_micros(std::chrono::sys_time<std::chrono::microseconds> t) {
    return from_micros(t.time_since_epoch().count());
  }
  // Microseconds since the epoch, rounding toward the past.
  std::int64_t micros() const;
  Timestamp truncated_to_micros() const { return Timestamp{seconds, nanos - nanos % 1000}; }
  std::chrono::sys_time<std::chrono::microseconds> to_sys_micros() const {
    return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros()));
  }
};

// The clock every part of the engine reads: the system clock cut to whole microseconds, the
// precision both backends keep, so a time written now reads back equal.
Timestamp now_utc();
// The system clock at full precision, for checks that compare against "now" without storing it.
Timestamp now_utc_precise();

// Lenient RFC 3339 (see above). The error is the bare reason text.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Strict RFC 3339: "T", "t" or one space between date and time; offset "Z", "z" or a sign ("+",
// "-" or U+2212) with HH:MM (colon required); nothing may follow. Empty on any failure.
std::optional<Timestamp> parse_rfc3339_strict(std::string_view text);

void append_rfc3339(std::string& out, Timestamp t);
std::string format_rfc3339(Timestamp t);

template <>
struct Codec<Timestamp> {
  static bool read(Reader& r, Timestamp& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto t = parse_rfc3339(s);
    if (!t) return r.fail(std::move(t.error()));
    out = *t;
    return true;
  }
  static void write(std::string& out, Timestamp t) {
    out.push_back('"');
    append_rfc3339(out, t);
    out.push_back('"');
  }
};

}  // namespace quarn::json
