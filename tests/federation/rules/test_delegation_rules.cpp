// The scoped delegation walk and the owner-binding anchors, over the in-memory directory: the two
// switches of the walk, depth caps, cycles, and which grants and anchors count as live.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fake_directory.hpp"
#include "federation/rules/authority.hpp"
#include "federation/rules/owner_binding.hpp"

namespace quarn::federation::testing {
namespace {

using rules::DelegationWalk;

// Exercises the delegation walk and the owner-binding queries over rows held in a FakeDirectory.
// One fixed instant is passed to each of them, so expiry and revocation do not depend on the
// clock. grant() and revoked() build the rows, reach() runs one walk and owner() runs the three
// owner queries together. The walk's tables run each case under kStrict and kLoose, so differing
// results show that a switch decided the case, and equal results show a rule that holds in both
// settings.
const auto kNow = ts("2026-06-01T12:00:00Z");
// attenuate demands a boolean true sub_delegation on a grant before its delegate can pass scopes
// on, and forbids a later grant from widening them. honour_withdrawals makes a granter's
// retractions count.
constexpr DelegationWalk kStrict{.attenuate = true, .honour_withdrawals = true};
constexpr DelegationWalk kLoose{.attenuate = false, .honour_withdrawals = false};

// Keeps grant ids unique across tests. The numbers depend on which tests ran before, so a test
// that refers to a grant must read the id from the row.
int g_seq = 0;

// scope_json and sub are pasted in as raw JSON, so strings need their own quotes: R"("s")" gives
// {"scope":"s","sub_delegation":true}. An empty sub leaves the member out altogether.
Attestation grant(std::string from, std::string to, std::string_view scope_json, std::string_view sub = "true",
                  std::string_view at = "2026-01-01T00:00:00Z") {
  std::string envelope = "{\"scope\":" + std::string(scope_json);
  if (!sub.empty()) envelope += ",\"sub_delegation\":" + std::string(sub);
  envelope += "}";
  return attestation("g" + std::to_string(++g_seq), std::move(from), std::move(to), "delegates_to", envelope, at);
}

// The default date lies a month before kNow, so the revocation is already in effect.
Revocation revoked(std::string key, std::string_view effective = "2026-05-01T00:00:00Z") {
  Revocation r;
  r.revoked_key_id = std::move(key);
  r.effective_at = ts(effective);
  return r;
}

// A walk that returns an error fails the test and reads as not reachable, so a false result is
// meaningful only when no failure was reported.
bool reach(FakeDirectory& dir, std::string_view from, std::string_view to, std::string_view scope,
           std::uint64_t depth, DelegationWalk walk = kStrict) {
  auto r = rules::delegation_reachable(dir, from, std::set<std::string>{std::string(to)}, scope, depth, walk, kNow);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r && *r;
}

TEST(DelegationWalk, SwitchesDepthAndScopes) {
  struct Case {
    const char* name;
    std::vector<Attestation> grants;
    std::string target;
    std::uint64_t depth;
    // Expected answers under kStrict and kLoose, in that order.
    bool strict, loose;
  };
  // The last grant of a path needs no sub_delegation, as the first row shows; only a grant that is
  // built upon does. The text "s,t" is compared whole and does not contain "s", while a number in
  // a scope array is skipped without spoiling the entry beside it. The issuer is matched only when
  // a grant leads back to it.
  const Case cases[] = {
      {"one grant", {grant("A", "B", R"("s")", "")}, "B", 1, true, true},
      {"depth 0 reads nothing", {grant("A", "B", R"("s")")}, "B", 0, false, false},
      {"chain needs depth 2", {grant("A", "B", R"(["s"])"), grant("B", "C", R"(["s"])")}, "C", 1, false, false},
      {"chain at depth 2", {grant("A", "B", R"(["s"])"), grant("B", "C", R"(["s"])")}, "C", 2, true, true},
      {"no sub-delegation", {grant("A", "B", R"(["s"])", "false"), grant("B", "C", R"(["s"])")}, "C", 2, false, true},
      {"sub-delegation not a boolean", {grant("A", "B", R"(["s"])", "\"true\""), grant("B", "C", R"(["s"])")}, "C",
       2, false, true},
      {"widening second grant", {grant("A", "B", R"(["s"])"), grant("B", "C", R"(["s","t"])")}, "C", 2, false, true},
      {"narrowing second grant", {grant("A", "B", R"(["s","t"])"), grant("B", "C", R"("s")")}, "C", 2, true, true},
      {"comma text is one scope", {grant("A", "B", R"("s,t")")}, "B", 1, false, false},
      {"scope array with a number", {grant("A", "B", R"([1,"s"])")}, "B", 1, true, true},
      {"no scope member", {attestation("x1", "A", "B", "delegates_to", R"({"dimension":"s"})", "2026-01-01T00:00:00Z")},
       "B", 1, false, false},
      {"type prefix only", {attestation("x2", "A", "B", "delegates_to:v2", R"({"scope":"s"})", "2026-01-01T00:00:00Z")},
       "B", 1, false, false},
      {"envelope not an object", {attestation("x3", "A", "B", "delegates_to", R"(["s"])", "2026-01-01T00:00:00Z")}, "B",
       1, false, false},
      {"issuer is no match by itself", {}, "A", 16, false, false},
      {"cycle back to the issuer", {grant("A", "B", R"("s")"), grant("B", "A", R"("s")")}, "A", 2, true, true},
  };
  for (const auto& c : cases) {
    FakeDirectory dir;
    dir.attestations = c.grants;
    EXPECT_EQ(reach(dir, "A", c.target, "s", c.depth, kStrict), c.strict) << c.name;
    EXPECT_EQ(reach(dir, "A", c.target, "s", c.depth, kLoose), c.loose) << c.name;
    // Neither of the two walks may touch the directory when no depth is allowed.
    if (c.depth == 0) {
      EXPECT_TRUE(dir.calls.empty()) << c.name;
    }
  }
}

TEST(DelegationWalk, LongChainsAndCyclesStopAtTheCap) {
  FakeDirectory dir;
  // Builds 20 grants, k0 to k1 up to k19 to k20, so k16 lies exactly 16 grants away.
  for (int i = 0; i < 20; ++i) dir.attestations.push_back(grant("k" + std::to_string(i), "k" + std::to_string(i + 1), R"("s")"));
  dir.attestations.push_back(grant("k20", "k0", R"("s")"));  // a cycle back to the start
  // The requested depth of 100 is cut to the cap, and the sixteenth grant still counts.
  EXPECT_TRUE(reach(dir, "k0", "k16", "s", 100));
  EXPECT_FALSE(reach(dir, "k0", "k17", "s", 100));  // 17 grants: beyond the cap of 16
  // A requested depth below the cap is kept, so 15 falls one grant short.
  EXPECT_FALSE(reach(dir, "k0", "k16", "s", 15));
  // Drops the calls of the earlier walks so the count below covers one walk.
  dir.calls.clear();
  // No grant names this target, so the walk runs until the cap stops it. The largest depth must be
  // handled without wrapping around.
  EXPECT_FALSE(reach(dir, "k0", "nobody", "s", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_LE(dir.count("list_attestations_by"), 16u);  // each key listed at most once
}

TEST(DelegationWalk, FirstGrantFixesScopesAndFlag) {
  FakeDirectory dir;
  // The newer grant to B (listed first) has no sub-delegation: B is queued from it and not expanded.
  dir.attestations = {grant("A", "B", R"("s")", "true", "2026-01-01T00:00:00Z"),
                      grant("A", "B", R"("s")", "false", "2026-02-01T00:00:00Z"), grant("B", "C", R"("s")")};
  // The older grant does allow sub-delegation, but it is not consulted once B has been seen, so
  // the path to C stays closed.
  EXPECT_FALSE(reach(dir, "A", "C", "s", 16));
}

TEST(DelegationWalk, OnlyLiveGrantsCount) {
  FakeDirectory base;
  base.attestations = {grant("A", "B", R"(["s"])"), grant("B", "C", R"(["s"])")};
  // The unchanged path must work first; otherwise the false rows below would prove nothing.
  ASSERT_TRUE(reach(base, "A", "C", "s", 16));

  struct Case {
    const char* name;
    // Alters a private copy of the base directory, where attestations[0] is A to B and
    // attestations[1] is B to C.
    std::function<void(FakeDirectory&)> change;
    bool strict, loose;
  };
  // A grant whose expiry equals kNow is already dead, while one expiring a second later is live.
  // Expiry, revocation of a key on the path and the local tier block both walks; only retractions
  // depend on a switch.
  const Case cases[] = {
      {"expired first grant", [](FakeDirectory& d) { d.attestations[0].expires_at = kNow; }, false, false},
      {"grant expiring later", [](FakeDirectory& d) { d.attestations[0].expires_at = ts("2026-06-01T12:00:01Z"); },
       true, true},
      {"issuer revoked", [](FakeDirectory& d) { d.revocations = {revoked("A")}; }, false, false},
      {"intermediate revoked", [](FakeDirectory& d) { d.revocations = {revoked("B")}; }, false, false},
      {"target revoked", [](FakeDirectory& d) { d.revocations = {revoked("C")}; }, false, false},
      {"revocation not yet in effect",
       [](FakeDirectory& d) { d.revocations = {revoked("B", "2026-07-01T00:00:00Z")}; }, true, true},
      {"granter retracts the delegate, whatever the time",
       [](FakeDirectory& d) {
         // Dated a year before the grant it cancels, yet it still counts: retracting a delegate
         // ignores the order in time.
         d.attestations.push_back(attestation("w", "B", "C", "recants", "{}", "2025-01-01T00:00:00Z"));
       },
       false, true},
      {"granter withdraws the grant by reference",
       [](FakeDirectory& d) {
         // The subject Z is not the delegate, so only the referenced id ties this withdrawal to
         // the grant.
         d.attestations.push_back(attestation("w", "B", "Z", "withdraws",
                                              R"({"references_attestation_id":")" + d.attestations[1].attestation_id +
                                                  R"("})",
                                              "2026-03-01T00:00:00Z"));
       },
       false, true},
      {"someone else's retraction", [](FakeDirectory& d) {
         // A did not issue the grant to C, so its withdrawal has no effect on it.
         d.attestations.push_back(attestation("w", "A", "C", "withdraws", "{}", "2026-03-01T00:00:00Z"));
       },
       true, true},
      {"local-tier grant", [](FakeDirectory& d) { d.attestations[1].tier = "local"; }, false, false},
  };
  for (const auto& c : cases) {
    FakeDirectory dir;
    // The copy keeps the grant ids, so a change can refer to them.
    dir.attestations = base.attestations;
    c.change(dir);
    EXPECT_EQ(reach(dir, "A", "C", "s", 16, kStrict), c.strict) << c.name;
    EXPECT_EQ(reach(dir, "A", "C", "s", 16, DelegationWalk{.attenuate = false, .honour_withdrawals = false}), c.loose)
        << c.name;
  }
}

TEST(DelegationWalk, AFailingListingEndsTheWalk) {
  FakeDirectory dir;
  dir.attestations = {grant("A", "B", R"("s")")};
  dir.fail_on.emplace("list_attestations_by", FederationError::backend("boom"));
  auto r = rules::delegation_reachable(dir, "A", std::set<std::string>{"B"}, "s", 3, kStrict, kNow);
  ASSERT_FALSE(r);
  // The listing error comes back unchanged; it is not turned into "not reachable".
  EXPECT_EQ(r.error().display(), "backend: boom");
}

// ---- owner binding ---------------------------------------------------------------------------

IdentityOccurrence occurrence(std::string identity, std::string occurrence_key) {
  IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occurrence_key);
  o.device_class = "server";
  o.asserted_at = ts("2026-01-01T00:00:00Z");
  return o;
}

struct Answers {
  bool bound;
  // Distinct owners in sorted order.
  std::vector<std::string> bindings;
  // Runs from the owner to the key; a key that is its own anchor stands alone.
  std::vector<std::string> chain;
};

// Asks all three queries at the same instant, so their answers can be compared. If one fails, the
// test is marked failed and an unbound, empty answer is returned.
Answers owner(FakeDirectory& dir, std::string_view key) {
  auto bound = rules::is_owner_bound_at(dir, key, kNow);
  auto bindings = rules::owner_bindings_of_at(dir, key, kNow);
  auto chain = rules::owner_binding_chain_at(dir, key, kNow);
  EXPECT_TRUE(bound && bindings && chain);
  if (!bound || !bindings || !chain) return {};
  return {*bound, *bindings, *chain};
}

TEST(OwnerBindingQueries, AnchorsPathsAndRevocations) {
  FakeDirectory dir;
  // K's type is a list that includes "user", so K can anchor itself. "plain" is only an agent, so
  // its grant binds nobody.
  dir.keys = {key("K", "agent, user"), key("I", "user"), key("G1", "user"), key("G2", "user"), key("plain", "agent")};
  dir.occurrences = {occurrence("I", "K"), occurrence("I", "occ")};
  // G2 is listed before G1, and G1 grants to K twice, which lets the test see both sorting and
  // removal of duplicates.
  dir.attestations = {grant("G2", "K", R"("x")", "", "2026-02-01T00:00:00Z"),
                      grant("G1", "K", R"("x")", "", "2026-01-01T00:00:00Z"),
                      grant("G1", "K", R"("y")", "", "2026-03-01T00:00:00Z"), grant("G2", "deleg", R"("x")"),
                      grant("G1", "deleg", R"("x")"), grant("plain", "other", R"("x")")};

  auto k = owner(dir, "K");
  EXPECT_TRUE(k.bound);
  EXPECT_EQ(k.bindings, (std::vector<std::string>{"G1", "G2", "I", "K"}));
  // The key's own anchor gives the shortest chain and wins over the other owners.
  EXPECT_EQ(k.chain, (std::vector<std::string>{"K"}));

  auto o = owner(dir, "occ");
  EXPECT_EQ(o.bindings, (std::vector<std::string>{"I"}));
  EXPECT_EQ(o.chain, (std::vector<std::string>{"I", "occ"}));

  auto d = owner(dir, "deleg");
  EXPECT_EQ(d.bindings, (std::vector<std::string>{"G1", "G2"}));
  // With two possible granters, the chain uses the one that sorts first.
  EXPECT_EQ(d.chain, (std::vector<std::string>{"G1", "deleg"}));

  // One key granted to by an agent, one without rows and an empty key: all are unbound, and none
  // is an error.
  for (const char* none : {"other", "nobody", ""}) {
    auto n = owner(dir, none);
    EXPECT_FALSE(n.bound) << none;
    EXPECT_TRUE(n.bindings.empty() && n.chain.empty()) << none;
  }

  // Revoked anchors and granters drop out; a revoked key is bound to nobody.
  dir.revocations = {revoked("I"), revoked("G1")};
  EXPECT_FALSE(owner(dir, "occ").bound);
  d = owner(dir, "deleg");
  EXPECT_EQ(d.bindings, (std::vector<std::string>{"G2"}));
  // With G1 revoked, the chain moves on to the remaining live granter.
  EXPECT_EQ(d.chain, (std::vector<std::string>{"G2", "deleg"}));
  EXPECT_EQ(owner(dir, "K").bindings, (std::vector<std::string>{"G2", "K"}));
  // G2's grant is still live, but revoking K itself overrides it.
  dir.revocations.push_back(revoked("K"));
  k = owner(dir, "K");
  EXPECT_FALSE(k.bound);
  EXPECT_TRUE(k.bindings.empty() && k.chain.empty());
}

TEST(OwnerBindingQueries, FailedReadsFailEveryQuery) {
  FakeDirectory dir;
  dir.keys = {key("G", "user")};
  dir.attestations = {grant("G", "K", R"("x")")};
  // K has no key row and no occurrence, so the answer hangs on the grant listing. Its failure must
  // surface as an error, not as "unbound".
  dir.fail_on.emplace("list_attestations_by", FederationError::backend("boom"));
  EXPECT_FALSE(rules::is_owner_bound_at(dir, "K", kNow));
  EXPECT_FALSE(rules::owner_bindings_of_at(dir, "K", kNow));
  EXPECT_FALSE(rules::owner_binding_chain_at(dir, "K", kNow));
}

}  // namespace
}  // namespace quarn::federation::testing
