// Owner binding and the live identity of an occurrence key, over the in-memory directory.
#include <gtest/gtest.h>

#include "fake_directory.hpp"
#include "federation/rules/owner_binding.hpp"

namespace quarn::federation::testing {
namespace {

using rules::is_owner_bound_at;
using rules::live_identity_for_occurrence;

// Some bindings, revocations and expiries below fall exactly on this instant, so changing it moves
// them off the boundary they test.
const auto kNow = ts("2026-06-01T12:00:00Z");

// Leaving out `until` leaves valid_until unset, which makes a binding without an end.
IdentityOccurrence binding(std::string identity, std::string occurrence, std::optional<std::string_view> until = {}) {
  IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occurrence);
  o.device_class = "server";
  o.asserted_at = ts("2026-01-01T00:00:00Z");
  if (until) o.valid_until = ts(*until);
  return o;
}

Attestation delegates(std::string id, std::string from, std::string to, std::optional<std::string_view> expires = {}) {
  auto a = attestation(std::move(id), std::move(from), std::move(to), "delegates_to", R"({"scope":"moderate"})",
                       "2026-01-01T00:00:00Z");
  if (expires) a.expires_at = ts(*expires);
  return a;
}

// A failed read is recorded as a test failure before it turns into false, so an expected "not
// bound" cannot pass because of an error.
bool bound(FakeDirectory& dir, std::string_view key) {
  auto r = is_owner_bound_at(dir, key, kNow);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r && *r;
}

TEST(LiveIdentity, OnlyOneLiveIdentitySpeaksForAKey) {
  FakeDirectory dir;
  // The binding of id2 ends exactly at kNow and is no longer live, so id1 alone holds "occ". The
  // only binding of "rev" is revoked at that same instant, which leaves that key with no identity.
  dir.occurrences = {binding("id1", "occ"), binding("id2", "occ", "2026-06-01T12:00:00Z"), binding("id3", "rev")};
  dir.occurrence_revocations = {
      IdentityOccurrenceRevocation{"id3", "rev", kNow, kNow, std::nullopt, {}, ""}};
  EXPECT_EQ(*live_identity_for_occurrence(dir, "occ", kNow), std::optional<std::string>("id1"));
  EXPECT_EQ(*live_identity_for_occurrence(dir, "rev", kNow), std::nullopt);
  EXPECT_EQ(*live_identity_for_occurrence(dir, "unknown", kNow), std::nullopt);
  // With id1 and id4 both live the key is ambiguous, and the answer is no identity instead of the
  // first or newest one.
  dir.occurrences.push_back(binding("id4", "occ"));
  EXPECT_EQ(*live_identity_for_occurrence(dir, "occ", kNow), std::nullopt);
  // A failed revocation read must surface as an error, since treating it as "no revocations" would
  // keep revoked bindings alive.
  dir.fail_on.emplace("list_identity_occurrence_revocations_for", FederationError::backend("boom"));
  EXPECT_FALSE(live_identity_for_occurrence(dir, "occ", kNow));
}

TEST(OwnerBinding, AnchorsAndTheirLiveness) {
  FakeDirectory dir;
  // The role text is a comma list matched by case: "node, user" contains the user role, while
  // "User" does not count as it.
  dir.keys = {key("user1", "node, user"), key("User2", "User"), key("granter", "user"), key("plain", "agent")};
  dir.occurrences = {binding("user1", "device"), binding("user1", "old-device", "2026-02-01T00:00:00Z")};
  EXPECT_TRUE(bound(dir, "user1"));
  EXPECT_FALSE(bound(dir, "User2"));
  EXPECT_TRUE(bound(dir, "device"));
  EXPECT_FALSE(bound(dir, "old-device"));
  EXPECT_FALSE(bound(dir, "unknown"));

  dir.attestations = {delegates("d1", "granter", "deleg"), delegates("d2", "granter", "late", "2026-06-01T12:00:00Z"),
                      delegates("d3", "plain", "from-plain")};
  EXPECT_TRUE(bound(dir, "deleg"));
  EXPECT_FALSE(bound(dir, "late"));        // expired at the instant of evaluation
  EXPECT_FALSE(bound(dir, "from-plain"));  // the granter is not user-role
  // The granter's own retraction cuts the edge; somebody else's does not.
  dir.attestations.push_back(attestation("w1", "plain", "deleg", "withdraws", "{}", "2026-02-01T00:00:00Z"));
  EXPECT_TRUE(bound(dir, "deleg"));
  // The envelope is empty, so this retraction names no single delegation; it works through its
  // attester and the key it is about, which are the granter and the delegate of d1.
  dir.attestations.push_back(attestation("w2", "granter", "deleg", "recants", "{}", "2026-02-01T00:00:00Z"));
  EXPECT_FALSE(bound(dir, "deleg"));
}

TEST(OwnerBinding, RevokedGranterGrantsNothingAndReadsFailClosed) {
  FakeDirectory dir;
  dir.keys = {key("granter", "user")};
  dir.attestations = {delegates("d1", "granter", "deleg")};
  EXPECT_TRUE(bound(dir, "deleg"));
  Revocation r;
  r.revoked_key_id = "granter";
  // The delegation row itself stays untouched and unexpired. It stops counting because its granter
  // is revoked from May, before the June evaluation.
  r.effective_at = ts("2026-05-01T00:00:00Z");
  dir.revocations = {r};
  EXPECT_FALSE(bound(dir, "deleg"));
  dir.fail_on.emplace("list_attestations_for", FederationError::backend("boom"));
  // Called directly and not through bound(), which would report the expected error as a test
  // failure.
  auto failed = is_owner_bound_at(dir, "deleg", kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "backend: boom");
}

}  // namespace
}  // namespace quarn::federation::testing
