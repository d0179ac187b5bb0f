// Federation-tier attestation write and reads on both backends: the gates in their order, the
// hash and hybrid signature checks, the repeated-reference rule, id forms, weights, and the reads
// by id, by content binding and by consent revocation.
#include <atomic>
#include <thread>

#include "../directory_test_support.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "quarn/keyring/signer.hpp"
#include "util/log.hpp"

namespace quarn::federation::testing {
namespace {

// All three ids are in the form the store returns, lower case with hyphens, so they can be
// compared directly with what is read back.
constexpr const char* kIdA = "0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
constexpr const char* kIdB = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr const char* kIdC = "2b3c4d5e-6f7a-4b2c-8d3e-4f5a6b7c8d9e";

class AttestationTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // Assertions in the base SetUp return only from that function, so a skip or failure has to be
    // noticed here before the directory is used.
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = TestKeys::make();
    bob_ = TestKeys::make();
    // Both keys must be registered before any test writes: put_attestation refuses an attester it
    // does not know and an attested key it does not know.
    ASSERT_TRUE(dir().put_public_key(self_signed("alice", alice_, true)));
    ASSERT_TRUE(dir().put_public_key(self_signed("bob", bob_, true)));
  }

  // A fully signed attestation by `attester` over `envelope` (RFC 8785 bytes).
  static Attestation signed_by(const std::string& attester, const TestKeys& keys, std::string id,
                               std::string type, json::Value envelope, std::string attested = "bob") {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = attester;
    a.attested_key_id = std::move(attested);
    a.attestation_type = std::move(type);
    // The time carries microseconds so that a backend which stored less precision would show up
    // when the row is read back.
    a.asserted_at = ts("2026-03-01T10:00:00.123456Z");
    a.attestation_envelope = std::move(envelope);
    // Only the envelope is signed. The row's other columns are not in these bytes, which is why a
    // test may change asserted_at after signing and still have the row accepted.
    std::string bytes = *verify::jcs_canonicalize(a.attestation_envelope);
    a.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    // The order matters: the post-quantum half is made over the bytes together with the classical
    // signature, so neither half can be swapped alone.
    auto classical = keys.ed_sign(bytes);
    a.scrub_signature_classical = crypto::base64_encode(classical);
    a.scrub_signature_pqc = crypto::base64_encode(keys.pq_sign(bytes, classical));
    // The scrub key must be the attester; a row that names another registered key here is refused.
    a.scrub_key_id = attester;
    a.scrub_timestamp = a.asserted_at;
    return a;
  }

  Attestation vouch(std::string id = kIdA) {
    // The vouches_for type passes with an envelope that has no dimension, whereas scores needs
    // one. That makes this the smallest row that is admitted.
    return signed_by("alice", alice_, std::move(id), "vouches_for", js(R"({"note":"ok"})"));
  }

  // Adds up the federation rows attested by alice and by bob. Rows of other attesters and
  // local-tier rows are not in the sum, so tests that write those count in another way.
  std::size_t stored_count() {
    auto by = dir().list_attestations_by("alice");
    EXPECT_TRUE(by.has_value());
    auto by_bob = dir().list_attestations_by("bob");
    EXPECT_TRUE(by_bob.has_value());
    return (by ? by->size() : 0) + (by_bob ? by_bob->size() : 0);
  }

  TestKeys alice_;
  TestKeys bob_;
};

TEST_P(AttestationTest, StoresAndReadsBackInEveryIdForm) {
  Attestation a = vouch(std::string("{") + "0F6B5A4E-1C2D-4E3F-8A9B-0C1D2E3F4A5B" + "}");
  // This is the double that 0.1 + 0.2 gives. It needs 17 significant digits, so a weight stored
  // with fewer would come back as 0.3 and fail the exact comparison.
  a.weight = 0.30000000000000004;
  a.subject_key_ids = {"alice", "bob"};
  a.tier = "local";  // the write stores every row as federation-tier
  ASSERT_TRUE(dir().put_attestation(a)) << dir().put_attestation(a).error().display();
  // The row was written with a braced upper-case id, and five spellings of the same UUID must find
  // it: canonical, upper case, URN, without hyphens, and in braces.
  for (std::string form : {std::string(kIdA), std::string("0F6B5A4E-1C2D-4E3F-8A9B-0C1D2E3F4A5B"),
                           std::string("urn:uuid:") + kIdA, std::string("0f6b5a4e1c2d4e3f8a9b0c1d2e3f4a5b"),
                           std::string("{") + kIdA + "}"}) {
    auto got = dir().get_attestation(form);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_TRUE(got->has_value()) << form;
    const Attestation& row = **got;
    EXPECT_EQ(row.attestation_id, kIdA);
    EXPECT_EQ(row.tier, "federation");
    ASSERT_TRUE(row.weight.has_value());
    EXPECT_EQ(*row.weight, 0.30000000000000004);
    EXPECT_EQ(row.subject_key_ids, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(row.asserted_at, ts("2026-03-01T10:00:00.123456Z"));
    // The hash is computed anew from the row as read. It equals the stored one only if the hashed
    // values survive the trip through the database unchanged.
    EXPECT_EQ(*attestation_row_hash(row), row.dizoziz_row_hash);
  }
  // A lookup by text that is no UUID, even the empty text, answers with no row and not with an
  // error. A write with such an id is refused.
  for (std::string miss : {std::string("not-a-uuid"), std::string(kIdB), std::string("")}) {
    auto got = dir().get_attestation(miss);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << miss;
  }
  auto listed = dir().list_attestations_by("alice");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // The same id again (in another form) is a uniqueness failure.
  Attestation again = vouch("0f6b5a4e1c2d4e3f8a9b0c1d2e3f4a5b");
  auto second = dir().put_attestation(again);
  ASSERT_FALSE(second.has_value());
  // The row passes the gates, since its id is valid and its signature good. The refusal comes from
  // the table's uniqueness rule, so the token is the backend's and not federation_conflict.
  EXPECT_EQ(second.error().token(), "federation_backend");
}

struct Refusal {
  const char* name;
  std::function<void(Attestation&, const TestKeys&)> change;  // applied before signing is redone when asked
  // Must be true when the envelope was changed, or the stale hash would be refused before or
  // instead of the rule under test. Must be false when the hash or a signature is what was
  // spoiled, since signing again would repair it.
  bool resign;
  const char* kind;
};

TEST_P(AttestationTest, EveryRefusalHasItsKindAndWritesNothing) {
  // Rebuilds the hash and both signatures from the envelope as it now stands, and leaves the
  // attester, scope, weight and id alone.
  auto resign = [](Attestation& a, const TestKeys& keys) {
    std::string bytes = *verify::jcs_canonicalize(a.attestation_envelope);
    a.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
    auto classical = keys.ed_sign(bytes);
    a.scrub_signature_classical = crypto::base64_encode(classical);
    a.scrub_signature_pqc = crypto::base64_encode(keys.pq_sign(bytes, classical));
  };
  // A case should break one rule only. For that reason those that change the attester set
  // scrub_key_id to the same value: the two still agree, and the refusal is about the unknown or
  // empty key itself.
  const Refusal cases[] = {
      {"non_uuid_id", [](Attestation& a, const TestKeys&) { a.attestation_id = "attestation-1"; }, false,
       "federation_invalid_argument"},
      {"nul_in_text", [](Attestation& a, const TestKeys&) { a.attested_key_id = std::string("bo\0b", 4); }, false,
       "federation_invalid_argument"},
      {"infinite_weight", [](Attestation& a, const TestKeys&) { a.weight = std::numeric_limits<double>::infinity(); },
       false, "federation_invalid_argument"},
      {"nan_weight", [](Attestation& a, const TestKeys&) { a.weight = std::numeric_limits<double>::quiet_NaN(); }, false,
       "federation_invalid_argument"},
      {"unknown_attester", [](Attestation& a, const TestKeys&) { a.attesting_key_id = a.scrub_key_id = "carol"; }, false,
       "federation_invalid_argument"},
      {"empty_attester", [](Attestation& a, const TestKeys&) { a.attesting_key_id = a.scrub_key_id = ""; }, false,
       "federation_invalid_argument"},
      {"no_dimension",
       [](Attestation& a, const TestKeys&) {
         // The envelope stays {"note":"ok"}, which is fine for vouches_for; as scores the same
         // envelope lacks its dimension.
         a.attestation_type = "scores";
       },
       true, "federation_dimension_rejected"},
      {"charged_dimension",
       [](Attestation& a, const TestKeys&) {
         a.attestation_type = "scores";
         // In shape this equals helpfulness:v1, which is accepted at the end of this test, so it
         // is the name that gets refused.
         a.attestation_envelope = js(R"({"dimension":"deception:v1"})");
       },
       true, "federation_dimension_rejected"},
      {"reserved_prefix",
       [](Attestation& a, const TestKeys&) {
         a.attestation_type = "scores";
         // Alice's key may not write under the system: prefix. The refusal has a kind of its own,
         // apart from that of a rejected dimension.
         a.attestation_envelope = js(R"({"dimension":"system:v1:x"})");
       },
       true, "federation_reserved_prefix_emitter_mismatch"},
      {"cohort_scope_case", [](Attestation& a, const TestKeys&) { a.cohort_scope = "Self"; }, false,
       "federation_cohort_scope_rejected"},
      {"family_without_family", [](Attestation& a, const TestKeys&) { a.cohort_scope = "family"; }, false,
       "federation_write_scope_refused"},
      {"moderation_signer_holds_no_duty",
       [](Attestation& a, const TestKeys&) {
         a.attestation_type = "scores";
         // The row is signed correctly by a registered key and still refused: moderation needs a
         // duty that alice does not hold. The reconsideration case below follows the same rule.
         a.attestation_envelope = js(R"({"dimension":"moderation:v1:spam"})");
       },
       true, "federation_delegated_scope_unauthorized"},
      {"reconsideration_signer_holds_no_duty",
       [](Attestation& a, const TestKeys&) {
         a.attestation_type = "scores";
         a.attestation_envelope = js(R"({"dimension":"reconsideration:v1:x"})");
       },
       true, "federation_delegated_scope_unauthorized"},
      {"upper_case_hash",
       [](Attestation& a, const TestKeys&) {
         // The digits still spell the same SHA-256 value, but the hash is accepted only in lower
         // case. The cast to unsigned char is needed because toupper is undefined for negative
         // values.
         for (char& c : a.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false, "federation_federation_tier_unverified"},
      {"hash_of_other_bytes", [](Attestation& a, const TestKeys&) { a.original_content_hash = std::string(64, '0'); },
       false, "federation_federation_tier_unverified"},
      {"no_pqc_half", [](Attestation& a, const TestKeys&) { a.scrub_signature_pqc.reset(); }, false,
       "federation_federation_tier_unverified"},
      {"signed_by_another_key",
       [](Attestation& a, const TestKeys&) {
         // A fresh, unregistered key signs the right bytes in both halves. The hash is therefore
         // correct and only the check against alice's stored public keys can fail.
         TestKeys other = TestKeys::make();
         std::string bytes = *verify::jcs_canonicalize(a.attestation_envelope);
         auto classical = other.ed_sign(bytes);
         a.scrub_signature_classical = crypto::base64_encode(classical);
         a.scrub_signature_pqc = crypto::base64_encode(other.pq_sign(bytes, classical));
       },
       false, "federation_federation_tier_unverified"},
      {"scrub_key_not_attester", [](Attestation& a, const TestKeys&) { a.scrub_key_id = "bob"; }, false,
       "federation_federation_tier_unverified"},
      {"envelope_names_other_subject",
       [](Attestation& a, const TestKeys&) { a.attestation_envelope = js(R"({"attested_key_id":"alice"})"); }, true,
       "federation_federation_tier_unverified"},
      {"envelope_weight_differs",
       [](Attestation& a, const TestKeys&) {
         // The envelope is what alice signed, so a column may not say something else: 0.5 in the
         // row against 0.25 in the envelope is refused. The cases for the subject and the scope
         // hold the same rule for their columns.
         a.weight = 0.5;
         a.attestation_envelope = js(R"({"weight":0.25})");
       },
       true, "federation_federation_tier_unverified"},
      {"envelope_scope_differs",
       [](Attestation& a, const TestKeys&) { a.attestation_envelope = js(R"({"cohort_scope":"self"})"); }, true,
       "federation_federation_tier_unverified"},
      {"unregistered_attested_key", [](Attestation& a, const TestKeys&) { a.attested_key_id = "nobody"; }, false,
       "federation_invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row is built for each case, and since none of them gets stored the same id can be used
    // throughout.
    Attestation a = vouch();
    c.change(a, alice_);
    // Signing comes after the change, so it covers the changed envelope.
    if (c.resign) resign(a, alice_);
    auto r = dir().put_attestation(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().token(), c.kind) << r.error().display();
    // Counted inside the loop, so a case that left a row behind is named by its trace.
    EXPECT_EQ(stored_count(), 0u);
  }
  // A well-formed scores row passes every gate.
  Attestation ok = vouch();
  ok.attestation_type = "scores";
  // The envelope repeats the subject and the weight with the same values as the columns. This is
  // the accepted counterpart of the cases above in which they differ.
  ok.attestation_envelope = js(R"({"dimension":"helpfulness:v1","attested_key_id":"bob","weight":0.5})");
  ok.weight = 0.5;
  resign(ok, alice_);
  auto stored = dir().put_attestation(ok);
  EXPECT_TRUE(stored.has_value()) << stored.error().display();
}

TEST_P(AttestationTest, KeyOutOfForceSignsNothing) {
  // Bob revoked: his otherwise valid statement is refused.
  exec("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
       "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
       "scrub_timestamp, dizoziz_row_hash) VALUES ('r1', 'bob', 'bob', 'compromise', '2026-01-02T00:00:00+00:00', "
       "'2026-01-02T00:00:00+00:00', '{}', X'00', 'x', 'bob', '2026-01-02T00:00:00+00:00', 'h')",
       "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
       "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
       "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('5b0c7a7e-8e0b-4c8e-9f0a-1b2c3d4e5f60', 'bob', "
       "'bob', 'compromise', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z', '{}', '\\x00', 'x', 'bob', "
       "'2026-01-02T00:00:00Z', 'h')");
  // Bob attests alice here, with his own keys and a correct hash, so nothing but the revocation
  // can be the reason for the refusal.
  Attestation a = signed_by("bob", bob_, kIdA, "vouches_for", js(R"({"n":1})"), "alice");
  auto r = dir().put_attestation(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "federation_federation_tier_unverified") << r.error().display();
  EXPECT_EQ(stored_count(), 0u);
}

// A write remembers its attesting key for the next one; a change to the stored key after that write
// must still be seen by the next write of the key.
struct KeyChange {
  const char* name;
  const char* sqlite_sql;  // {key} stands for the key id
  const char* pg_sql;
  // False only for the revocation that takes effect in 2999: the mere presence of a revocation row
  // must not stop a key before its effective time.
  bool refused;
};

TEST_P(AttestationTest, AKeyChangedSinceTheLastWriteIsCheckedAsStoredNow) {
  // The two key swaps put alice's public key into one half of the writer's stored pair. Either
  // swap alone must be enough for a refusal, which shows that both halves are verified against the
  // stored keys and not against remembered ones.
  const KeyChange changes[] = {
      {"revoked", "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
                  "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
                  "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('r-{key}', '{key}', '{key}', 'compromise', "
                  "'2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', '{}', X'00', 'x', '{key}', "
                  "'2026-01-02T00:00:00+00:00', 'h')",
       "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
       "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
       "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES (gen_random_uuid(), '{key}', '{key}', 'compromise', "
       "'2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z', '{}', '\\x00', 'x', '{key}', '2026-01-02T00:00:00Z', 'h')",
       true},
      {"revoked from a later instant", "INSERT INTO federation_revocations (revocation_id, revoked_key_id, "
       "revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, original_content_hash, "
       "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('r-{key}', '{key}', "
       "'{key}', 'compromise', '2026-01-02T00:00:00+00:00', '2999-01-02T00:00:00+00:00', '{}', X'00', 'x', '{key}', "
       "'2026-01-02T00:00:00+00:00', 'h')",
       "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
       "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
       "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES (gen_random_uuid(), '{key}', '{key}', 'compromise', "
       "'2026-01-02T00:00:00Z', '2999-01-02T00:00:00Z', '{}', '\\x00', 'x', '{key}', '2026-01-02T00:00:00Z', 'h')",
       false},
      {"window closed", "UPDATE federation_keys SET valid_until = '2026-01-02T00:00:00+00:00' WHERE key_id = '{key}'",
       "UPDATE quarnvorn.federation_keys SET valid_until = '2026-01-02T00:00:00Z' WHERE key_id = '{key}'", true},
      {"other Ed25519 key", "UPDATE federation_keys SET pubkey_ed25519_base64 = "
       "(SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = 'alice') WHERE key_id = '{key}'",
       "UPDATE quarnvorn.federation_keys SET pubkey_ed25519_base64 = (SELECT pubkey_ed25519_base64 FROM "
       "quarnvorn.federation_keys WHERE key_id = 'alice') WHERE key_id = '{key}'",
       true},
      {"other ML-DSA-65 key", "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = "
       "(SELECT pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = 'alice') WHERE key_id = '{key}'",
       "UPDATE quarnvorn.federation_keys SET pubkey_ml_dsa_65_base64 = (SELECT pubkey_ml_dsa_65_base64 FROM "
       "quarnvorn.federation_keys WHERE key_id = 'alice') WHERE key_id = '{key}'",
       true},
  };
  const char* ids[][2] = {{"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e01", "3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e02"},
                          {"4d5e6f7a-8b9c-4d4e-8f5a-6b7c8d9e0f01", "4d5e6f7a-8b9c-4d4e-8f5a-6b7c8d9e0f02"},
                          {"5e6f7a8b-9c0d-4e5f-9a6b-7c8d9e0f1a01", "5e6f7a8b-9c0d-4e5f-9a6b-7c8d9e0f1a02"},
                          {"6f7a8b9c-0d1e-4f6a-8b7c-8d9e0f1a2b01", "6f7a8b9c-0d1e-4f6a-8b7c-8d9e0f1a2b02"},
                          {"7a8b9c0d-1e2f-4a7b-9c8d-9e0f1a2b3c01", "7a8b9c0d-1e2f-4a7b-9c8d-9e0f1a2b3c02"}};
  // The loop below indexes ids by the position in changes, so a new change without its own pair of
  // ids must not compile.
  static_assert(std::size(ids) == std::size(changes));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const KeyChange& c = changes[i];
    SCOPED_TRACE(c.name);
    // Each change gets its own key, because a key revoked or altered by one case could not make
    // the first, accepted write of the next.
    const std::string key = "writer-" + std::to_string(i);
    TestKeys keys = TestKeys::make();
    ASSERT_TRUE(dir().put_public_key(self_signed(key, keys, true)));
    // This write has to succeed: it proves the key was good before the change and gives the
    // directory the chance to remember it.
    auto first = dir().put_attestation(signed_by(key, keys, ids[i][0], "vouches_for", js(R"({"n":1})"), "alice"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto with_key = [&](std::string sql) {
      // Replaces the placeholder until none is left; 5 is the length of {key}. The loop ends
      // because the key ids, such as writer-0, do not contain the placeholder themselves.
      for (std::size_t at; (at = sql.find("{key}")) != std::string::npos;) sql.replace(at, 5, key);
      return sql;
    };
    exec(with_key(c.sqlite_sql), with_key(c.pg_sql));
    // A new id and another envelope keep this from being a repeat of the first write, so the only
    // thing that can turn it down is the changed key.
    auto second = dir().put_attestation(signed_by(key, keys, ids[i][1], "vouches_for", js(R"({"n":2})"), "alice"));
    // Read before the branch, so that a refused write is also shown to have left no row.
    auto stored = dir().get_attestation(ids[i][1]);
    ASSERT_TRUE(stored.has_value());
    if (c.refused) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().token(), "federation_federation_tier_unverified") << second.error().display();
      EXPECT_FALSE(stored->has_value());
    } else {
      EXPECT_TRUE(second.has_value()) << second.error().display();
      EXPECT_TRUE(stored->has_value());
    }
  }
}

TEST_P(AttestationTest, RepeatedWithdrawalIsStoredOnceButOnlyAfterItVerifies) {
  // The statement to be withdrawn has to be stored first; the envelope below refers to it by id.
  ASSERT_TRUE(dir().put_attestation(vouch()));
  json::Value env = js(std::string(R"({"references_attestation_id":")") + kIdA + "\"}");
  Attestation first = signed_by("alice", alice_, kIdB, "withdraws", env);
  ASSERT_TRUE(dir().put_attestation(first)) << dir().put_attestation(first).error().display();
  auto stored = dir().get_attestation(kIdB);
  ASSERT_TRUE(stored && *stored);
  // The test never sets this member. The write itself records rule 1 for a withdrawal made by the
  // attester of the statement it names.
  EXPECT_EQ((**stored).withdraws_admission_rule, std::optional<std::uint8_t>(1));

  // The same statement again under another id: success, no row added.
  Attestation repeat = signed_by("alice", alice_, kIdC, "withdraws", env);
  ASSERT_TRUE(dir().put_attestation(repeat));
  // The vouch and the first withdrawal. The id of the repeat is not stored, so looking it up below
  // finds nothing even though the write reported success.
  EXPECT_EQ(stored_count(), 2u);
  auto none = dir().get_attestation(kIdC);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An unverified repeat is refused, not answered with success.
  Attestation forged = signed_by("alice", bob_, kIdC, "withdraws", env);
  auto r = dir().put_attestation(forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().token(), "federation_federation_tier_unverified");

  // Another referencing type goes through and is stored.
  Attestation recant = signed_by("alice", alice_, kIdC, "recants", env);
  ASSERT_TRUE(dir().put_attestation(recant));
  EXPECT_EQ(stored_count(), 3u);
}

TEST_P(AttestationTest, ConcurrentEqualWithdrawalsLeaveOneRow) {
  ASSERT_TRUE(dir().put_attestation(vouch()));
  json::Value env = js(std::string(R"({"references_attestation_id":")") + kIdA + "\"}");
  // Both rows are built and signed before the threads start, which leaves only the writes to race.
  Attestation one = signed_by("alice", alice_, kIdB, "withdraws", env);
  Attestation two = signed_by("alice", alice_, kIdC, "withdraws", env);
  std::atomic<int> ok{0};
  std::thread t1([&] { ok += dir().put_attestation(one).has_value(); });
  std::thread t2([&] { ok += dir().put_attestation(two).has_value(); });
  t1.join();
  t2.join();
  // The writer that comes second gets success as well, just as a repeat in sequence does; it must
  // not see a uniqueness error.
  EXPECT_EQ(ok.load(), 2);
  // The vouch and one withdrawal. Which of the two ids was stored depends on the race, so it is
  // not checked.
  EXPECT_EQ(stored_count(), 2u);
}

TEST_P(AttestationTest, ContentBindingMatchesOnlyAStringElementOfTheArray) {
  // 64 characters, the length of a SHA-256 in hex, and different letters so that the two
  // references cannot match each other.
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  auto scores = [&](const char* id, const std::string& refs) {
    Attestation a = signed_by("alice", alice_, id, "scores",
                              js(R"({"dimension":"helpfulness:v1","evidence_refs":)" + refs + "}"));
    auto r = dir().put_attestation(a);
    // An ASSERT inside the lambda leaves only the lambda. The test would continue, and the counts
    // below would fail too.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  };
  // The only row of the three whose array holds the hashes as direct string elements. The next two
  // carry h1 as a bare string and inside a nested array, and neither may be found.
  scores(kIdA, "[\"" + h1 + "\",\"" + h2 + "\"]");
  scores(kIdB, "\"" + h1 + "\"");              // a plain string
  scores(kIdC, "[[\"" + h1 + "\"]]");          // nested
  struct Case {
    std::string hash;
    std::size_t rows;
  };
  // The misses each exclude a looser comparison: upper case one that ignores case, % one that
  // treats the hash as a LIKE pattern, and 63 letters one that accepts part of a hash.
  const Case cases[] = {{h1, 1}, {h2, 1}, {std::string(64, 'A'), 0}, {"", 0}, {"%", 0}, {std::string(63, 'a'), 0}};
  for (const auto& c : cases) {
    auto got = dir().attestations_binding_content(c.hash);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->size(), c.rows) << c.hash;
    if (c.rows) {
      EXPECT_EQ(got->front().attestation_id, kIdA);
    }
  }
}

TEST_P(AttestationTest, ConsentRevocationsByDimensionPrefixCaseSensitively) {
  auto scores = [&](const char* id, const char* dimension, const char* at) {
    Attestation a = signed_by("alice", alice_, id, "scores",
                              js(std::string(R"({"dimension":")") + dimension + "\"}"));
    // Set after signing, which is allowed because the envelope does not state the time and the
    // signatures cover only the envelope.
    a.asserted_at = ts(at);
    auto r = dir().put_attestation(a);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  };
  scores(kIdA, "consent:state:revoked:v1", "2026-03-01T10:00:00Z");
  // Differs from the first row in case only. SQLite's LIKE ignores ASCII case by default, so a
  // plain LIKE would wrongly return this row. The third row lacks the d of revoked and so is not
  // under the prefix.
  scores(kIdB, "Consent:State:Revoked:v1", "2026-03-02T10:00:00Z");
  scores(kIdC, "consent:state:revoke:v1", "2026-03-03T10:00:00Z");
  auto all = dir().list_consent_revocations(std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().attestation_id, kIdA);
  // The bound is inclusive: a row asserted at exactly this instant is returned. One microsecond
  // later, below, it no longer is.
  auto at = dir().list_consent_revocations(ts("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->size(), 1u);
  auto after = dir().list_consent_revocations(ts("2026-03-01T10:00:00.000001Z"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 0u);
}

QUARN_BOTH_BACKENDS(AttestationTest);

TEST(CanonicalUuidText, Forms) {
  // A null expectation means the text must be refused. The refused texts are one digit short, have
  // an underscore for a hyphen, or a letter beyond f. Braces are accepted around the hyphenated
  // form only, although the bare 32 digits are accepted without them.
  const std::pair<const char*, const char*> cases[] = {
      {"0F6B5A4E-1C2D-4E3F-8A9B-0C1D2E3F4A5B", kIdA},
      {"{0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b}", kIdA},
      {"urn:uuid:0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b", kIdA},
      {"0f6b5a4e1c2d4e3f8a9b0c1d2e3f4a5b", kIdA},
      {"0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5", nullptr},
      {"0f6b5a4e-1c2d-4e3f-8a9b_0c1d2e3f4a5b", nullptr},
      {"0f6b5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5g", nullptr},
      {"{0f6b5a4e1c2d4e3f8a9b0c1d2e3f4a5b}", nullptr},
      {"", nullptr},
  };
  for (auto [in, want] : cases) {
    auto got = canonical_uuid_text(in);
    if (want) {
      ASSERT_TRUE(got.has_value()) << in;
      EXPECT_EQ(*got, want);
    } else {
      EXPECT_FALSE(got.has_value()) << in;
    }
  }
}

}  // namespace
}  // namespace quarn::federation::testing

namespace quarn::federation::testing {
namespace {

class AttestationPqc : public AttestationTest {
 protected:
  // A federation-tier row signed by alice with its Ed25519 half only, written around the ingest
  // (which admits complete rows only), as an older peer's row would stand.
  Attestation insert_pending(const char* id, const char* asserted) {
    // The row's id is part of its envelope, so two pending rows have different bytes and a
    // signature made for one cannot fit the other.
    Attestation a = signed_by("alice", alice_, id, "vouches_for", js(std::string(R"({"id":")") + id + "\"}"));
    a.scrub_signature_pqc.reset();
    const std::string hex = a.original_content_hash;
    // The hash goes in as raw bytes, written X'..' on SQLite and \x.. on PostgreSQL. The row hash
    // is stored as 'h', so it can match the row only after a completion has computed it anew.
    exec(std::string("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                     "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                     "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('") +
             id + "', 'alice', 'bob', 'vouches_for', '" + asserted + "', '" + json::to_text(a.attestation_envelope) +
             "', X'" + hex + "', '" + a.scrub_signature_classical + "', 'alice', '" + asserted + "', 'h')",
         std::string("INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, "
                     "attested_key_id, attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                     "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('") +
             id + "', 'alice', 'bob', 'vouches_for', '" + asserted + "', '" + json::to_text(a.attestation_envelope) +
             "', '\\x" + hex + "', '" + a.scrub_signature_classical + "', 'alice', '" + asserted + "', 'h')");
    return a;
  }

  std::string pq_half(const Attestation& a, const TestKeys& keys) {
    std::string bytes = *verify::jcs_canonicalize(a.attestation_envelope);
    // The half must be made over the classical signature already in the row. It is decoded from
    // there, so the result belongs to the stored pair.
    auto classical = crypto::base64_decode(a.scrub_signature_classical);
    return crypto::base64_encode(keys.pq_sign(bytes, *classical));
  }
};

TEST_P(AttestationPqc, PendingListAndOneCompletion) {
  // The later row goes in first and also has the smaller id. Getting the other one first from the
  // list thus proves the order is by asserted_at, not by insertion or id.
  Attestation later = insert_pending(kIdB, "2026-03-02T00:00:00+00:00");
  Attestation earlier = insert_pending(kIdC, "2026-03-01T00:00:00+00:00");
  ASSERT_TRUE(dir().put_attestation(vouch()));  // complete already: never pending
  auto pending = dir().list_hybrid_pending_attestations(10);
  ASSERT_TRUE(pending.has_value()) << pending.error().display();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, kIdC);
  EXPECT_EQ((*pending)[1].id, kIdB);
  // Zero is a valid limit and gives an empty list; only a negative one is an error.
  auto none = dir().list_hybrid_pending_attestations(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto negative = dir().list_hybrid_pending_attestations(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().token(), "federation_invalid_argument");

  struct Refused {
    std::string id;
    std::string signature;
    const char* kind;
  };
  // The forms of failure are kept apart: an id that is malformed or not stored is an invalid
  // argument, a signature that does not verify has its own kind, and a row that already carries a
  // signature is a conflict.
  const Refused refused[] = {
      {"not-a-uuid", pq_half(earlier, alice_), "federation_invalid_argument"},
      {kIdB, pq_half(earlier, alice_), "federation_signature_invalid"},  // signed over another row
      {kIdC, pq_half(earlier, bob_), "federation_signature_invalid"},    // another key
      {kIdC, "", "federation_signature_invalid"},
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e0f", pq_half(earlier, alice_), "federation_invalid_argument"},
      {kIdA, pq_half(earlier, alice_), "federation_conflict"},  // carries its own signature
  };
  for (const auto& r : refused) {
    auto got = dir().attach_attestation_pqc_signature(r.id, r.signature);
    ASSERT_FALSE(got.has_value()) << r.id;
    EXPECT_EQ(got.error().token(), r.kind) << got.error().display();
  }
  // Still two pending rows, so none of the refused attempts changed them.
  auto still = dir().list_hybrid_pending_attestations(10);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->size(), 2u);

  // Two completions race: one wins, the other is a conflict.
  const std::string sig = pq_half(earlier, alice_);
  std::atomic<int> ok{0};
  std::atomic<int> conflict{0};
  auto attempt = [&] {
    // The braced id must reach the same row as the plain one, so completion accepts the id forms
    // that lookups do.
    auto r = dir().attach_attestation_pqc_signature(std::string("{") + kIdC + "}", sig);
    if (r) ++ok;
    else if (r.error().token() == "federation_conflict") ++conflict;
  };
  std::thread t1(attempt), t2(attempt);
  t1.join();
  t2.join();
  // Exactly one may win. If both attempts read the row as pending and then both wrote it, there
  // would be two successes and no conflict.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 1);
  auto row = dir().get_attestation(kIdC);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).scrub_signature_pqc, std::optional<std::string>(sig));
  EXPECT_TRUE((**row).pqc_completed_at.has_value());
  // The signature and the completion time were added to a row whose hash was stored as 'h'. The
  // match shows that completion stores a new row hash along with them.
  EXPECT_EQ(*attestation_row_hash(**row), (**row).dizoziz_row_hash);
  auto left = dir().list_hybrid_pending_attestations(10);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, kIdB);
  (void)later;
}

QUARN_BOTH_BACKENDS(AttestationPqc);

// A post-quantum signer over test keys whose signing, or the read of its public key, fails on demand.
class TestPqcSigner final : public keyring::PqcSigner {
 public:
  TestPqcSigner(const TestKeys& keys, bool sign_fails, bool key_fails)
      : keys_(keys), sign_fails_(sign_fails), key_fails_(key_fails) {}
  keyring::PqcAlgorithm algorithm() const override { return keyring::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<crypto::Bytes> public_key() const override {
    // Fails before any signing is tried, so the caller's error names the key read and not the
    // signature.
    if (key_fails_) return fail(keyring::KeyringError::hardware_error("key unreadable"));
    return keys_.pq.public_key;
  }
  keyring::KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const override {
    if (sign_fails_) return fail(keyring::KeyringError::signing_failed("token removed"));
    // With no failure asked for, this is a real ML-DSA-65 signature, so the directory can verify
    // it against the registered key.
    auto s = crypto::mldsa65_sign(keys_.pq.secret_key, message);
    if (!s) return fail(keyring::KeyringError::signing_failed(s.error().display()));
    return std::move(*s);
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return fail(keyring::KeyringError::attestation_failed("none"));
  }
  std::string_view key_alias() const override { return "test-pq"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::storage::InMemory{}; }

 private:
  // Held by reference and not owned: the keys must outlive the signer. The test passes the
  // fixture's alice_ or bob_, which do.
  const TestKeys& keys_;
  bool sign_fails_;
  bool key_fails_;
};

// The cold path of one attestation alice wrote: completed when it is this engine's (its Ed25519 key
// is alice's and its ML-DSA-65 key the one that signed the row), else left pending; every failure
// logged at WARN with the row's id and the error, nothing logged at WARN for a row of another key.
TEST_P(AttestationPqc, ColdPathCompletesTheEnginesOwnRowAndLogsEachFailure) {
  struct Case {
    const char* id;
    bool bob_pq;       // the engine's ML-DSA-65 key is bob's, not the one the row was signed with
    bool bob_ed;       // the engine's Ed25519 key is bob's: the row is another signer's
    bool sign_fails;
    bool key_fails;
    bool completed;
    const char* warning;  // the WARN event, or none
    // Compared for equality with the whole error field, so it must hold the complete text and not
    // just its beginning.
    const char* error_prefix;
  };
  const char* kSignFailed = "cold-path PQC sign failed; row stays hybrid-pending";
  const char* kAttachFailed = "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending";
  // The texts sign: and public_key: tell which step failed. In the fourth case the engine has
  // alice's Ed25519 key but bob's ML-DSA-65 key: its signature differs from the one in the row, so
  // attaching ends in a conflict. In the fifth the Ed25519 key is bob's, the row is not the
  // engine's own, and it is left alone without a warning.
  const Case cases[] = {
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e01", false, false, false, false, true, nullptr, ""},
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e02", false, false, true, false, false, kSignFailed,
       "sign: Signing failed: token removed"},
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e03", false, false, false, true, false, kSignFailed,
       "public_key: Hardware security error: key unreadable"},
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e04", true, false, false, false, false, kAttachFailed,
       "conflicts with existing row: federation_attestations row 3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e04 is already "
       "PQC-complete"},
      {"3c4d5e6f-7a8b-4c3d-9e4f-5a6b7c8d9e05", false, true, false, false, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Attestation a = signed_by("alice", alice_, c.id, "vouches_for", js(std::string(R"({"case":")") + c.id + "\"}"));
    // The row is stored with both signature halves but without pqc_completed_at; the stamp is what
    // the call below may add.
    ASSERT_TRUE(dir().put_attestation(a));
    const TestPqcSigner signer(c.bob_pq ? bob_ : alice_, c.sign_fails, c.key_fails);
    // The capture must exist before the call, or its log events would be missed. A new one for
    // each case keeps out the warnings of the case before.
    log::ScopedCapture cap;
    // Returns nothing to check: a failure shows only in the log and in the row, so both are
    // examined.
    cold_path_complete_attestation(dir(), signer, c.bob_ed ? bob_.ed_pub() : alice_.ed_pub(), c.id,
                                   a.attestation_envelope, a.scrub_signature_classical);
    std::vector<log::Event> warnings;
    // Events of other levels are passed over, since the rule tested is about WARN only.
    for (auto& e : cap.events()) {
      if (e.level == log::Level::Warn) warnings.push_back(e);
    }
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      EXPECT_EQ(warnings[0].target, log::kBinding);
      ASSERT_TRUE(warnings[0].field("attestation_id") && warnings[0].field("error"));
      EXPECT_EQ(*warnings[0].field("attestation_id"), c.id);
      EXPECT_EQ(*warnings[0].field("error"), c.error_prefix);
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
    }
    auto row = dir().get_attestation(c.id);
    ASSERT_TRUE(row && *row);
    // The signature the row was stored with stays whatever happens; completion only stamps it.
    EXPECT_EQ((**row).scrub_signature_pqc, a.scrub_signature_pqc);
    EXPECT_EQ((**row).pqc_completed_at.has_value(), c.completed);
    EXPECT_EQ(*attestation_row_hash(**row), (**row).dizoziz_row_hash);
  }
}

}  // namespace
}  // namespace quarn::federation::testing

namespace quarn::federation::testing {
namespace {

class LocalAttestations : public AttestationTest {
 protected:
  // The subject is left unset on purpose: a local row without one is stored with the attester as
  // its subject, as the upsert test checks.
  static LocalAttestationInput input(const char* dimension, std::string type = "scores") {
    LocalAttestationInput in;
    in.attesting_key_id = "alice";
    in.attestation_type = std::move(type);
    in.attestation_envelope = js(std::string(R"({"dimension":")") + dimension + "\"}");
    return in;
  }
  // Counts by SQL because list_attestations_by leaves local rows out. A failed query gives 0 and
  // also fails the test through its EXPECT.
  std::size_t local_rows() {
    std::size_t n = 0;
    auto lease_count = [&](const std::string& sql) {
      if (sqlite_) {
        auto lease = sqlite_->lock();
        auto c = lease->query_one(sql, [](store::SqliteRow& r) { return r.i64(0); });
        EXPECT_TRUE(c.has_value());
        n = c ? static_cast<std::size_t>(*c) : 0;
      } else {
        auto client = postgres_->checkout_with_retry();
        // The statement is rebuilt from the table name onward, which keeps the WHERE clause and
        // puts the schema in front. The count is named n because this reader fetches columns by
        // name.
        auto row = (*client)->query_one("SELECT count(*) AS n FROM quarnvorn." + sql.substr(sql.find("federation_attestations")));
        EXPECT_TRUE(row.has_value());
        n = row ? static_cast<std::size_t>(*row->i64("n")) : 0;
      }
    };
    lease_count("SELECT count(*) FROM federation_attestations WHERE tier = 'local'");
    return n;
  }
};

TEST_P(LocalAttestations, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(LocalAttestationInput&)> change;
    const char* kind;
    const char* text_start;
  };
  // The order matters to callers: where an input breaks two rules, the expected text tells which
  // is reported first.
  const Case cases[] = {
      {"no_dimension", [](auto& in) { in.attestation_envelope = js(R"({"dimension":5})"); },
       "federation_invalid_argument", "invalid argument: local attestation envelope must carry"},
      {"envelope_not_object", [](auto& in) { in.attestation_envelope = js("null"); }, "federation_invalid_argument",
       "invalid argument: local attestation envelope must carry"},
      {"dimension_before_scope",
       [](auto& in) {
         // Both the dimension and the scope are wrong here, and the error must be the one about
         // the dimension.
         in.attestation_envelope = js("{}");
         in.cohort_scope = "Self";
       },
       "federation_invalid_argument", "invalid argument: local attestation envelope must carry"},
      {"scope", [](auto& in) { in.cohort_scope = "family"; }, "federation_invalid_argument",
       "invalid argument: local-tier attestations must be cohort_scope='self'"},
      {"capacity", [](auto& in) { in.attestation_envelope = js(R"({"dimension":"capacity:v1:x"})"); },
       "federation_invalid_argument", "invalid argument: capacity:* attestations"},
      {"subject_side_withdraws",
       [](auto& in) {
         // Alice is the writer and also the row's only subject. A withdrawal from the subject's
         // side may not be kept local.
         in.attestation_type = "withdraws";
         in.subject_key_ids = {"alice"};
       },
       "federation_invalid_argument", "invalid argument: a subject-side revocation"},
      {"subject_side_consent",
       [](auto& in) {
         in.attestation_envelope = js(R"({"dimension":"consent:state:revoked:v1"})");
         // Alice stands second in the list, so the writer is looked for among all the subjects and
         // not just at the front.
         in.subject_key_ids = {"bob", "alice"};
       },
       "federation_invalid_argument", "invalid argument: a subject-side revocation"},
      {"unknown_writer", [](auto& in) { in.attesting_key_id = "carol"; }, "federation_invalid_argument",
       "invalid argument: attesting_key_id carol does not exist"},
      {"dimension_rules", [](auto& in) { in.attestation_envelope = js(R"({"dimension":"evil:v1"})"); },
       "federation_dimension_rejected", ""},
      {"infinite_weight", [](auto& in) { in.weight = std::numeric_limits<double>::infinity(); },
       "federation_invalid_argument", "invalid argument: weight must be finite"},
      {"nul", [](auto& in) { in.attested_key_id = std::string("b\0b", 3); }, "federation_invalid_argument", ""},
      {"unregistered_subject", [](auto& in) { in.attested_key_id = "nobody"; }, "federation_invalid_argument",
       "invalid argument: FK constraint violated on local attestation insert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an input that would be admitted, so the change alone accounts for the refusal.
    LocalAttestationInput in = input("helpfulness:v1");
    c.change(in);
    auto r = dir().attestation_insert_local(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().token(), c.kind) << r.error().display();
    EXPECT_TRUE(r.error().display().starts_with(c.text_start)) << r.error().display();
    EXPECT_EQ(local_rows(), 0u);
  }
  // Admitted edges: "consent:state:revoke" is no revocation; a writer outside the subjects may withdraw.
  LocalAttestationInput near = input("consent:state:revoke");
  near.subject_key_ids = {"alice"};
  near.attestation_type = "vouches_for";
  EXPECT_TRUE(dir().attestation_insert_local(near));
  LocalAttestationInput outside = input("x:v1", "withdraws");
  // The writer alice is not among the subjects, so this withdrawal is allowed in the local tier.
  outside.subject_key_ids = {"bob"};
  EXPECT_TRUE(dir().attestation_insert_local(outside));
}

TEST_P(LocalAttestations, InsertAppendsUpsertReplacesOneKeyAndDimension) {
  auto a = dir().attestation_insert_local(input("helpfulness:v1"));
  auto b = dir().attestation_insert_local(input("helpfulness:v1"));
  ASSERT_TRUE(a && b);
  // Two inserts of the same input give two rows with ids of their own; an insert never looks for
  // an earlier row.
  EXPECT_NE(*a, *b);
  auto other_dim = dir().attestation_insert_local(input("clarity:v1"));
  ASSERT_TRUE(other_dim);
  ASSERT_TRUE(dir().put_attestation(vouch()));  // a federation row stays
  // Two rows for helpfulness and one for clarity. The federation row written just before is not
  // counted.
  EXPECT_EQ(local_rows(), 3u);
  // The type differs from that of the stored rows, and they are replaced all the same: the
  // attester and the dimension decide, not the type. Both helpfulness rows go and one comes, so
  // three become two.
  auto c = dir().attestation_upsert_local(input("helpfulness:v1", "vouches_for"));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(local_rows(), 2u);
  auto row = dir().get_attestation(*c);
  ASSERT_TRUE(row && *row);
  const Attestation& r = **row;
  EXPECT_EQ(r.tier, "local");
  EXPECT_EQ(r.attested_key_id, "alice");
  EXPECT_EQ(r.scrub_key_id, "alice");
  // A local row is unsigned: signature and content hash stay empty until it is promoted, though
  // the row hash below is already computed.
  EXPECT_EQ(r.scrub_signature_classical, "");
  EXPECT_EQ(r.original_content_hash, "");
  EXPECT_EQ(r.cohort_scope, "self");
  EXPECT_EQ(r.asserted_at, r.scrub_timestamp);
  EXPECT_FALSE(r.promoted_at.has_value());
  EXPECT_EQ(*attestation_row_hash(r), r.dizoziz_row_hash);
  EXPECT_EQ(canonical_uuid_text(*c), *c);
  // The first inserted row is gone after the upsert, so value_or falls back to a default
  // attestation, whose id is empty.
  EXPECT_TRUE(dir().get_attestation(*a)->value_or(Attestation{}).attestation_id.empty());
  // Local rows are not pending completion and not listed as issued federation statements.
  auto pending = dir().list_hybrid_pending_attestations(10);
  ASSERT_TRUE(pending);
  // Local rows have no post-quantum half either, so the list must go by tier as well, or they
  // would be reported as waiting for completion.
  EXPECT_TRUE(pending->empty());
  auto by = dir().list_attestations_by("alice");
  ASSERT_TRUE(by);
  // Just the vouch; the two local rows are left out.
  EXPECT_EQ(by->size(), 1u);
}

TEST_P(LocalAttestations, ConcurrentUpsertsLeaveOneRow) {
  std::atomic<int> ok{0};
  auto run = [&] {
    for (int i = 0; i < 5; ++i) ok += dir().attestation_upsert_local(input("helpfulness:v1")).has_value();
  };
  std::thread t1(run), t2(run);
  t1.join();
  t2.join();
  // Two threads with five upserts each: a collision may not surface as an error to either caller.
  EXPECT_EQ(ok.load(), 10);
  // Deleting the old row and inserting the new one must act as one step. Otherwise two threads
  // could both delete and then both insert, leaving two rows.
  EXPECT_EQ(local_rows(), 1u);
}

TEST_P(LocalAttestations, BatchesStopAtTheFirstFailure) {
  // The third input is the one refused. The first two stay stored, so a failed batch is not rolled
  // back, and the fourth is not tried.
  std::vector<LocalAttestationInput> inputs{input("a:v1"), input("b:v1"), input("evil:v1"), input("c:v1")};
  auto r = dir().attestation_insert_local_many(inputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "federation_dimension_rejected");
  EXPECT_EQ(local_rows(), 2u);
  // Removes c:v1 and the refused evil:v1, leaving the two inputs that are already stored.
  inputs.pop_back();
  inputs.pop_back();
  auto ids = dir().attestation_upsert_local_many(inputs);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(ids->size(), 2u);
  // The count stays at two because the upserts replaced the rows left by the failed batch instead
  // of adding to them.
  EXPECT_EQ(local_rows(), 2u);
}

QUARN_BOTH_BACKENDS(LocalAttestations);

}  // namespace
}  // namespace quarn::federation::testing

namespace quarn::federation::testing {
namespace {

class Promotion : public LocalAttestations {
 protected:
  struct Signed {
    std::string hash, classical, pqc;
  };
  // Makes what a promotion has to bring for a stored row: the content hash and both signatures
  // over its envelope. The row is only read, so the same one can be signed by several keys.
  static Signed sign(const Attestation& row, const TestKeys& keys) {
    std::string bytes = *verify::jcs_canonicalize(row.attestation_envelope);
    auto classical = keys.ed_sign(bytes);
    return {crypto::sha256_hex(bytes_of(bytes)), crypto::base64_encode(classical),
            crypto::base64_encode(keys.pq_sign(bytes, classical))};
  }
};

TEST_P(Promotion, SignedOnceUnderTheAttesterAfterTheGates) {
  auto id = dir().attestation_insert_local(input("helpfulness:v1"));
  ASSERT_TRUE(id) << id.error().display();
  // The row is read back first, so the signatures cover the envelope as it is stored.
  Attestation local = **dir().get_attestation(*id);
  const Signed good = sign(local, alice_);
  // The hash equals the good one because the envelope is the same; only the signatures are by the
  // wrong key.
  const Signed forged = sign(local, bob_);
  const Timestamp at = ts("2026-04-01T00:00:00.5Z");
  struct Case {
    const char* name;
    std::string id, hash, classical, pqc, key;
    const char* kind;
  };
  // A hash that is well formed but wrong fails verification, while one that is not hex at all is
  // an invalid argument. A scrub key other than the attester's is refused even with good
  // signatures.
  const Case refused[] = {
      {"other_scrub_key", *id, good.hash, good.classical, good.pqc, "bob", "federation_invalid_argument"},
      {"forged", *id, forged.hash, forged.classical, forged.pqc, "alice", "federation_federation_tier_unverified"},
      {"wrong_hash", *id, std::string(64, '0'), good.classical, good.pqc, "alice", "federation_federation_tier_unverified"},
      {"bad_hex", *id, "zz", good.classical, good.pqc, "alice", "federation_invalid_argument"},
      {"unknown_row", kIdB, good.hash, good.classical, good.pqc, "alice", "federation_invalid_argument"},
      {"not_uuid", "x", good.hash, good.classical, good.pqc, "alice", "federation_invalid_argument"},
  };
  for (const auto& c : refused) {
    auto r = dir().promote_attestation(c.id, c.hash, c.classical, c.pqc, c.key, at);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().token(), c.kind) << c.name << ": " << r.error().display();
    // A refusal must leave the row local, which also lets the next case start from the same state.
    EXPECT_EQ((**dir().get_attestation(*id)).tier, "local") << c.name;
  }
  std::atomic<int> promoted{0};
  std::atomic<int> other{0};
  auto attempt = [&] {
    auto r = dir().promote_attestation(*id, good.hash, good.classical, good.pqc, "alice", at);
    if (r && *r) ++promoted;
    else if (r || r.error().token() == "federation_conflict") ++other;
  };
  std::thread t1(attempt), t2(attempt);
  t1.join();
  t2.join();
  EXPECT_EQ(promoted.load(), 1);
  EXPECT_EQ(other.load(), 1);
  Attestation row = **dir().get_attestation(*id);
  EXPECT_EQ(row.tier, "federation");
  EXPECT_EQ(row.promoted_at, std::optional<Timestamp>(at));
  // Both halves were given, so the promotion also completes the row, and the two times equal the
  // instant passed in.
  EXPECT_EQ(row.pqc_completed_at, std::optional<Timestamp>(at));
  EXPECT_EQ(row.original_content_hash, good.hash);
  EXPECT_EQ(*attestation_row_hash(row), row.dizoziz_row_hash);
  auto again = dir().promote_attestation(*id, good.hash, good.classical, good.pqc, "alice", at);
  ASSERT_TRUE(again);
  // Promoting again is no error: the call succeeds and returns false to say that nothing changed.
  EXPECT_FALSE(*again);
  auto by = dir().list_attestations_by("alice");
  ASSERT_TRUE(by);
  // The row was local before and so not listed; now that it is federation-tier it is.
  EXPECT_EQ(by->size(), 1u);

  // Ed25519 alone is enough when no post-quantum half is given; the row then awaits completion.
  auto second = dir().attestation_insert_local(input("clarity:v1"));
  ASSERT_TRUE(second);
  const Signed half = sign(**dir().get_attestation(*second), alice_);
  // An empty post-quantum text means the half is not given, and is not treated as a bad signature.
  // The row still becomes federation-tier.
  auto ok = dir().promote_attestation(*second, half.hash, half.classical, "", "alice", at);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
  auto pending = dir().list_hybrid_pending_attestations(10);
  ASSERT_TRUE(pending);
  // Only the row promoted without its second half waits; the first was completed on promotion.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().id, *second);
}

QUARN_BOTH_BACKENDS(Promotion);

}  // namespace
}  // namespace quarn::federation::testing
