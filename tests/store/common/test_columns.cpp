/*
 * Checks how column text becomes times, JSON values and time windows, and how the latter two are
 * written back. Readers return a result whose error carries a fixed message, and the column
 * readers also put the table name into the error's kind. Optional columns add a second layer, so a
 * missing value differs from a failed read. Most tests run tables of input and expected output,
 * with exact positions in the messages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/common/columns.hpp"
#include "store/common/time_window.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quarn {
namespace {

using errors::TableStoreErrorKind;

TEST(SqliteDatetime, FailsAsTheStoresBackendError) {
  auto ok = parse_sqlite_datetime("tasks", "2024-05-01 12:00:00");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, utc_time(2024, 5, 1, 12));
  // A T between date and time is taken when a zone follows, as in the optional read below, but not
  // without one.
  auto bad = parse_sqlite_datetime("tasks", "2024-05-01T12:00:00");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "tasks_backend");
  EXPECT_EQ(bad.error().display(), "backend: datetime parse: premature end of input (raw=2024-05-01T12:00:00)");

  // The outer result says whether reading worked, the inner one whether there was a value. An
  // absent column is therefore a success with nothing inside, while bad text still fails.
  auto none = parse_sqlite_datetime_opt("tasks", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = parse_sqlite_datetime_opt("tasks", std::string_view("2024-05-01T12:00:00.000001Z"));
  ASSERT_TRUE(some);
  EXPECT_EQ(**some, utc_time(2024, 5, 1, 12, 0, 0, 1));
  EXPECT_FALSE(parse_sqlite_datetime_opt("tasks", std::string_view("x")));
}

struct DecodeCase {
  // Empty stands for an absent column, which is kept apart from the text null, a JSON value in its
  // own right.
  std::optional<std::string> raw;
  bool ok;
  std::string expect;  // the value written back, or the error message
};

TEST(JsonColumn, DecodesExactlyOneValue) {
  const std::vector<DecodeCase> cases = {
      {std::nullopt, true, "<absent>"},
      {"null", true, "null"},
      {" \t\r\n{\"b\":1.50,\"a\":[true]} \n", true, "{\"a\":[true],\"b\":1.50}"},
      {"\"text\"", true, "\"text\""},
      {"", false, "json decode: EOF while parsing a value at line 1 column 0 (raw=)"},
      {"{} x", false, "json decode: trailing characters at line 1 column 4 (raw={} x)"},
      {"{\"a\":}", false, "json decode: expected value at line 1 column 6 (raw={\"a\":})"},
  };
  // Columns in the messages count from one: in {} x the stray x is the fourth character. Empty
  // input is reported at column 0, since nothing was read.
  for (const auto& c : cases) {
    std::optional<std::string_view> raw;
    // The view points into the case's own string, which outlives the loop body.
    if (c.raw) raw = *c.raw;
    auto v = decode_json_column_opt("tickets", raw);
    ASSERT_EQ(v.has_value(), c.ok) << c.expect;
    if (c.ok) {
      auto text = encode_json_column("tickets", *v);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->value_or("<absent>"), c.expect);
    } else {
      EXPECT_EQ(v.error().kind(), "tickets_backend");
      EXPECT_EQ(v.error().message(), c.expect);
    }
  }
}

TEST(JsonColumn, EncodesCompactSortedText) {
  // Keys are sorted at both levels and 1E2 keeps its spelling, but -0 is written as 0. The escaped
  // e-acute comes out as its two UTF-8 bytes, while the newline has to stay escaped.
  auto v = json::parse("{ \"z\": \"\\u00e9\\n\", \"a\": 1E2, \"m\": {\"y\": null, \"b\": -0} }");
  ASSERT_TRUE(v);
  auto text = encode_json_column("tickets", *v);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "{\"a\":1E2,\"m\":{\"b\":0,\"y\":null},\"z\":\"\xC3\xA9\\n\"}");
  auto absent = encode_json_column("tickets", std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(JsonColumn, FindsNul) {
  EXPECT_FALSE(json_contains_nul(json::parse("{\"a\":[\"x\",{\"b\":\"y\"}]}").value()));
  EXPECT_TRUE(json_contains_nul(json::parse("{\"a\":[\"x\",{\"b\":\"y\\u0000\"}]}").value()));
  EXPECT_TRUE(json_contains_nul(json::parse("{\"a\\u0000\":1}").value()));
  // The length is given because a view built from the bare literal would end at the NUL and hold
  // just k.
  EXPECT_TRUE(text_contains_nul(std::string_view("k\0x", 3)));
  EXPECT_FALSE(text_contains_nul("kx"));
}

struct WindowCase {
  std::string text;
  bool ok;
  TimeWindow window;
  std::string error;
};

TEST(TimeWindowJson, ReadsObjectOrPair) {
  // A window whose ends are reversed is read as it stands, neither refused nor swapped.
  // Nanoseconds are cut, not rounded: .123456789 becomes 123456 microseconds. Midnight UTC may
  // also be written as 02:00 with an offset of +02:00.
  const TimeWindow day{utc_time(2024, 5, 1), utc_time(2024, 5, 2)};
  const std::vector<WindowCase> cases = {
      {R"({"since":"2024-05-01T00:00:00Z","until":"2024-05-02T00:00:00Z"})", true, day, ""},
      {R"( {"until":"2024-05-02T02:00:00+02:00","x":[1,{}],"since":"2024-05-01T00:00:00z"} )", true, day, ""},
      {R"(["2024-05-01T00:00:00Z","2024-05-02T00:00:00Z"])", true, day, ""},
      {R"({"since":"2024-05-02T00:00:00Z","until":"2024-05-01T00:00:00Z"})", true,
       TimeWindow{day.until, day.since}, ""},
      {R"({"since":"2024-05-01T00:00:00.123456789Z","until":"2024-05-02T00:00:00Z"})", true,
       TimeWindow{utc_time(2024, 5, 1, 0, 0, 0, 123456), day.until}, ""},
      {R"({"since":"2024-05-01T00:00:00Z"})", false, {}, "missing field `until` at line 1 column 32"},
      {R"({"until":"2024-05-01T00:00:00Z"})", false, {}, "missing field `since` at line 1 column 32"},
      {R"({"since":"2024-05-01T00:00:00Z","since":"2024-05-01T00:00:00Z"})", false, {},
       "duplicate field `since` at line 1 column 40"},
      {R"({"since":1,"until":"2024-05-01T00:00:00Z"})", false, {},
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 10"},
      {R"({"since":"2024-05-01","until":"2024-05-01T00:00:00Z"})", false, {},
       "premature end of input at line 1 column 21"},
      {R"(["2024-05-01T00:00:00Z"])", false, {},
       "invalid length 1, expected struct TimeWindow with 2 elements at line 1 column 24"},
      {R"({"since":"2024-05-01T00:00:00Z","until":"2024-05-02T00:00:00Z"} x)", false, {},
       "trailing characters at line 1 column 65"},
      {"7", false, {}, "invalid type: integer `7`, expected struct TimeWindow at line 1 column 1"},
  };
  // Columns point at where the reader noticed the fault. A missing field is known at the closing
  // brace, column 32, and a repeated one right after its name, at column 40, before its value is
  // read.
  for (const auto& c : cases) {
    auto w = time_window_from_json(c.text);
    ASSERT_EQ(w.has_value(), c.ok) << c.text << (w ? "" : " -> " + w.error().message());
    if (c.ok) {
      EXPECT_EQ(*w, c.window) << c.text;
    } else {
      EXPECT_EQ(w.error().message(), c.error) << c.text;
    }
  }
}

TEST(TimeWindowJson, WritesAndReadsBack) {
  const std::vector<std::pair<TimeWindow, std::string>> cases = {
      {{utc_time(2024, 5, 1), utc_time(2024, 5, 2)},
       R"({"since":"2024-05-01T00:00:00Z","until":"2024-05-02T00:00:00Z"})"},
      {{utc_time(2024, 5, 1, 0, 0, 0, 500000), utc_time(2024, 5, 2, 0, 0, 0, 7)},
       R"({"since":"2024-05-01T00:00:00.500Z","until":"2024-05-02T00:00:00.000007Z"})"},
  };
  // The fraction takes three digits when whole milliseconds suffice and six otherwise: 500000
  // microseconds give .500, and 7 give .000007. Both writers must agree on the text, and reading
  // it must restore the window.
  for (const auto& [w, text] : cases) {
    EXPECT_EQ(time_window_to_json(w), text);
    EXPECT_EQ(time_window_from_json(text).value(), w);
    EXPECT_EQ(json::to_text(time_window_to_value(w)), text);
  }
}

TEST(TimeWindow, HalfOpenAndMillis) {
  const TimeWindow w{utc_time(2024, 5, 1), utc_time(2024, 5, 2)};
  // The start belongs to the window and the end does not, so adjoining windows share no instant.
  EXPECT_TRUE(w.contains(w.since));
  EXPECT_FALSE(w.contains(w.until));
  EXPECT_TRUE(w.contains(w.until - std::chrono::microseconds(1)));
  EXPECT_EQ(unix_millis(utc_time(1969, 12, 31, 23, 59, 59, 500000)), -500);
  EXPECT_EQ(unix_millis(utc_time(1970, 1, 1, 0, 0, 0, 1999)), 1);
  // Milliseconds round down, also before 1970: one microsecond before the epoch is -1, where
  // cutting toward zero would give 0. After the epoch 1999 microseconds give 1.
  EXPECT_EQ(unix_millis(utc_time(1969, 12, 31, 23, 59, 59, 999999)), -1);
  EXPECT_EQ(window_millis(w), std::make_pair(std::int64_t{1714521600000}, std::int64_t{1714608000000}));
}

}  // namespace
}  // namespace quarn
