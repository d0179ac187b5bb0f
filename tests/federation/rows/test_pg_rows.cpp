// PostgreSQL decoders of the federation tables, through rows inserted into a freshly migrated
// database of their own.
#include "fed_test_support.hpp"
#include "store/federation/pg_columns.hpp"

namespace quarn::federation::rows::testing {
namespace {

namespace rec = ::quarn::federation;

// Checks how PostgreSQL rows become federation records: each test inserts rows with SQL, selects
// them, passes the result to a decoder and compares fields or error text. Failures are provoked by
// replacing a column in the SELECT, or by updating the stored row, sometimes after dropping a
// constraint. The helper here returns an error's bare message when it has one and its display text
// otherwise, so expectations can leave out the display prefix. Many inserts give no column list
// and so depend on the table's column order.
std::string message_of(const FederationError& e) { return e.message() ? *e.message() : e.display(); }

TEST_F(PgFedTest, KeyRowRoundTripKeepsEnvelopeTextAndMicroseconds) {
  // The inputs are chosen to show conversion: a start time with microseconds, an end time with an
  // offset, an envelope with unusual number spellings, and evidence holding the JSON literal null
  // rather than SQL NULL.
  exec("INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
       "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
       "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
       "dizoziz_row_hash, roles, attestation_evidence) VALUES ('k1', 'ed', 'ml', 'hybrid', 'agent', 'ref-1', "
       "'2025-03-01T12:00:00.123456Z', '2026-01-02T03:04:05+01:00', '{\"b\":[1e3,1.50],\"a\":\"x\"}', "
       "'\\x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f', 'sig', NULL, 'k1', "
       "'2025-03-01T12:00:01Z', NULL, 'stored-hash', ARRAY['admin','steward'], 'null')");
  auto rows = query("SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
                    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                    "pqc_completed_at, dizoziz_row_hash, roles, attestation_evidence FROM quarnvorn.federation_keys");
  ASSERT_EQ(rows.size(), 1u);
  auto got = pg_row_to_key_record(rows[0]);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  rec::KeyRecord want;
  want.key_id = "k1";
  want.pubkey_ed25519_base64 = "ed";
  want.pubkey_ml_dsa_65_base64 = "ml";
  want.algorithm = "hybrid";
  want.identity_type = "agent";
  want.identity_ref = "ref-1";
  want.valid_from = ts("2025-03-01T12:00:00.123456Z");
  // 03:04:05 at +01:00 is 02:04:05 in UTC.
  want.valid_until = ts("2026-01-02T02:04:05Z");
  // The members are in the opposite order from the inserted text, so the comparison below relies
  // on JSON equality ignoring member order.
  want.registration_envelope = js(R"({"a":"x","b":[1e3,1.50]})");
  // The 32 stored bytes, 00 to 1f, come back as 64 lowercase hex digits.
  want.original_content_hash = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  want.scrub_signature_classical = "sig";
  want.scrub_key_id = "k1";
  want.scrub_timestamp = ts("2025-03-01T12:00:01Z");
  want.dizoziz_row_hash = "stored-hash";
  want.roles = {"admin", "steward"};
  // A JSON null is a present value; the SQL NULL stored further down reads as absent.
  want.attestation_evidence = js("null");
  EXPECT_EQ(*got, want);
  // The envelope column keeps the text: 1e3 is not rewritten as 1000.
  EXPECT_EQ(got->registration_envelope.get("b")->if_array()->at(0).number_text(), "1e3");

  // The two NULLs are read differently: roles becomes an empty list, while the evidence becomes an
  // empty optional.
  exec("UPDATE quarnvorn.federation_keys SET roles = NULL, attestation_evidence = NULL");
  rows = query("SELECT * FROM quarnvorn.federation_keys");
  got = pg_row_to_key_record(rows[0]);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(got->roles.empty());
  EXPECT_FALSE(got->attestation_evidence.has_value());

  // The typed NULL stands in for the envelope without changing the stored row. The scrub columns
  // are not selected, so an error naming the envelope also shows that it is decoded before them.
  rows = query("SELECT key_id, NULL::json AS registration_envelope, original_content_hash, pubkey_ed25519_base64, "
               "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, valid_until FROM "
               "quarnvorn.federation_keys");
  got = pg_row_to_key_record(rows[0]);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(message_of(got.error()), "decode column registration_envelope: unexpected NULL");
  EXPECT_EQ(got.error().token(), "federation_backend");
}

TEST_F(PgFedTest, RevocationAndAttestationRows) {
  // Both keys must exist first, because the rows below refer to them.
  seed_key("a");
  seed_key("b");
  exec("INSERT INTO quarnvorn.federation_revocations VALUES ('0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10', 'a', 'b', NULL, "
       "'2025-05-01T10:00:00.123456Z', '2025-05-02T00:00:00+02:00', '{\"n\":1.50}', '\\xabcd', 'sig', 'pq', 'b', "
       "'2025-05-01T10:00:00Z', '2025-05-03T00:00:00Z', 'apac', 'h')");
  // The decoder reads the id as text, so the query has to cast it and keep the column name through
  // the alias.
  auto rows = query("SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, "
                    "revoked_at, effective_at, revocation_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                    "pqc_completed_at, observed_region, dizoziz_row_hash FROM quarnvorn.federation_revocations");
  auto rev = pg_row_to_revocation(rows[0]);
  ASSERT_TRUE(rev.has_value()) << rev.error().display();
  EXPECT_EQ(rev->revocation_id, "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10");
  EXPECT_FALSE(rev->reason.has_value());
  EXPECT_EQ(rev->revoked_at, ts("2025-05-01T10:00:00.123456Z"));
  // Midnight on May 2 at +02:00 is 22:00 UTC on May 1.
  EXPECT_EQ(rev->effective_at, ts("2025-05-01T22:00:00Z"));
  // The trailing zero survives, so the number is kept as text and not passed through a double.
  EXPECT_EQ(rev->revocation_envelope.get("n")->number_text(), "1.50");
  EXPECT_EQ(rev->observed_region, "apac");
  // The same row selected without the cast fails on its first field. Only the start of the message
  // is compared, since the rest describes the type mismatch.
  rows = query("SELECT * FROM quarnvorn.federation_revocations");
  auto uncast = pg_row_to_revocation(rows[0]);
  ASSERT_FALSE(uncast.has_value());
  EXPECT_EQ(message_of(uncast.error()).rfind("decode column revocation_id: ", 0), 0u) << message_of(uncast.error());

  // The weight has more digits than a double can hold; after the cast to float8 it equals 0.1. The
  // cohort scope and tier are not given, so the values checked below come from the column
  // defaults.
  exec("INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
       "attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
       "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash, subject_key_ids, "
       "withdraws_admission_rule) VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'b', 'vouches', "
       "0.1000000000000000055511151231257827, '2025-01-01T00:00:00Z', '{\"dimension\":\"x\"}', '\\x', 'sig', 'a', "
       "'2025-01-01T00:00:00Z', 'h', '[\"s1\"]', 3)");
  // The weight needs the float8 cast and the id the text cast, because the decoder expects those
  // types. The constant is reused after the update, so the stored data alone differs between the
  // two reads.
  constexpr std::string_view kSelect =
      "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at FROM "
      "quarnvorn.federation_attestations";
  rows = query(kSelect);
  auto att = pg_row_to_attestation(rows[0]);
  ASSERT_TRUE(att.has_value()) << att.error().display();
  EXPECT_EQ(att->weight, std::optional<double>(0.1));
  EXPECT_EQ(att->subject_key_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(att->withdraws_admission_rule, std::optional<std::uint8_t>(3));
  EXPECT_EQ(att->cohort_scope, "federation");
  EXPECT_EQ(att->tier, "federation");
  // An empty binary value becomes an empty string, not an error.
  EXPECT_EQ(att->original_content_hash, "");
  // Valid JSON for the column, but an element that is not a string makes the whole row fail.
  exec("UPDATE quarnvorn.federation_attestations SET subject_key_ids = '[1]'");
  rows = query(kSelect);
  att = pg_row_to_attestation(rows[0]);
  ASSERT_FALSE(att.has_value());
  EXPECT_EQ(message_of(att.error()).rfind("subject_key_ids decode: ", 0), 0u) << message_of(att.error());
}

TEST_F(PgFedTest, FamilyCommunityAndRemovalRows) {
  for (const char* k : {"fam", "m", "o"}) seed_key(k);
  exec("INSERT INTO quarnvorn.federation_families VALUES ('fam', 'F', "
       "'[{\"key_id\":\"m1\",\"joined_at\":\"2025-01-01T00:00:00+02:00\",\"role\":\"elder\"}]', "
       "'2024-12-31T00:00:00Z', 'majority', true, 'h')");
  auto fam = pg_row_to_family(query("SELECT * FROM quarnvorn.federation_families")[0]);
  ASSERT_TRUE(fam.has_value()) << fam.error().display();
  ASSERT_EQ(fam->members.size(), 1u);
  // Times inside the members JSON are converted too: midnight on January 1 at +02:00 is 22:00 UTC
  // on December 31.
  EXPECT_EQ(fam->members[0].joined_at, ts("2024-12-31T22:00:00Z"));
  EXPECT_TRUE(fam->consensus_protocol_entrenched);
  // Puts an object where the decoder wants an array of members, leaving the stored family
  // unchanged.
  auto obj = pg_row_to_family(query("SELECT family_key_id, family_name, '{}'::jsonb AS members, founded_at, "
                                    "consensus_protocol, consensus_protocol_entrenched, dizoziz_row_hash FROM "
                                    "quarnvorn.federation_families")[0]);
  ASSERT_FALSE(obj.has_value());
  EXPECT_EQ(message_of(obj.error()).rfind("members deserialize: invalid type: map", 0), 0u) << message_of(obj.error());

  // The policy is the JSON literal null, which decodes to a present value that is null. The update
  // below stores SQL NULL, which decodes to no policy at all.
  exec("INSERT INTO quarnvorn.federation_communities VALUES ('c', 'C', '[]', '2024-12-31T00:00:00Z', 'custom:x', "
       "'null', 'h')");
  auto com = pg_row_to_community(query("SELECT * FROM quarnvorn.federation_communities")[0]);
  ASSERT_TRUE(com.has_value()) << com.error().display();
  ASSERT_TRUE(com->policy_blob.has_value());
  EXPECT_TRUE(com->policy_blob->is_null());
  exec("UPDATE quarnvorn.federation_communities SET policy_blob = NULL");
  com = pg_row_to_community(query("SELECT * FROM quarnvorn.federation_communities")[0]);
  ASSERT_TRUE(com.has_value());
  EXPECT_FALSE(com->policy_blob.has_value());

  // The three removal tables share one layout: group or identity, removed key, two times, reason,
  // witness list and hash. Each decoder gets its own case: two witnesses without a reason, a
  // reason with no witnesses, and a witness list holding a number.
  exec("INSERT INTO quarnvorn.federation_family_membership_revocations VALUES ('fam', 'm', '2025-01-01T00:00:00Z', "
       "'2025-01-02T00:00:00Z', NULL, '[\"w1\",\"w2\"]', 'h1')");
  exec("INSERT INTO quarnvorn.federation_community_membership_revocations VALUES ('fam', 'm', "
       "'2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z', 'left', '[]', 'h2')");
  exec("INSERT INTO quarnvorn.federation_identity_occurrence_revocations VALUES ('fam', 'o', "
       "'2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z', NULL, '[1]', 'h3')");
  auto frev = pg_row_to_family_membership_revocation(
      query("SELECT * FROM quarnvorn.federation_family_membership_revocations")[0]);
  ASSERT_TRUE(frev.has_value()) << frev.error().display();
  // Comparing the whole record by position also pins the order of the two timestamps, which differ
  // by a day.
  EXPECT_EQ(*frev, (rec::FamilyMembershipRevocation{"fam", "m", ts("2025-01-01T00:00:00Z"), ts("2025-01-02T00:00:00Z"),
                                                     std::nullopt, {"w1", "w2"}, "h1"}));
  auto crev = pg_row_to_community_membership_revocation(
      query("SELECT * FROM quarnvorn.federation_community_membership_revocations")[0]);
  ASSERT_TRUE(crev.has_value());
  EXPECT_EQ(crev->reason, std::optional<std::string>("left"));
  auto orev = pg_row_to_identity_occurrence_revocation(
      query("SELECT * FROM quarnvorn.federation_identity_occurrence_revocations")[0]);
  ASSERT_FALSE(orev.has_value());
  // The number 1 is not a key string, so the row is refused rather than returned with a shortened
  // witness list.
  EXPECT_EQ(message_of(orev.error()).rfind("witness_set deserialize: ", 0), 0u) << message_of(orev.error());
}

TEST_F(PgFedTest, OccurrenceLocationAndPeerRows) {
  seed_key("id");
  seed_key("occ");
  // The last two values are the two halves of the encryption key pair.
  exec("INSERT INTO quarnvorn.federation_identity_occurrences VALUES ('id', 'occ', 'laptop', NULL, "
       "'2025-01-01T00:00:00Z', '2025-06-01T00:00:00Z', 'h', 'x', 'm')");
  auto occ = pg_row_to_identity_occurrence(query("SELECT * FROM quarnvorn.federation_identity_occurrences")[0]);
  ASSERT_TRUE(occ.has_value()) << occ.error().display();
  EXPECT_EQ(occ->encryption_pubkeys, (std::optional<rec::EncryptionPubkeys>(rec::EncryptionPubkeys{"x", "m"})));
  EXPECT_EQ(*occ->valid_until, ts("2025-06-01T00:00:00Z"));
  // With one half gone the decoder reports no encryption keys at all, never a pair with an empty
  // member.
  exec("UPDATE quarnvorn.federation_identity_occurrences SET pubkey_ml_kem_768_base64 = NULL");
  occ = pg_row_to_identity_occurrence(query("SELECT * FROM quarnvorn.federation_identity_occurrences")[0]);
  ASSERT_TRUE(occ.has_value());
  EXPECT_FALSE(occ->encryption_pubkeys.has_value());

  // The evidence is an empty binary value, not NULL, so it must decode as present but empty.
  exec("INSERT INTO quarnvorn.federation_location_proofs VALUES ('id', '872830828ffffff', 7, "
       "'2025-01-01T00:00:00Z', NULL, '\\x', NULL, 'h')");
  auto proof = pg_row_to_location_proof(query("SELECT * FROM quarnvorn.federation_location_proofs")[0]);
  ASSERT_TRUE(proof.has_value()) << proof.error().display();
  EXPECT_EQ(proof->cell_resolution, 7);
  ASSERT_TRUE(proof->attestation_evidence.has_value());
  EXPECT_TRUE(proof->attestation_evidence->empty());

  exec("INSERT INTO quarnvorn.federation_peer_metadata (key_id, trust, policy_blob, removed_at, inserted_at, "
       "updated_at, dizoziz_row_hash) VALUES ('id', 'blocked', '{\"cohort_scope\":\"family\",\"w\":1.0}', "
       "'2025-02-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-02-01T00:00:00Z', 'h')");
  // Passed to the decoder and changed by it: when empty on entry, it receives the row's
  // removed_at, and the record carries the same value.
  std::optional<Timestamp> removed;
  auto peer = pg_row_to_peer_metadata(query("SELECT * FROM quarnvorn.federation_peer_metadata")[0], removed,
                                      ts("2025-03-01T00:00:00Z"));
  ASSERT_TRUE(peer.has_value()) << peer.error().display();
  EXPECT_EQ(removed, std::optional<Timestamp>(ts("2025-02-01T00:00:00Z")));
  EXPECT_EQ(peer->removed_at, removed);
  EXPECT_EQ(peer->trust, rec::TrustClass::Blocked);
  EXPECT_EQ(peer->policy_blob->get("w")->number_text(), "1.0");
  EXPECT_EQ(peer->inserted_at, ts("2025-01-01T00:00:00Z"));
  // updated_at is the time passed by the caller, not the stored February 1, whereas inserted_at
  // above comes from the row.
  EXPECT_EQ(peer->updated_at, ts("2025-03-01T00:00:00Z"));
  // A removal time supplied by the caller wins: the row still says February 1, but the record gets
  // April 1.
  std::optional<Timestamp> given = ts("2025-04-01T00:00:00Z");
  peer = pg_row_to_peer_metadata(query("SELECT * FROM quarnvorn.federation_peer_metadata")[0], given,
                                 ts("2025-04-01T00:00:00Z"));
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->removed_at, given);
  removed.reset();
  // The literal replaces the stored trust, so the capitalized spelling reaches the decoder without
  // passing the table's check. The time columns are not selected, and the error is still about
  // trust, so trust is decoded before they are needed.
  peer = pg_row_to_peer_metadata(
      query("SELECT key_id, alias, 'Trusted' AS trust, notes, policy_blob, transport_identity FROM "
            "quarnvorn.federation_peer_metadata")[0],
      removed, ts("2025-04-01T00:00:00Z"));
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(message_of(peer.error()),
            "federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK constraint bypass — direct SQL "
            "write?)");
}

TEST_F(PgFedTest, GoalAndTrustRows) {
  seed_key("d");
  seed_key("g");
  // The deliberation is stored as a JSON null. For a goal that means no reference, unlike a
  // community's policy, where JSON null stays a value.
  exec("INSERT INTO quarnvorn.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
       "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
       "dizoziz_row_hash) VALUES ('0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10', 'd', '2025-01-01T00:00:00Z', 'grow', "
       "'grow', 'single_declarer', NULL, 'wonder', 'why', 'null', '2025-06-01T00:00:00Z', 'h')");
  // goal_id is selected as it is, without the ::text cast that the revocation and attestation ids
  // get.
  constexpr std::string_view kGoal =
      "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
      "meta_rationale, meta_deliberation, retired_at FROM quarnvorn.goals";
  auto goal = pg_row_to_goal(query(kGoal)[0]);
  ASSERT_TRUE(goal.has_value()) << goal.error().display();
  EXPECT_EQ(goal->goal_id, "0b6c0a42-1f0e-4c8e-9a4e-3f1c2b7d9e10");
  EXPECT_EQ(goal->scope, (GoalScope{GoalScope::SingleDeclarer{}}));
  EXPECT_EQ(goal->meta_goal_alignment.dimension, GoalDimension::Wonder);
  EXPECT_FALSE(goal->meta_goal_alignment.deliberation_ref.has_value());
  EXPECT_EQ(*goal->retired_at, ts("2025-06-01T00:00:00Z"));
  // The table refuses the bad values tried below, so its constraints go first; otherwise the
  // updates would fail and the decoder's own checks would never run. The database belongs to this
  // test, so nothing has to be restored.
  exec("ALTER TABLE quarnvorn.goals DROP CONSTRAINT goals_scope_cohort_discriminant");
  exec("ALTER TABLE quarnvorn.goals DROP CONSTRAINT goals_scope_kind_check");
  exec("ALTER TABLE quarnvorn.goals DROP CONSTRAINT goals_meta_dimension_check");
  // The updates build on each other, since all of them change the same row. The third case must
  // set a valid scope_kind or the error for 'Cohort' would come first, and the fourth must repair
  // meta_dimension before the deliberation is reached. The capitalized names show that matching is
  // case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"scope_kind = 'cohort'", "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"},
      {"scope_kind = 'Cohort'", "unknown scope_kind: Cohort"},
      {"scope_kind = 'federation', meta_dimension = 'Justice'", "unknown meta_dimension: Justice"},
      {"meta_dimension = 'justice', meta_deliberation = '{\"artifact_type\":1}'", "deliberation_ref decode: "},
  };
  for (const auto& [set, want] : cases) {
    exec(std::string("UPDATE quarnvorn.goals SET ") + set);
    auto r = pg_row_to_goal(query(kGoal)[0]);
    ASSERT_FALSE(r.has_value()) << set;
    // A prefix match serves all four cases, because the last message goes on with the JSON
    // decoder's own text.
    EXPECT_EQ(message_of(r.error()).rfind(want, 0), 0u) << set << ": " << message_of(r.error());
  }

  // Trust is stored on the key row itself. The query does not filter out keys without a truster,
  // so the freshly seeded key reaches the decoder with trusted_by NULL and must be refused.
  constexpr std::string_view kTrust =
      "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at FROM "
      "quarnvorn.federation_keys WHERE key_id = 'd'";
  auto unset = pg_row_to_trust_row(query(kTrust)[0]);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(message_of(unset.error()), "pg_row_to_trust_row: trusted_by IS NULL — filter contract violated");
  exec("UPDATE quarnvorn.federation_keys SET trust_relationship = 'registry', trust_domains = ARRAY['a','b'], "
       "trusted_by = 'g', trusted_at = '2025-01-01T00:00:00Z' WHERE key_id = 'd'");
  auto trust = pg_row_to_trust_row(query(kTrust)[0]);
  ASSERT_TRUE(trust.has_value()) << trust.error().display();
  EXPECT_EQ(trust->trust_relationship, rec::TrustRelationship::Registry);
  EXPECT_EQ(trust->trust_domains, (std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b"})));
  EXPECT_EQ(trust->trusted_at, ts("2025-01-01T00:00:00Z"));
  // trusted_by is NULL here as well, yet the error names the type, so trust_type is checked before
  // trusted_by.
  auto bad = pg_row_to_trust_row(query("SELECT key_id, 'Temporary' AS trust_type, trust_relationship, trust_domains, "
                                       "NULL::text AS trusted_by FROM quarnvorn.federation_keys WHERE key_id = 'd'")[0]);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message_of(bad.error()), "unknown trust_type: Temporary");
}

TEST_F(PgFedTest, OrganizationPartnerHardCaseDestinationAndBlackholeRows) {
  // The asserted time, noon at +02:00, decodes to 10:00 UTC. The signed envelope is an array, and
  // its 1.10 must keep the final zero.
  exec("INSERT INTO quarnvorn.federation_organizations VALUES ('o1', 'org', 'Org', 'company', NULL, NULL, '', "
       "'2024-05-01T12:00:00+02:00', NULL, 'k', '[\"signed\",1.10]', 'ed', NULL, NULL, 'h')");
  auto org = pg_row_to_organization(query("SELECT * FROM quarnvorn.federation_organizations")[0]);
  ASSERT_TRUE(org.has_value()) << org.error().display();
  EXPECT_EQ(org->asserted_at, ts("2024-05-01T10:00:00Z"));
  EXPECT_FALSE(org->parent_org_id.has_value());
  EXPECT_EQ(org->signed_envelope.if_array()->at(1).number_text(), "1.10");
  exec("INSERT INTO quarnvorn.federation_org_memberships VALUES ('m1', 'u', 'org', 'admin', 'active', "
       "'2024-05-01T00:00:00Z', NULL, 'k', '{}', 'ed', NULL, NULL, 'h')");
  auto mem = pg_row_to_org_membership(query("SELECT * FROM quarnvorn.federation_org_memberships")[0]);
  ASSERT_TRUE(mem.has_value()) << mem.error().display();
  EXPECT_EQ(mem->role, "admin");

  // The integers lie outside the ranges of the record's unsigned fields. The two 32-bit fields
  // keep the low 32 bits, so 4294967296 becomes 0 and 4294967297 becomes 1. For revision and
  // threshold, -1 becomes the largest 64-bit value, 18446744073709551615.
  exec("INSERT INTO quarnvorn.federation_partner_records VALUES ('p1', 'lic', 'par', 'org', 'std', 't2', true, "
       "4294967296, 4294967297, 'active', -1, '2024-01-01T00:00:00Z', '2025-01-01T00:00:00Z', "
       "'2024-01-01T00:00:00Z', '{}', NULL, 'h', "
       "'[{\"member_id\":\"s1\",\"ed25519_signature_base64\":\"e\"}]', -1)");
  auto sp = pg_row_to_signed_partner_record(query("SELECT * FROM quarnvorn.federation_partner_records")[0]);
  ASSERT_TRUE(sp.has_value()) << sp.error().display();
  EXPECT_EQ(sp->partner_record.deployment_limit, 0u);
  EXPECT_EQ(sp->partner_record.offline_grace_hours, 1u);
  EXPECT_EQ(sp->partner_record.revision, 18446744073709551615ull);
  EXPECT_EQ(sp->threshold, 18446744073709551615ull);
  ASSERT_EQ(sp->steward_signatures.size(), 1u);
  // Removes the member id from the only signature. A single incomplete signature fails the whole
  // signed record, and the message names the missing field.
  exec("UPDATE quarnvorn.federation_partner_records SET steward_signatures = '[{\"ed25519_signature_base64\":\"e\"}]'");
  sp = pg_row_to_signed_partner_record(query("SELECT * FROM quarnvorn.federation_partner_records")[0]);
  ASSERT_FALSE(sp.has_value());
  EXPECT_EQ(message_of(sp.error()), "deserialize steward signatures: missing field `member_id`");
  // Just three columns are selected, so the error about deployment_limit also shows that it is
  // read before the columns left out.
  auto p = pg_row_to_partner_record(query("SELECT attestation_id, revision, NULL::bigint AS deployment_limit FROM "
                                          "quarnvorn.federation_partner_records")[0]);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(message_of(p.error()), "decode column deployment_limit: unexpected NULL");

  exec("INSERT INTO quarnvorn.hard_case_events VALUES ('e1', 'k', NULL, NULL, '{\"a\":[1,2]}', "
       "'2025-01-01T02:00:00+02:00')");
  // pg_rows_decode applies the given row decoder to each row and returns the records as a list.
  auto events = pg_rows_decode(query("SELECT * FROM quarnvorn.hard_case_events"), pg_row_to_hard_case_event);
  ASSERT_TRUE(events.has_value()) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_FALSE((*events)[0].target_key_id.has_value());
  EXPECT_EQ((*events)[0].emitted_at, ts("2025-01-01T00:00:00Z"));
  EXPECT_EQ((*events)[0].detail, js(R"({"a":[1,2]})"));

  seed_key("occ");
  exec("INSERT INTO quarnvorn.transport_destinations VALUES ('occ', 'udp', 'b', '2025-01-01T00:00:00Z', NULL), "
       "('occ', 'tcp', 'z', '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z')");
  // The rows were inserted with udp first. COLLATE "C" sorts by bytes, so tcp comes first whatever
  // the database's locale.
  auto dests = pg_rows_to_transport_destinations(
      query("SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM "
            "quarnvorn.transport_destinations WHERE occurrence_key_id = 'occ' ORDER BY transport_kind COLLATE \"C\", "
            "destination COLLATE \"C\""));
  ASSERT_TRUE(dests.has_value()) << dests.error().display();
  ASSERT_EQ(dests->size(), 2u);
  EXPECT_EQ((*dests)[0].transport_kind, "tcp");
  EXPECT_FALSE((*dests)[1].last_seen_at.has_value());
  // This decoder reads by position, so the message gives an index instead of a name. Counting from
  // zero, asserted_at is column 3, and here it holds text where a time is expected.
  auto bad = pg_rows_to_transport_destinations(query(
      "SELECT occurrence_key_id, transport_kind, destination, 'x'::text AS asserted_at, last_seen_at FROM "
      "quarnvorn.transport_destinations"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message_of(bad.error()).rfind("decode column 3: ", 0), 0u) << message_of(bad.error());

  // The hash has 18 bytes, and the decoder keeps that length. The hit count of 3000000000 exceeds
  // the signed 32-bit maximum of 2147483647, so it has to travel as a 64-bit integer.
  exec("INSERT INTO quarnvorn.blackhole_rules VALUES ('\\x00112233445566778899aabbccddeeff0011', NULL, NULL, "
       "'2025-01-01T00:00:00.25Z', 3000000000, 'h')");
  auto rules = pg_rows_decode(query("SELECT identity_hash, until, reason, added_at, hits, dizoziz_row_hash FROM "
                                    "quarnvorn.blackhole_rules ORDER BY added_at ASC"),
                              pg_row_to_blackhole_record);
  ASSERT_TRUE(rules.has_value()) << rules.error().display();
  EXPECT_EQ((*rules)[0].identity_hash.size(), 18u);
  EXPECT_EQ((*rules)[0].hits, 3000000000);
  EXPECT_FALSE((*rules)[0].until.has_value());
}

TEST_F(PgFedTest, PendingRowsAndAllOrNothingListings) {
  seed_key("a");
  seed_key("b");
  // Makes one envelope an array, to show that a pending row's envelope need not be an object.
  exec("UPDATE quarnvorn.federation_keys SET registration_envelope = '[1,2]' WHERE key_id = 'a'");
  // seed_key leaves pqc_completed_at unset, so both keys match the filter. The table argument
  // tells the decoder which id and envelope columns to read.
  auto keys = pg_rows_to_pending(query("SELECT key_id, registration_envelope, scrub_signature_classical FROM "
                                       "quarnvorn.federation_keys WHERE pqc_completed_at IS NULL ORDER BY key_id "
                                       "COLLATE \"C\""),
                                 PendingTable::Keys);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].id, "a");
  EXPECT_TRUE((*keys)[0].envelope.is_array());
  // No attestation was inserted; an empty result decodes to an empty list and not to an error.
  auto none = pg_rows_to_pending(query("SELECT attestation_id::text AS attestation_id, attestation_envelope, "
                                       "scrub_signature_classical FROM quarnvorn.federation_attestations"),
                                 PendingTable::Attestations);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The second row fails: nothing of the first comes back.
  auto failed = pg_rows_to_pending(query("SELECT key_id, registration_envelope, CASE WHEN key_id = 'b' THEN NULL "
                                         "ELSE scrub_signature_classical END AS scrub_signature_classical FROM "
                                         "quarnvorn.federation_keys ORDER BY key_id COLLATE \"C\""),
                                   PendingTable::Keys);
  // The CASE blanks the signature of b alone, and the sort puts a first, so one good row has
  // already been decoded when the failure occurs.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message_of(failed.error()), "decode column scrub_signature_classical: unexpected NULL");
}

}  // namespace
}  // namespace quarn::federation::rows::testing
