// The node signature and cell records: strict readers (text and value) and object-value writers.
#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "quarnnode/records/node_signature.hpp"

namespace json = quarn::json;
namespace qn = quarn::quarnnode;

namespace {

// Decodes the text as one whole document, so a refusal's message ends with the line and column
// where reading stopped. The refusal cases below compare that suffix too.
quarn::Result<qn::NodeHybridSignature, json::Error> read_signature(std::string_view text) {
  return json::decode<qn::NodeHybridSignature>(text);
}

quarn::Result<qn::Cell, json::Error> read_cell(std::string_view text) { return json::decode<qn::Cell>(text); }

// Writes the record through the object-value writer, which adds a "signature" member to the object
// it is given. The expected texts therefore have that outer name, unlike the output of
// json::encode.
std::string signature_value_text(const qn::NodeHybridSignature& s) {
  json::Object o;
  qn::node_signature_field_to_value(o, s);
  return json::to_text(json::Value(std::move(o)));
}

}  // namespace

// Each input is read, written through the value writer, then encoded as text and read again. In
// the third case 14:00:00.500000 at +02:00 becomes 12:00:00.500Z: the hour moves to UTC and six
// fraction digits shrink to three. The fourth needs all nine digits to keep its single nanosecond.
TEST(NodeHybridSignature, ReadsAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // the "signature" member written by node_signature_field_to_value
  };
  const Case cases[] = {
      // An empty ed25519 is a value like any other; a missing and a null ml_dsa_65 are both none.
      {R"({"ed25519":"","signed_at":"2024-05-01T12:00:00Z"})",
       R"({"signature":{"ed25519":"","ml_dsa_65":null,"signed_at":"2024-05-01T12:00:00Z"}})"},
      {R"({"signed_at":"2024-05-01T12:00:00Z","ml_dsa_65":null,"ed25519":"AA=="})",
       R"({"signature":{"ed25519":"AA==","ml_dsa_65":null,"signed_at":"2024-05-01T12:00:00Z"}})"},
      // Other members are dropped; an offset is brought to UTC; fractions keep 3, 6 or 9 digits.
      {R"({"ed25519":"e","ml_dsa_65":"m","key_id":{"x":[1]},"signed_at":"2024-05-01T14:00:00.500000+02:00"})",
       R"({"signature":{"ed25519":"e","ml_dsa_65":"m","signed_at":"2024-05-01T12:00:00.500Z"}})"},
      {R"( [ "e" , null , "2024-05-01t12:00:00.000000001Z" ] )",
       R"({"signature":{"ed25519":"e","ml_dsa_65":null,"signed_at":"2024-05-01T12:00:00.000000001Z"}})"},
  };
  for (const auto& c : cases) {
    auto s = read_signature(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
    EXPECT_EQ(signature_value_text(*s), c.written) << c.text;
    // The declared-order text form reads back as the same record.
    auto again = read_signature(json::encode(*s));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s);
  }
}

// Messages are compared whole, so the columns are part of the contract. A missing field is found
// only at the closing brace: `{"ed25519":"e"}` has 15 characters, hence column 15. When several
// are absent the first in declared order is named, as with `ed25519` in the second case. A
// repeated name is refused at the colon after it, column 25, before its second value is read.
TEST(NodeHybridSignature, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The two time cases differ in kind. A time with no offset gives "premature end of input", which
  // is about the time string, as the JSON around it is complete. The 30th of February is well
  // formed but not a date. Both are reported at the string's closing quote, columns 48 and 49.
  const Case cases[] = {
      {R"({"ed25519":"e"})", "missing field `signed_at` at line 1 column 15"},
      {R"({"ml_dsa_65":null})", "missing field `ed25519` at line 1 column 18"},
      {R"({"ed25519":"e","ed25519":"f","signed_at":"2024-05-01T12:00:00Z"})",
       "duplicate field `ed25519` at line 1 column 25"},
      {R"(["e",null])", "invalid length 2, expected struct HybridSignature with 3 elements at line 1 column 10"},
      // The optional member still has its place in the positional form.
      {R"(["e"])", "invalid length 1, expected struct HybridSignature with 3 elements at line 1 column 5"},
      {R"(["e",null,"2024-05-01T12:00:00Z",1])", "trailing characters at line 1 column 33"},
      {R"("e")", "invalid type: string \"e\", expected struct HybridSignature at line 1 column 3"},
      {R"({"ed25519":7,"signed_at":"2024-05-01T12:00:00Z"})",
       "invalid type: integer `7`, expected a string at line 1 column 12"},
      {R"({"ed25519":"e","signed_at":"2024-05-01T12:00:00"})", "premature end of input at line 1 column 48"},
      {R"({"ed25519":"e","signed_at":"2024-02-30T12:00:00Z"})", "input is out of range at line 1 column 49"},
  };
  for (const auto& c : cases) {
    auto s = read_signature(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
}

// Reads from an already parsed value, which keeps no line or column, so the message is the text
// reader's without its " at line" suffix.
TEST(NodeHybridSignature, ValueReaderHasNoPosition) {
  auto ok = qn::node_hybrid_signature_from_value(*json::parse(R"({"ed25519":"e","signed_at":"2024-05-01T12:00:00Z"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->ml_dsa_65.has_value());
  auto bad = qn::node_hybrid_signature_from_value(*json::parse(R"({"ed25519":"e"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "missing field `signed_at`");
}

// An absent subject reads as none in the object form, yet the positional form needs all three
// places, so two elements are refused.
TEST(Cell, ReadsRefusesAndWrites) {
  auto cell = read_cell(R"({"language":"en","domain":"medicine","note":1})");
  ASSERT_TRUE(cell.has_value()) << cell.error().message();
  EXPECT_FALSE(cell->subject.has_value());

  json::Object o;
  // Puts a member under the target name first, so the writer has to replace it. An insert that
  // skips existing names would leave "replaced" in the output.
  o.insert_or_assign("subject", json::Value("replaced"));
  // The "subject" passed here is the name of the outer member that receives the cell. It is
  // unrelated to the cell's own subject, which is written as null inside.
  qn::cell_field_to_value(o, "subject", *cell);
  EXPECT_EQ(json::to_text(json::Value(std::move(o))),
            R"({"subject":{"domain":"medicine","language":"en","subject":null}})");
  EXPECT_EQ(json::encode(*cell), R"({"domain":"medicine","language":"en","subject":null})");

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"domain":"medicine"})", "missing field `language` at line 1 column 21"},
      {R"(["medicine","en"])", "invalid length 2, expected struct Cell with 3 elements at line 1 column 17"},
      {"null", "invalid type: null, expected struct Cell at line 1 column 4"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = read_cell(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }

  // Runs parse_cell in the middle of a larger object, as a caller reading an enclosing record
  // would. It must consume the array through its closing bracket and nothing more.
  json::Reader r(R"({"cell":["medicine","en","takedown_notice"],"after":true})");
  ASSERT_TRUE(r.enter_object());
  bool first = true;
  std::string scratch;
  std::string_view key;
  ASSERT_EQ(r.next_key(first, key, scratch), 1);
  qn::Cell positional;
  ASSERT_TRUE(qn::parse_cell(r, positional)) << r.error().message();
  EXPECT_EQ(positional.subject, "takedown_notice");
  // Succeeds only if parse_cell left the reader right after the cell; the comma and the next name
  // are for next_key to take.
  ASSERT_EQ(r.next_key(first, key, scratch), 1);
  EXPECT_EQ(key, "after");
}
