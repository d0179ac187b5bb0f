// SQLite decoders of the federation tables, through rows inserted into the migrated tables (and,
// for values the tables' own rules keep out, through rows a statement makes up).
#include "fed_test_support.hpp"
#include "store/federation/row_step.hpp"

namespace quarn::federation::rows::testing {
namespace {

namespace rec = ::quarn::federation;

// The insert and the select share this list, so its order decides both the parameter numbers ?1 to
// ?18 and the indexes seen in error messages. Counting from 0, registration_envelope is column 8
// and original_content_hash is column 9. Moving a name means changing the bound values and those
// expected messages too.
constexpr std::string_view kKeyColumns =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, attestation_evidence";

// The tests insert a sample row, often damage one column with an UPDATE, and read it back through
// the decoder. The UPDATE step lets them store texts that a typed record could not hold.
class SqliteKeyRows : public SqliteFedTest {
 protected:
  // The content hash, roles, evidence and envelope are passed as they are to be stored, and the
  // matching members of r are not used. A test that compares the whole record must therefore pass
  // values that agree with r.
  void insert_key(const rec::KeyRecord& r, const std::vector<std::uint8_t>& hash, std::optional<std::string> roles,
                  std::optional<std::string> evidence, std::string envelope) {
    auto res = db().execute(
        "INSERT INTO federation_keys (" + std::string(kKeyColumns) +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
        r.key_id, r.pubkey_ed25519_base64, r.pubkey_ml_dsa_65_base64, r.algorithm, r.identity_type, r.identity_ref,
        sqlite_time(r.valid_from), r.valid_until ? std::optional(sqlite_time(*r.valid_until)) : std::nullopt,
        envelope, hash, r.scrub_signature_classical, r.scrub_signature_pqc, r.scrub_key_id,
        sqlite_time(r.scrub_timestamp),
        r.pqc_completed_at ? std::optional(sqlite_time(*r.pqc_completed_at)) : std::nullopt, r.dizoziz_row_hash,
        roles, evidence);
    // A fatal assertion in a helper leaves only the helper. The test body goes on after a failed
    // insert, and its read then fails as well.
    ASSERT_TRUE(res.has_value()) << res.error().message;
  }

  // The record that the decoder should return when the matching raw values are stored. Tests that
  // pass other raw values look at single members instead.
  rec::KeyRecord sample() {
    rec::KeyRecord r;
    r.key_id = "k1";
    r.pubkey_ed25519_base64 = "ed";
    r.pubkey_ml_dsa_65_base64 = "ml";
    r.algorithm = "hybrid";
    r.identity_type = "agent";
    r.identity_ref = "ref-1";
    r.valid_from = ts("2025-03-01T12:00:00.123456Z");
    r.valid_until = ts("2026-01-02T02:04:05Z");
    // 1e3 and 1.50 are written in forms that a conversion to double and back would not keep, so a
    // decoder that loses the number text shows up.
    r.registration_envelope = js(R"({"b":[1e3,1.50],"a":"x"})");
    // Hex text of the 32 bytes 00 to 1f. The column holds the bytes and the record holds this
    // text, so it has to match bytes_0_to(32).
    r.original_content_hash = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    r.scrub_signature_classical = "sig";
    // The key vouches for itself, so the row can be inserted without seeding a second key.
    r.scrub_key_id = "k1";
    r.scrub_timestamp = ts("2025-03-01T12:00:01Z");
    // This is plainly not a computed hash. Getting it back unchanged shows that the decoder passes
    // on the stored text.
    r.dizoziz_row_hash = "stored-hash";
    r.roles = {"admin", "steward"};
    // A JSON null that is present, which is not the same as evidence that is absent.
    r.attestation_evidence = js("null");
    return r;
  }

  // The id is pasted into the SQL text, so it must not contain a quote. The default is the id that
  // sample() uses.
  Result<rec::KeyRecord, SqliteError> read(std::string_view key_id = "k1") {
    return one("SELECT " + std::string(kKeyColumns) + " FROM federation_keys WHERE key_id = '" +
                   std::string(key_id) + "'",
               sqlite_row_to_key_record);
  }
};

TEST_F(SqliteKeyRows, RoundTripKeepsEveryMember) {
  rec::KeyRecord r = sample();
  // The roles, evidence and envelope texts repeat what sample() holds, which the comparison of the
  // whole record depends on.
  insert_key(r, bytes_0_to(32), R"(["admin","steward"])", "null", R"({"b":[1e3,1.50],"a":"x"})");
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, r);
  // The number is checked by its text: 1.50 must not come back as 1.5.
  EXPECT_EQ(got->registration_envelope.get("b")->if_array()->at(1).number_text(), "1.50");
  // The stored text 'null' gives a value that holds JSON null, whereas a NULL column gives no
  // value at all.
  EXPECT_TRUE(got->attestation_evidence.has_value());
  EXPECT_TRUE(got->attestation_evidence->is_null());
}

TEST_F(SqliteKeyRows, OffsetsAreReadAsUtcAndSqliteDefaultsAsUtc) {
  rec::KeyRecord r = sample();
  insert_key(r, bytes_0_to(32), std::nullopt, std::nullopt, "{}");
  // One update covers three spellings: an offset, SQLite's form with a space and no zone, and a
  // fraction of nine digits.
  exec("UPDATE federation_keys SET valid_until = '2026-01-02T03:04:05+01:00', "
       "valid_from = '2025-01-02 03:04:05', scrub_timestamp = '2025-01-02T03:04:05.123456789Z'");
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // 03:04:05 at +01:00 is 02:04:05 in UTC.
  EXPECT_EQ(*got->valid_until, ts("2026-01-02T02:04:05Z"));
  EXPECT_EQ(got->valid_from, ts("2025-01-02T03:04:05Z"));
  EXPECT_EQ(got->scrub_timestamp, ts("2025-01-02T03:04:05.123456Z"));  // cut to microseconds
  // Both columns were inserted as NULL, which gives an empty list for roles and no value for the
  // evidence.
  EXPECT_TRUE(got->roles.empty());
  EXPECT_FALSE(got->attestation_evidence.has_value());
}

TEST_F(SqliteKeyRows, UnreadableStoredTimeFailsTheRowInsteadOfReadingAsNow) {
  insert_key(sample(), bytes_0_to(32), std::nullopt, std::nullopt, "{}");
  exec("UPDATE federation_keys SET valid_from = 'yesterday'");
  auto got = read();
  ASSERT_FALSE(got.has_value());
  // The message carries the stored text, so a bad row can be found from the error alone.
  EXPECT_EQ(got.error().message, "datetime parse: premature end of input (raw=yesterday)");
  // valid_from is repaired in the same statement because its error would have the same prefix and
  // hide the result for pqc_completed_at. An empty string in that optional column is not taken as
  // absent: it is parsed and fails.
  exec("UPDATE federation_keys SET valid_from = '2025-01-01T00:00:00Z', pqc_completed_at = ''");
  got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.rfind("datetime parse: ", 0), 0u) << got.error().message;
}

TEST_F(SqliteKeyRows, RolesAndEvidenceFallBackToTheirDefaults) {
  insert_key(sample(), bytes_0_to(32), std::nullopt, std::nullopt, "{}");
  // roles is an SQL literal with its own quotes, pasted behind the equals sign, so that a blob
  // such as x'00' can be a case too.
  struct Case {
    const char* roles;
    std::vector<std::string> want;
  };
  // Roles count only when the whole text is one array of strings. In ["a",1] the good "a" is
  // dropped together with the number, and ["a"]x gives an empty list because of the text after the
  // array.
  const Case cases[] = {{"''", {}},          {"'null'", {}},        {"'[1]'", {}}, {R"('["a",1]')", {}},
                        {R"('["a"]x')", {}}, {R"('["a","b"]')", {"a", "b"}}, {"x'00'", {}}};
  for (const Case& c : cases) {
    exec(std::string("UPDATE federation_keys SET roles = ") + c.roles);
    auto got = read();
    // The row itself must decode in each case. Unreadable roles cost the list and not the record.
    ASSERT_TRUE(got.has_value()) << c.roles << ": " << got.error().message;
    EXPECT_EQ(got->roles, c.want) << c.roles;
  }
  // The second member is the JSON expected, with nullptr for no value. Empty text, broken JSON and
  // a blob all give no value, but the text 'null' is valid JSON and stays present.
  const std::pair<const char*, const char*> evidence[] = {{"''", nullptr}, {"'{'", nullptr}, {"'null'", "null"},
                                                         {R"('{"a":1}')", R"({"a":1})"}, {"x'7b7d'", nullptr}};
  // The roles column still holds the blob from the last case above, which does no harm because it
  // reads as an empty list.
  for (const auto& [stored, want] : evidence) {
    exec(std::string("UPDATE federation_keys SET attestation_evidence = ") + stored);
    auto got = read();
    ASSERT_TRUE(got.has_value()) << stored;
    if (want == nullptr) {
      EXPECT_FALSE(got->attestation_evidence.has_value()) << stored;
    } else {
      ASSERT_TRUE(got->attestation_evidence.has_value()) << stored;
      EXPECT_EQ(*got->attestation_evidence, js(want));
    }
  }
}

TEST_F(SqliteKeyRows, EnvelopeAndContentHashAreStrict) {
  // The envelope must be well-formed JSON but need not be an object: an empty array is accepted.
  insert_key(sample(), bytes_0_to(32), std::nullopt, std::nullopt, "[]");
  auto got = read();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->registration_envelope.is_array());
  // A complete object followed by one more character is refused, so the parser has to reach the
  // end of the text.
  exec("UPDATE federation_keys SET registration_envelope = '{}x'");
  got = read();
  ASSERT_FALSE(got.has_value());
  // 8 is the place of registration_envelope in the select, counted from 0.
  EXPECT_NE(got.error().message.find("conversion failure of column 8 (registration_envelope, TEXT)"),
            std::string::npos)
      << got.error().message;
  // The envelope is repaired first, so that the hash is the only fault left. '0001' looks like
  // hex, but it is stored as text, and the column must hold a blob.
  exec("UPDATE federation_keys SET registration_envelope = '{}', original_content_hash = '0001'");
  got = read();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("original_content_hash"), std::string::npos) << got.error().message;
  EXPECT_NE(got.error().message.find("Invalid column type Text at index: 9"), std::string::npos) << got.error().message;
  // A blob of no bytes passes and becomes an empty hex text. The decoder checks the type here and
  // does not demand a length.
  exec("UPDATE federation_keys SET original_content_hash = x''");
  got = read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->original_content_hash, "");
}

TEST_F(SqliteKeyRows, MissingColumnAndWrongTypeNameTheColumn) {
  // The statement offers key_id alone. Many columns are missing, and the message must name one of
  // them, here registration_envelope.
  auto got = one("SELECT 'k' AS key_id", sqlite_row_to_key_record);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("registration_envelope"), std::string::npos) << got.error().message;
  insert_key(sample(), bytes_0_to(32), std::nullopt, std::nullopt, "{}");
  // A blob stays a blob in a text column, so identity_ref now has a type that the decoder refuses.
  exec("UPDATE federation_keys SET identity_ref = x'05'");
  auto wrong = read();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("identity_ref"), std::string::npos) << wrong.error().message;
}

// ---- revocations and attestations ----------------------------------------------------------------

TEST_F(SqliteFedTest, RevocationRoundTripAndEnvelopePosition) {
  // The revocation names 'a' as the revoked key and 'b' as the revoking and scrub key, so both are
  // put in place first.
  seed_key("a");
  seed_key("b");
  // The row mixes edge values: an empty reason, half a second, an offset that crosses midnight, an
  // envelope of JSON null and a hash of two bytes.
  exec("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
       "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
       "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash) VALUES "
       "('0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10', 'a', 'b', '', '2025-05-01T10:00:00.5+00:00', "
       "'2025-05-02T00:00:00+02:00', 'null', x'abcd', 'sig', NULL, 'b', '2025-05-01T10:00:00+00:00', NULL, 'eu', 'h')");
  // revocation_envelope stands at index 6 here, and the error text below depends on that place.
  constexpr std::string_view kSelect =
      "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
      "pqc_completed_at, observed_region, dizoziz_row_hash FROM federation_revocations";
  auto got = one(kSelect, sqlite_row_to_revocation);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->revocation_id, "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10");
  // An empty reason is kept as an empty text. Only NULL would mean that no reason was given.
  EXPECT_EQ(got->reason, std::optional<std::string>(""));
  EXPECT_EQ(got->revoked_at, ts("2025-05-01T10:00:00.500Z"));
  // Midnight of 2 May at +02:00 is 22:00 on 1 May in UTC, so the date changes as well as the hour.
  EXPECT_EQ(got->effective_at, ts("2025-05-01T22:00:00Z"));
  EXPECT_TRUE(got->revocation_envelope.is_null());
  // The two stored bytes come back as four lower-case hex digits.
  EXPECT_EQ(got->original_content_hash, "abcd");
  EXPECT_FALSE(got->pqc_completed_at.has_value());
  EXPECT_EQ(got->observed_region, "eu");
  exec("UPDATE federation_revocations SET revocation_envelope = '{\"a\":'");
  auto bad = one(kSelect, sqlite_row_to_revocation);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("column 6 (revocation_envelope"), std::string::npos) << bad.error().message;
  // The envelope is made valid again in the same statement, so the unreadable time is the fault
  // that gets reported.
  exec("UPDATE federation_revocations SET revocation_envelope = '{}', pqc_completed_at = 'soon'");
  bad = one(kSelect, sqlite_row_to_revocation);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "datetime parse: premature end of input (raw=soon)");
}

// The envelope is column 7 in this list, counted from 0, and the test below expects that number in
// the message.
constexpr std::string_view kAttestationSelect =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations";

TEST_F(SqliteFedTest, AttestationRoundTripAndStrictColumns) {
  seed_key("a");
  seed_key("b");
  // weight is written as the integer 2 and the hash as an empty blob, to see that both pass the
  // strict readers.
  exec("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
       "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
       "scrub_key_id, scrub_timestamp, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
       "tier, promoted_at) VALUES ('at1', 'a', 'b', 'vouches', 2, '2025-01-01T00:00:00+00:00', NULL, "
       "'{\"dimension\":\"x\",\"n\":1.0}', x'', 'sig', 'a', '2025-01-01T00:00:00+00:00', 'h', '[\"s1\",\"s2\"]', 3, "
       "'family', 'local', '2025-02-01T00:00:00Z')");
  auto got = one(kAttestationSelect, sqlite_row_to_attestation);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The integer 2 comes back as the double 2.0.
  EXPECT_EQ(got->weight, std::optional<double>(2.0));
  EXPECT_EQ(got->original_content_hash, "");
  EXPECT_EQ(got->subject_key_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(got->withdraws_admission_rule, std::optional<std::uint8_t>(3));
  EXPECT_EQ(got->cohort_scope, "family");
  EXPECT_EQ(got->tier, "local");
  EXPECT_EQ(*got->promoted_at, ts("2025-02-01T00:00:00Z"));
  // The text 1.0 is kept and not shortened to 1.
  EXPECT_EQ(got->attestation_envelope.get("n")->number_text(), "1.0");
  // SQLite stores text that does not look like a number unchanged even in a numeric column, so the
  // decoder has to refuse it.
  exec("UPDATE federation_attestations SET weight = 'heavy'");
  auto bad = one(kAttestationSelect, sqlite_row_to_attestation);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("weight"), std::string::npos) << bad.error().message;
  // Clearing weight removes the fault before it. Here a number in the list fails the row, unlike
  // roles of a key record, where the same text gives an empty list.
  exec("UPDATE federation_attestations SET weight = NULL, subject_key_ids = '[1]'");
  bad = one(kAttestationSelect, sqlite_row_to_attestation);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("subject_key_ids"), std::string::npos) << bad.error().message;
  // The list is valid again, so the error must come from the envelope.
  exec("UPDATE federation_attestations SET subject_key_ids = '[]', attestation_envelope = 'nope'");
  bad = one(kAttestationSelect, sqlite_row_to_attestation);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("column 7 (attestation_envelope"), std::string::npos) << bad.error().message;
}

// ---- families, communities, removals ---------------------------------------------------------------

TEST_F(SqliteFedTest, FamilyAndCommunityRows) {
  seed_key("fam");
  // The first member has an offset and a role, and the second has neither. This shows that times
  // inside the JSON are converted too and that role may be left out.
  exec("INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
       "consensus_protocol_entrenched, dizoziz_row_hash) VALUES ('fam', 'F', "
       "'[{\"key_id\":\"m1\",\"joined_at\":\"2025-01-01T00:00:00+02:00\",\"role\":\"elder\"},"
       "{\"key_id\":\"m2\",\"joined_at\":\"2025-01-02T00:00:00Z\"}]', '2024-12-31T00:00:00+00:00', 'majority', 1, 'h')");
  constexpr std::string_view kFamily =
      "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
      "dizoziz_row_hash FROM federation_families";
  auto fam = one(kFamily, sqlite_row_to_family);
  ASSERT_TRUE(fam.has_value()) << fam.error().message;
  ASSERT_EQ(fam->members.size(), 2u);
  // Midnight at +02:00 on 1 January is 22:00 UTC on the last day of the year before.
  EXPECT_EQ(fam->members[0].joined_at, ts("2024-12-31T22:00:00Z"));
  EXPECT_EQ(fam->members[0].role, std::optional<std::string>("elder"));
  EXPECT_FALSE(fam->members[1].role.has_value());
  EXPECT_TRUE(fam->consensus_protocol_entrenched);
  // From here on this connection accepts values that the CHECK rules would refuse, such as a flag
  // of 2. The setting stays on for the later updates of this test.
  exec("PRAGMA ignore_check_constraints = ON");
  // Two columns are changed, but only members is a fault. The flag of 2 is left in the row for the
  // next read.
  exec("UPDATE federation_families SET consensus_protocol_entrenched = 2, members = '[] x'");
  auto bad = one(kFamily, sqlite_row_to_family);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("column 2 (members"), std::string::npos) << bad.error().message;
  // With members valid again, the same row decodes and the flag of 2 reads as true.
  exec("UPDATE federation_families SET members = '[]'");
  fam = one(kFamily, sqlite_row_to_family);
  ASSERT_TRUE(fam.has_value());
  EXPECT_TRUE(fam->consensus_protocol_entrenched);
  EXPECT_TRUE(fam->members.empty());
  // NULL is made up in the select. A flag without a value is an error that names the column, and
  // it is not read as false.
  auto null_flag = one(
      "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, NULL AS "
      "consensus_protocol_entrenched, dizoziz_row_hash FROM federation_families",
      sqlite_row_to_family);
  ASSERT_FALSE(null_flag.has_value());
  EXPECT_NE(null_flag.error().message.find("consensus_protocol_entrenched"), std::string::npos);

  // The weight 0.10 has a trailing zero, so the check below can tell kept number text from a
  // converted number.
  exec("INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
       "consensus_protocol, policy_blob, dizoziz_row_hash) VALUES ('c', 'C', '[]', '2024-12-31T00:00:00Z', 'quorum:2/3', "
       "'{\"cohort_subkind\":\"geographic\",\"w\":0.10}', 'h')");
  constexpr std::string_view kCommunity =
      "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
      "dizoziz_row_hash FROM federation_communities";
  auto com = one(kCommunity, sqlite_row_to_community);
  ASSERT_TRUE(com.has_value()) << com.error().message;
  EXPECT_EQ(com->policy_blob->get("w")->number_text(), "0.10");
  // The three updates from here separate three states: the text 'null' is a present JSON null,
  // NULL is no policy, and an empty text is a failure.
  exec("UPDATE federation_communities SET policy_blob = 'null'");
  com = one(kCommunity, sqlite_row_to_community);
  ASSERT_TRUE(com.has_value() && com->policy_blob.has_value());
  EXPECT_TRUE(com->policy_blob->is_null());
  exec("UPDATE federation_communities SET policy_blob = NULL");
  com = one(kCommunity, sqlite_row_to_community);
  ASSERT_TRUE(com.has_value());
  EXPECT_FALSE(com->policy_blob.has_value());
  // An empty text is not taken as absent here. It goes to the JSON parser and fails as column 5.
  exec("UPDATE federation_communities SET policy_blob = ''");
  auto bad_policy = one(kCommunity, sqlite_row_to_community);
  ASSERT_FALSE(bad_policy.has_value());
  EXPECT_NE(bad_policy.error().message.find("column 5 (policy_blob"), std::string::npos);
}

TEST_F(SqliteFedTest, RemovalRowsAndWitnessLists) {
  for (const char* k : {"g", "m", "o"}) seed_key(k);
  // The values are given without column names, so these inserts and the SELECT * below follow the
  // column order of the migrated tables. A migration that adds or moves a column needs these
  // statements changed.
  exec("INSERT INTO federation_family_membership_revocations VALUES ('g', 'm', '2025-01-01T00:00:00Z', "
       "'2025-01-02T00:00:00Z', NULL, '[\"w1\",\"w2\"]', 'h1')");
  exec("INSERT INTO federation_community_membership_revocations VALUES ('g', 'm', '2025-01-01T00:00:00Z', "
       "'2025-01-02T00:00:00Z', 'left', '[]', 'h2')");
  exec("INSERT INTO federation_identity_occurrence_revocations VALUES ('g', 'o', '2025-01-01T00:00:00Z', "
       "'2025-01-02T00:00:00Z', NULL, '[]', 'h3')");
  auto fam = one("SELECT * FROM federation_family_membership_revocations", sqlite_row_to_family_membership_revocation);
  ASSERT_TRUE(fam.has_value()) << fam.error().message;
  // The whole record is compared at once, so a mix-up of the two key ids or the two times would
  // show.
  EXPECT_EQ(*fam, (rec::FamilyMembershipRevocation{"g", "m", ts("2025-01-01T00:00:00Z"), ts("2025-01-02T00:00:00Z"),
                                                    std::nullopt, {"w1", "w2"}, "h1"}));
  auto com = one("SELECT * FROM federation_community_membership_revocations",
                 sqlite_row_to_community_membership_revocation);
  ASSERT_TRUE(com.has_value());
  EXPECT_EQ(com->reason, std::optional<std::string>("left"));
  auto occ = one("SELECT * FROM federation_identity_occurrence_revocations",
                 sqlite_row_to_identity_occurrence_revocation);
  ASSERT_TRUE(occ.has_value());
  EXPECT_EQ(occ->occurrence_key_id, "o");
  // The stored '[]' gives an empty list and no error.
  EXPECT_TRUE(occ->witness_set.empty());
  // Blanks around the array are allowed, and repeated names are kept: the column is read as a list
  // and not made into a set.
  EXPECT_EQ(*sqlite_witness_set_column(R"( ["a","a"] )"), (std::vector<std::string>{"a", "a"}));
  // Text after the array, an object in place of the array and a number in it are each refused.
  for (const char* bad : {R"(["a"] x)", R"({"a":1})", "[1]"}) {
    auto r = sqlite_witness_set_column(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The helper is called without a statement, yet it reports column 5, the place of witness_set
    // in the removal tables.
    EXPECT_NE(r.error().message.find("column 5 (witness_set"), std::string::npos) << r.error().message;
  }
  // The time error appears without a column number, in the same words as for the other tables.
  exec("UPDATE federation_identity_occurrence_revocations SET effective_at = 'later'");
  auto late = one("SELECT * FROM federation_identity_occurrence_revocations",
                  sqlite_row_to_identity_occurrence_revocation);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "datetime parse: premature end of input (raw=later)");
}

// ---- occurrences, location proofs, peers -----------------------------------------------------------

TEST_F(SqliteFedTest, IdentityOccurrenceRows) {
  seed_key("id");
  seed_key("occ");
  // One of the two encryption keys is given as 'x' and the other is NULL.
  exec("INSERT INTO federation_identity_occurrences VALUES ('id', 'occ', 'phone', '', '2025-01-01T00:00:00Z', NULL, "
       "'h', 'x', NULL)");
  constexpr std::string_view kSelect = "SELECT * FROM federation_identity_occurrences";
  auto got = one(kSelect, sqlite_row_to_identity_occurrence);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // An empty hardware_attestation is a present value and stays apart from NULL.
  EXPECT_EQ(got->hardware_attestation, std::optional<std::string>(""));
  // Half a pair reads as no keys, the rule that encryption_pubkeys_both_or_none keeps.
  EXPECT_FALSE(got->encryption_pubkeys.has_value());
  // The checks are switched off so that a device class outside the table's own list can be stored.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE federation_identity_occurrences SET pubkey_x25519_base64 = '', pubkey_ml_kem_768_base64 = '', "
       "device_class = 'toaster'");
  got = one(kSelect, sqlite_row_to_identity_occurrence);
  ASSERT_TRUE(got.has_value());
  // The decoder hands the class on as text and leaves the list of allowed names to the table.
  EXPECT_EQ(got->device_class, "toaster");
  // Two empty texts still make a pair: what counts is that neither is NULL, not what they hold.
  EXPECT_EQ(got->encryption_pubkeys, (std::optional<rec::EncryptionPubkeys>(rec::EncryptionPubkeys{"", ""})));
  exec("UPDATE federation_identity_occurrences SET asserted_at = 'yesterday'");
  EXPECT_FALSE(one(kSelect, sqlite_row_to_identity_occurrence).has_value());
}

TEST_F(SqliteFedTest, LocationProofRows) {
  seed_key("s");
  // The evidence is an empty blob and valid_until is NULL, one present and one absent optional
  // value in the same row.
  exec("INSERT INTO federation_location_proofs VALUES ('s', '872830828ffffff', 7, '2025-01-01T00:00:00Z', NULL, x'', "
       "NULL, 'h')");
  constexpr std::string_view kSelect = "SELECT * FROM federation_location_proofs ORDER BY asserted_at";
  auto got = one(kSelect, sqlite_row_to_location_proof);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->cell_resolution, 7);
  // An empty blob must come back as present with no bytes, not as missing.
  ASSERT_TRUE(got->attestation_evidence.has_value());
  EXPECT_TRUE(got->attestation_evidence->empty());
  EXPECT_FALSE(got->valid_until.has_value());
  // The column keeps the text as text, and the decoder wants a blob, so the row fails.
  exec("UPDATE federation_location_proofs SET attestation_evidence = 'text'");
  EXPECT_FALSE(one(kSelect, sqlite_row_to_location_proof).has_value());
}

TEST_F(SqliteFedTest, PeerMetadataRowsAndRawTexts) {
  seed_key("p");
  // The row has an empty alias, a policy of JSON null, and an inserted_at with both a space and an
  // offset.
  exec("INSERT INTO federation_peer_metadata (key_id, alias, trust, policy_blob, inserted_at, updated_at, "
       "dizoziz_row_hash) VALUES ('p', '', 'trusted', 'null', '2024-01-02 03:04:05+02:00', "
       "'2024-02-01T00:00:00Z', 'h')");
  auto got = one("SELECT * FROM federation_peer_metadata", sqlite_row_to_peer_metadata);
  // This decoder's error has display(), as in the listings, where the other row decoders in this
  // file give a message member.
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->alias, std::optional<std::string>(""));
  EXPECT_EQ(got->trust, rec::TrustClass::Trusted);
  ASSERT_TRUE(got->policy_blob.has_value());
  EXPECT_TRUE(got->policy_blob->is_null());
  // 03:04:05 at +02:00 is 01:04:05 in UTC. The space in place of T does not keep the offset from
  // being read.
  EXPECT_EQ(got->inserted_at, ts("2024-01-02T01:04:05Z"));
  EXPECT_EQ(got->updated_at, ts("2024-02-01T00:00:00Z"));
  // The row stores 'h', but the decoded record leaves its hash empty. A caller that needs the
  // stored value cannot take it from here.
  EXPECT_TRUE(got->dizoziz_row_hash.empty());

  // Calling the raw step directly brings in values that the table would refuse. The capital letter
  // alone makes "Trusted" unknown.
  PeerMetadataRaw raw{"p", std::nullopt, "Trusted", std::nullopt, std::nullopt, std::nullopt, "2024-01-02T00:00:00Z"};
  auto bad = peer_metadata_from_raw(raw, std::nullopt, ts("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*bad.error().message(),
            "federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK constraint bypass — direct SQL "
            "write?)");
  // Each step repairs the fault before it and adds the next, so every message belongs to one known
  // cause: trust, then policy_blob, then inserted_at.
  raw.trust = "trusted";
  raw.policy_blob = "{";
  bad = peer_metadata_from_raw(raw, std::nullopt, ts("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message()->rfind("policy_blob JSON decode: ", 0), 0u);
  raw.policy_blob.reset();
  // A date without a time of day is not enough, and the message names the member that failed.
  raw.inserted_at = "2024-01-02";
  bad = peer_metadata_from_raw(raw, std::nullopt, ts("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*bad.error().message(), "inserted_at parse: premature end of input");
}

// ---- goals and trust rows ---------------------------------------------------------------------------

constexpr std::string_view kGoalSelect =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at FROM goals";

TEST_F(SqliteFedTest, GoalRowsRebuildScopeAndAlignment) {
  seed_key("d");
  // The id is stored in braces and upper case to show that the decoder brings it to the plain
  // lower-case form.
  exec("INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
       "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, dizoziz_row_hash) VALUES "
       "('{0B6C0A42-1F0E-4C8E-9A4E-3F1C2B7D9E10}', 'd', '2025-01-01T00:00:00+00:00', 'grow', 'grow', 'cohort', "
       "'co1', 'justice', 'why', '{\"artifact_type\":\"minutes\",\"artifact_id\":\"m-1\"}', NULL, 'h')");
  auto g = one(kGoalSelect, sqlite_row_to_goal);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(g->goal_id, "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10");
  // scope_kind and scope_cohort_id are two columns but one value in the record: the kind picks the
  // alternative and the id fills it.
  EXPECT_EQ(g->scope, (GoalScope{GoalScope::Cohort{"co1"}}));
  EXPECT_EQ(g->meta_goal_alignment.dimension, GoalDimension::Justice);
  EXPECT_EQ(g->meta_goal_alignment.deliberation_ref, (std::optional<DeliberationRef>(DeliberationRef{"minutes", "m-1"})));
  EXPECT_FALSE(g->retired_at.has_value());

  // Several cases below store names or pairings that the goal table's CHECK rules may refuse, so
  // these rules are switched off first.
  exec("PRAGMA ignore_check_constraints = ON");
  // set is the text behind SET, and want is the start of the expected message.
  struct Case {
    const char* set;
    const char* want;  // nullptr: decodes
  };
  const Case cases[] = {
      {"scope_cohort_id = NULL",
       "conversion failure of column 5 (scope_cohort_id, TEXT): scope_kind=cohort but scope_cohort_id is NULL (schema "
       "CHECK bypass?)"},
      {"scope_kind = 'Cohort'", "conversion failure of column 4 (scope_kind, TEXT): unknown scope_kind: Cohort"},
      {"scope_kind = 'federation', scope_cohort_id = 'dropped'", nullptr},
      {"meta_dimension = 'Justice'",
       "conversion failure of column 6 (meta_dimension, TEXT): unknown meta_dimension: Justice"},
      {"meta_dimension = 'justice', meta_deliberation = ''", nullptr},
      {"meta_deliberation = 'null'", "conversion failure of column 8 (meta_deliberation, TEXT): "},
      {"meta_deliberation = NULL, retired_at = ''", "datetime parse: "},
      {"retired_at = '2025-06-01T00:00:00Z', goal_id = '0b6c0a421f0e4c8e9a4e3f1c2b7d9e10'", nullptr},
      {"goal_id = 'not-a-uuid'", "conversion failure of column 0 (goal_id, TEXT): "},
  };
  // The cases share one row and each change stays, so their order matters. The first leaves
  // scope_cohort_id NULL. The third sets the kind to federation, which ends the two scope errors,
  // and the fifth sets meta_dimension back to 'justice' before it tries an empty
  // meta_deliberation. A new case has to leave the row in a state that the next one expects.
  for (const Case& c : cases) {
    exec(std::string("UPDATE goals SET ") + c.set);
    auto r = one(kGoalSelect, sqlite_row_to_goal);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.has_value()) << c.set << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.set;
      // want is compared as a prefix, since some entries stop before the parser's own words.
      EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << c.set << ": " << r.error().message;
    }
  }
  // The last case left an id that cannot be read, so it is repaired before the final look at what
  // the cases built up.
  exec("UPDATE goals SET goal_id = '0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10'");
  g = one(kGoalSelect, sqlite_row_to_goal);
  ASSERT_TRUE(g.has_value());
  // The row still holds the cohort id 'dropped' from the third case. With the kind 'federation'
  // that id is ignored and not reported.
  EXPECT_EQ(g->scope, (GoalScope{GoalScope::Federation{}}));
  // This time was stored by the last case that decodes, together with an id without hyphens.
  EXPECT_EQ(*g->retired_at, ts("2025-06-01T00:00:00Z"));
}

// The order gives trust_type index 1, trust_relationship 2, trust_domains 3 and trusted_by 4, and
// the expected messages below use these numbers.
constexpr std::string_view kTrustSelect =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
    "FROM federation_keys WHERE key_id = 'k'";

TEST_F(SqliteFedTest, TrustRows) {
  seed_key("k");
  // 'g' is the key that 'k' is trusted by, so it has to exist before the update.
  seed_key("g");
  // trusted_at is not set, so the value read below is the one the table filled in.
  exec("UPDATE federation_keys SET trust_type = 'partnered', trust_relationship = 'registry', "
       "trust_domains = '[\"a\",\"b\"]', trusted_by = 'g', expires_at = '2026-01-01T02:00:00+02:00' WHERE key_id = "
       "'k'");
  auto t = one(kTrustSelect, sqlite_row_to_trust_row);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->trust_type, rec::TrustType::Partnered);
  EXPECT_EQ(t->trust_domains, (std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b"})));
  // 02:00 at +02:00 is midnight in UTC.
  EXPECT_EQ(*t->expires_at, ts("2026-01-01T00:00:00Z"));
  // The column default is SQLite's own "YYYY-MM-DD HH:MM:SS"; it reads as UTC.
  EXPECT_GT(t->trusted_at.seconds, ts("2024-01-01T00:00:00Z").seconds);
  // Each entry repairs the fault of the one before and adds its own. The fifth shows two things at
  // once: an empty trust_domains gets past the decoder, and the empty expires_at behind it is what
  // fails.
  const std::pair<const char*, const char*> cases[] = {
      {"trust_type = 'Temporary'", "conversion failure of column 1 (trust_type, TEXT): unknown trust_type: Temporary"},
      {"trust_type = 'temporary', trust_relationship = 'peer'",
       "conversion failure of column 2 (trust_relationship, TEXT): unknown trust_relationship: peer"},
      {"trust_relationship = 'direct', trust_domains = 'null'", "conversion failure of column 3 (trust_domains"},
      {"trust_domains = '[1]'", "conversion failure of column 3 (trust_domains"},
      {"trust_domains = '', expires_at = ''", "datetime parse: "},
      {"expires_at = NULL, trusted_by = NULL", "Invalid column type Null at index: 4, name: trusted_by"},
  };
  // The changes pile up in one row, so an entry cannot be moved or removed without checking the
  // next one.
  for (const auto& [set, want] : cases) {
    exec(std::string("UPDATE federation_keys SET ") + set + " WHERE key_id = 'k'");
    auto r = one(kTrustSelect, sqlite_row_to_trust_row);
    ASSERT_FALSE(r.has_value()) << set;
    EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << set << ": " << r.error().message;
  }
  // trusted_by was the last fault. The row now decodes with the values that the cases left behind.
  exec("UPDATE federation_keys SET trusted_by = 'g' WHERE key_id = 'k'");
  t = one(kTrustSelect, sqlite_row_to_trust_row);
  ASSERT_TRUE(t.has_value());
  // trust_domains is still the empty text from the fifth case. It reads as absent, while the text
  // 'null' was an error.
  EXPECT_FALSE(t->trust_domains.has_value());
  EXPECT_FALSE(t->expires_at.has_value());
}

// ---- organizations and partner records --------------------------------------------------------------

TEST_F(SqliteFedTest, OrganizationMembershipAndPartnerRows) {
  // parent_org_id is an empty text and partner_id is NULL, and the signed envelope is an array and
  // not an object.
  exec("INSERT INTO federation_organizations VALUES ('o1', 'org', 'Org', 'company', '', NULL, 'active', "
       "'2024-05-01T12:00:00+02:00', NULL, 'k', '[\"signed\"]', 'ed', NULL, NULL, 'h')");
  auto org = one("SELECT * FROM federation_organizations", sqlite_row_to_organization);
  ASSERT_TRUE(org.has_value()) << org.error().message;
  // The empty text stays a present value, while the NULL in the next check does not.
  EXPECT_EQ(org->parent_org_id, std::optional<std::string>(""));
  EXPECT_FALSE(org->partner_id.has_value());
  EXPECT_EQ(org->asserted_at, ts("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(org->signed_envelope.is_array());
  // An optional time may be NULL, but a text that is there must be readable or the row fails.
  exec("UPDATE federation_organizations SET valid_until = 'never'");
  EXPECT_FALSE(one("SELECT * FROM federation_organizations", sqlite_row_to_organization).has_value());

  // The role is empty and the envelope is a bare JSON string. The decoder accepts both and does
  // not judge what they mean.
  exec("INSERT INTO federation_org_memberships VALUES ('m1', 'u', 'org', '', 'whatever', '2024-05-01T00:00:00Z', "
       "NULL, 'k', '\"s\"', 'ed', 'ml', '2024-06-01T00:00:00Z', 'h')");
  auto mem = one("SELECT * FROM federation_org_memberships", sqlite_row_to_org_membership);
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_EQ(mem->role, "");
  EXPECT_EQ(*mem->signed_envelope.as_string(), "s");
  EXPECT_EQ(*mem->withdrawn_at, ts("2024-06-01T00:00:00Z"));

  // The numbers are chosen around the limits of their members: 4294967297 is 2^32 + 1, 4294967296
  // is 2^32, and the revision is -1. steward_signatures and threshold are left out, so the table's
  // defaults apply.
  exec("INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
       "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
       "expires_at, asserted_at, signed_envelope, withdrawn_at, dizoziz_row_hash) VALUES ('p1', 'lic', 'par', 'org', "
       "'std', 't2', 2, 4294967297, 4294967296, 'active', -1, '2024-01-01T00:00:00Z', '2025-01-01T00:00:00Z', "
       "'2024-01-01T00:00:00Z', '{}', NULL, 'h')");
  auto p = one("SELECT * FROM federation_partner_records", sqlite_row_to_partner_record);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // The stored flag is 2, which reads as true.
  EXPECT_TRUE(p->requires_supervisor);
  // Only the low 32 bits are kept, so 2^32 + 1 becomes 1, and 2^32 in the next check becomes 0.
  // Neither is reported as an error.
  EXPECT_EQ(p->deployment_limit, 1u);
  EXPECT_EQ(p->offline_grace_hours, 0u);
  // The stored -1 is taken as an unsigned 64-bit number, which is 2^64 - 1.
  EXPECT_EQ(p->revision, 18446744073709551615ull);
  auto sp = one("SELECT * FROM federation_partner_records", sqlite_row_to_signed_partner_record);
  ASSERT_TRUE(sp.has_value()) << sp.error().message;
  // A row without steward columns of its own still decodes as a signed record, with no signatures
  // and a threshold of 0.
  EXPECT_TRUE(sp->steward_signatures.empty());
  EXPECT_EQ(sp->threshold, 0u);
  // The first entry has an unknown member and no mldsa65 signature, and the second has that
  // signature as null. Both must be accepted.
  exec("UPDATE federation_partner_records SET steward_signatures = "
       "'[{\"member_id\":\"s1\",\"ed25519_signature_base64\":\"e\",\"extra\":1},"
       "{\"member_id\":\"s2\",\"ed25519_signature_base64\":\"f\",\"mldsa65_signature_base64\":null}]', threshold = 2");
  sp = one("SELECT * FROM federation_partner_records", sqlite_row_to_signed_partner_record);
  ASSERT_TRUE(sp.has_value()) << sp.error().message;
  ASSERT_EQ(sp->steward_signatures.size(), 2u);
  EXPECT_FALSE(sp->steward_signatures[1].mldsa65_signature_base64.has_value());
  EXPECT_EQ(sp->threshold, 2u);
  // An object in place of the array fails the signed decoder, even an empty one.
  exec("UPDATE federation_partner_records SET steward_signatures = '{}'");
  EXPECT_FALSE(one("SELECT * FROM federation_partner_records", sqlite_row_to_signed_partner_record).has_value());
  // 'yes' cannot be turned into a number, so SQLite keeps it as text. steward_signatures is still
  // '{}' at this point, but the plain decoder must name requires_supervisor.
  exec("UPDATE federation_partner_records SET requires_supervisor = 'yes'");
  auto bad = one("SELECT * FROM federation_partner_records", sqlite_row_to_partner_record);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("requires_supervisor"), std::string::npos) << bad.error().message;
}

// ---- hard cases, destinations, deny list --------------------------------------------------------------

TEST_F(SqliteFedTest, HardCaseTransportAndBlackholeRows) {
  // The first event has a detail that is not JSON and a time with an offset. The second is well
  // formed throughout.
  exec("INSERT INTO hard_case_events VALUES ('e1', 'k', NULL, NULL, 'not json', '2025-01-01T02:00:00+02:00'), "
       "('e2', 'k', 't', 's', '[1]', '2025-01-02T00:00:00Z')");
  // The statement lives only inside the lambda, so it is gone before the UPDATE below changes the
  // same table. The collected events outlive it.
  auto events = [&] {
    auto stmt = db().prepare("SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM "
                             "hard_case_events ORDER BY event_id");
    return sqlite_collect_listing("list_hard_case_events", *stmt, sqlite_row_to_hard_case_event);
  }();
  ASSERT_TRUE(events.has_value()) << events.error().display();
  ASSERT_EQ(events->size(), 2u);
  // An unreadable detail becomes an empty object, so one bad text does not cost the listing. The
  // emitted time gets no such default, as the next step shows.
  EXPECT_EQ((*events)[0].detail, json::Value(json::Object{}));
  EXPECT_EQ((*events)[0].emitted_at, ts("2025-01-01T00:00:00Z"));
  EXPECT_TRUE((*events)[1].detail.is_array());
  // The first event is still readable, but a bad time in the second fails the whole listing.
  exec("UPDATE hard_case_events SET emitted_at = 'whenever' WHERE event_id = 'e2'");
  auto stmt = db().prepare("SELECT * FROM hard_case_events ORDER BY event_id");
  auto failed = sqlite_collect_listing("list_hard_case_events", *stmt, sqlite_row_to_hard_case_event);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().message(),
            "list_hard_case_events: datetime parse: premature end of input (raw=whenever)");

  seed_key("occ");
  // The last value is NULL and has to come back as an empty optional in the comparison of the
  // whole record.
  exec("INSERT INTO transport_destinations VALUES ('occ', 'tcp', 'h:1', '2025-01-01T00:00:00Z', NULL)");
  auto dest = one("SELECT * FROM transport_destinations", sqlite_row_to_transport_destination);
  ASSERT_TRUE(dest.has_value()) << dest.error().message;
  EXPECT_EQ(*dest, (TransportDestination{"occ", "tcp", "h:1", ts("2025-01-01T00:00:00Z"), std::nullopt}));

  // The hash has 36 hex digits, which is 18 bytes, and the count of 3000000000 is above the
  // largest signed 32-bit number, 2147483647.
  exec("INSERT INTO blackhole_rules VALUES (x'00112233445566778899aabbccddeeff0011', NULL, NULL, "
       "'2025-01-01T00:00:00.250Z', 3000000000, 'h')");
  auto rule = one("SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM blackhole_rules",
                  sqlite_row_to_blackhole_record);
  ASSERT_TRUE(rule.has_value()) << rule.error().message;
  EXPECT_EQ(rule->identity_hash.size(), 18u);
  // The count must come back whole, so hits needs a type wider than 32 signed bits.
  EXPECT_EQ(rule->hits, 3000000000);
  EXPECT_EQ(rule->added_at, ts("2025-01-01T00:00:00.250Z"));
}

}  // namespace
}  // namespace quarn::federation::rows::testing
