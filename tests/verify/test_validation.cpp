// Envelope surface rules: timestamp shape, lower-case hex, signed_at skew, walk order.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/time.hpp"
#include "quarn/verify/canonical_validation.hpp"

namespace json = quarn::json;
namespace verify = quarn::verify;

namespace {

// Dereferences the result unchecked, so the text must be a valid RFC 3339 time.
json::Timestamp at(std::string_view text) { return *json::parse_rfc3339(text); }

// "" when the envelope conforms, else "<token>: <display>".
std::string check(std::string_view envelope, std::string_view now = "2026-01-02T02:59:05.678Z") {
  auto v = json::parse(envelope);
  EXPECT_TRUE(v.has_value()) << envelope;
  auto bad = verify::check_canonical_form(*v, at(now));
  if (!bad) return "";
  return std::string(bad->token()) + ": " + bad->display();
}

// The value goes in without escaping, so it must not contain a double quote or a backslash.
std::string member(std::string_view key, std::string_view value) {
  return "{\"" + std::string(key) + "\":\"" + std::string(value) + "\"}";
}

}  // namespace

// The default now of check is 02:59:05.678, exactly 300 seconds before the first value. The limit
// itself still passes and one millisecond more is refused, though the message shows whole seconds
// and says 300s as well. There is no limit towards the past: the year 2000 passes.
TEST(EnvelopeForm, SignedAtSkew) {
  EXPECT_EQ(check(member("signed_at", "2026-01-02T03:04:05.678Z")), "");
  EXPECT_EQ(check(member("signed_at", "2026-01-02T03:04:05.679Z")),
            "signed_at_in_future: ZOL \u00a70.7 signed_at in future: \"2026-01-02T03:04:05.679Z\" (300s ahead of now)");
  EXPECT_EQ(check(member("signed_at", "2000-01-02T03:04:05.679Z")), "");
  EXPECT_EQ(check(member("signed_at", "2026-01-02T04:04:05.678Z")).substr(0, 20), "signed_at_in_future:");
}

// The checks run in a fixed order: length, the final Z, the dot at position 19, the three digits
// after it, and last the calendar values. The first failure gives the reason, so "+00:00" is
// reported by its length 29 and not by its ending. A lower-case t or a space as separator passes,
// unlike a lower-case z.
TEST(EnvelopeForm, TimestampShapeTable) {
  struct Case {
    const char* value;
    const char* reason;  // nullptr: passes
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.678+00:00", "length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-01-02T03:04:05.678z",
       "trailing character is not literal uppercase 'Z' (ZOL \u00a70.5 forbids '+00:00' and 'z')"},
      {"2026-01-02T03:04:05Z", "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"2026-01-02T03:04:05,678Z", "expected '.' at position 19 (3 fractional digits required)"},
      {"2026-01-02T03:04:05.6a8Z", "non-digit at fractional position 21"},
      {"2026-02-30T03:04:05.678Z", "RFC3339 parse failed (invalid calendar values?)"},
      {"2026-01-02t03:04:05.678Z", nullptr},
      {"2026-01-02 03:04:05.678Z", nullptr},
      {"2026-01-02T03:04:05.678Z", nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = check(member("created_at", c.value));
    if (!c.reason) {
      EXPECT_EQ(got, "") << c.value;
    } else {
      EXPECT_EQ(got, std::string("canonicalization_timestamp: ZOL \u00a70.5 invalid datetime: \"") + c.value +
                         "\" \u2014 " + c.reason);
    }
  }
  // Besides the named keys, one with the ending _at counts as a timestamp, as x_at shows.
  for (const char* key : {"valid_to", "valid_from", "scrub_timestamp", "revoked_at", "x_at"}) {
    EXPECT_NE(check(member(key, "nope")), "") << key;
  }
}

// Which strings are judged depends on the key: hash, signature and names ending in _hex are,
// original_content_hash is not. A signature may also be Base64, so "ab+/cd==" passes, while "ABCD"
// consists of hex digits and is held to lower case. Characters are judged before the length: "ab'"
// has an odd length but is reported for its quote.
TEST(EnvelopeForm, HexTable) {
  struct Case {
    const char* key;
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"sha256_hex", "ABCD", "uppercase digit 'A' at position 0 (ZOL \u00a70.6: hex MUST be lowercase)"},
      {"sha256_hex", "abc", "odd hex length 3 (not a whole-byte sequence)"},
      {"sha256_hex", "", nullptr},
      {"sha256_hex", "0g", "non-hex character 'g' at position 1"},
      {"signature", "ABCD", "uppercase digit 'A' at position 0 (ZOL \u00a70.6: hex MUST be lowercase)"},
      {"signature", "ab+/cd==", nullptr},
      {"signature", "", nullptr},
      {"hash", "0G", "non-hex character 'G' at position 1"},
      {"original_content_hash", "XYZ", nullptr},
      {"a_hex", "ab'", "non-hex character '\\'' at position 2"},
  };
  for (const auto& c : cases) {
    // The values reach the checker through a whole envelope, so the choice by key is tested
    // together with the hex rule.
    const std::string got = check(member(c.key, c.value));
    if (!c.reason) {
      EXPECT_EQ(got, "") << c.key << " " << c.value;
    } else {
      EXPECT_EQ(got, std::string("canonicalization_hex: ZOL \u00a70.6 invalid hex: \"") + c.value + "\" \u2014 " +
                         c.reason);
    }
  }
  // A byte above 0x7F shows as the character of the same code.
  auto v = verify::check_lower_hex("a\xC3\xA9");
  // The optional holds a violation, so having a value means the text was refused.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->reason, "non-hex character '\u00c3' at position 1");
}

TEST(EnvelopeForm, WalkOrderAndKinds) {
  // A key's rule applies to a string standing directly under it. Numbers, null and strings inside
  // a list are passed over.
  EXPECT_EQ(check(R"({"created_at":5,"signed_at":null,"x_hex":["ABCD"]})"), "");
  // Objects inside a list are entered, and their own keys count.
  EXPECT_NE(check(R"({"list":[{"x_hex":"A"}]})"), "");
  // Members in key order, nested content before the next member.
  EXPECT_EQ(check(R"({"b_hex":"Z","a":{"c_hex":"Y"}})").substr(0, 48),
            "canonicalization_hex: ZOL \u00a70.6 invalid hex: \"Y\"");
  // A bare value has no key to choose a rule by, so even a badly shaped timestamp conforms.
  EXPECT_EQ(check(R"("2026-01-02T03:04:05Z")"), "");
  EXPECT_EQ(check("42"), "");
}

TEST(EnvelopeForm, Snippet) {
  // Long values are cut after 128 characters and get an ellipsis, which keeps the messages short.
  std::string long_value(300, 'X');
  EXPECT_EQ(verify::violation_snippet(long_value), std::string(128, 'X') + "\u2026");
  // The limit counts characters and not bytes: 100 two-byte characters are 200 bytes and stay
  // whole.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(verify::violation_snippet(wide), wide);
  // 129 characters are one too many. The cut after 128 lies at byte 256, so no character is split.
  std::string wide129 = wide;
  for (int i = 0; i < 29; ++i) wide129 += "\xC3\xA9";
  EXPECT_EQ(verify::violation_snippet(wide129), wide129.substr(0, 256) + "\u2026");
  // The shortening concerns the quoted value alone. The reason stays complete and is found on the
  // full text.
  EXPECT_EQ(check(member("sha256_hex", long_value)),
            "canonicalization_hex: ZOL \u00a70.6 invalid hex: \"" + std::string(128, 'X') +
                "\u2026\" \u2014 non-hex character 'X' at position 0");
}
