// The directory rules that read and write through the directory's operations, run against an
// in-memory fake of those operations.
#include <gtest/gtest.h>

#include "fake_directory.hpp"
#include "federation/rules/attestation_lists.hpp"
#include "federation/rules/authority.hpp"
#include "federation/rules/consent.hpp"
#include "federation/rules/group_refs.hpp"
#include "federation/rules/hard_cases.hpp"
#include "federation/rules/occurrences.hpp"
#include "federation/rules/scope.hpp"
#include "federation/rules/witness.hpp"
#include "json/writer.hpp"

namespace quarn::federation::rules {
namespace {

using testing::attestation;
using testing::community;
using testing::FakeDirectory;
using testing::family;
using testing::js;
using testing::key;
using testing::ts;

// The shared instant of evaluation. Many rows below expire or are revoked exactly at it, and their
// counterparts lie one second before or after, so the tests pin which side of the boundary counts.
const json::Timestamp kNow = ts("2026-06-01T12:00:00Z");

// Without `valid_until` the binding has no end. The assertion date lies well before kNow, so only
// the end date or a revocation decides whether it is live.
IdentityOccurrence occurrence(std::string identity, std::string occ, std::optional<std::string_view> valid_until = {}) {
  IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occ);
  o.device_class = "phone";
  o.asserted_at = ts("2025-01-01T00:00:00Z");
  if (valid_until) o.valid_until = ts(*valid_until);
  return o;
}

// Prefers the narrow scope token when the error carries one and falls back to the general error
// kind. Success gives an empty string, so comparing with a token also fails when the write was
// admitted.
std::string refusal_token(const Result<void, FederationError>& r) {
  if (r) return "";
  const auto* refusal = r.error().write_scope_refusal();
  return refusal ? std::string(refusal->kind()) : std::string(r.error().kind());
}

// ---- write-path scope ----------------------------------------------------------------------------

TEST(WriteScope, TextOnlyScopesReadNothing) {
  FakeDirectory dir;
  // The writer "w" is unknown to the directory and no target is given, yet these labels are
  // admitted: the label alone decides.
  for (const char* s : {"self", "species", "biosphere", "federation", "affiliations"})
    EXPECT_TRUE(check_write_scope_at(dir, "w", "put_attestation", s, std::nullopt, kNow)) << s;
  // A target is supplied here so that the refusal can only come from the label. "Family" shows
  // that labels are matched by case.
  for (const char* s : {"", "Family", "tribe"}) {
    auto r = check_write_scope_at(dir, "w", "put_attestation", s, std::string_view("f1"), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "federation_write_scope_refused");
    EXPECT_EQ(refusal_token(r), "scope_invalid_cohort_scope");
  }
  // Both loops share one directory, so the empty call log covers admitted and refused labels
  // alike.
  EXPECT_TRUE(dir.calls.empty());
}

TEST(WriteScope, FamilyAndCommunityNeedMatchingTarget) {
  FakeDirectory dir;
  dir.families = {family("f1", {"id1"})};
  dir.communities = {community("c1", {"id1"})};
  EXPECT_TRUE(check_write_scope_at(dir, "id1", "p", "family", std::string_view("f1"), kNow));
  EXPECT_TRUE(check_write_scope_at(dir, "id1", "p", "community", std::string_view("c1"), kNow));
  // The writer does belong to f1, but a write that names no target is refused; the check does not
  // pick the writer's family for it.
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "family", std::nullopt, kNow)),
            "scope_no_family_membership");
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "community", std::nullopt, kNow)),
            "scope_no_community_membership");
  // Target ids are compared by case, so "F1" is not the family "f1".
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "family", std::string_view("F1"), kNow)),
            "scope_no_family_membership");
  // The writer is a member of c1, but c1 is a community. Membership in one kind of group does not
  // satisfy the scope of the other.
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "family", std::string_view("c1"), kNow)),
            "scope_no_family_membership");
}

TEST(WriteScope, OccurrenceKeyResolvesToItsIdentity) {
  FakeDirectory dir;
  dir.occurrences = {occurrence("id1", "occ1")};
  // One roster names the identity and the other names the occurrence key, so the two checks below
  // show which of them is searched.
  dir.families = {family("f1", {"id1"}), family("f2", {"occ1"})};
  EXPECT_TRUE(check_write_scope_at(dir, "occ1", "p", "family", std::string_view("f1"), kNow));
  // The roster naming the occurrence key itself does not count: the identity is searched.
  EXPECT_FALSE(check_write_scope_at(dir, "occ1", "p", "family", std::string_view("f2"), kNow));
}

TEST(WriteScope, RevokedMembershipNoLongerAdmits) {
  FakeDirectory dir;
  dir.families = {family("f1", {"id1"})};
  // The two dates lie months apart to show which one governs. The January date has long passed at
  // 11:59:59, yet the member is still admitted then; only the second date, equal to kNow, ends the
  // membership.
  dir.family_removals = {FamilyMembershipRevocation{"f1", "id1", ts("2026-01-01T00:00:00Z"),
                                                    ts("2026-06-01T12:00:00Z"), std::nullopt, {}, ""}};
  // Effective exactly now: removed.
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "family", std::string_view("f1"), kNow)),
            "scope_no_family_membership");
  // Before the removal takes effect the member still writes.
  EXPECT_TRUE(check_write_scope_at(dir, "id1", "p", "family", std::string_view("f1"), ts("2026-06-01T11:59:59Z")));

  dir.communities = {community("c1", {"id1"})};
  // The same rule on the community side, with a removal that took effect months before the
  // evaluation.
  dir.community_removals = {CommunityMembershipRevocation{"c1", "id1", ts("2026-01-01T00:00:00Z"),
                                                          ts("2026-01-02T00:00:00Z"), std::nullopt, {}, ""}};
  EXPECT_EQ(refusal_token(check_write_scope_at(dir, "id1", "p", "community", std::string_view("c1"), kNow)),
            "scope_no_community_membership");
}

TEST(WriteScope, ExpiredOrRevokedOccurrenceDoesNotSpeakForIdentity) {
  FakeDirectory dir;
  dir.families = {family("f1", {"id1"})};
  // Both keys would lead to id1, a member of f1, if they were live. One binding ends exactly at
  // kNow and the other was revoked in May, so neither key inherits the membership.
  dir.occurrences = {occurrence("id1", "occ-old", "2026-06-01T12:00:00Z"), occurrence("id1", "occ-rev")};
  dir.occurrence_revocations = {IdentityOccurrenceRevocation{"id1", "occ-rev", ts("2026-05-01T00:00:00Z"),
                                                             ts("2026-05-01T00:00:00Z"), std::nullopt, {}, ""}};
  EXPECT_FALSE(check_write_scope_at(dir, "occ-old", "p", "family", std::string_view("f1"), kNow));
  EXPECT_FALSE(check_write_scope_at(dir, "occ-rev", "p", "family", std::string_view("f1"), kNow));
}

TEST(WriteScope, LookupFailurePassesThroughUnlogged) {
  FakeDirectory dir;
  // The write asks for family scope while the failing read is the one for communities. Its error
  // comes back unchanged and is not turned into a membership refusal, which would hide a broken
  // lookup behind a policy answer.
  dir.fail_on.emplace("list_communities_for_member", FederationError::backend("list_communities_for_member: boom"));
  auto r = check_write_scope_at(dir, "id1", "p", "family", std::string_view("f1"), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backend: list_communities_for_member: boom");
}

TEST(WriteScope, RefusalDisplay) {
  FakeDirectory dir;
  auto r = check_write_scope_at(dir, "w", "put_attestation", "", std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "write-path cohort_scope refused: cohort_scope label is not in the closed ZOL vocabulary: ");
}

// ---- occurrence views ----------------------------------------------------------------------------

TEST(OccurrenceViews, KeysOfValidOccurrence) {
  FakeDirectory dir;
  auto with_keys = occurrence("id1", "o1");
  with_keys.encryption_pubkeys = EncryptionPubkeys{"x", "k"};
  auto expired = occurrence("id1", "o2", "2026-06-01T12:00:00Z");
  expired.encryption_pubkeys = EncryptionPubkeys{"x2", "k2"};
  // Each row lacks usable keys at kNow for its own reason: o1 is revoked, o2 has expired, and o3
  // is live but carries no keys.
  dir.occurrences = {with_keys, expired, occurrence("id1", "o3")};
  dir.occurrence_revocations = {
      IdentityOccurrenceRevocation{"id1", "o1", kNow, kNow, std::nullopt, {}, ""}};

  // Revoked exactly now: no longer handed keys, although the binding is within valid_until.
  auto k1 = identity_for_occurrence_at_time(dir, "o1", kNow);
  // The outer result tells whether the reads worked and the inner optional whether there are keys.
  // Revoked, expired, keyless and unknown occurrences are all successful reads with an empty
  // answer, so both layers need checking.
  ASSERT_TRUE(k1);
  EXPECT_FALSE(*k1);
  auto before = identity_for_occurrence_at_time(dir, "o1", ts("2026-06-01T11:59:59Z"));
  ASSERT_TRUE(before);
  ASSERT_TRUE(*before);
  EXPECT_EQ((*before)->x25519_base64, "x");
  auto k2 = identity_for_occurrence_at_time(dir, "o2", kNow);
  ASSERT_TRUE(k2);
  EXPECT_FALSE(*k2);
  auto k3 = identity_for_occurrence_at_time(dir, "o3", kNow);
  ASSERT_TRUE(k3);
  EXPECT_FALSE(*k3);
  auto missing = identity_for_occurrence_at_time(dir, "nope", kNow);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(OccurrenceViews, ActiveListDropsEffectiveRevocations) {
  FakeDirectory dir;
  dir.occurrences = {occurrence("id1", "b"), occurrence("id1", "a", "2020-01-01T00:00:00Z"), occurrence("id1", "c")};
  dir.occurrence_revocations = {
      IdentityOccurrenceRevocation{"id1", "b", kNow, kNow, std::nullopt, {}, ""},
      IdentityOccurrenceRevocation{"id1", "c", kNow, ts("2026-06-01T12:00:01Z"), std::nullopt, {}, ""}};
  auto active = list_identity_occurrences_active_at(dir, "id1", kNow);
  ASSERT_TRUE(active);
  std::vector<std::string> ids;
  for (const auto& o : *active) ids.push_back(o.occurrence_key_id);
  // "a" is past its valid_until, "b" revoked now; "c" is revoked only from next second.
  EXPECT_EQ(ids, (std::vector<std::string>{"c"}));
  // An unknown identity gives an empty list and not an error.
  auto none = list_identity_occurrences_active_at(dir, "nobody", kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- batches and derived lists -------------------------------------------------------------------

TEST(AttestationBatches, StopAtFirstFailureKeepingEarlierRows) {
  FakeDirectory dir;
  // With four inputs and a failure on the third, two rows stay stored and three calls are made:
  // the batch stops there, does not try the fourth and does not undo the first two.
  dir.fail_local_on = 3;
  std::vector<LocalAttestationInput> inputs(4);
  auto r = attestation_insert_local_many(dir, inputs);
  ASSERT_FALSE(r);
  EXPECT_EQ(dir.stored_local.size(), 2u);
  EXPECT_EQ(dir.count("attestation_insert_local"), 3u);

  // A fresh directory restarts the numbering of ids, and the batch returns them in input order.
  FakeDirectory ok;
  auto ids = attestation_upsert_local_many(ok, std::vector<LocalAttestationInput>(2));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"local-1", "local-2"}));
  auto empty = attestation_upsert_local_many(ok, std::vector<LocalAttestationInput>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Still two calls after the empty batch, so an empty list never reaches the directory.
  EXPECT_EQ(ok.count("attestation_upsert_local"), 2u);
}

TEST(TrustedPublisherScores, SelectsRatingsOfPublishers) {
  const std::string h(64, 'a');
  const std::string H(64, 'A');
  FakeDirectory dir;
  dir.keys = {key("pub2", "trusted_publisher"), key("pub1", "trusted_publisher"), key("agent1", "agent")};
  const std::string refs = "\"evidence_refs\":[\"" + h + "\"]";
  // Each excluded row breaks one condition. The dimension of a3 lacks the content_rating prefix,
  // the attester of a4 is not a trusted publisher, and a5 is a recants. The bare prefix of a1,
  // with nothing after the colon, is enough to count.
  dir.attestations = {
      attestation("a1", "pub1", "x", "scores", "{\"dimension\":\"content_rating:\"," + refs + "}", "2026-01-01T00:00:00Z"),
      attestation("a2", "pub2", "x", "scores", "{\"dimension\":\"content_rating:pg:v1\"," + refs + "}",
                  "2026-01-02T00:00:00Z"),
      attestation("a3", "pub1", "x", "scores", "{\"dimension\":\"rating:pg:v1\"," + refs + "}", "2026-01-03T00:00:00Z"),
      attestation("a4", "agent1", "x", "scores", "{\"dimension\":\"content_rating:pg:v1\"," + refs + "}",
                  "2026-01-04T00:00:00Z"),
      attestation("a5", "pub1", "x", "recants", "{\"dimension\":\"content_rating:pg:v1\"," + refs + "}",
                  "2026-01-05T00:00:00Z"),
  };
  auto local = attestation("a6", "pub1", "x", "scores", "{\"dimension\":\"content_rating:pg:v1\"," + refs + "}",
                           "2026-01-06T00:00:00Z");
  // This row matches in attester, type, dimension and evidence, so its local tier is the only
  // reason it is left out.
  local.tier = "local";
  dir.attestations.push_back(local);

  auto r = trusted_publisher_scores_for_content(dir, h);
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& a : *r) ids.push_back(a.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));

  // The upper-case spelling of the same digest is not folded to lower case and finds nothing.
  auto upper = trusted_publisher_scores_for_content(dir, H);
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->empty());

  // The searches above did read the directory, so the log is cleared first. A digest of 63 or 65
  // characters, or one with a "g" in the last place, is then answered with an empty list before
  // any read.
  dir.calls.clear();
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto e = trusted_publisher_scores_for_content(dir, bad);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
  }
  EXPECT_TRUE(dir.calls.empty());
}

TEST(DelegationsTo, FederationTierDelegatesOncePerId) {
  FakeDirectory dir;
  dir.attestations = {
      attestation("d1", "a", "k", "delegates_to", "{}", "2026-01-01T00:00:00Z"),
      attestation("d1", "a", "k", "delegates_to", "{}", "2026-01-02T00:00:00Z"),
      attestation("d2", "b", "k", "delegates_to", "{}", "2026-01-03T00:00:00Z"),
      attestation("s1", "b", "k", "scores", "{}", "2026-01-04T00:00:00Z"),
  };
  auto r = delegations_to(dir, "k");
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& a : *r) ids.push_back(a.attestation_id);
  // The repeated id d1 appears once and the scores row not at all. The newer d2, of 3 January,
  // comes before d1, whose rows date from 1 and 2 January.
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d1"}));
  auto none = delegations_to(dir, "other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- consent -------------------------------------------------------------------------------------

Attestation consent(std::string id, std::string by, std::string about, std::string dimension, std::string_view at,
                    std::optional<std::string_view> expires = {}) {
  // The dimension is pasted into the JSON without escaping, so callers must pass text free of
  // quotes and backslashes.
  auto a = attestation(std::move(id), std::move(by), std::move(about), "scores",
                       "{\"dimension\":\"" + dimension + "\"}", at);
  if (expires) a.expires_at = ts(*expires);
  return a;
}

TEST(ConsentState, LatestUnexpiredCandidateOfTheAttester) {
  const auto at = ts("2026-03-01T00:00:00Z");
  FakeDirectory dir;
  // The state belongs to a pair of subject and attester: a grant by "other" says nothing about
  // what "att" decided.
  dir.attestations = {consent("c1", "other", "s", "consent:state:granted", "2026-01-01T00:00:00Z")};
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Undetermined);

  // Text after the state word is ignored, so "granted:extra" still reads as granted.
  dir.attestations.push_back(consent("c2", "att", "s", "consent:state:granted:extra", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Granted);

  // "paused" is not a state the code knows, but as the newest row it still wins and gives
  // Undetermined. The search does not fall back to the older grant, which would revive a consent
  // that was since replaced.
  dir.attestations.push_back(consent("c3", "att", "s", "consent:state:paused", "2026-01-02T00:00:00Z"));
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Undetermined);

  // Expiring exactly at the evaluation instant drops this row, so the "paused" one decides again.
  // Moving the expiry one second later makes it live and newest, and the answer becomes Revoked.
  dir.attestations.push_back(
      consent("c4", "att", "s", "consent:state:revoked", "2026-01-03T00:00:00Z", "2026-03-01T00:00:00Z"));
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Undetermined);  // expires exactly at `at`
  dir.attestations.back().expires_at = ts("2026-03-01T00:00:01Z");
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Revoked);

  // Asserted after `at` still counts.
  dir.attestations.push_back(consent("c5", "att", "s", "consent:state:expired", "2027-01-01T00:00:00Z"));
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Expired);

  // This is the newest row of all, yet its local tier keeps it out and the 2027 row still decides.
  auto local = consent("c6", "att", "s", "consent:state:granted", "2028-01-01T00:00:00Z");
  local.tier = "local";
  dir.attestations.push_back(local);
  EXPECT_EQ(*consent_state_for(dir, "s", "att", at), ConsentState::Expired);
}

// The attester is fixed to "att", which is the subject_key_id expected in breach events; the key
// the revocation is about becomes their target.
Attestation revocation(std::string id, std::string about, std::string_view at, std::string tier = "federation") {
  auto a = consent(std::move(id), "att", std::move(about), "consent:state:revoked", at);
  a.tier = std::move(tier);
  return a;
}

TEST(ConsentSweep, BreachAtDeadlinePlusOne) {
  FakeDirectory dir;
  // A term of zero days puts the deadline at the revocation itself, so one second separates "in
  // time" from "breached".
  dir.attestations = {revocation("r1", "s", "2026-01-01T00:00:00Z"),
                      consent("sla", "x", "s", "consent:deletion_sla:0", "2025-12-01T00:00:00Z")};
  auto same = sweep_consent_sla(dir, ts("2026-01-01T00:00:00Z"), Duration{3600, 0});
  ASSERT_TRUE(same);
  // The counts are revocations examined, deletion breaches and overdue promotions, in that order.
  // At the deadline itself nothing is breached yet.
  EXPECT_EQ(*same, (ConsentSlaReport{1, 0, 0}));
  auto later = sweep_consent_sla(dir, ts("2026-01-01T00:00:01Z"), Duration{3600, 0});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (ConsentSlaReport{1, 1, 0}));
  ASSERT_EQ(dir.hard_cases.size(), 1u);
  const auto& e = dir.hard_cases[0];
  // The number is 2026-01-01T00:00:00Z in Unix seconds and not the time of the sweep one second
  // later. Because the sweep time stays out of the id, later sweeps build the same id and do not
  // add a second event.
  EXPECT_EQ(e.event_id, "consent_sla_breach:s:1767225600");
  EXPECT_EQ(e.kind, "consent_sla_breach");
  EXPECT_EQ(e.target_key_id, std::optional<std::string>("s"));
  EXPECT_EQ(e.subject_key_id, std::optional<std::string>("att"));
  EXPECT_EQ(json::to_text(e.detail),
            R"({"deadline":"2026-01-01T00:00:00+00:00","revocation_at":"2026-01-01T00:00:00+00:00","sla_days":0})");
  EXPECT_EQ(e.emitted_at, ts("2026-01-01T00:00:01Z"));

  // A second sweep counts the accepted repeat and adds no row.
  auto again = sweep_consent_sla(dir, ts("2026-01-02T00:00:00Z"), Duration{3600, 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ConsentSlaReport{1, 1, 0}));
  EXPECT_EQ(dir.hard_cases.size(), 1u);
  // The stored event keeps the time of the first sweep; the repeat does not overwrite it.
  EXPECT_EQ(dir.hard_cases[0].emitted_at, ts("2026-01-01T00:00:01Z"));
}

TEST(ConsentSweep, CompletionMustFollowTheRevocation) {
  FakeDirectory dir;
  dir.attestations = {revocation("r1", "s", "2026-01-01T00:00:00Z"),
                      consent("sla", "x", "s", "consent:deletion_sla:1", "2025-12-01T00:00:00Z"),
                      consent("done", "x", "s", "consent:deletion_complete", "2026-01-01T00:00:00Z")};
  auto r = sweep_consent_sla(dir, ts("2026-02-01T00:00:00Z"), Duration{3600, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sla_breaches, 1u);
  dir.hard_cases.clear();
  dir.attestations.back().asserted_at = ts("2026-01-20T00:00:00Z");  // after the deadline still counts
  auto done = sweep_consent_sla(dir, ts("2026-02-01T00:00:00Z"), Duration{3600, 0});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->sla_breaches, 0u);
}

TEST(ConsentSweep, PromotionOverdue) {
  FakeDirectory dir;
  // All three revocations are examined, but only r1 can be overdue: r2 is already at federation
  // tier and r3, though local, has a promotion time. No deletion term is on record, so no breach
  // is counted either.
  dir.attestations = {revocation("r1", "s", "2026-01-01T00:00:00Z", "local"),
                      revocation("r2", "t", "2026-01-01T00:00:00Z", "federation")};
  auto promoted = revocation("r3", "u", "2026-01-01T00:00:00Z", "local");
  promoted.promoted_at = ts("2026-01-01T00:10:00Z");
  dir.attestations.push_back(promoted);

  // Elapsed exactly the window: not overdue.
  auto equal = sweep_consent_sla(dir, ts("2026-01-01T01:00:00Z"), Duration{3600, 0});
  ASSERT_TRUE(equal);
  EXPECT_EQ(*equal, (ConsentSlaReport{3, 0, 0}));
  // The elapsed time is 3600 s and 1000 ns, the window 3600 s and 500 ns. Being 500 ns past the
  // window is enough, so the comparison does not round to whole seconds.
  auto over = sweep_consent_sla(dir, ts("2026-01-01T01:00:00.000001Z"), Duration{3600, 500});
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, (ConsentSlaReport{3, 0, 1}));
  ASSERT_EQ(dir.hard_cases.size(), 1u);
  EXPECT_EQ(dir.hard_cases[0].event_id, "consent_revocation_promotion_overdue:s:1767225600");
  // The detail gives the window in whole seconds, without its 500 ns.
  EXPECT_EQ(json::to_text(dir.hard_cases[0].detail),
            R"({"promotion_window_secs":3600,"revocation_at":"2026-01-01T00:00:00+00:00"})");
}

TEST(ConsentSweep, HugeWindowIsOneDay) {
  // The limit is the largest signed 64-bit count of milliseconds, 9,223,372,036,854,775,807, which
  // is 9,223,372,036,854,775 s and 807 ms. That value is kept as it is; 193 ms more would overflow
  // the count and gives one day instead.
  EXPECT_EQ(effective_promotion_window(Duration{9'223'372'036'854'776ull, 0}), (Duration{86'400, 0}));
  EXPECT_EQ(effective_promotion_window(Duration{9'223'372'036'854'775ull, 807'000'000}),
            (Duration{9'223'372'036'854'775ull, 807'000'000}));
  FakeDirectory dir;
  dir.attestations = {revocation("r1", "s", "2026-01-01T00:00:00Z", "local")};
  // The largest 64-bit window falls back to one day. Two days have passed since the revocation, so
  // it is overdue.
  auto r = sweep_consent_sla(dir, ts("2026-01-03T00:00:00Z"), Duration{~0ull, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->promotion_overdue, 1u);
  // The event records the window the caller asked for and not the one day that was applied.
  EXPECT_EQ(dir.hard_cases[0].detail.get("promotion_window_secs")->as_u64(), std::optional<std::uint64_t>(~0ull));
}

TEST(ConsentSweep, FailureEndsSweepKeepingEarlierEvents) {
  FakeDirectory dir;
  dir.attestations = {revocation("r1", "s", "2026-01-02T00:00:00Z", "local"),
                      revocation("r2", "t", "2026-01-01T00:00:00Z", "local")};
  // Both revocations are long past a 60 s window, so each needs an event. The first is stored, the
  // second write fails, and the sweep returns that error instead of a report without undoing the
  // first.
  dir.fail_hard_case_from = 2;
  auto r = sweep_consent_sla(dir, ts("2026-02-01T00:00:00Z"), Duration{60, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_backend");
  EXPECT_EQ(dir.hard_cases.size(), 1u);
}

TEST(ConsentSweep, DeadlineBeyondWritableYearsIsNeverReached) {
  // The largest 32-bit day count reaches more than eleven million years ahead. The answer is then
  // no deadline at all, so a sweep has nothing to compare with and reports no breach.
  EXPECT_FALSE(consent_sla_deadline(ts("2026-01-01T00:00:00Z"), 4'294'967'295u));
  EXPECT_EQ(consent_sla_deadline(ts("2026-01-01T00:00:00Z"), 1), ts("2026-01-02T00:00:00Z"));
}

// ---- witness equivocation ------------------------------------------------------------------------

WholenessWitnessRow witness(std::uint64_t epoch, std::vector<std::string> ns, std::string root) {
  WholenessWitnessRow w;
  // The peer is fixed, so tests vary only the epoch, the namespaces and the root.
  w.peer_id = "peer";
  w.epoch_id = epoch;
  w.claim_namespaces = std::move(ns);
  w.merkle_root = std::move(root);
  return w;
}

// Each root has 64 hex digits and differs only in the last one, which makes their sorted order
// kR1, kR2, kR3.
const std::string kR1 = std::string(63, '0') + "1";
const std::string kR2 = std::string(63, '0') + "2";
const std::string kR3 = std::string(63, '0') + "3";

TEST(WitnessEquivocation, Verdicts) {
  FakeDirectory dir;
  // A peer without any witness rows counts as consistent and not as an error.
  auto none = detect_witness_equivocation(dir, "peer", kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<WitnessConsistent>(*none));

  // Repeating the same root for the same epoch and namespaces is no conflict.
  dir.witnesses = {witness(1, {"a"}, kR1), witness(1, {"a"}, kR1)};
  EXPECT_TRUE(std::holds_alternative<WitnessConsistent>(*detect_witness_equivocation(dir, "peer", kNow)));

  // Different roots in different epochs are expected as claims change. They get a verdict of their
  // own and record no event.
  dir.witnesses = {witness(1, {"a"}, kR1), witness(2, {"a"}, kR2)};
  EXPECT_TRUE(std::holds_alternative<WitnessVaryingRoots>(*detect_witness_equivocation(dir, "peer", kNow)));
  EXPECT_TRUE(dir.hard_cases.empty());
}

TEST(WitnessEquivocation, SameSetDifferentRootsRecordsAdjacentPairs) {
  FakeDirectory dir;
  std::string upper = kR3;
  upper[0] = 'A';
  const std::string lower = "a" + kR3.substr(1);
  // The three namespace lists are one set once sorted and freed of duplicates, so all rows fall
  // into the same group. Their roots, folded to lower case, sort to kR1, kR2 and the one starting
  // with "a". Three distinct roots give two adjacent pairs, not all three combinations.
  dir.witnesses = {witness(7, {"b", "a", "a"}, kR2), witness(7, {"a", "b"}, upper), witness(7, {"b", "a"}, kR1)};
  auto v = detect_witness_equivocation(dir, "peer", kNow);
  ASSERT_TRUE(v);
  const auto* list = std::get_if<std::vector<WitnessEquivocation>>(&*v);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].claim_namespaces, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(dir.hard_cases.size(), 2u);
  // The roots appear in sorted order although kR2 was stored first, so the event id does not
  // depend on the order of the rows.
  EXPECT_EQ(dir.hard_cases[0].event_id, "witness_equivocation:peer:7:" + kR1 + ":" + kR2);
  EXPECT_EQ(dir.hard_cases[1].event_id, "witness_equivocation:peer:7:" + kR2 + ":" + lower);
  EXPECT_EQ(dir.hard_cases[0].kind, "witness_equivocation");
  EXPECT_EQ(dir.hard_cases[0].target_key_id, std::optional<std::string>("peer"));
  EXPECT_FALSE(dir.hard_cases[0].subject_key_id);
  EXPECT_EQ(json::to_text(dir.hard_cases[1].detail),
            "{\"claim_namespaces\":[\"a\",\"b\"],\"epoch_id\":7,\"peer_id\":\"peer\",\"root_a\":\"" + kR2 +
                "\",\"root_b\":\"" + lower + "\"}");

  // Running again records nothing new and answers the same.
  auto again = detect_witness_equivocation(dir, "peer", kNow);
  ASSERT_TRUE(again);
  // The verdict is rebuilt from the rows on each run, while the repeated event ids keep the store
  // at two entries.
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(dir.hard_cases.size(), 2u);
}

TEST(WitnessEquivocation, MalformedRootFailsBeforeAnyEvent) {
  FakeDirectory dir;
  // Epoch 1 alone is a real conflict, but the root of epoch 2 has 63 digits. No event is left
  // behind, so the roots must be checked across all epochs before the first event is written.
  dir.witnesses = {witness(1, {"a"}, kR1), witness(1, {"a"}, kR2), witness(2, {"a"}, std::string(63, '0'))};
  auto r = detect_witness_equivocation(dir, "peer", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "witness_admit_malformed_root");
  EXPECT_TRUE(dir.hard_cases.empty());
  // The length is now right at 64, but "g" is not a hex digit.
  dir.witnesses.back().merkle_root = std::string(63, '0') + "g";
  EXPECT_FALSE(detect_witness_equivocation(dir, "peer", kNow));
}

// ---- withdraws admission and node agency ---------------------------------------------------------

Attestation withdraws(std::string by, std::string target_id) {
  return attestation("w-" + by, std::move(by), "x", "withdraws",
                     "{\"references_attestation_id\":\"" + target_id + "\"}", "2026-05-01T00:00:00Z");
}

// Gives the number of the rule that admitted the row, or nothing when it passed without needing
// one. An error is reported as a test failure, so cases that expect a refusal call the admission
// function directly.
std::optional<std::uint8_t> rule_of(FakeDirectory& dir, const Attestation& a) {
  auto r = admit_attestation_dimension_at(dir, a, kNow);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : std::nullopt;
}

TEST(WithdrawsRule, NoRuleCases) {
  FakeDirectory dir;
  // The issuer "anyone" is neither producer nor subject, so the empty answers below mean that no
  // rule was applied to the row, not that one matched.
  auto target = attestation("t1", "prod", "x", "holds_bytes:sha256:ab12cd34", "{}", "2026-01-01T00:00:00Z");
  dir.attestations = {target};
  EXPECT_EQ(rule_of(dir, withdraws("anyone", "t1")), std::nullopt);
  EXPECT_EQ(rule_of(dir, withdraws("anyone", "missing")), std::nullopt);
  auto no_ref = attestation("w", "anyone", "x", "withdraws", "{}", "2026-05-01T00:00:00Z");
  EXPECT_EQ(rule_of(dir, no_ref), std::nullopt);
  auto not_withdraws = attestation("w", "anyone", "x", "recants", "{\"references_attestation_id\":\"t1\"}",
                                   "2026-05-01T00:00:00Z");
  EXPECT_EQ(rule_of(dir, not_withdraws), std::nullopt);
}

TEST(WithdrawsRule, ProducerAndSubject) {
  FakeDirectory dir;
  auto target = attestation("t1", "prod", "x", "scores", "{}", "2026-01-01T00:00:00Z");
  // The producer is also listed as a subject. Rules are tried in order, so it is admitted by rule
  // 1 and not by rule 2.
  target.subject_key_ids = {"prod", "subj"};
  dir.attestations = {target};
  EXPECT_EQ(rule_of(dir, withdraws("prod", "t1")), std::optional<std::uint8_t>(1));
  // Clearing the log shows that a directly listed subject is recognised without reading the
  // issuer's own attestations.
  dir.calls.clear();
  EXPECT_EQ(rule_of(dir, withdraws("subj", "t1")), std::optional<std::uint8_t>(2));
  EXPECT_EQ(dir.count("list_attestations_by"), 0u);
}

TEST(WithdrawsRule, BindingCountsOnlyWhenTheBoundKeyConfirms) {
  FakeDirectory dir;
  auto target = attestation("t1", "prod", "x", "scores", "{}", "2026-01-01T00:00:00Z");
  target.subject_key_ids = {"subj"};
  // The issuer is neither producer nor listed subject. Row b1 is only its own statement that it
  // and "subj" are the same; if that were enough, any key could claim a subject and withdraw in
  // its name.
  dir.attestations = {target, attestation("b1", "issuer", "subj", "scores",
                                          R"({"dimension":"identity:canonical_binding:subj"})",
                                          "2026-02-01T00:00:00Z")};
  // The issuer's own claim is not enough.
  auto claimed_only = admit_attestation_dimension_at(dir, withdraws("issuer", "t1"), kNow);
  ASSERT_FALSE(claimed_only);
  EXPECT_EQ(claimed_only.error().kind(), "federation_withdraws_not_admitted");
  EXPECT_EQ(claimed_only.error().display(),
            "withdraws by issuer \"issuer\" against target attestation \"t1\" is not admitted: the issuer satisfies "
            "none of the four §3.2.3 admission rules (producer / subject / delegated-proxy authority)");

  // The subject binding back to the issuer proves it.
  dir.attestations.push_back(attestation("b2", "subj", "issuer", "scores",
                                         R"({"dimension":"identity:canonical_binding:issuer"})",
                                         "2026-02-02T00:00:00Z"));
  EXPECT_EQ(rule_of(dir, withdraws("issuer", "t1")), std::optional<std::uint8_t>(2));

  // A confirmation that has expired no longer counts.
  dir.attestations.back().expires_at = ts("2026-03-01T00:00:00Z");
  EXPECT_FALSE(admit_attestation_dimension_at(dir, withdraws("issuer", "t1"), kNow));
}

TEST(WithdrawsRule, PrefixOnlyOrOtherTypeBindsNothing) {
  Attestation a = attestation("b", "i", "s", "scores", R"({"dimension":"identity:canonical_binding:"})", "2026-01-01T00:00:00Z");
  // The prefix with nothing behind it names no key and must not be read as a binding to an empty
  // one.
  EXPECT_FALSE(identity_binding_target(a));
  a.attestation_type = "withdraws";
  a.attestation_envelope = js(R"({"dimension":"identity:canonical_binding:K"})");
  EXPECT_FALSE(identity_binding_target(a));
  a.attestation_type = "scores";
  EXPECT_EQ(identity_binding_target(a), std::optional<std::string_view>("K"));
}

// The scope is pasted in as raw JSON, so a caller can pass a quoted string, an array or a value of
// the wrong type.
Attestation delegation(std::string id, std::string from, std::string to, std::string_view scope) {
  return attestation(std::move(id), std::move(from), std::move(to), "delegates_to",
                     std::string("{\"scope\":") + std::string(scope) + "}", "2026-01-01T00:00:00Z");
}

TEST(WithdrawsRule, DelegatedProxies) {
  FakeDirectory dir;
  auto target = attestation("t1", "prod", "x", "scores", "{}", "2026-01-01T00:00:00Z");
  target.subject_key_ids = {"subj"};
  auto no_subjects = attestation("t2", "prod", "x", "scores", "{}", "2026-01-01T00:00:00Z");
  // The edges run from the withdrawing issuer towards the party it acts for. "proxy" reaches the
  // subject in two steps, through "mid", with the needed scope on both; "proxy2" reaches the
  // producer in one; "wrongscope" reaches the subject, but with another scope.
  dir.attestations = {target, no_subjects, delegation("d1", "proxy", "mid", R"("consent_revocation")"),
                      delegation("d2", "mid", "subj", R"(["consent_revocation","other"])"),
                      delegation("d3", "proxy2", "prod", R"("consent_revocation")"),
                      delegation("d4", "wrongscope", "subj", R"("moderate")")};
  // A chain that ends at a subject is rule 3, and one that ends at the producer is rule 4.
  EXPECT_EQ(rule_of(dir, withdraws("proxy", "t1")), std::optional<std::uint8_t>(3));
  EXPECT_EQ(rule_of(dir, withdraws("proxy2", "t1")), std::optional<std::uint8_t>(4));
  EXPECT_EQ(rule_of(dir, withdraws("proxy2", "t2")), std::optional<std::uint8_t>(4));
  // Without subjects only rules 1 and 4 apply.
  EXPECT_FALSE(admit_attestation_dimension_at(dir, withdraws("proxy", "t2"), kNow));
  EXPECT_FALSE(admit_attestation_dimension_at(dir, withdraws("wrongscope", "t1"), kNow));
}

TEST(WithdrawsRule, DeadDelegationsDoNotCarryAuthority) {
  FakeDirectory dir;
  auto target = attestation("t1", "prod", "x", "scores", "{}", "2026-01-01T00:00:00Z");
  target.subject_key_ids = {"subj"};
  // Each of p1 to p4 has a direct edge to the subject that would admit it by rule 3, and each
  // loses it in a different way. This one ended in February; d2 is withdrawn by its id and the key
  // of p3 is revoked.
  auto expired = delegation("d1", "p1", "subj", R"("consent_revocation")");
  expired.expires_at = ts("2026-02-01T00:00:00Z");
  dir.attestations = {target, expired, delegation("d2", "p2", "subj", R"("consent_revocation")"),
                      attestation("wd", "p2", "subj", "withdraws", R"({"references_attestation_id":"d2"})",
                                  "2026-01-05T00:00:00Z"),
                      delegation("d3", "p3", "subj", R"("consent_revocation")")};
  // A recants by the granter about the delegate cuts the edge too.
  dir.attestations.push_back(delegation("d4", "p4", "subj", R"("consent_revocation")"));
  // The recants is dated before the delegation it cuts, and its envelope names no id. Neither
  // matters: the match is on granter and delegate, without regard to which row came first.
  dir.attestations.push_back(attestation("rc", "p4", "subj", "recants", R"({})", "2025-12-01T00:00:00Z"));
  // A retraction by someone else does not.
  dir.attestations.push_back(delegation("d5", "p5", "subj", R"("consent_revocation")"));
  // Attester and target are swapped here: the delegate speaks about the granter, which leaves the
  // edge in place.
  dir.attestations.push_back(attestation("rc2", "subj", "p5", "recants", R"({})", "2025-12-01T00:00:00Z"));
  Revocation revoked;
  revoked.revoked_key_id = "p3";
  revoked.effective_at = ts("2026-05-01T00:00:00Z");
  dir.revocations = {revoked};
  for (const char* issuer : {"p1", "p2", "p3", "p4"})
    EXPECT_FALSE(admit_attestation_dimension_at(dir, withdraws(issuer, "t1"), kNow)) << issuer;
  // This is the positive control: the same kind of edge without a valid retraction is still
  // admitted, so the refusals above come from the dead edges and not from the setup.
  EXPECT_EQ(rule_of(dir, withdraws("p5", "t1")), std::optional<std::uint8_t>(3));
}

TEST(WithdrawsRule, LookupFailurePassesThrough) {
  FakeDirectory dir;
  // The target cannot be read, so the error passes through unchanged. It must differ from a target
  // that does not exist, which passes without a rule.
  dir.fail_on.emplace("get_attestation", FederationError::backend("get_attestation: down"));
  auto r = admit_attestation_dimension_at(dir, withdraws("a", "t1"), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backend: get_attestation: down");
}

TEST(NodeAgency, NodeOnlyKeysGetInfraScopesOnly) {
  FakeDirectory dir;
  // The roles of "nodes" are one role repeated with stray spaces; after trimming it is node-only.
  // A second, different role lifts the restriction from "mixed".
  dir.keys = {key("node1", "node"), key("mixed", "node, agent"), key("nodes", " node ,node")};
  auto deleg = [](std::string to, std::string_view scope) { return delegation("d", "from", std::move(to), scope); };
  EXPECT_TRUE(check_node_agency(dir, deleg("node1", R"(["infra:relay","infra:storage"])")));
  // "moderate" is given twice and "Infra:x" has the wrong case for the infra: prefix. The message
  // names each offending scope once, in byte order, so the upper-case one comes first; the
  // permitted infra:relay is left out.
  auto refused = check_node_agency(dir, deleg("node1", R"(["moderate","infra:relay","moderate","Infra:x"])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "federation_node_agency_forbidden");
  EXPECT_EQ(refused.error().display(),
            "delegates_to to node-only key \"node1\" carries non-infra scope(s) [\"Infra:x\", \"moderate\"]: a "
            "node-role delegate may carry ONLY infra:* scopes (QD 4.4.3.4.3 / QD 1.13.5 — infrastructure must not "
            "have agency)");
  EXPECT_FALSE(check_node_agency(dir, deleg("nodes", R"("moderate")")));
  EXPECT_TRUE(check_node_agency(dir, deleg("mixed", R"("moderate")")));
  // A key the directory does not know is not node-only, so the delegation passes.
  EXPECT_TRUE(check_node_agency(dir, deleg("unknown", R"("moderate")")));
  // No scope at all is no infrastructure scope either.
  EXPECT_FALSE(check_node_agency(dir, deleg("node1", R"({"a":1})")));
  EXPECT_FALSE(check_node_agency(dir, deleg("node1", "[]")));
  // The restriction applies to delegations alone; the same scope on a scores row is not looked at.
  auto not_delegation = deleg("node1", R"("moderate")");
  not_delegation.attestation_type = "scores";
  EXPECT_TRUE(check_node_agency(dir, not_delegation));
}

TEST(AuthorityHelpers, SplitCommaListAndScopes) {
  // Items are trimmed and empty ones dropped, which covers the blank between two commas and the
  // trailing comma. The no-break space around "c" is trimmed as well, so trimming goes beyond
  // ASCII blanks.
  EXPECT_EQ(split_comma_list(" a, ,b ,\u00a0c\u00a0,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_comma_list("").empty());
  // The number in the array is skipped without spoiling the rest, and the repeated "x" collapses
  // in the set. A bare string counts as a set of one, and a value of another type gives an empty
  // set.
  EXPECT_EQ(scopes_from_json_member(js(R"({"scope":["x",1,"y","x"]})")), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(scopes_from_json_member(js(R"({"scope":"x"})")), (std::set<std::string>{"x"}));
  EXPECT_TRUE(scopes_from_json_member(js(R"({"scope":5})")).empty());
}

// ---- hard-case events and group references -------------------------------------------------------

TEST(HardCases, MembershipEvents) {
  // The lookup has no answer for a cohort such as Self, so its result may be dereferenced only for
  // kinds known to have one.
  const auto kind = *membership_change_kind(CohortKind::Community);
  // The half second is cut for the id, which ends in whole Unix seconds.
  auto added = membership_added_event(kind, "c1", "m1", ts("2026-01-01T00:00:00.5Z"));
  EXPECT_EQ(added.event_id, "community_membership_change:c1:m1:1767225600");
  EXPECT_EQ(added.kind, "community_membership_change");
  EXPECT_EQ(json::to_text(added.detail), R"({"change_kind":"added","cohort_key_id":"c1","subject_key_id":"m1"})");
  auto removed = membership_removed_event(*membership_change_kind(CohortKind::Family), "f1", "m1",
                                          ts("2030-01-01T00:00:00.001Z"));
  // A removal has the extra part "removed" in its id and an addition has none, which keeps the two
  // apart even for the same member and second.
  EXPECT_EQ(removed.event_id, "family_membership_change:removed:f1:m1:1893456000");
  // The effective time keeps its millisecond here although the id drops it, so the detail is the
  // place to read the exact instant.
  EXPECT_EQ(json::to_text(removed.detail),
            R"({"change_kind":"removed","cohort_key_id":"f1","effective_at":"2030-01-01T00:00:00.001+00:00","subject_key_id":"m1"})");
  EXPECT_EQ(removed.emitted_at, ts("2030-01-01T00:00:00.001Z"));
  EXPECT_FALSE(membership_change_kind(CohortKind::Self));
}

TEST(GroupRefs, CarriedFieldsOnly) {
  auto small = family("f1", {});
  auto big = family("f1", {});
  // The member list, the entrenched flag and the row hash are given different values. Since both
  // references still compare equal, none of them is carried over, and a change in the roster does
  // not change the reference.
  for (int i = 0; i < 50; ++i) big.members.push_back(FamilyMember{"m" + std::to_string(i), kNow, std::nullopt});
  big.consensus_protocol_entrenched = true;
  big.dizoziz_row_hash = "h";
  EXPECT_EQ(roster_group_from_family(small), roster_group_from_family(big));
  auto ref = roster_group_from_family(small);
  EXPECT_EQ(ref.cohort, CohortKind::Family);
  EXPECT_EQ(ref.group_key_id, "f1");
  EXPECT_EQ(ref.name, std::optional<std::string>("fam f1"));
  EXPECT_EQ(ref.consensus_protocol, std::optional<std::string>("unanimous"));
  EXPECT_TRUE(ref.founded_at);

  auto with_policy = community("c1", {"a"});
  // Members and policy differ between these two communities, and again the references are equal.
  with_policy.policy_blob = js(R"({"cohort_subkind":"geographic"})");
  EXPECT_EQ(roster_group_from_community(with_policy), roster_group_from_community(community("c1", {})));
  EXPECT_EQ(roster_group_from_community(community("c1", {})).cohort, CohortKind::Community);

  auto twin = family("f2", {});
  // Two families may share a name. Their references agree in it but differ in key, so code that
  // tells groups apart must compare group_key_id.
  twin.family_name = small.family_name;
  EXPECT_NE(roster_group_from_family(twin).group_key_id, ref.group_key_id);
  EXPECT_EQ(roster_group_from_family(twin).name, ref.name);
}

}  // namespace
}  // namespace quarn::federation::rules
