// The provided operations the directory rules own (slots 7, 8, 11, 18, 45, 69, 70, 106, 107, 109)
// and record_hard_case (slot 101), run through the SQLite and PostgreSQL backends with the rows
// they read put in place by plain SQL.
#include <variant>

#include "../directory_test_support.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/row_step.hpp"

namespace quarn::federation::testing {
namespace {

// Gives the tests two ways past the directory: reading the recorded hard cases and placing witness
// rows by plain SQL. What the directory wrote is thus checked without relying on its own reads,
// and it can be given rows that were not written through it.
class ProvidedOps : public DirectoryTest {
 protected:
  // Every hard_case_events row, ordered by event_id, read past the directory.
  std::vector<HardCaseEvent> hard_cases() {
    // One list serves both queries, so the two row decoders are given the same columns in the same
    // order.
    static constexpr const char* kColumns = "event_id, kind, target_key_id, subject_key_id, detail, emitted_at";
    // The SQLite handle is set only when the test runs on that backend; otherwise the PostgreSQL
    // branch below is taken.
    if (sqlite_) {
      auto lease = sqlite_->lock();
      EXPECT_TRUE(lease.has_value());
      // A failed read returns an empty list, but the EXPECT before it has already failed the test.
      // A test that wants no hard cases therefore cannot pass because of a broken read.
      if (!lease) return {};
      auto stmt = lease->prepare(std::string("SELECT ") + kColumns + " FROM hard_case_events ORDER BY event_id");
      EXPECT_TRUE(stmt.has_value());
      if (!stmt) return {};
      auto rows = store::fed::sqlite_collect_listing("hard_cases", *stmt, rows::sqlite_row_to_hard_case_event);
      EXPECT_TRUE(rows.has_value()) << rows.error().display();
      return rows ? std::move(*rows) : std::vector<HardCaseEvent>{};
    }
    auto client = postgres_->checkout_with_retry();
    EXPECT_TRUE(client.has_value());
    if (!client) return {};
    auto rows = (*client)->query(std::string("SELECT ") + kColumns +
                                 " FROM quarnvorn.hard_case_events ORDER BY event_id");
    EXPECT_TRUE(rows.has_value()) << rows.error().display;
    if (!rows) return {};
    auto events = store::fed::pg_rows_decode(*rows, rows::pg_row_to_hard_case_event);
    EXPECT_TRUE(events.has_value()) << events.error().display();
    return events ? std::move(*events) : std::vector<HardCaseEvent>{};
  }

  // One wholeness_witness_corpus row with the given root (64 hex digits) and namespaces (a JSON array).
  void put_witness(const std::string& peer, std::uint64_t epoch, std::uint64_t observed_ms, const std::string& root,
                   const std::string& namespaces_json) {
    // The closing parenthesis is left out here, as the statements below add a last value first.
    // The arguments are joined in unescaped and must hold no single quote. The fixed 3 is the leaf
    // count that the listing test expects back.
    const std::string values = "('" + peer + "', " + std::to_string(epoch) + ", " + std::to_string(observed_ms) +
                               ", '" + namespaces_json + "', '" + root + "', 3, 1, 'c2ln', 'cHE=', 'pq-key'";
    // The first text is for SQLite, the second for PostgreSQL with its schema name. Neither names
    // its columns, so the values must follow the table's column order, and a column added to the
    // table means a change here.
    exec("INSERT INTO wholeness_witness_corpus VALUES " + values + ", '2026-01-01T00:00:00Z')",
         "INSERT INTO quarnvorn.wholeness_witness_corpus VALUES " + values + ", '2026-01-01T00:00:00Z')");
  }
};

// Gives well-formed hex only for the characters 0 to 9 and a to f. Roots made this way sort by
// their letter, which the equivocation test uses to predict the event id.
std::string root_of(char c) { return std::string(64, c); }

// An event with each field set and values that are easily spoilt in storage: nested JSON with
// unsorted keys, a null, a non-ASCII character, and a time finer than a microsecond.
HardCaseEvent sample_event() {
  HardCaseEvent e;
  e.event_id = "consent_sla_breach:rev-1";
  e.kind = "consent_sla_breach";
  e.target_key_id = "subject-1";
  e.subject_key_id = "attester-1";
  e.detail = js(R"({"z":[1,2,{"b":true,"a":null}],"a":"caf\u00e9","n":-3})");
  e.emitted_at = ts("2026-03-04T05:06:07.123456789Z");
  return e;
}

// ---- slot 101 -------------------------------------------------------------------------------------

TEST_P(ProvidedOps, RecordHardCaseStoresTheRow) {
  auto event = sample_event();
  auto r = dir().record_hard_case(event);
  ASSERT_TRUE(r) << r.error().display();
  auto rows = hard_cases();
  ASSERT_EQ(rows.size(), 1u);
  auto want = event;
  // Storage keeps microseconds and cuts the rest: .123456789 comes back as .123456, where rounding
  // would have given .123457. All other fields must come back equal.
  want.emitted_at = ts("2026-03-04T05:06:07.123456Z");
  EXPECT_EQ(rows[0], want);
}

// A repeated event id is a success that changes nothing, not a conflict. Callers can therefore
// record the same case again without looking first.
TEST_P(ProvidedOps, RecordHardCaseKeepsTheFirstRowOfAnEventId) {
  auto first = sample_event();
  ASSERT_TRUE(dir().record_hard_case(first));
  // Only the event id stays the same. The other fields changed below would show up in the row if
  // the second write replaced or merged anything.
  auto second = first;
  second.kind = "other";
  second.target_key_id.reset();
  second.detail = js(R"({"again":1})");
  second.emitted_at = ts("2027-01-01T00:00:00Z");
  auto r = dir().record_hard_case(second);
  ASSERT_TRUE(r) << r.error().display();
  auto rows = hard_cases();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "consent_sla_breach");
  EXPECT_EQ(rows[0].target_key_id, std::optional<std::string>("subject-1"));
}

TEST_P(ProvidedOps, RecordHardCaseWithoutKeysOrDetail) {
  HardCaseEvent e;
  e.event_id = "e-bare";
  e.kind = "bare";
  e.detail = js("{}");
  // Midnight at +02:00 is 22:00 UTC on the day before, so the instant read back falls in the
  // previous year.
  e.emitted_at = ts("2026-01-01T00:00:00+02:00");
  ASSERT_TRUE(dir().record_hard_case(e));
  auto rows = hard_cases();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].target_key_id.has_value());
  EXPECT_FALSE(rows[0].subject_key_id.has_value());
  EXPECT_EQ(rows[0].emitted_at, ts("2025-12-31T22:00:00Z"));
  EXPECT_EQ(rows[0].detail, js("{}"));
}

TEST_P(ProvidedOps, RecordHardCaseRefusesNulText) {
  auto e = sample_event();
  // The length 3 is needed, since a string built from the bare literal would stop at the U+0000
  // and hold only "a".
  e.subject_key_id = std::string("a\0b", 3);
  auto r = dir().record_hard_case(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
  EXPECT_EQ(r.error().display(), "invalid argument: hard_case event text holds U+0000");
  e = sample_event();
  // The check must also look inside the JSON, where the character hides behind an escape.
  // PostgreSQL cannot keep U+0000 in its text, so refusing it up front gives both backends the
  // same answer.
  e.detail = js(R"({"x":"a\u0000b"})");
  ASSERT_FALSE(dir().record_hard_case(e));
  EXPECT_TRUE(hard_cases().empty());
}

// ---- slots 104 and 106 ------------------------------------------------------------------------------

TEST_P(ProvidedOps, WitnessRowsListNewestFirst) {
  // Epochs 2 and 3 share the observed time 3000, so the higher epoch has to break the tie: the
  // expected order is 3, 2, 1. The row of p2 must not appear.
  put_witness("p1", 1, 1000, root_of('a'), R"(["x"])");
  put_witness("p1", 2, 3000, root_of('b'), R"(["x"])");
  put_witness("p1", 3, 3000, root_of('c'), R"(["x"])");
  put_witness("p2", 9, 9000, root_of('d'), R"(["x"])");
  auto rows = dir().list_wholeness_witnesses_for_peer("p1");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].epoch_id, 3u);
  EXPECT_EQ((*rows)[1].epoch_id, 2u);
  EXPECT_EQ((*rows)[2].epoch_id, 1u);
  EXPECT_EQ((*rows)[0].merkle_root, root_of('c'));
  EXPECT_EQ((*rows)[0].claim_namespaces, std::vector<std::string>{"x"});
  EXPECT_EQ((*rows)[0].leaf_count, 3u);
  EXPECT_EQ((*rows)[0].pqc_key_id, "pq-key");
  auto last = dir().last_witness_epoch_for_peer("p1");
  ASSERT_TRUE(last) << last.error().display();
  // The 9 of p2 would be the answer if the query were not limited to the peer.
  EXPECT_EQ(*last, std::optional<std::uint64_t>(3));
  auto none = dir().list_wholeness_witnesses_for_peer("nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_epoch = dir().last_witness_epoch_for_peer("nobody");
  ASSERT_TRUE(no_epoch);
  // A peer without witnesses has no last epoch at all, which is kept apart from an epoch of 0.
  EXPECT_FALSE(no_epoch->has_value());
}

TEST_P(ProvidedOps, WitnessEquivocationIsRecordedOnce) {
  // Namespaces are compared as sets: ["x","y"] and ["y","x","x"] both come down to x and y. The
  // two rows therefore make the same claim for epoch 7 with different roots, which is what counts
  // as an equivocation.
  put_witness("p1", 7, 1000, root_of('b'), R"(["x","y"])");
  put_witness("p1", 7, 2000, root_of('a'), R"(["y","x","x"])");
  const auto at = ts("2026-05-05T00:00:00Z");
  auto verdict = dir().detect_witness_equivocation("p1", at);
  ASSERT_TRUE(verdict) << verdict.error().display();
  auto* found = std::get_if<std::vector<WitnessEquivocation>>(&*verdict);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].peer_id, "p1");
  EXPECT_EQ((*found)[0].epoch_id, 7u);
  EXPECT_EQ((*found)[0].claim_namespaces, (std::vector<std::string>{"x", "y"}));
  auto rows = hard_cases();
  ASSERT_EQ(rows.size(), 1u);
  // The id holds the roots in sorted order, a before b, although the row with b was put in and
  // observed first. The same pair thus yields the same id however its rows are found.
  EXPECT_EQ(rows[0].event_id, "witness_equivocation:p1:7:" + root_of('a') + ":" + root_of('b'));
  EXPECT_EQ(rows[0].kind, "witness_equivocation");
  EXPECT_EQ(rows[0].target_key_id, std::optional<std::string>("p1"));
  EXPECT_FALSE(rows[0].subject_key_id.has_value());
  EXPECT_EQ(rows[0].emitted_at, at);
  EXPECT_EQ(rows[0].detail, js(R"({"claim_namespaces":["x","y"],"epoch_id":7,"peer_id":"p1","root_a":")" +
                                  root_of('a') + R"(","root_b":")" + root_of('b') + R"("})"));
  // Running again finds the same case and leaves one row.
  ASSERT_TRUE(dir().detect_witness_equivocation("p1", ts("2026-06-06T00:00:00Z")));
  rows = hard_cases();
  ASSERT_EQ(rows.size(), 1u);
  // The second run builds the same event id, so the first row stays, and with it the time of the
  // first detection.
  EXPECT_EQ(rows[0].emitted_at, at);
}

TEST_P(ProvidedOps, WitnessVerdictsWithoutEquivocation) {
  auto empty = dir().detect_witness_equivocation("p1", ts("2026-05-05T00:00:00Z"));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(std::holds_alternative<WitnessConsistent>(*empty));
  // The same root at two different epochs is still consistent.
  put_witness("p1", 1, 1000, root_of('a'), R"(["x"])");
  put_witness("p1", 2, 2000, root_of('a'), R"(["x"])");
  auto same = dir().detect_witness_equivocation("p1", ts("2026-05-05T00:00:00Z"));
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::holds_alternative<WitnessConsistent>(*same));
  // Other namespaces at the same epoch are not an equivocation, only varying roots.
  put_witness("p1", 2, 3000, root_of('b'), R"(["z"])");
  // Epoch 2 now has root a for namespace x and root b for z. The roots vary, but no two rows
  // disagree about the same claim, so nothing is recorded.
  auto varying = dir().detect_witness_equivocation("p1", ts("2026-05-05T00:00:00Z"));
  ASSERT_TRUE(varying);
  EXPECT_TRUE(std::holds_alternative<WitnessVaryingRoots>(*varying));
  EXPECT_TRUE(hard_cases().empty());
}

// One unreadable root makes the whole detection fail, and it has to fail before any hard case is
// written. The well-formed row beside it must not lead to a partial result.
TEST_P(ProvidedOps, MalformedStoredRootFailsWithoutRecording) {
  put_witness("p1", 7, 1000, root_of('a'), R"(["x"])");
  put_witness("p1", 7, 2000, "not-hex", R"(["x"])");
  auto verdict = dir().detect_witness_equivocation("p1", ts("2026-05-05T00:00:00Z"));
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(hard_cases().empty());
}

// ---- slot 70 ------------------------------------------------------------------------------------------

TEST_P(ProvidedOps, WriteScopeWithoutMembershipReads) {
  // No roster rows exist and no cohort id is passed, so a success shows that these scopes are
  // decided without a membership.
  for (const char* scope : {"self", "species", "biosphere", "federation", "affiliations"}) {
    auto r = dir().check_write_scope("writer", "put_attestation", scope, std::nullopt);
    EXPECT_TRUE(r) << scope << ": " << r.error().display();
  }
  auto r = dir().check_write_scope("writer", "put_attestation", "galaxy", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_write_scope_refused");
  // The typed refusal is a pointer and is null for other errors, so it is checked before its kind
  // is read.
  ASSERT_NE(r.error().write_scope_refusal(), nullptr);
  EXPECT_EQ(r.error().write_scope_refusal()->kind(), "scope_invalid_cohort_scope");
}

// ---- slots whose reads are later subsystems' bodies -----------------------------------------------
// Until those bodies land, each provided operation reaches the backend and hands on its answer
// unchanged; the main paths over stored rows are covered against the rules' own tests.

TEST_P(ProvidedOps, ReadsOfLaterSlotsReachTheBackend) {
  // The key k1 is never registered in this test, which is what the refusal of the two local writes
  // below rests on.
  LocalAttestationInput input;
  input.attesting_key_id = "k1";
  input.attestation_type = "scores";
  input.attestation_envelope = js(R"({"dimension":"helpfulness:v1"})");
  // An empty batch answers an empty list and not an error, and it does so without needing a
  // registered writer.
  auto none_upsert = dir().attestation_upsert_local_many({});
  ASSERT_TRUE(none_upsert);
  EXPECT_TRUE(none_upsert->empty());
  auto none_insert = dir().attestation_insert_local_many({});
  ASSERT_TRUE(none_insert);
  EXPECT_TRUE(none_insert->empty());
  // The local writes have real bodies: an unregistered writer is refused before anything is written.
  for (auto r : {dir().attestation_upsert_local_many({input}), dir().attestation_insert_local_many({input})}) {
    // Both writes have already run by now, as the list is built before the loop starts.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid argument: attesting_key_id k1 does not exist in federation_keys");
  }

  // Text that is not a content hash finds no scores; it is not treated as an invalid argument.
  auto no_hash = dir().trusted_publisher_scores_for_content("not a hash");
  ASSERT_TRUE(no_hash);
  EXPECT_TRUE(no_hash->empty());
  // No trusted publisher: nothing to list.
  auto no_publisher = dir().trusted_publisher_scores_for_content(std::string(64, 'a'));
  ASSERT_TRUE(no_publisher) << no_publisher.error().display();
  EXPECT_TRUE(no_publisher->empty());
  // Both inserts share these columns and differ only in the table name and in how each database
  // writes a byte literal.
  const std::string key_columns =
      "(key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) ";
  // With a trusted publisher in place, the next query has to go on to its attestations and not
  // stop at an empty list of publishers. The row names itself as its scrub key, so it needs no
  // second key.
  exec("INSERT INTO federation_keys " + key_columns +
           "VALUES ('tp1', 'ed', 'hybrid', 'trusted_publisher', 'ref', '2026-01-01T00:00:00Z', '{}', X'00', 'sig', "
           "'tp1', '2026-01-01T00:00:00Z', 'h')",
       "INSERT INTO quarnvorn.federation_keys " + key_columns +
           "VALUES ('tp1', 'ed', 'hybrid', 'trusted_publisher', 'ref', '2026-01-01T00:00:00Z', '{}', '\\x00', "
           "'sig', 'tp1', '2026-01-01T00:00:00Z', 'h')");
  // The attestation reads have real bodies: a publisher that rated nothing answers nothing.
  auto no_rating = dir().trusted_publisher_scores_for_content(std::string(64, 'a'));
  ASSERT_TRUE(no_rating) << no_rating.error().display();
  EXPECT_TRUE(no_rating->empty());
  // The occurrence reads have real bodies: an unknown occurrence answers nothing.
  auto unknown_occurrence = dir().identity_for_occurrence_at("occ");
  ASSERT_TRUE(unknown_occurrence) << unknown_occurrence.error().display();
  EXPECT_FALSE(unknown_occurrence->has_value());
  auto no_occurrences = dir().list_identity_occurrences_active("id");
  ASSERT_TRUE(no_occurrences) << no_occurrences.error().display();
  EXPECT_TRUE(no_occurrences->empty());
  auto no_delegations = dir().delegations_to("k1");
  ASSERT_TRUE(no_delegations) << no_delegations.error().display();
  EXPECT_TRUE(no_delegations->empty());
  // The rosters are read for real now: a writer on no roster is refused.
  auto no_family = dir().check_write_scope("writer", "put_attestation", "family", std::optional<std::string_view>("f"));
  // The family scope needs a membership, unlike the scopes tested above, so a writer on no roster
  // is refused with a kind of its own.
  ASSERT_FALSE(no_family);
  ASSERT_NE(no_family.error().write_scope_refusal(), nullptr);
  EXPECT_EQ(no_family.error().write_scope_refusal()->kind(), "scope_no_family_membership");
  auto no_consent = dir().consent_state_for("subject", "attester", ts("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(no_consent) << no_consent.error().display();
  // The consent revocations are read for real: an empty table leaves nothing to sweep.
  auto swept = dir().sweep_consent_sla(ts("2026-01-01T00:00:00Z"), Duration{3600, 0});
  EXPECT_TRUE(swept) << swept.error().display();
  // None of the reads, refused writes or sweeps above may leave a hard case behind.
  EXPECT_TRUE(hard_cases().empty());
}

// GoogleTest pairs tests with their backends when it starts up, so tests of this suite defined
// further down run on both backends as well.
QUARN_BOTH_BACKENDS(ProvidedOps);

}  // namespace
}  // namespace quarn::federation::testing

namespace quarn::federation::testing {
namespace {

// Each backend opens with the built-in resolver; the step it hands the write path reads the
// resolver in place at each call.
TEST_P(ProvidedOps, BackendsHoldTheBuiltInAxisResolver) {
  // Exactly one of the casts below fits the backend under test. If neither did, the slot would
  // stay null and the assertion after them would stop the test before it is used.
  std::shared_ptr<rules::AxisSchemaSlot> slot;
  rules::AttestationStep step;
  if (auto* s = dynamic_cast<SqliteFederationDirectory*>(dir_.get())) {
    slot = s->axis_schemas();
    step = s->axis_schema_step();
  } else if (auto* p = dynamic_cast<PostgresFederationDirectory*>(dir_.get())) {
    slot = p->axis_schemas();
    step = p->axis_schema_step();
  }
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(dynamic_cast<rules::NoAxisSchemas*>(slot->get().get()), nullptr);
  Attestation a;
  a.attestation_type = "scores";
  a.attestation_envelope = js(R"({"dimension":"helpfulness:v1"})");
  // The built-in resolver demands nothing of the envelope, so an attestation without a score
  // passes. The same attestation is tried again below once the resolver has been replaced.
  EXPECT_TRUE(step(a));

  // Answers each lookup with a schema that requires "score", a member the envelope above does not
  // have.
  class RequireScore : public rules::AxisSchemaResolver {
   public:
    Result<std::optional<json::Value>, rules::SchemaResolverError> resolve(std::string_view) override {
      return std::optional<json::Value>(js(R"({"required":["score"]})"));
    }
  };
  slot->set(std::make_shared<RequireScore>());
  // The step was fetched before the resolver was replaced. A step that had kept its own copy of
  // the first resolver would still accept here, so the refusal proves that it reads the slot at
  // each call.
  auto refused = step(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "federation_envelope_schema_violation");
}

}  // namespace
}  // namespace quarn::federation::testing
