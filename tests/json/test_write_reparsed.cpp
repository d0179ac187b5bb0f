#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/writer.hpp"

namespace quarn::json {
namespace {

struct ReparseCase {
  const char* text;
  bool copied;  // false: write_reparsed declines and the caller parses
};

// Each text either comes out exactly as parsing and writing it gives, or is declined with the
// output untouched.
TEST(WriteReparsed, MatchesParseThenWrite) {
  const ReparseCase cases[] = {
      {"null", true},
      {" true ", true},
      {"false", true},
      {"-0", true},
      {"-0.0", true},
      {"[1e2,1.50,-1,0,18446744073709551616,-9223372036854775809,2.0E+1]", true},
      {R"({"a":{"b":[[],{}]},"b":"x\u00e9\/\"\\\u001f\n","\u00e9":null})", true},
      {"{ \"a\" : [ 1 , 2 ] }", true},
      {R"("d\u00e9j\u00e0 \ud83d\ude00")", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"([{"a":1},{"c":1,"b":2}])", false},
      {"", false},
      {"[1,]", false},
      {"{\"a\":1} x", false},
      {"nul", false},
      {"\"\x80\"", false},
  };
  for (const ReparseCase& c : cases) {
    std::string out = "<";
    const bool copied = write_reparsed(out, c.text);
    EXPECT_EQ(copied, c.copied) << c.text;
    // The buffer form writes the same bytes, and leaves the buffer as it was when it declines.
    TextBuffer buffer;
    buffer.put('<');
    EXPECT_EQ(write_reparsed(buffer, c.text), copied) << c.text;
    EXPECT_EQ(buffer.view(), out) << c.text;
    auto parsed = parse(c.text);
    if (copied) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(out, "<" + to_text(*parsed)) << c.text;
    } else {
      EXPECT_EQ(out, "<") << c.text;
    }
  }
}

// Every text that parses comes out exactly as parsing and writing it gives, whatever the order of
// its keys; a text that does not parse leaves the output untouched.
TEST(WriteAsParsed, MatchesParseThenWriteInAnyKeyOrder) {
  const char* const texts[] = {
      "null",
      "-0",
      "[1e2,1.50,-1,0,18446744073709551616,-9223372036854775809,2.0E+1]",
      R"({"a":{"b":[[],{}]},"b":"x\u00e9\/\"\\\u001f\n","\u00e9":null})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":3,"a":4,"c":{"z":[{"y":1,"x":2}],"a":"\u0062"}})",
      R"([{"c":1,"b":2},{"a":1},{}])",
      R"({"\u0062":1,"a":2,"b":3})",
      R"({"key_id":"k","joined_at":"2026-01-01T00:00:00Z","role":"r"})",
      R"({"family_key_id":"f","family_name":"n","members":[{"key_id":"a","joined_at":"t"},)"
      R"({"key_id":"b","joined_at":"t"}],"founded_at":"t","consensus_protocol":"majority",)"
      R"("consensus_protocol_entrenched":false,"dizoziz_row_hash":"h"})",
      R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,)"
      R"("b":16,"a":17,"a":18})",
      "{ \"b\" : [ 1 , 2 ] , \"a\" : { } }",
  };
  for (const char* text : texts) {
    std::string out = "<";
    ASSERT_TRUE(write_as_parsed(out, text)) << text;
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(out, "<" + to_text(*parsed)) << text;
  }
  for (const char* text :
       {"", "[1,]", "{\"b\":1,\"a\":} ", "{\"a\":1} x", "nul", "\"\x80\"", "{\"b\":[{\"d\":1,\"c\":}]}"}) {
    std::string out = "<";
    EXPECT_FALSE(write_as_parsed(out, text)) << text;
    EXPECT_FALSE(parse(text)) << text;
    EXPECT_EQ(out, "<") << text;
  }
}

// A text taken as already written is exactly what parsing and writing it gives; the writer's own
// texts are taken, and texts that writing would change are not.
TEST(IsWrittenForm, HoldsOnlyForTheWritersOwnTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"null", true},
      {"true", true},
      {"-5", true},
      {"-0.0", true},
      {"0e0", true},
      {"[1e2,1.50,-1,0,18446744073709551616,-9223372036854775809,2.0E+1]", true},
      {"{\"a\":{\"b\":[[],{}]},\"b\":\"x\xC3\xA9/\\\"\\\\\\u001f\\n\\b\\t\\f\\r\\u0000\",\"c\":null}", true},
      {"\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\x7F\"", true},
      {R"({"":1,"a":2,"ab":3,"b":4})", true},
      {"-0", false},
      {"[1,-0]", false},
      {" 1", false},
      {"1 ", false},
      {"{\"a\": 1}", false},
      {R"("\/")", false},
      {R"("\u001F")", false},
      {R"("\u000a")", false},
      {R"("\u0041")", false},
      {R"("\u00e9")", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"\u0001":1})", false},
      {"\"\x80\"", false},
      {"\"\xC3\"", false},
      {"\"a\nb\"", false},
      {"", false},
      {"1x", false},
      {"[1,]", false},
      {"{\"a\":1", false},
      {"nul", false},
      {"01", false},
      {"1.", false},
      {"1e", false},
      {"-", false},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(is_written_form(text), written) << text;
    if (written) {
      auto parsed = parse(text);
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(to_text(*parsed), text);
    }
  }
  // Nesting: the writer's texts are taken to 64 levels, and declined (copied member by member) past.
  for (int depth : {1, 63, 64, 65, 127}) {
    const std::string text = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    EXPECT_EQ(is_written_form(text), depth <= 64) << depth;
    std::string out;
    EXPECT_TRUE(write_reparsed(out, text)) << depth;
    EXPECT_EQ(out, text) << depth;
  }
}

// `each(text)` for `count` texts of one to `most` fragments, spliced in an order a fixed
// generator makes from `seed`, until the first failure.
template <std::size_t N, class F>
void for_spliced_texts(const char* const (&fragments)[N], std::uint64_t seed, int count, std::size_t most, F each) {
  std::uint64_t state = seed;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < count && !testing::Test::HasFailure(); ++i) {
    std::string text;
    const std::size_t len = 1 + next() % most;
    for (std::size_t k = 0; k < len; ++k) text += fragments[next() % N];
    each(text);
  }
}

// Texts spliced from fragments of JSON, good and bad, in every order a fixed generator makes: each one
// taken as written is exactly what parsing and writing it gives, and write_reparsed answers the
// same either way.
TEST(IsWrittenForm, NeverTakesATextThatWritingChanges) {
  const char* const fragments[] = {"{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"\"", "\"\\n\"", "\"\\u001f\"",
                                   "\"\\u001F\"", "\"\\/\"", "\"\xC3\xA9\"", "\"\xC3\"", "1", "-0", "-1", "0.5", "1e3",
                                   "01", "true", "null", " ", "\"x\":", "\"a\":", "\"b\":", "\"\\\"\":"};
  int taken = 0;
  for_spliced_texts(fragments, 0x9E3779B97F4A7C15ULL, 200000, 9, [&](const std::string& text) {
    if (!is_written_form(text)) return;
    ++taken;
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(to_text(*parsed), text);
    std::string out;
    ASSERT_TRUE(write_reparsed(out, text)) << text;
    ASSERT_EQ(out, text);
  });
  EXPECT_GT(taken, 1000);
}

// Whether every object key in `v` is written without an escape (no quote, backslash or control
// byte), and its objects and arrays nest at most `levels` deep.
bool plain_keys_within(const Value& v, int levels) {
  const Array* a = v.if_array();
  const Object* o = v.if_object();
  if (a == nullptr && o == nullptr) return true;
  if (levels == 0) return false;
  if (a != nullptr) {
    for (const Value& item : *a) {
      if (!plain_keys_within(item, levels - 1)) return false;
    }
    return true;
  }
  for (const Member& m : *o) {
    for (unsigned char c : m.key) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    if (!plain_keys_within(m.value, levels - 1)) return false;
  }
  return true;
}

// The other way round: a text that parsing and writing gives back unchanged is taken as written,
// unless one of its keys has an escape or it nests past the scan's depth (the two forms the scan
// leaves to the member-by-member copy), over texts spliced as above from fragments that put every
// kind of value, escape and clean run where the scan reads eight or fewer bytes at a time.
TEST(IsWrittenForm, TakesEveryTextThatWritingKeeps) {
  const char* const fragments[] = {"{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"\"", "\"\\n\"", "\"\\u001f\"",
                                   "\"\\/\"", "\"\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"", "1", "-1", "0.5", "1e3", "1.5E+3",
                                   "-0.0", "0", "true", "false", "null", "\"x\":", "\"a\":", "\"b\":", "\"\\\"\":",
                                   "\"abcdefgh\":", "\"abcdefghijklmnopq\"", "\"abcdefg\\\"hijklmn\"", "\"\x7F\""};
  int kept = 0;
  for_spliced_texts(fragments, 0x2545F4914F6CDD1DULL, 400000, 11, [&](const std::string& text) {
    auto parsed = parse(text);
    if (!parsed || to_text(*parsed) != text || !plain_keys_within(*parsed, 64)) return;
    ++kept;
    ASSERT_TRUE(is_written_form(text)) << text;
  });
  EXPECT_GT(kept, 1000);
}

// A string of plain bytes with one special fragment (the closing quote, an escape the writer makes or
// one it does not, a raw control byte, a UTF-8 sequence, a stray or truncated one) at every offset
// of the scan's sixteen- and eight-byte reads, as a value and as a key: taken as written exactly
// when parsing and writing it gives it back (and, as a key, has no escape).
TEST(IsWrittenForm, FindsASpecialByteAtEveryOffset) {
  const char* const specials[] = {"", "\\n", "\\\"", "\\u001f", "\\u0041", "\\/", "\x01", "\x1F", "\x7F",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xC3\x28",
                                  "\"", "\\"};
  int taken = 0;
  for (const char* special : specials) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 33}) {
        const std::string body = std::string(before, 'a') + special + std::string(after, 'b');
        const std::string value = "\"" + body + "\"";
        auto parsed = parse(value);
        const bool kept = parsed && to_text(*parsed) == value;
        EXPECT_EQ(is_written_form(value), kept) << value;
        taken += kept;
        const std::string object = "{" + value + ":1}";
        const bool plain_key = body.find('\\') == std::string::npos;
        EXPECT_EQ(is_written_form(object), kept && plain_key) << object;
      }
    }
  }
  EXPECT_GT(taken, 1000);
}

// The buffer's string writer stores what the text's writer appends, for escapes at every position
// of the word-at-a-time scan, long clean runs, and a buffer that grows while it writes.
TEST(TextBuffer, WritesStringsAsTheTextWriterDoes) {
  std::vector<std::string> texts = {"", "a", "1234567", "12345678", "123456789", std::string(1000, 'x'),
                                    "\"", "\\", "\x01\x1f\x7f/", "\b\t\n\f\r", "d\xC3\xA9j\xC3\xA0", std::string(1, '\0')};
  for (std::size_t at = 0; at < 20; ++at) {
    for (const char* special : {"\"", "\\", "\n", "\x02"}) {
      std::string t(20, 'y');
      t[at] = special[0];
      texts.push_back(t);
    }
  }
  // Every short length, and every length that leaves a short rest after whole words, with each
  // special byte at each position (the rest is tested and copied as two overlapping halves).
  for (std::size_t n = 1; n <= 23; ++n) {
    texts.push_back(std::string(n, 'z'));
    for (std::size_t at = 0; at < n; ++at) {
      for (const char* special : {"\"", "\\", "\x1f", "\xC3"}) {
        std::string t(n, 'z');
        t[at] = special[0];
        texts.push_back(t);
      }
    }
  }
  TextBuffer all(1);
  std::string expected;
  for (const std::string& t : texts) {
    std::string one;
    write_string(one, t);
    TextBuffer buffer;
    write_string(buffer, t);
    EXPECT_EQ(buffer.view(), one) << t;
    write_string(all, t);
    all.put(',');
    expected += one + ",";
  }
  EXPECT_EQ(all.view(), expected);
  EXPECT_EQ(all.str(), expected);
  all.truncate(3);
  all.put_literal("ab");
  EXPECT_EQ(all.view(), expected.substr(0, 3) + "ab");
}

}  // namespace
}  // namespace quarn::json
