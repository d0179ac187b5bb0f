#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reparse.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/row_json.hpp"
#include "store/common/time.hpp"
#include "util/utf8.hpp"

namespace quarn::row_json {
namespace {

using namespace std::string_literals;

// Texts around the eight-byte steps of the scan: clean ASCII, each byte that needs an escape or a
// UTF-8 check at every position of a word, non-ASCII text and broken UTF-8.
std::vector<std::string> sample_texts() {
  std::vector<std::string> out = {"", "a", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef0",
                                  "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80", "line\nnext \"q\" \\ /",
                                  "\x7F tilde~", "\xFF", "ab\xC3", "\xED\xA0\x80", "\xC0\xAF"};
  for (const std::string& odd : {"\""s, "\\"s, "\n"s, "\x1F"s, "\x01"s, "\xC3\xA9"s, "\x80"s, "\0"s}) {
    for (std::size_t at = 0; at < 17; ++at) out.push_back(std::string(at, 'x') + odd + std::string(17 - at, 'y'));
  }
  return out;
}

TEST(RowJsonUtf8String, WritesAsWriteStringOrRefusesWhatIsNotUtf8) {
  for (const std::string& text : sample_texts()) {
    std::string ours = "[";
    const bool written = utf8_string(ours, text);
    EXPECT_EQ(written, utf8::is_valid(text)) << text;
    if (written) {
      std::string theirs = "[";
      json::write_string(theirs, text);
      EXPECT_EQ(ours, theirs) << text;
    } else {
      EXPECT_EQ(ours, "[") << text;
    }
  }
}

TEST(RowJsonTimeMember, OwnFormIsWrittenAsTheTimeItHolds) {
  for (const std::string text : {"2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05.120000Z",
                                 "2026-01-02T03:04:05.123400Z", "2026-01-02T03:04:05.000001Z"}) {
    json::Timestamp at{};
    std::string_view own;
    ASSERT_TRUE(read_own_time_form(text, at, own));
    std::string copied = "{\"a\":1", formatted = "{\"a\":1";
    time_member(copied, "updated_at", at, own);
    time_member(formatted, "updated_at", at);
    EXPECT_EQ(copied, formatted) << text;
    std::string expected = "{\"a\":1,\"updated_at\":";
    json::Codec<json::Timestamp>::write(expected, at);
    EXPECT_EQ(copied, expected);
  }
}

TEST(RowJsonAppendInt, WritesAsToString) {
  for (long long v : {0LL, 1LL, -1LL, 42LL, -2147483648LL, 2147483647LL, LLONG_MIN, LLONG_MAX}) {
    std::string out = "x";
    append_int(out, v);
    EXPECT_EQ(out, "x" + std::to_string(v));
  }
}

// The pieces a row cursor writes equal their std::string twins, over texts that take the plain
// copy, the escaping writer and the refusal, with the buffer's room made again after each writer
// of its own (a small bound forces the buffer to grow under the cursor).
TEST(RowJsonRowCursor, WritesWhatTheStringWritersWrite) {
  for (const std::size_t bound : {std::size_t{64}, std::size_t{4096}}) {
    for (const std::string& text : sample_texts()) {
      json::TextBuffer buffer;
      buffer.put_literal("[");
      RowCursor w(buffer, bound + text.size());
      const bool utf8 = w.utf8_string(text);
      w.put(',');
      w.string_value(text);
      w.member_name("name");
      w.int_value(-1234567890123LL);
      w.finish();
      std::string expected = "[";
      EXPECT_EQ(utf8, utf8_string(expected, text)) << text;
      expected.push_back(',');
      string_value(expected, text);
      member_name(expected, "name");
      append_int(expected, -1234567890123LL);
      EXPECT_EQ(buffer.view(), expected) << text;
      EXPECT_EQ(is_plain_ascii(text), text.find_first_of(std::string("\"\\") + std::string(1, '\0')) ==
                                              std::string::npos &&
                                          std::all_of(text.begin(), text.end(), [](char c) {
                                            return static_cast<unsigned char>(c) >= 0x20 &&
                                                   static_cast<unsigned char>(c) < 0x80;
                                          }))
          << text;
    }
  }
}

TEST(RowJsonRowCursor, CopiesShortAndLongTextsWhole) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    char out[64];
    std::memset(out, '#', sizeof out);
    char* end = copy_bytes(out, source.data(), n);
    EXPECT_EQ(end, out + n);
    EXPECT_EQ(std::string_view(out, n), source.substr(0, n));
    EXPECT_EQ(out[n], '#') << n;
  }
}

TEST(RowJsonRowCursor, OwnTimesAndStoredJsonAsTheStringWriters) {
  for (const std::string text : {"2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05.120000Z",
                                 "2026-01-02T03:04:05.123400Z", "2026-01-02T03:04:05.000001Z",
                                 "2026-01-02T03:04:05.100000Z", "2026-01-02T03:04:05.000100Z"}) {
    json::Timestamp at{};
    std::string_view own;
    ASSERT_TRUE(read_own_time_form(text, at, own));
    json::TextBuffer buffer;
    RowCursor w(buffer, 128);
    w.literal("{\"a\":1");
    w.own_time_member("updated_at", own);
    w.put('}');
    w.finish();
    std::string expected = "{\"a\":1";
    time_member(expected, "updated_at", at);
    expected.push_back('}');
    EXPECT_EQ(buffer.view(), expected) << text;
  }
  for (const std::string text : {"{}", "[]", "{\"a\":[1,{}]}", "{ \"b\" : 1 , \"a\" : 2 }", "[1] x", "{\"b\":1,\"a\":2}",
                                  "null", "\"s\"", "{\"a\":"}) {
    json::TextBuffer buffer;
    buffer.put_literal("[");
    RowCursor w(buffer, 16);
    const bool ours = w.stored_json(text);
    w.finish();
    std::string expected = "[";
    EXPECT_EQ(ours, json::write_reparsed(expected, text)) << text;
    if (ours) {
      EXPECT_EQ(buffer.view(), expected) << text;
    }
  }
}

// Times written by one writer along a sequence, each equal to the record writer's text: days
// before and after 1970, the same day again (its date kept), fractions of 0, 3, 6 and 9 digits,
// a leap second, and years a four-digit text does not hold.
TEST(RowJsonTimeWriter, WritesAsTheRecordWriterAlongASequence) {
  const std::vector<json::Timestamp> times = {
      {1767323045, 0},           {1767323046, 120'000'000}, {1767398399, 999'999'000}, {1767312000, 0},
      {1767312000, 1000},        {1767312000, 1},           {1767398400, 0},           {1767323045, 500'000'000},
      {-1, 999'999'000},         {-86400, 0},               {-86401, 1'000},           {0, 0},
      {1483228799, 1'000'000'000}, {1483228799, 0},         {-62135596800, 1'000'000}, {253402300799, 999'999'000},
      {253402300800, 0},         {-62167219201, 0},         {253402300799, 0},         {1767323045, 0}};
  TimeWriter writer;
  for (const json::Timestamp& t : times) {
    json::TextBuffer buffer;
    buffer.put_literal("{\"a\":1");
    writer.member(buffer, "created_at", t);
    std::string expected = "{\"a\":1,\"created_at\":";
    json::Codec<json::Timestamp>::write(expected, t);
    EXPECT_EQ(buffer.view(), expected) << t.seconds << "." << t.nanos;
  }
  // The value alone, into room made by the caller, along the same sequence.
  TimeWriter values;
  for (const json::Timestamp& t : times) {
    char room[TimeWriter::kValueRoom];
    const char* end = values.value(room, t);
    std::string expected;
    json::Codec<json::Timestamp>::write(expected, t);
    EXPECT_EQ(std::string_view(room, static_cast<std::size_t>(end - room)), expected) << t.seconds << "." << t.nanos;
  }
}

}  // namespace
}  // namespace quarn::row_json
