/*
 * Checks the Timestamp type and its RFC 3339 readers. Tables drive the lenient and the strict
 * reader, comparing the UTC text written back or the refusal. Further tests cover conversion to
 * and from microseconds, ordering, and times read as members of a record. The rule that recurs is
 * that an instant must fall in the years 0000-9999 once its offset is applied, and the record test
 * shows which of two field types enforces it.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/any_year_time.hpp"
#include "json/record.hpp"
#include "json/time.hpp"

namespace quarn::json {
namespace {

// Holds one field of each time type, so the same out-of-range text can be tried in either position
// while the other field stays valid.
struct Stamped {
  Timestamp at;
  AnyYearTimestamp any_year_at;
};

}  // namespace

template <>
struct Describe<Stamped> {
  // The key names given here must match those in the JSON text that
  // RecordTimesStayInFourDigitYears builds by hand.
  static constexpr auto def =
      record<Stamped>("Stamped", field("at", &Stamped::at), field("any_year_at", &Stamped::any_year_at));
};

namespace {

std::string lenient(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? format_rfc3339(*t) : "ERR: " + t.error();
}

// Reports a refusal as the bare word "none", so the strict table checks that a text is refused but
// not why.
std::string strict(std::string_view text) {
  auto t = parse_rfc3339_strict(text);
  return t ? format_rfc3339(*t) : "none";
}

struct Case {
  const char* in;
  const char* out;
};

TEST(JsonTime, LenientReading) {
  // Fields have a fixed width here, so a one-digit month is refused. White space may stand before
  // the zone but not after it. Digits past the ninth are cut, not rounded: .0000000019 gives one
  // nanosecond, not two. The half second before 1970 checks that a fraction on a negative time
  // still counts forward from its second.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05+01:00", "2026-01-02T02:04:05Z"},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05 UTC", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05utc", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05-0130", "2026-01-02T04:34:05Z"},
      {"2026-01-02  03:04:05 +00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05.120Z"},
      {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"},
      {"2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.0000000019Z", "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:60.5Z", "9999-12-31T23:59:60.500Z"},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T00:00:59Z"},
      // An offset that carries the instant out of the four-digit years: it could not be written back.
      {"9999-12-31T23:59:59.999999999-23:59", "ERR: input is out of range"},
      {"9999-12-31T23:59:59-00:01", "ERR: input is out of range"},
      {"0000-01-01T00:00:00+00:01", "ERR: input is out of range"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2026-01-02", "ERR: premature end of input"},
      {"2026-01-02T03:04:05", "ERR: premature end of input"},
      {"", "ERR: premature end of input"},
      {"yesterday", "ERR: input contains invalid characters"},
      {"2026-13-02T03:04:05Z", "ERR: input is out of range"},
      {"2025-02-29T03:04:05Z", "ERR: input is out of range"},
      {"2026-01-02T24:00:00Z", "ERR: input is out of range"},
      {"2026-01-02T03:04:05+24:00", "ERR: input is out of range"},
      {"2026-01-02T03:04:05Zjunk", "ERR: trailing input"},
      {"2026-01-02T03:04:05Z ", "ERR: trailing input"},
      {"2026-01-02T03:04:05.Z", "ERR: input contains invalid characters"},
      {"2026-1-02T03:04:05Z", "ERR: input contains invalid characters"},
      {"2026-01-02X03:04:05Z", "ERR: input contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(lenient(c.in), c.out) << c.in;
}

// Against the lenient table, this reader refuses an offset without a colon and a zone spelled UTC,
// yet it still takes a space between date and time, and U+2212 as the offset sign.
TEST(JsonTime, StrictReading) {
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.5+01:00", "2026-01-02T02:04:05.500Z"},
      {"2026-01-02T03:04:05\xE2\x88\x92" "01:00", "2026-01-02T04:04:05Z"},
      {"2026-01-02", "none"},
      {"2026-01-02T03:04:05+0100", "none"},
      {"2026-01-02T03:04:05Z ", "none"},
      {"2026-01-02T03:04:05 UTC", "none"},
      {"2026-01-02T03:04:05+01:60", "none"},
      {"9999-12-31T23:59:59\xE2\x88\x92" "00:01", "none"},
      {"0000-01-01T00:00:00+00:01", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict(c.in), c.out) << c.in;
}

TEST(JsonTime, MicrosAndOrdering) {
  auto t = *parse_rfc3339("2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(format_rfc3339(t.truncated_to_micros()), "2026-01-02T03:04:05.123456Z");
  // The round trip through micros() loses just the digits below a microsecond, here the final 789,
  // so it equals the truncated value and not t.
  EXPECT_EQ(Timestamp::from_micros(t.micros()), t.truncated_to_micros());
  auto before = *parse_rfc3339("1969-12-31T23:59:59.999999Z");
  // Microseconds count from the start of 1970 in UTC, so the last one before it is -1, and
  // from_micros must take negative counts.
  EXPECT_EQ(before.micros(), -1);
  EXPECT_EQ(Timestamp::from_micros(-1), before);
  EXPECT_LT(before, *parse_rfc3339("1970-01-01T00:00:00Z"));
  // Order follows the instant, not the digits: 03:04:05+01:00 is 02:04:05Z and so comes first.
  EXPECT_LT(*parse_rfc3339("2026-01-02T03:04:05+01:00"), *parse_rfc3339("2026-01-02T03:04:05Z"));
  EXPECT_EQ(format_rfc3339(Timestamp::from_sys(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1})),
            "2026-03-01T00:00:00Z");
}

// A record's time read through its codec: an offset that carries the instant out of the years
// 0000-9999 is refused, since the writer could give it no text that reads again. An
// AnyYearTimestamp field leaves that check to its record.
TEST(JsonTime, RecordTimesStayInFourDigitYears) {
  // Pastes both texts into the JSON without escaping, so they must hold no quote or backslash. On
  // success the two times come back joined by one space.
  const auto read = [](std::string_view at, std::string_view any_year_at) {
    auto r = decode<Stamped>(std::string("{\"at\":\"") + std::string(at) + "\",\"any_year_at\":\"" +
                             std::string(any_year_at) + "\"}");
    return r ? format_rfc3339(r->at) + " " + format_rfc3339(r->any_year_at) : "ERR: " + r.error().message();
  };
  const std::string_view ok = "2026-01-02T03:04:05Z";
  EXPECT_EQ(read(ok, ok), "2026-01-02T03:04:05Z 2026-01-02T03:04:05Z");
  EXPECT_EQ(read("9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"), "9999-12-31T23:59:59Z 0000-01-01T00:00:00Z");
  EXPECT_EQ(read("9999-12-31T23:59:60.5Z", ok), "9999-12-31T23:59:60.500Z 2026-01-02T03:04:05Z");
  EXPECT_EQ(read("9999-12-31T23:59:59+23:59", ok), "9999-12-31T00:00:59Z 2026-01-02T03:04:05Z");
  // Two texts pass the upper end and two the lower. For example, 9999-12-31T23:59:59-23:59 is
  // 23:58:59 on the first day of year 10000.
  for (std::string_view past : {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.999999999-00:01",
                                "0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+00:01"}) {
    const std::string refused = read(past, ok);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
    // the message is left open because the reader's position follows the reason.
    EXPECT_EQ(refused.rfind("ERR: input is out of range", 0), 0u) << past << ": " << refused;
    const std::string kept = read(ok, past);
    // Finding the valid time and the space after it proves that the record decoded, since a
    // failure would start with ERR. How the out-of-range year is written is deliberately not
    // compared.
    EXPECT_EQ(kept.rfind("2026-01-02T03:04:05Z ", 0), 0u) << past << ": " << kept;
  }
}

}  // namespace
}  // namespace quarn::json
