// The identity occurrence reader: both JSON forms, and each refusal from a table of inputs.
#include <gtest/gtest.h>

#include "federation/records/occurrence.hpp"

namespace quarn::federation {
namespace {

// Left without its closing brace so that each test can append members and close the object itself.
constexpr const char* kBase =
    R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"Laptop","asserted_at":"2025-03-01T14:00:00.5+02:00","dizoziz_row_hash":"h")";

// The object carries an unknown member, a null for encryption_pubkeys and a blank after the brace;
// the first is skipped, the second reads as absent and the third is allowed. The device class
// keeps its capital L, as it is not folded to lower case.
TEST(OccurrenceReader, ObjectAndArrayFormsReadAlike) {
  auto object = read_identity_occurrence(std::string(kBase) + R"(,"comment":{"any":[1]},"hardware_attestation":"","encryption_pubkeys":null} )");
  ASSERT_TRUE(object.has_value()) << object.error();
  // Held in UTC, written back two hours earlier; the empty attestation stays present.
  EXPECT_EQ(identity_occurrence_to_json(*object),
            R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"Laptop","hardware_attestation":"",)"
            R"("asserted_at":"2025-03-01T12:00:00.500Z","dizoziz_row_hash":"h"})");
  // Elements follow the written order of the eight members, with null holding the place of an
  // absent one. 12:00:00.5Z is the same instant as 14:00:00.5+02:00, so the two records compare
  // equal.
  auto array = read_identity_occurrence(
      R"(["id","occ","Laptop","","2025-03-01T12:00:00.5Z",null,null,"h"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, *object);
  auto keys = read_identity_occurrence(
      R"(["id","occ","phone",null,"2025-03-01T12:00:00Z","2026-01-01T00:00:00Z",["eA==","eQ=="],"h"])");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_TRUE(keys->encryption_pubkeys.has_value());
  // In the array form of the keys the second element is ml_kem_768_base64; x25519_base64 comes
  // first.
  EXPECT_EQ(keys->encryption_pubkeys->ml_kem_768_base64, "eQ==");
}

// The row hash is required even though it is the last member, so seven array elements are too few
// and a ninth is trailing text.
TEST(OccurrenceReader, Refusals) {
  struct Case {
    std::string text;
    std::string starts_with;
  } cases[] = {
      {R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"phone","asserted_at":"2025-03-01T12:00:00Z"})",
       "missing field `dizoziz_row_hash`"},
      {std::string(kBase) + R"(,"encryption_pubkeys":{"x25519_base64":"eA=="}})", "missing field `ml_kem_768_base64`"},
      {std::string(kBase) + R"(,"device_class":"phone"})", "duplicate field `device_class`"},
      {R"(["id","occ","phone",null,"2025-03-01T12:00:00Z",null,null])",
       "invalid length 7, expected struct IdentityOccurrence with 8 elements"},
      {R"(["id","occ","phone",null,"2025-03-01T12:00:00Z",null,null,"h",1])", "trailing characters"},
      {std::string(kBase) + "} x", "trailing characters"},
      {R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"phone","asserted_at":"2025-03-01T12:00:00","dizoziz_row_hash":"h"})",
       ""},
      {std::string(kBase) + R"(,"valid_until":5})", ""},
      {"\"occurrence\"", "invalid type"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = read_identity_occurrence(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the beginning of the error is compared, so whatever follows the listed text, such as
    // the details after "invalid type", may change without breaking the test.
    EXPECT_TRUE(r.error().starts_with(c.starts_with)) << c.text << " -> " << r.error();
  }
}

}  // namespace
}  // namespace quarn::federation
