/*
 * Holds tables of exact expected output for the text forms in util/quoted.hpp: quoted strings,
 * quoted code points, lists, UTC times and floating-point numbers, and ends with the rule that
 * picks code points for escaping. Most groups work alike: a struct pairs an input with its
 * expected text, a fixture carries the struct as its parameter, and one TEST_P body compares. A
 * new case is then one more entry in a table. The tests share no state and can run in any order.
 */
#include "util/quoted.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quarn::text {
namespace {

// Both fields are std::string, not C strings, so that an input can hold a NUL: std::string("a\0b",
// 3) keeps all three bytes.
struct QuotedCase {
  std::string input;
  std::string expected;
};

class QuotedForm : public ::testing::TestWithParam<QuotedCase> {};

// The qualified name turns off argument-dependent lookup, which for a std::string argument could
// also bring in std::quoted.
TEST_P(QuotedForm, Renders) { EXPECT_EQ(text::quoted(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedForm,
    ::testing::Values(QuotedCase{"mars", "\"mars\""},                          //
                      QuotedCase{"", "\"\""},                                  //
                      QuotedCase{"a\"b", "\"a\\\"b\""},                        // quotation mark
                      QuotedCase{"a\\b", "\"a\\\\b\""},                        // backslash
                      QuotedCase{"a\nb", "\"a\\nb\""},                         // line feed
                      QuotedCase{"\t\r", "\"\\t\\r\""},                        //
                      QuotedCase{std::string("a\0b", 3), "\"a\\0b\""},         // NUL
                      QuotedCase{"\x1b[0m", "\"\\u{1b}[0m\""},                 // other control
                      QuotedCase{"\x7f", "\"\\u{7f}\""},                       // DEL
                      QuotedCase{"\xc2\x85", "\"\\u{85}\""},                   // C1 control
                      QuotedCase{"it's", "\"it's\""},                          // apostrophe unchanged
                      QuotedCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII
                      QuotedCase{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
                      QuotedCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
                      QuotedCase{"e\xcc\x81", "\"e\\u{301}\""},                // combining acute
                      QuotedCase{"\xe2\x80\x8b", "\"\\u{200b}\""},             // zero-width space (format)
                      QuotedCase{"\xc2\xa0", "\"\\u{a0}\""},                   // no-break space
                      QuotedCase{"\xc2\xad", "\"\\u{ad}\""},                   // soft hyphen
                      QuotedCase{"\xe2\x80\xa8", "\"\\u{2028}\""},             // line separator
                      QuotedCase{"\xee\x80\x80", "\"\\u{e000}\""},             // private use
                      QuotedCase{"\xcd\xb8", "\"\\u{378}\""},                  // unassigned
                      QuotedCase{"\xe2\x80\x8c", "\"\\u{200c}\""},             // ZWNJ: grapheme extend
                      QuotedCase{" ", "\" \""},                                // space is printable
                      QuotedCase{"a\xff", "\"a\\xff\""},                       // invalid UTF-8 byte
                      QuotedCase{"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong form
                      QuotedCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}));     // surrogate

// cp is a code point, not a byte of UTF-8: 0xC3 means U+00C3 and comes out as the two bytes c3 83.
struct CharCase {
  char32_t cp;
  std::string expected;
};

class QuotedChar : public ::testing::TestWithParam<CharCase> {};

TEST_P(QuotedChar, Renders) { EXPECT_EQ(quoted_char(GetParam().cp), GetParam().expected); }

// The enclosing mark decides which quote needs a backslash, so the two quotes swap roles compared
// with the string table. Backslash, line feed and NUL keep the same short escapes in both.
INSTANTIATE_TEST_SUITE_P(Cases, QuotedChar,
                         ::testing::Values(CharCase{U'z', "'z'"},                  //
                                           CharCase{U'\'', "'\\''"},               // apostrophe escaped
                                           CharCase{U'"', "'\"'"},                 // quotation mark not
                                           CharCase{U'\\', "'\\\\'"},              //
                                           CharCase{U'\n', "'\\n'"},               //
                                           CharCase{U'\0', "'\\0'"},               //
                                           CharCase{0xC3, "'\xc3\x83'"},           // byte 0xC3 as U+00C3
                                           CharCase{0x80, "'\\u{80}'"},            //
                                           CharCase{0xAD, "'\\u{ad}'"},            //
                                           CharCase{0x301, "'\\u{301}'"}));

TEST(ListForm, EmptyIsTwoBrackets) { EXPECT_EQ(list_form(std::vector<std::string>{}), "[]"); }

// Elements pass through the string quoting, so a quotation mark inside one cannot be taken for its
// end. The separator is a comma and a space, with none after the last element.
TEST(ListForm, ElementsQuotedAndJoined) {
  EXPECT_EQ(list_form(std::vector<std::string>{"TpmDiscrete", "a\"b"}), "[\"TpmDiscrete\", \"a\\\"b\"]");
  EXPECT_EQ(list_form(std::vector<std::string>{"x"}), "[\"x\"]");
}

using namespace std::chrono;

// Adds the parts as durations to midnight UTC of the given day, with no range check: a day past
// the month's end rolls over, so at(2024, 2, 30, 0, 0, 0) is 1 March 2024. sub carries the
// fraction down to single nanoseconds.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds sub = nanoseconds{0}) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + sub;
}

// One instant with both of its texts; they differ in the separator and the UTC mark, while the
// fraction digits agree.
struct TimeCase {
  TimePoint t;
  std::string plain;
  std::string rfc3339;
};

class TimeForms : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeForms, Render) {
  EXPECT_EQ(datetime_form(GetParam().t), GetParam().plain);
  EXPECT_EQ(rfc3339_form(GetParam().t), GetParam().rfc3339);
}

// The fraction takes 0, 3, 6 or 9 digits, the fewest groups of three that lose nothing: 120 ms
// gives .120, 500 us gives .000500 and 1 ns gives .000000001. The last case lies half a second
// before the epoch, so the seconds must round down, not toward zero: -0.5 s is 23:59:59 plus .500.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeForms,
    ::testing::Values(
        TimeCase{at(2024, 3, 5, 7, 8, 9), "2024-03-05 07:08:09 UTC", "2024-03-05T07:08:09Z"},
        TimeCase{at(2024, 3, 5, 7, 8, 9, milliseconds{120}), "2024-03-05 07:08:09.120 UTC",
                 "2024-03-05T07:08:09.120Z"},
        TimeCase{at(2024, 3, 5, 7, 8, 9, microseconds{500}), "2024-03-05 07:08:09.000500 UTC",
                 "2024-03-05T07:08:09.000500Z"},
        TimeCase{at(2024, 3, 5, 7, 8, 9, nanoseconds{1}), "2024-03-05 07:08:09.000000001 UTC",
                 "2024-03-05T07:08:09.000000001Z"},
        TimeCase{at(2024, 3, 5, 7, 8, 9, nanoseconds{123456789}), "2024-03-05 07:08:09.123456789 UTC",
                 "2024-03-05T07:08:09.123456789Z"},
        TimeCase{at(1970, 1, 1, 0, 0, 0), "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z"},
        TimeCase{at(1969, 12, 31, 23, 59, 59, milliseconds{500}), "1969-12-31 23:59:59.500 UTC",
                 "1969-12-31T23:59:59.500Z"}));

// A microsecond time converts implicitly to the finer time point because nothing is lost; the
// other direction would need an explicit cast.
TEST(TimeForms, MicrosecondTimesConvert) {
  const sys_time<microseconds> t = sys_days{year{2025} / 1 / 2} + microseconds{1};
  EXPECT_EQ(datetime_form(t), "2025-01-02 00:00:00.000001 UTC");
}

struct FloatCase {
  double v;
  std::string plain;
  std::string debug;
};

class FloatForms : public ::testing::TestWithParam<FloatCase> {};

// Comparing texts, not numbers, is what lets the table hold NaN, which is unequal to itself, and
// tell -0.0 from 0.0.
TEST_P(FloatForms, Render) {
  EXPECT_EQ(float_plain(GetParam().v), GetParam().plain);
  EXPECT_EQ(float_debug(GetParam().v), GetParam().debug);
}

// The plain form writes out every digit and no exponent: the largest double is 17 digits and 292
// zeros. The debug form marks whole numbers with .0 and changes to an exponent at the large and
// small ends: 9999999999999998.0 and 0.0001 are still written out, 1e16 and 1e-5 are not. Digits
// are the shortest that read back as the same double, so 0.1 stays 0.1.
INSTANTIATE_TEST_SUITE_P(Cases, FloatForms,
                         ::testing::Values(FloatCase{1.0, "1", "1.0"},                               //
                                           FloatCase{0.25, "0.25", "0.25"},                          //
                                           FloatCase{0.5, "0.5", "0.5"},                             //
                                           FloatCase{0.1, "0.1", "0.1"},                             //
                                           FloatCase{0.0, "0", "0.0"},                               //
                                           FloatCase{-0.0, "-0", "-0.0"},                            //
                                           FloatCase{-3.5, "-3.5", "-3.5"},                          //
                                           FloatCase{1e16, "10000000000000000", "1e16"},             //
                                           FloatCase{1.5e16, "15000000000000000", "1.5e16"},         //
                                           FloatCase{9999999999999998.0, "9999999999999998", "9999999999999998.0"},
                                           FloatCase{1e-5, "0.00001", "1e-5"},                       //
                                           FloatCase{1.234e-7, "0.0000001234", "1.234e-7"},          //
                                           FloatCase{0.0001, "0.0001", "0.0001"},                    //
                                           FloatCase{-2e20, "-200000000000000000000", "-2e20"},      //
                                           FloatCase{1e100, "1" + std::string(100, '0'), "1e100"},   //
                                           FloatCase{123.456, "123.456", "123.456"},                 //
                                           FloatCase{1e21, "1000000000000000000000", "1e21"},        //
                                           FloatCase{1.7976931348623157e308, "17976931348623157" + std::string(292, '0'), "1.7976931348623157e308"},
                                           FloatCase{std::numeric_limits<double>::infinity(), "inf", "inf"},
                                           FloatCase{-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
                                           FloatCase{std::nan(""), "NaN", "NaN"}));

// The pairs 0x1F/0x20 and 0x7E/0x7F fix both edges of printable ASCII, and 0x10FFFF is the last
// code point there is. NUL answers true here although the quoted forms write it as \0, so the
// short escapes have to take precedence over this rule.
TEST(EscapeTable, Boundaries) {
  EXPECT_TRUE(escapes_as_unicode(0x0));
  EXPECT_TRUE(escapes_as_unicode(0x1F));
  EXPECT_FALSE(escapes_as_unicode(0x20));
  EXPECT_FALSE(escapes_as_unicode(0x7E));
  EXPECT_TRUE(escapes_as_unicode(0x7F));
  EXPECT_FALSE(escapes_as_unicode(0xA1));
  EXPECT_TRUE(escapes_as_unicode(0x300));
  EXPECT_TRUE(escapes_as_unicode(0x10FFFF));
  EXPECT_TRUE(escapes_as_unicode(0xE0001));
  EXPECT_FALSE(escapes_as_unicode(0x1F600));
}

}  // namespace
}  // namespace quarn::text
