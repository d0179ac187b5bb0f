// The query window of the analytics and trace reads: [since, until), no ordering check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn {

struct TimeWindow {
  UtcTime since{};
  UtcTime until{};

  // Half-open: `since` inside, `until` outside.
  bool contains(UtcTime t) const { return since <= t && t < until; }

  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// The expectation named when a bound is not a JSON string.
inline constexpr std::string_view kRfc3339Expectation = "an RFC 3339 formatted date and time string";

// One RFC 3339 JSON string with an offset, converted to UTC and cut to microseconds. A text that
// does not read fails with the time parser's description.
bool read_rfc3339_string(json::Reader& r, UtcTime& out);

// An object with "since" and "until" (both required, others skipped, repeats refused with
// "duplicate field `{}`", a missing one "missing field `{}`") or an array of exactly the two.
bool read_time_window(json::Reader& r, TimeWindow& out);

// The whole text is one window; only white space may follow. Failures carry the reader's
// message, ending " at line {} column {}".
Result<TimeWindow, json::Error> time_window_from_json(std::string_view text);

// {"since":"…","until":"…"} with RFC 3339 "Z" texts (fraction only when not zero).
void write_time_window(std::string& out, const TimeWindow& w);
std::string time_window_to_json(const TimeWindow& w);
json::Value time_window_to_value(const TimeWindow& w);

// Milliseconds since the epoch, rounded toward the past (1969-12-31T23:59:59.5Z gives -500).
std::int64_t unix_millis(UtcTime t);
std::pair<std::int64_t, std::int64_t> window_millis(const TimeWindow& w);

}  // namespace quarn
