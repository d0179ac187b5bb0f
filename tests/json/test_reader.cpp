/*
 * Checks the JSON reader, the value it builds and the writer, mostly by passing a text through
 * parse and comparing what to_text writes back. Two small helpers turn success and failure alike
 * into a string, so a table row can state either outcome as text. The remaining tests build texts
 * or values in loops to reach depth limits, sorting of many members, damaged input and each byte
 * value at many offsets. The string writers are also compared with a plain byte-by-byte rule and
 * with each other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write_to.hpp"
#include "json/writer.hpp"

namespace quarn::json {
namespace {

// A failure comes back as text with a prefix, so a row that should have parsed shows the reader's
// message in the mismatch instead of stopping the test.
std::string roundtrip(std::string_view text) {
  auto v = parse(text);
  if (!v) return "ERR: " + v.error().message();
  return to_text(*v);
}

// The mirror of roundtrip: the bare message is the expected outcome, and a text that parses by
// mistake shows up as "OK: " with its written form.
std::string error_of(std::string_view text) {
  auto v = parse(text);
  if (v) return "OK: " + to_text(*v);
  return v.error().message();
}

// Both sides are C strings, so a row ends at its first zero byte and cannot carry a raw U+0000.
struct Case {
  const char* in;
  const char* out;
};

// A number keeps the text it was read with, such as the last zero of 1.50 or the capital of 1E2,
// and integers wider than 64 bits keep all their digits. The one change is the integer -0, which
// becomes 0; -0.0 has a fraction and stays.
TEST(JsonNumbers, TextSurvivesOrIsNormalised) {
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"1.50", "1.50"},
      {"1E2", "1E2"},
      {"1e+2", "1e+2"},
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1e400", "1e400"},
      {"-1e-400", "-1e-400"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[1,-0,2.50]", "[1,0,2.50]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(JsonNumbers, Accessors) {
  // The result is dereferenced unchecked, which is valid only because this text parses. The number
  // is 2^64-1, so it fits as_u64 and not as_i64; -2^63 below is the opposite case.
  auto big = *parse("18446744073709551615");
  EXPECT_EQ(big.as_u64(), 18446744073709551615ull);
  EXPECT_FALSE(big.as_i64());
  auto neg = *parse("-9223372036854775808");
  EXPECT_EQ(neg.as_i64(), INT64_MIN);
  EXPECT_FALSE(neg.as_u64());
  auto frac = *parse("1.50");
  EXPECT_FALSE(frac.as_i64());
  EXPECT_EQ(frac.as_f64(), 1.5);
  EXPECT_EQ(frac.number_text(), "1.50");
  auto huge = *parse("1e400");
  // Too large for a double gives no answer rather than infinity, and the text stays available. Too
  // small, as with 1e-400 below, does give an answer, 0.0.
  EXPECT_FALSE(huge.as_f64());
  EXPECT_EQ(huge.number_text(), "1e400");
  auto tiny = *parse("1e-400");
  EXPECT_EQ(tiny.as_f64(), 0.0);
  EXPECT_EQ(parse("10")->as_f64(), 10.0);
  // Equality follows the written number and not its size, so 1 and 1.0 differ. The two zeros in
  // the next check are equal because -0 was already changed to 0 by the reader.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_EQ(*parse("-0"), *parse("0"));
  EXPECT_FALSE(parse("\"1\"")->as_i64());
}

// The column is that of the offending byte, or of the last byte when the text ends too early: "1."
// stops after two bytes and says column 2, while "[1.]" has a bracket where a digit is due and
// says column 4. In "0x10" the 0 is a whole number, so the x counts as trailing.
TEST(JsonNumbers, InvalidForms) {
  const Case cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.out) << c.in;
}

// A whole double gets ".0" so that it does not read back as an integer. Plain digits are used from
// 1e-5 up to 1e15 in these rows, and 1.5e-7 and 1e16 take an exponent, with a plus sign when it is
// positive.
TEST(JsonNumbers, FromDouble) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},       {100.0, "100.0"},       {12.34, "12.34"},
      {1e-5, "0.00001"},  {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"},
      {2.5e100, "2.5e+100"}, {-3.25, "-3.25"},   {0.1, "0.1"},           {123456.0, "123456.0"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_double(d), text) << d;
  // JSON has no way to write NaN or infinity, so both become null.
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value::from_double(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(to_text(Value::from_double(0.5)), "0.5");
}

// "trailing comma" is said when the closing bracket belongs to the open list or object. In the row
// that closes a list with a brace after "2,", the brace is merely not a value. A cut literal such
// as tru is an early end, while trux has a wrong byte at column 4.
TEST(JsonSyntax, ErrorsWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"{\n\"a\": [1,\n2,\n}", "expected value at line 4 column 1"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"'a'", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.out) << c.in;
}

TEST(JsonSyntax, WhiteSpaceAroundValue) {
  EXPECT_EQ(roundtrip(" \t\r\n[ 1 , { \"a\" : true } ]\n "), "[1,{\"a\":true}]");
  // Form feed and non-breaking space are not JSON white space.
  EXPECT_EQ(error_of("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(error_of("1\f"), "trailing characters at line 1 column 2");
}

TEST(JsonStrings, UnicodeAndSurrogates) {
  const Case cases[] = {
      {"\"\\u00e9\"", "\"\xC3\xA9\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"\"a\\/b\"", "\"a/b\""},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\u001f\\u007f\"", "\"\\u001f\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;

  const Case errors[] = {
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud83d\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud83d\\u00", "EOF while parsing a string at line 1 column 11"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},                // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},            // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},        // above U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},                // truncated
      {"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(c.in), c.out) << c.in;
}

// Members are sorted by name and not kept in text order, and a repeated name keeps its last value
// whatever the type, as in 1, then 3, then an empty object.
TEST(JsonObjects, SortedAndLastDuplicateWins) {
  EXPECT_EQ(roundtrip("{\"b\":1,\"a\":[true,null,\"x\"]}"), "{\"a\":[true,null,\"x\"],\"b\":1}");
  EXPECT_EQ(roundtrip("{\"a\":1,\"a\":2}"), "{\"a\":2}");
  EXPECT_EQ(roundtrip("{\"a\":1,\"b\":0,\"a\":3,\"a\":{}}"), "{\"a\":{},\"b\":0}");
  // Bytewise order: "z" (0x7A) before "é" (0xC3 0xA9); U+FFFF (EF..) before U+1F600 (F0..); prefix first.
  EXPECT_EQ(roundtrip("{\"\xC3\xA9\":1,\"z\":2}"), "{\"z\":2,\"\xC3\xA9\":1}");
  // Ordering by UTF-16 units would give the opposite result here, since U+1F600 starts with the
  // unit D83D, which is below FFFF.
  EXPECT_EQ(roundtrip("{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBF\":2}"), "{\"\xEF\xBF\xBF\":2,\"\xF0\x9F\x98\x80\":1}");
  EXPECT_EQ(roundtrip("{\"ab\":1,\"a\":2,\"B\":3}"), "{\"B\":3,\"a\":2,\"ab\":1}");
  EXPECT_EQ(roundtrip("{}"), "{}");
  EXPECT_EQ(roundtrip("[]"), "[]");
}

TEST(JsonObjects, LargeObjectsSortStably) {
  // More members than the small-object path handles, in reverse order, with repeats.
  std::string text = "{";
  std::string expect = "{";
  // Counting down makes the input the exact reverse of the sorted result. The two-digit names
  // matter: without the leading zero, bytewise order would put k10 before k2.
  for (int i = 39; i >= 0; --i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%02d", i);
    text += std::string(i == 39 ? "" : ",") + "\"" + k + "\":" + std::to_string(i);
    // Four names (k30, k20, k10, k00) appear twice, giving 44 members for 40 names. The second
    // value must win, so a sort that swapped equal names would leave the number in place of the
    // "last" string.
    if (i % 10 == 0) text += std::string(",\"") + k + "\":\"last" + std::to_string(i) + "\"";
  }
  text += "}";
  for (int i = 0; i < 40; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%02d", i);
    expect += std::string(i ? "," : "") + "\"" + k + "\":";
    expect += (i % 10 == 0) ? "\"last" + std::to_string(i) + "\"" : std::to_string(i);
  }
  expect += "}";
  EXPECT_EQ(roundtrip(text), expect);
  // The same members built through the editing interface compare equal.
  std::vector<Member> members;
  // The names run from k100 down to k61. One more k100 is added after them, so 41 members shrink
  // to 40.
  for (int i = 0; i < 40; ++i) members.push_back(Member{"k" + std::to_string(100 - i), Value(i)});
  members.push_back(Member{"k100", Value("again")});
  Object o = Object::from_unsorted(std::move(members));
  EXPECT_EQ(o.size(), 40u);
  // Bytewise, k100 comes before k61 because "1" is below "6".
  EXPECT_EQ(o.begin()->key, "k100");
  EXPECT_EQ(o.find("k100")->as_string(), "again");
}

// Assigning to a name that exists replaces the value, even by one of another type, and adds no
// second member. Erasing reports whether there was anything to remove, so the second call is
// false.
TEST(JsonObjects, Editing) {
  Object o;
  o.insert_or_assign("b", Value(1));
  o.insert_or_assign("a", Value("x"));
  o.insert_or_assign("b", Value(true));
  EXPECT_EQ(to_text(Value(o)), "{\"a\":\"x\",\"b\":true}");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("b")->as_bool(), true);
  EXPECT_EQ(o.find("c"), nullptr);
  Value v = *parse("{\"k\":{\"n\":7}}");
  ASSERT_NE(v.get("k"), nullptr);
  EXPECT_EQ(v.get("k")->get("n")->as_u64(), 7u);
}

std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonDepth, LimitIs127) {
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  auto e = parse(nested(128, '[', ']'));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // Each level needs a name before the next brace, or the text would fail on syntax before it
  // reached the limit.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1";
  for (int i = 0; i < 128; ++i) objs += "}";
  auto e2 = parse(objs);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().reason, "recursion limit exceeded");
}

// None of these texts is ever closed, so the reader has to refuse them on the way down. A run of
// braces stops at the second one, where a name is due; the mixed text stays valid syntax and so
// really reaches the limit.
TEST(JsonDepth, HostileDepthDoesNotOverflow) {
  for (char open : {'[', '{'}) {
    std::string text(100000, open);
    auto e = parse(text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().reason, open == '[' ? "recursion limit exceeded" : "key must be a string");
  }
  std::string mixed;
  for (int i = 0; i < 100000; ++i) mixed += "[{\"a\":";
  auto e = parse(mixed);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason, "recursion limit exceeded");
}

TEST(JsonHostile, TruncationsNeverSucceedOrCrash) {
  const std::string doc =
      "{\"a\":[1,2.5,-3e7,{\"b\":\"\\u00e9\\ud83d\\ude00\xC3\xA9\"}],\"c\":null,\"d\":true,\"e\":false}";
  ASSERT_TRUE(parse(doc));
  // The document is one object closed by its last byte, so no shorter prefix can be a complete
  // value.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto e = parse(std::string_view(doc).substr(0, n));
    EXPECT_FALSE(e) << n;
  }
  // Every single-byte corruption either parses or fails cleanly.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // Some replacements still leave valid JSON, for example a brace inside a string, so success is
    // allowed and a failure only has to carry a reason.
    for (unsigned char b : {0x00, 0x22, 0x5C, 0x7B, 0x5D, 0x80, 0xFF}) {
      std::string bad = doc;
      bad[i] = static_cast<char>(b);
      auto r = parse(bad);
      if (!r) {
        EXPECT_FALSE(r.error().reason.empty());
      }
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The length is given by hand and covers the 13 bytes of the literal. Only the quote, the
  // backslash and bytes below 0x20 are escaped; 0x7F and the two bytes of the accented letter pass
  // through.
  write_string(out, std::string_view("a\"b\\c/d\x01\x1f\x7f\xC3\xA9\n", 13));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\u0001\\u001f\x7f\xC3\xA9\\n\"");
}

// Every byte value at every offset of a text longer than a machine word, around clean runs: the
// word-at-a-time scan escapes exactly what the byte-at-a-time rule does.
TEST(JsonWriter, EscapesEveryByteAtEveryOffset) {
  // The reference result, built without looking at more than one byte at a time.
  const auto one_by_one = [](std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      // Runs parallel to "btnfr" below: the place of a byte here is the place of its letter there,
      // so a tab at index 1 gives t. The order of the two must stay the same.
      static constexpr std::string_view kNamed = "\b\t\n\f\r";
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (kNamed.find(ch) != std::string_view::npos) {
        out += '\\';
        out += "btnfr"[kNamed.find(ch)];
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(19, 'x');
      text[at % text.size()] = static_cast<char>(b);
      // The tail adds 0 to 19 bytes above 0x7F, so lengths run from 19 to 38 and end at different
      // places within a word.
      text += std::string(at, static_cast<char>(0x80 + at));
      std::string out = "prefix";
      write_string(out, text);
      ASSERT_EQ(out, "prefix" + one_by_one(text)) << "byte " << b << " at " << at;
      // The writer into sized room writes the same bytes.
      std::string room(6 * text.size() + 2, '\0');
      const char* end = write_string_to(room.data(), text);
      ASSERT_EQ(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())), one_by_one(text))
          << "byte " << b << " at " << at;
    }
  }
}

// The inline writer of short texts against the writer it stands in for, at every length around its
// word, half and byte steps and the call it leaves longer texts to: every byte value at every
// place (so each escape, each byte above 0x7F and the letters that pad a text of one to three),
// and one clean text of each length. It writes the same bytes, and nothing past them.
TEST(JsonWriter, ShortTextWriterWritesWhatTheWriterDoes) {
  const auto expect_same = [](const std::string& text, const char* what) {
    std::string expected(6 * text.size() + 2, '\0');
    // Cuts the buffer to what was written, so the comparison below also checks the length.
    expected.resize(static_cast<std::size_t>(write_string_to(expected.data(), text) - expected.data()));
    // Room for the worst case, between guard bytes that must stay as they were.
    std::string room(16 + 6 * text.size() + 2 + 16, '#');
    char* start = room.data() + 16;
    char* end = write_short_string_to(start, text);
    ASSERT_EQ(std::string_view(start, static_cast<std::size_t>(end - start)), expected) << what << " " << text.size();
    EXPECT_EQ(room.substr(0, 16), std::string(16, '#')) << what << " " << text.size();
    // The check starts at the returned end and not at the end of the room, so even the unused part
    // of the worst-case space must be left alone.
    EXPECT_EQ(room.substr(static_cast<std::size_t>(end - room.data())),
              std::string(room.size() - static_cast<std::size_t>(end - room.data()), '#'))
        << what << " " << text.size();
  };
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string clean;
    for (std::size_t i = 0; i < n; ++i) clean.push_back(static_cast<char>('A' + i));
    expect_same(clean, "clean");
    for (std::size_t at = 0; at < n; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = clean;
        text[at] = static_cast<char>(b);
        expect_same(text, "one byte");
      }
    }
  }
}

// Text given to Value::number follows the same rules as parsed numbers: -0 becomes 0, while a
// leading zero or a quoted number gives no value.
TEST(JsonValue, NumberFromText) {
  EXPECT_EQ(to_text(*Value::number("1.50")), "1.50");
  EXPECT_EQ(to_text(*Value::number("-0")), "0");
  EXPECT_FALSE(Value::number("01"));
  EXPECT_FALSE(Value::number("\"1\""));
  EXPECT_EQ(to_text(Value(-5)), "-5");
  EXPECT_EQ(to_text(Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(Value(3), *parse("3"));
}

TEST(JsonReader, PositionsCountBytesOfTheLine) {
  // Column counts bytes, so a two-byte character before the fault counts twice.
  EXPECT_EQ(error_of("[\"\xC3\xA9\", x]"), "expected value at line 1 column 8");
  EXPECT_EQ(error_of("[1,\r\n x]"), "expected value at line 2 column 2");
}

}  // namespace
}  // namespace quarn::json
