/*
 * Checks that the JSON layer can take a field type defined outside it, then tests a few helpers on
 * plain values. Specialising Codec for the field type and Describe for the record that holds it is
 * enough for decode and encode to handle the whole record, map and pairs included. A table drives
 * both directions at once, since text that decodes is encoded again before it is compared.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"

// A field type of its own: 4 bytes given as 8 lower-case hex digits.
namespace ext {
struct Hex4 {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const Hex4&) const = default;
};

struct Carrier {
  Hex4 id;
  std::map<std::string, std::int64_t> counts;
  std::vector<std::pair<std::string, double>> spans;
};
}  // namespace ext

template <>
struct quarn::json::Codec<ext::Hex4> {
  // The length is checked before the loop, which reads up to s[7]. Two digits make a byte, high
  // digit first: "0a" is 0 * 16 + 10 = 10. Upper-case digits are refused. On failure the reader
  // keeps the reason and the result is false.
  static bool read(Reader& r, ext::Hex4& out) {
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch, "8 hex digits")) return false;
    if (s.size() != 8) return r.fail_invalid_length(s.size(), "8 hex digits");
    for (std::size_t i = 0; i < 4; ++i) {
      auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      int hi = nib(s[2 * i]);
      int lo = nib(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return r.fail("invalid hex digit");
      out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }
  // Emits a complete JSON value, so the quotes are added here; hex digits need no escaping.
  static void write(std::string& out, const ext::Hex4& v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (auto b : v.bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('"');
  }
};

template <>
struct quarn::json::Describe<ext::Carrier> {
  static constexpr auto def = quarn::json::record<ext::Carrier>(
      "Carrier", quarn::json::field("id", &ext::Carrier::id),
      quarn::json::field("counts", &ext::Carrier::counts, quarn::json::kDefault),
      quarn::json::field("spans", &ext::Carrier::spans, quarn::json::kDefault));
};

namespace quarn::json {
namespace {

// Both types convert implicitly to integers, so without these guards a constructor change could
// quietly accept them.
static_assert(!std::is_constructible_v<Value, double>);
static_assert(!std::is_constructible_v<Value, char>);

std::string reason(std::string_view text) {
  auto r = decode<ext::Carrier>(text);
  if (r) return "OK: " + encode(*r);
  return r.error().reason;
}

TEST(JsonCodec, CustomMapAndPair) {
  // A repeated key keeps its last value, so b ends as 3, and std::map writes its keys sorted. The
  // integer 2 read into a double comes back as 2.0. A pair with too few items fails on its length,
  // one with too many on trailing characters.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"0a0b0c0d"})", R"(OK: {"id":"0a0b0c0d","counts":{},"spans":[]})"},
      {R"({"id":"0a0b0c0d","counts":{"b":2,"a":1,"b":3},"spans":[["x",1.5],["y",2]]})",
       R"(OK: {"id":"0a0b0c0d","counts":{"a":1,"b":3},"spans":[["x",1.5],["y",2.0]]})"},
      {R"({"id":"0a0b"})", "invalid length 4, expected 8 hex digits"},
      {R"({"id":"0a0b0c0G"})", "invalid hex digit"},
      {R"({"id":7})", "invalid type: integer `7`, expected 8 hex digits"},
      {R"({"id":"0a0b0c0d","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"0a0b0c0d","counts":{"a":"1"}})", "invalid type: string \"1\", expected i64"},
      {R"({"id":"0a0b0c0d","spans":[["x"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id":"0a0b0c0d","spans":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"id":"0a0b0c0d","spans":[["x",1,2]]})", "trailing characters"},
      {R"({"id":"0a0b0c0d","spans":["x"]})", "invalid type: string \"x\", expected a tuple of size 2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reason(in), out) << in;
}

TEST(JsonCodec, ContainsNul) {
  EXPECT_FALSE(contains_nul(*parse(R"({"a":["x",{"b":"y"}]})")));
  EXPECT_TRUE(contains_nul(*parse(R"({"a":["x",{"b":"y\u0000"}]})")));
  EXPECT_TRUE(contains_nul(*parse(R"({"k\u0000":1})")));
  EXPECT_TRUE(contains_nul(*parse(R"("\u0000")")));
}

TEST(JsonCodec, ValueStringAccess) {
  Value v = *parse(R"("abc")");
  EXPECT_EQ(v.as_string(), "abc");
  EXPECT_FALSE(Value(1).as_string());
  EXPECT_EQ(v.kind(), Kind::String);
}

}  // namespace
}  // namespace quarn::json
