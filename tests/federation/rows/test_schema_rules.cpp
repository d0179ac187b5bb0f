// The table rules the decoders rely on, as the migrations of each dialect leave them.
#include "fed_test_support.hpp"
#include "store/federation/pg_columns.hpp"

namespace quarn::federation::rows::testing {
namespace {

// The table name and the blob literal are left open because the two dialects spell them
// differently. The row gives no attestation_evidence, which is the fault both KeyTableRules tests
// look for, and it names itself as scrub_key_id, so no other key has to exist.
constexpr std::string_view kTovrelKey =
    "INSERT INTO {t} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
    "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "dizoziz_row_hash) VALUES ('tv', 'pk', 'hybrid', 'tovrel_holder', 'tv', '2025-01-01T00:00:00Z', '{}', {b}, "
    "'sig', 'tv', '2025-01-01T00:00:00Z', 'h')";

// Replaces the first {t} and then the first {b}, three characters each. Both marks must be in the
// text: if one is absent, find returns npos and replace throws std::out_of_range. The '{}' of the
// envelope is not touched, since the search includes the letter.
std::string fill_table(std::string_view sql, std::string_view table, std::string_view blob) {
  std::string out(sql);
  out.replace(out.find("{t}"), 3, table);
  out.replace(out.find("{b}"), 3, blob);
  return out;
}

TEST_F(SqliteFedTest, KeyTableRules) {
  auto refused = db().execute_batch(fill_table(kTovrelKey, "federation_keys", "x'00'"));
  ASSERT_FALSE(refused.has_value());
  // The SQLite refusal is recognised by its message text, while the Postgres test below can
  // compare the constraint name.
  EXPECT_NE(refused.error().message.find("tovrel_holder requires attestation_evidence"), std::string::npos);
  // This key vouches for itself, so an unknown scrub key cannot be the reason for the refusal.
  // That leaves the algorithm, which is 'hybrid' in the other key rows here.
  auto bad_algorithm = db().execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) VALUES ('x', 'pk', 'ed25519', 'agent', 'x', 't', '{}', x'00', 's', 'x', "
      "'t', 'h')");
  EXPECT_FALSE(bad_algorithm.has_value());
  // A key vouched for by an unknown key is refused when the statement commits.
  auto dangling = db().execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) VALUES ('y', 'pk', 'hybrid', 'agent', 'y', 't', '{}', x'00', 's', "
      "'nobody', 't', 'h')");
  EXPECT_FALSE(dangling.has_value());
  // With key 'a' present, every key column of the next row names a known key, and the empty
  // signature is what is left to refuse.
  seed_key("a");
  auto unsigned_federation_row = db().execute_batch(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) VALUES ('u', 'a', 'a', 't', 't', '{}', x'', '', 'a', 't', 'h')");
  EXPECT_FALSE(unsigned_federation_row.has_value());
}

TEST_F(PgFedTest, KeyTableRules) {
  // The C++ escape leaves '\x00' in the SQL, the Postgres hex form of a one-byte bytea.
  auto refused = db().batch_execute(fill_table(kTovrelKey, "quarnvorn.federation_keys", "'\\x00'"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().constraint, "federation_keys_tovrel_holder_evidence");
  // The updates below need an existing row for 'a', and the attestation needs 'b' as a second,
  // different key.
  seed_key("a");
  seed_key("b");
  auto self_trust = db().batch_execute("UPDATE quarnvorn.federation_keys SET trusted_by = 'a' WHERE key_id = 'a'");
  ASSERT_FALSE(self_trust.has_value());
  EXPECT_EQ(self_trust.error().constraint, "federation_keys_no_self_trust");
  // The relationship is set while trust_domains is not given, so the constraint on registry keys
  // answers.
  auto registry = db().batch_execute(
      "UPDATE quarnvorn.federation_keys SET trust_relationship = 'registry' WHERE key_id = 'a'");
  ASSERT_FALSE(registry.has_value());
  EXPECT_EQ(registry.error().constraint, "federation_keys_registry_requires_domains");
  // The signature is an empty string, not NULL, so a plain NOT NULL rule would let it through. The
  // named constraint is what catches it.
  auto unsigned_federation_row = db().batch_execute(
      "INSERT INTO quarnvorn.federation_attestations (attesting_key_id, attested_key_id, attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, dizoziz_row_hash) VALUES ('a', 'b', 't', now(), '{}', '\\x', '', 'a', now(), 'h')");
  ASSERT_FALSE(unsigned_federation_row.has_value());
  EXPECT_EQ(unsigned_federation_row.error().constraint, "federation_attestations_federation_tier_signed");
}

TEST_F(PgFedTest, TimeColumnsOfAnotherTypeFailWithTheColumnName) {
  seed_key("a");
  // The statement makes up a text column under the name valid_from. The stored column is not
  // touched, and the reader meets a type it cannot take as a time.
  auto rows = query("SELECT key_id, 'soon'::text AS valid_from FROM quarnvorn.federation_keys");
  auto t = pg_fed_col_datetime(rows[0], "valid_from");
  ASSERT_FALSE(t.has_value());
  // Only the prefix with the column name is fixed here, as the rest of the text comes from below
  // the reader.
  EXPECT_EQ(t.error().message()->rfind("decode column valid_from: ", 0), 0u) << *t.error().message();
  // The query never selected valid_until. Even the optional reader must report that as an error,
  // because an absent column is a mistake in the statement and not an empty value.
  auto missing = pg_fed_col_opt_datetime(rows[0], "valid_until");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(*missing.error().message(), "decode column valid_until: no such column");
}

}  // namespace
}  // namespace quarn::federation::rows::testing
