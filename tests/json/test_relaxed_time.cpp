/*
 * Checks parse_rfc3339_relaxed, the reader that takes loosely written date and time texts. Two
 * tables feed it texts directly: one pairs loose forms with the UTC text that format_rfc3339 gives
 * for them, the other pairs refused texts with the exact reason. A third test compares its results
 * with those of parse_rfc3339, and the last goes through decode and encode with a small record, so
 * that member handling and error positions are covered too. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/record.hpp"
#include "json/relaxed_time.hpp"

namespace quarn::json {
namespace {

struct RelaxedDated {
  RelaxedTimestamp at;
  // Null and a missing key both read as empty, and an empty value is left out when the record is
  // written, so a text with "until":null comes back holding "at" alone.
  std::optional<RelaxedTimestamp> until;
};

}  // namespace

// The unnamed namespace is closed before this and reopened after it, because a template cannot be
// specialized from a namespace nested inside its own.
template <>
struct Describe<RelaxedDated> {
  static constexpr auto def = record<RelaxedDated>("RelaxedDated", field("at", &RelaxedDated::at), field("until", &RelaxedDated::until));
};

namespace {

// Folds success and failure into one string so that a single table column can hold either.
// Successes are written in UTC, so an offset shows up as a shifted time: 10:00:00-01:30 gives
// 11:30:00Z.
std::string relaxed(std::string_view text) {
  auto t = parse_rfc3339_relaxed(text);
  return t ? format_rfc3339(*t) : "ERR: " + t.error();
}

struct TimeCase {
  const char* in;
  const char* out;
};

// Offsets may move the date as well as the time: 10:00 minus 23:59 lands at 10:01 on the day
// before. The writer gives a fraction three, six or nine digits, whichever is the fewest that
// loses nothing, so .5 becomes .500 and .0000001 becomes .000000100.
TEST(RelaxedTime, ReadsTheLooseForms) {
  // The row with the bytes E2 88 92 has U+2212, the typographic minus, as its offset sign. Its
  // literal is split in two because a hex escape takes in every hex digit that follows, and would
  // swallow the 01 of the offset.
  const TimeCase cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      // One-digit fields, short and signed years.
      {"2026-1-2T3:4:5Z", "2026-01-02T03:04:05Z"},
      {"5-01-02T03:04:05Z", "0005-01-02T03:04:05Z"},
      {"99-12-31T23:59:59Z", "0099-12-31T23:59:59Z"},
      {"+2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"+0002026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"-0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0-1-1T0:0:0Z", "0000-01-01T00:00:00Z"},
      // Separators, white space and zones.
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05 UTC", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05uTc", "2026-01-02T03:04:05Z"},
      {" 2026 - 01 - 02 \t T 03 : 04 : 05 \n Z \r\n", "2026-01-02T03:04:05Z"},
      {"2026-01-02 \t 03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T10:00:00+02:00", "2026-01-02T08:00:00Z"},
      {"2026-01-02T10:00:00+0200", "2026-01-02T08:00:00Z"},
      {"2026-01-02T10:00:00-01:30", "2026-01-02T11:30:00Z"},
      {"2026-01-02T10:00:00\xE2\x88\x92" "01:00", "2026-01-02T11:00:00Z"},
      {"2026-01-02T10:00:00+23:59", "2026-01-01T10:01:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      // Fractions: to the nanosecond, finer digits dropped.
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500Z"},
      {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"},
      {"2026-01-02T03:04:05.0000001Z", "2026-01-02T03:04:05.000000100Z"},
      {"2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
      // Calendar edges and the leap second.
      {"2024-2-29T0:0:0Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  // Streaming the input names the failing row, and EXPECT rather than ASSERT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_EQ(relaxed(c.in), c.out) << c.in;
}

// The year limit applies to the instant in UTC, not to the digits written:
// 9999-12-31T23:59:59-00:01 is 00:00:59 on the first day of year 10000. A year too large for 64
// bits must also end as out of range instead of wrapping round to a valid one.
TEST(RelaxedTime, RefusesWithTheReason) {
  // Near neighbours fix where one reason gives way to another. Month 13 has a legal width and
  // fails on its value, while 001 has a digit too many and fails as a character; "05." ends early,
  // while "05.Z" meets a wrong character. A lone tab does not separate date from time, though a
  // space followed by a tab does in the table of accepted forms.
  const TimeCase cases[] = {
      // UTC years outside 0000-9999, however they are written.
      {"+10000-01-01T00:00:00Z", "ERR: input is out of range"},
      {"10000-01-01T00:00:00Z", "ERR: input is out of range"},
      {"-0001-12-31T23:59:59Z", "ERR: input is out of range"},
      {"-1-01-01T00:00:00Z", "ERR: input is out of range"},
      {"+99999999999999999999-01-01T00:00:00Z", "ERR: input is out of range"},
      {"9999-12-31T23:59:59-00:01", "ERR: input is out of range"},
      {"0000-01-01T00:00:00+00:01", "ERR: input is out of range"},
      // Fields and dates that do not exist.
      {"2026-13-02T03:04:05Z", "ERR: input is out of range"},
      {"2026-0-02T03:04:05Z", "ERR: input is out of range"},
      {"2025-02-29T03:04:05Z", "ERR: input is out of range"},
      {"2026-04-31T03:04:05Z", "ERR: input is out of range"},
      {"2026-01-02T24:00:00Z", "ERR: input is out of range"},
      {"2026-01-02T03:60:00Z", "ERR: input is out of range"},
      {"2026-01-02T03:04:61Z", "ERR: input is out of range"},
      {"2026-01-02T03:04:05+24:00", "ERR: input is out of range"},
      {"2026-01-02T03:04:05+01:60", "ERR: input is out of range"},
      // Texts that end early, the zone missing included.
      {"", "ERR: premature end of input"},
      {"   ", "ERR: premature end of input"},
      {"2026-01-02", "ERR: premature end of input"},
      {"2026-01-02T03:04", "ERR: premature end of input"},
      {"2026-01-02T03:04:05", "ERR: premature end of input"},
      {"2026-01-02T03:04:05  ", "ERR: premature end of input"},
      {"2026-01-02T03:04:05.", "ERR: premature end of input"},
      {"2026-01-02T03:04:05+01", "ERR: premature end of input"},
      // Characters the rule has no place for.
      {"yesterday", "ERR: input contains invalid characters"},
      {"2026-001-02T03:04:05Z", "ERR: input contains invalid characters"},
      {"2026-01-02T003:04:05Z", "ERR: input contains invalid characters"},
      {"2026/01/02T03:04:05Z", "ERR: input contains invalid characters"},
      {"2026-01-02X03:04:05Z", "ERR: input contains invalid characters"},
      {"2026-01-02\t03:04:05Z", "ERR: input contains invalid characters"},
      {"2026-01-02T03:04:05.Z", "ERR: input contains invalid characters"},
      {"2026-01-02T03:04:05 . 5Z", "ERR: input contains invalid characters"},
      {"2026-01-02T03:04:05+1:00", "ERR: input contains invalid characters"},
      {"2026-01-02T03:04:05+01 00", "ERR: input contains invalid characters"},
      {"2026-01-02T03:04:05 GMT", "ERR: input contains invalid characters"},
      {"+-2026-01-02T03:04:05Z", "ERR: input contains invalid characters"},
      {"\xE2\x88\x92" "2026-01-02T03:04:05Z", "ERR: input contains invalid characters"},
      // Something after the zone.
      {"2026-01-02T03:04:05Zjunk", "ERR: trailing input"},
      {"2026-01-02T03:04:05Z Z", "ERR: trailing input"},
      {"2026-01-02T03:04:05+01:00:00", "ERR: trailing input"},
  };
  for (const auto& c : cases) EXPECT_EQ(relaxed(c.in), c.out) << c.in;
}

// Every text the strict four-digit reader takes reads to the same instant by the relaxed rule.
TEST(RelaxedTime, AgreesWithTheLenientReaderOnItsForms) {
  for (std::string_view text :
       {"2026-01-02T03:04:05Z", "2026-01-02 03:04:05+01:00", "2026-01-02T03:04:05.123456789-0130",
        "2026-01-02T03:04:05 utc", "1969-12-31T23:59:59.5Z", "9999-12-31T23:59:59+23:59",
        "2016-12-31T23:59:60.25Z"}) {
    auto a = parse_rfc3339(text);
    auto b = parse_rfc3339_relaxed(text);
    // Both results must hold values before they are dereferenced below. A failure here ends the
    // test, so later texts are not tried.
    ASSERT_TRUE(a && b) << text;
    // Compares the parsed values themselves, not their formatted texts, so a difference that the
    // writer might hide would still show.
    EXPECT_EQ(*a, *b) << text;
  }
}

// Inside a record the relaxed reader's reason carries the reader's position, and the member is
// written back as any Timestamp is.
TEST(RelaxedTime, RecordMembers) {
  // The column in a refused string is that of its closing quote: seven characters of {"at":" and
  // the 22 of the year 10000 text put the quote at column 30. For the bare number 12 it is the
  // last digit, column 8.
  const TimeCase cases[] = {
      {R"({"at":"2026-1-2 3:4:5 +02:00"})", R"({"at":"2026-01-02T01:04:05Z"})"},
      {R"({"at":"2026-01-02T03:04:05Z","until":null})", R"({"at":"2026-01-02T03:04:05Z"})"},
      {R"({"at":"2026-01-02T03:04:05Z","until":"+2027-1-1T0:0:0.25z"})",
       R"({"at":"2026-01-02T03:04:05Z","until":"2027-01-01T00:00:00.250Z"})"},
      {R"({"at":"+10000-01-01T00:00:00Z"})", "ERR: input is out of range at line 1 column 30"},
      {R"({"at":"2026-01-02T03:04:05Z","until":"-0001-01-01T00:00:00Z"})",
       "ERR: input is out of range at line 1 column 60"},
      {R"({"at":"2026-01-02T03:04:05"})", "ERR: premature end of input at line 1 column 27"},
      {R"({"at":12})", "ERR: invalid type: integer `12`, expected an RFC 3339 formatted date and time string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = decode<RelaxedDated>(c.in);
    // Here the error is an object whose message() holds both the reason and the position, unlike
    // the plain string that the direct reader returns.
    EXPECT_EQ(r ? encode(*r) : "ERR: " + r.error().message(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quarn::json
