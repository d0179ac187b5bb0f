#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "store/common/time.hpp"

namespace quarn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_time;

struct ParseOk {
  std::string text;
  UtcTime expected;
};

TEST(Rfc3339, ReadsValidTexts) {
  const std::vector<ParseOk> cases = {
      {"2024-05-01T12:00:00Z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01t12:00:00z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01 12:00:00Z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01T12:00:00.5+02:00", utc_time(2024, 5, 1, 10, 0, 0, 500000)},
      {"2024-05-01T12:00:00-01:30", utc_time(2024, 5, 1, 13, 30)},
      {"2024-05-01T12:00:00\xE2\x88\x92" "01:00", utc_time(2024, 5, 1, 13)},
      {"2024-05-01T00:30:00+01:00", utc_time(2024, 4, 30, 23, 30)},
      // Nine digits, and more, are cut to the microsecond, never rounded.
      {"2024-05-01T12:00:00.123456789Z", utc_time(2024, 5, 1, 12, 0, 0, 123456)},
      {"2024-05-01T12:00:00.999999999999Z", utc_time(2024, 5, 1, 12, 0, 0, 999999)},
      {"2024-05-01T12:00:00.000000999Z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01T12:00:00.1Z", utc_time(2024, 5, 1, 12, 0, 0, 100000)},
      // A leap second reads as the first instant of the next second.
      {"2016-12-31T23:59:60Z", utc_time(2017, 1, 1)},
      {"2024-02-29T00:00:00Z", utc_time(2024, 2, 29)},
      {"0000-01-01T00:00:00Z", utc_time(0, 1, 1)},
      {"9999-12-31T23:59:59.999999Z", utc_time(9999, 12, 31, 23, 59, 59, 999999)},
      {"1969-12-31T23:59:59.5Z", utc_time(1969, 12, 31, 23, 59, 59, 500000)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

struct ParseFail {
  std::string text;
  std::string_view fault;
};

TEST(Rfc3339, RefusesWithTheParsersDescription) {
  const std::vector<ParseFail> cases = {
      {"", kTimeTooShort},
      {"2024-05-01", kTimeTooShort},
      {"2024-05-01T12:00:0", kTimeTooShort},
      {"2024-05-01T12:00:00", kTimeTooShort},
      {"2024-05-01T12:00:00.", kTimeTooShort},
      {"2024-05-01T12:00:00.5", kTimeTooShort},
      {"2024-05-01T12:00:00+02", kTimeTooShort},
      {"2024-05-01T12:00:00+02:0", kTimeTooShort},
      {"2024-05-01T12:00:00\xE2\x88", kTimeTooShort},
      {"2024-05-01X12:00:00Z", kTimeInvalid},
      {"2024/05/01T12:00:00Z", kTimeInvalid},
      {"2024-05-01T12:00:00.xZ", kTimeInvalid},
      {"2024-05-01T12:00:00 UTC", kTimeInvalid},
      {"2024-05-01T12:00:00+0200", kTimeInvalid},
      {"abcd-05-01T12:00:00Z", kTimeInvalid},
      {"2024-05-01T12:00:00ZZ", kTimeTrailing},
      {"2024-05-01T12:00:00+00:00 ", kTimeTrailing},
      {"2024-13-01T12:00:00Z", kTimeOutOfRange},
      {"2024-02-30T00:00:00Z", kTimeOutOfRange},
      {"2023-02-29T00:00:00Z", kTimeOutOfRange},
      {"2024-05-01T24:00:00Z", kTimeOutOfRange},
      {"2024-05-01T12:60:00Z", kTimeOutOfRange},
      {"2024-05-01T12:00:61Z", kTimeOutOfRange},
      {"2024-05-01T12:00:00+24:00", kTimeOutOfRange},
      {"2024-05-01T12:00:00+01:60", kTimeOutOfRange},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.fault) << c.text;
  }
}

TEST(Rfc3339, ExactFormKeepsNanoseconds) {
  auto t = parse_rfc3339_exact("2024-05-01T12:00:00.123456789Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos, 123456789u);
  EXPECT_EQ(format_rfc3339_z(*t), "2024-05-01T12:00:00.123456789Z");
  EXPECT_EQ(truncate_to_micros(*t), utc_time(2024, 5, 1, 12, 0, 0, 123456));
}

TEST(Rfc3339, OrNowAnswersTheClockOnlyForUnreadableText) {
  const UtcTime fixed = utc_time(2030, 1, 2, 3, 4, 5, 6);
  const UtcClock clock = [&] { return fixed; };
  EXPECT_EQ(parse_rfc3339_or_now("2024-05-01T12:00:00Z", clock), utc_time(2024, 5, 1, 12));
  EXPECT_EQ(parse_rfc3339_or_now("", clock), fixed);
  EXPECT_EQ(parse_rfc3339_or_now("yesterday", clock), fixed);
  EXPECT_EQ(parse_rfc3339_or_now("2024-05-01 12:00:00", clock), fixed);
}

TEST(TruncateToMicros, CutsTowardThePast) {
  const auto base = sys_time<nanoseconds>(utc_time(2024, 5, 1, 12));
  const std::vector<std::pair<sys_time<nanoseconds>, UtcTime>> cases = {
      {base + nanoseconds(123456789), utc_time(2024, 5, 1, 12, 0, 0, 123456)},
      {base + nanoseconds(999), utc_time(2024, 5, 1, 12)},
      {base + nanoseconds(5000), utc_time(2024, 5, 1, 12, 0, 0, 5)},
      {base, utc_time(2024, 5, 1, 12)},
      {sys_time<nanoseconds>(nanoseconds(-1)), UtcTime(std::chrono::microseconds(-1))},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(truncate_to_micros(in), out);
}

struct DbOk {
  std::string raw;
  UtcTime expected;
};

TEST(ParseDbDatetime, ReadsSqliteDefaultsAndRfc3339) {
  const std::vector<DbOk> cases = {
      {"2024-05-01 12:00:00", utc_time(2024, 5, 1, 12)},
      {"2024-05-01 12:00:00.123", utc_time(2024, 5, 1, 12, 0, 0, 123000)},
      {"2024-05-01T12:00:00.5+02:00", utc_time(2024, 5, 1, 10, 0, 0, 500000)},
      {"2024-05-01T12:00:00Z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01T12:00:00.123456Z", utc_time(2024, 5, 1, 12, 0, 0, 123456)},
      {"2024-05-01T12:00:00.123456789+00:00", utc_time(2024, 5, 1, 12, 0, 0, 123456)},
  };
  for (const auto& c : cases) {
    auto t = parse_db_datetime(c.raw);
    ASSERT_TRUE(t.has_value()) << c.raw << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.raw;
  }
}

struct DbFail {
  std::string raw;
  std::string message;
};

TEST(ParseDbDatetime, FailsNamingTheRawText) {
  const std::vector<DbFail> cases = {
      {"2024-05-01T12:00:00",
       "datetime parse: premature end of input (raw=2024-05-01T12:00:00)"},
      {"2024-05-01 12:00:00+00:00",
       "datetime parse: trailing input (raw=2024-05-01 12:00:00+00:00)"},
      {"2024-05-01t12:00:00z", "datetime parse: trailing input (raw=2024-05-01t12:00:00z)"},
      {"", "datetime parse: premature end of input (raw=)"},
      {"2024-02-30 00:00:00", "datetime parse: input is out of range (raw=2024-02-30 00:00:00)"},
      {"not a time at all", "datetime parse: input contains invalid characters (raw=not a time at all)"},
  };
  for (const auto& c : cases) {
    auto t = parse_db_datetime(c.raw);
    ASSERT_FALSE(t.has_value()) << c.raw;
    EXPECT_EQ(t.error(), c.message);
  }
}

TEST(ParseStoredTime, NeverTurnsBadTextIntoNow) {
  const std::vector<DbOk> ok = {
      {"2024-05-01 12:00:00", utc_time(2024, 5, 1, 12)},
      {"2024-05-01 12:00:00.25", utc_time(2024, 5, 1, 12, 0, 0, 250000)},
      {"2024-05-01t12:00:00z", utc_time(2024, 5, 1, 12)},
      {"2024-05-01 12:00:00+01:00", utc_time(2024, 5, 1, 11)},
  };
  for (const auto& c : ok) {
    auto t = parse_stored_time(c.raw);
    ASSERT_TRUE(t.has_value()) << c.raw << ": " << t.error();
    EXPECT_EQ(*t, c.expected);
  }
  auto bad = parse_stored_time("garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "datetime parse: premature end of input (raw=garbage)");
}

struct Fmt {
  UtcTime t;
  std::string z, sqlite, trace;
};

TEST(TimeFormats, WriteTheStoredForms) {
  const std::vector<Fmt> cases = {
      {utc_time(2024, 5, 1, 12), "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000000Z",
       "2024-05-01T12:00:00+00:00"},
      {utc_time(2024, 5, 1, 12, 0, 0, 500000), "2024-05-01T12:00:00.500Z",
       "2024-05-01T12:00:00.500000Z", "2024-05-01T12:00:00.500+00:00"},
      {utc_time(2024, 5, 1, 12, 0, 0, 123456), "2024-05-01T12:00:00.123456Z",
       "2024-05-01T12:00:00.123456Z", "2024-05-01T12:00:00.123456+00:00"},
      {utc_time(2024, 5, 1, 12, 0, 0, 120), "2024-05-01T12:00:00.000120Z",
       "2024-05-01T12:00:00.000120Z", "2024-05-01T12:00:00.000120+00:00"},
      {utc_time(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500000Z", "1969-12-31T23:59:59.500+00:00"},
      {utc_time(0, 1, 1), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z",
       "0000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z(c.t), c.z);
    std::string appended = "at ";
    append_rfc3339_z(appended, c.t);
    EXPECT_EQ(appended, "at " + std::string(c.z));
    EXPECT_EQ(format_sqlite_time(c.t), c.sqlite);
    EXPECT_EQ(format_trace_ts(c.t), c.trace);
    // Every written form reads back to the same instant.
    EXPECT_EQ(parse_rfc3339(c.z).value(), c.t);
    EXPECT_EQ(parse_db_datetime(c.sqlite).value(), c.t);
    EXPECT_EQ(parse_db_datetime(c.trace).value(), c.t);
  }
}

TEST(TimeFormats, TraceTextOrderIsTimeOrder) {
  const std::vector<UtcTime> ascending = {
      utc_time(2024, 5, 1, 12),
      utc_time(2024, 5, 1, 12, 0, 0, 1),
      utc_time(2024, 5, 1, 12, 0, 0, 120),
      utc_time(2024, 5, 1, 12, 0, 0, 500000),
      utc_time(2024, 5, 1, 12, 0, 0, 500001),
      utc_time(2024, 5, 1, 12, 0, 1),
  };
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(format_trace_ts(ascending[i - 1]), format_trace_ts(ascending[i]));
    EXPECT_LT(format_sqlite_time(ascending[i - 1]), format_sqlite_time(ascending[i]));
  }
}

TEST(SqliteTimeForm, ReadsItsOwnFormAsTheGeneralReaderDoes) {
  const std::vector<UtcTime> times = {
      utc_time(2026, 1, 2, 3, 4, 5),          utc_time(2026, 1, 2, 3, 4, 5, 120000), utc_time(2026, 1, 2, 3, 4, 5, 1),
      utc_time(2024, 2, 29, 23, 59, 59, 999999), utc_time(1000, 1, 1),                utc_time(9999, 12, 31, 23, 59, 59),
      utc_time(1969, 12, 31, 23, 59, 59, 500000),
  };
  for (UtcTime t : times) {
    const std::string stored = format_sqlite_time(t);
    ASSERT_EQ(read_sqlite_time_form(stored), t) << stored;
    EXPECT_TRUE(is_sqlite_time_form(stored)) << stored;
    std::string out = "at ";
    append_sqlite_time_form_as_rfc3339_z(out, stored);
    EXPECT_EQ(out, "at " + format_rfc3339_z(t)) << stored;
  }
}

TEST(SqliteTimeForm, LeavesEveryOtherTextToTheGeneralReader) {
  for (const char* text : {"2026-01-02 03:04:05", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123Z",
                           "2026-01-02T03:04:05.123456z", "2026-01-02T03:04:05.123456+00:00",
                           "2026-01-02t03:04:05.123456Z", "2016-12-31T23:59:60.000000Z", "2026-02-29T00:00:00.000000Z",
                           "2026-13-01T00:00:00.000000Z", "2026-01-00T00:00:00.000000Z", "2026-01-02T24:00:00.000000Z",
                           "2026-01-02T03:60:00.000000Z", "0999-01-02T03:04:05.000000Z", "2026-01-02T03:04:05.12345aZ",
                           "+026-01-02T03:04:05.000000Z", "1900-02-29T00:00:00.000000Z", "2026-01-02T03:04:05.123456ZZ",
                           "2026-01-02T03:04:05.1234567", "2026-01-02T03:04:05/123456Z", ""}) {
    EXPECT_FALSE(read_sqlite_time_form(text).has_value()) << text;
    EXPECT_FALSE(is_sqlite_time_form(text)) << text;
  }
  for (const char* text : {"2024-02-29T00:00:00.000000Z", "2000-02-29T23:59:59.999999Z", "1000-01-01T00:00:00.000000Z",
                           "9999-12-31T23:59:59.999999Z"}) {
    EXPECT_TRUE(read_sqlite_time_form(text).has_value()) << text;
    EXPECT_TRUE(is_sqlite_time_form(text)) << text;
  }
}

// The form's fields against the calendar: every month and day number around the real ones, in
// common, leap and century years, and every hour, minute and second number up to 99.
TEST(SqliteTimeForm, AcceptsExactlyTheRealInstants) {
  auto text = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.250000Z", y, mo, d, h, mi, s);
    return std::string(buf);
  };
  for (unsigned y : {999u, 1000u, 1900u, 1999u, 2000u, 2023u, 2024u, 2100u, 9999u}) {
    for (unsigned mo = 0; mo <= 19; ++mo) {
      for (unsigned d = 0; d <= 39; ++d) {
        const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(mo),
                                              std::chrono::day(d)};
        const bool real = y >= 1000 && ymd.ok();
        const std::string t = text(y, mo, d, 12, 30, 30);
        EXPECT_EQ(is_sqlite_time_form(t), real) << t;
        EXPECT_EQ(read_sqlite_time_form(t).has_value(), real) << t;
      }
    }
  }
  for (unsigned v = 0; v <= 99; ++v) {
    const std::pair<std::string, bool> cases[] = {
        {text(2024, 2, 29, v, 0, 0), v < 24}, {text(2024, 2, 29, 0, v, 0), v < 60}, {text(2024, 2, 29, 0, 0, v), v < 60}};
    for (const auto& [t, real] : cases) {
      EXPECT_EQ(is_sqlite_time_form(t), real) << t;
      EXPECT_EQ(read_sqlite_time_form(t).has_value(), real) << t;
    }
  }
}

// Each character of the form is tested where it stands: one wrong character anywhere, a digit's
// neighbours in the byte order and bytes above 0x7F included, is not the form.
TEST(SqliteTimeForm, EveryPositionIsTested) {
  const std::string good = "2026-01-02T03:04:05.123456Z";
  ASSERT_TRUE(is_sqlite_time_form(good));
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const char c : {'/', ':', '?', '@', 'Z', '-', '.', 'T', '\x00', '\xB5', '\xF0'}) {
      if (c == good[i]) continue;
      std::string text = good;
      text[i] = c;
      EXPECT_FALSE(is_sqlite_time_form(text)) << i << " " << static_cast<int>(c);
      EXPECT_FALSE(read_sqlite_time_form(text).has_value()) << i << " " << static_cast<int>(c);
    }
  }
}

// Every byte value in every position of a text of the form (in the two halves the shape test reads,
// and where they overlap): the form holds exactly when the byte is the separator the position
// wants, or a digit where a digit stands and the instant stays real.
TEST(SqliteTimeForm, EveryByteInEveryPosition) {
  const std::string good = "2099-11-22T11:22:33.444444Z";
  const std::string_view form = "DDDD-DD-DDTDD:DD:DD.DDDDDDZ";
  ASSERT_TRUE(is_sqlite_time_form(good));
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      std::string text = good;
      text[i] = static_cast<char>(b);
      bool expected = form[i] == 'D' ? (b >= '0' && b <= '9') : b == good[i];
      if (expected && form[i] == 'D') {
        // The places whose digit the calendar limits: the year's first (from 1000), the month's
        // two (01 to 12), the day's first (02 to 22 in November), the hour's first (01 to 21),
        // the minute's and second's first (02 to 52, 03 to 53).
        const int d = b - '0';
        if (i == 0) expected = d >= 1;
        if (i == 5) expected = d <= 1;
        if (i == 6) expected = d <= 2;
        if (i == 8) expected = d <= 2;
        if (i == 11) expected = d <= 2;
        if (i == 14 || i == 17) expected = d <= 5;
      }
      EXPECT_EQ(is_sqlite_time_form(text), expected) << i << " " << b;
      EXPECT_EQ(read_sqlite_time_form(text).has_value(), expected) << i << " " << b;
    }
  }
}

}  // namespace
}  // namespace quarn
