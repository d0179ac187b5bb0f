// Authority roots, moderators, duty holders and the moderation-duty test of a signer, and the
// active views of rosters, on both backends: grants and retractions stored as raw rows (the rules
// only read them), owner binding from user-role key rows.
#include <cstdio>

#include "federation/rules/duty_holders.hpp"
#include "group_rows.hpp"

namespace quarn::federation::testing {
namespace {

using Ids = std::vector<std::string>;

// Writes grants, retractions and key revocations as raw rows, then asks the rules about them. One
// counter, next_id_, gives attestations and revocations their ids and also sets the asserted time
// of attestations, so the order of calls in a test fixes which row is newer.
class DutyHolders : public GroupTest {
 protected:
  // A federation-tier attestation row. `expires` is an RFC 3339 text or empty for none.
  std::string attest(const std::string& by, const std::string& about, const std::string& type,
                     const std::string& envelope, const std::string& expires = "", const std::string& subjects = "[]") {
    // The counter fills the last twelve digits, so the first row of a test ends in 000000000001.
    // The text is 36 characters long and fits the buffer with its terminator.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++next_id_);
    // Later rows are newer, so a listing's newest-first order is the order of writing reversed.
    char asserted[32];
    // The counter is split into minutes and seconds: row 61 is asserted at 10:01:01. This gives
    // valid, rising times for fewer than 3600 rows in one test.
    std::snprintf(asserted, sizeof asserted, "2026-03-01T10:%02d:%02dZ", next_id_ / 60, next_id_ % 60);
    const std::string exp = expires.empty() ? "NULL" : "'" + expires + "'";
    const std::string cols =
        "(attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "dizoziz_row_hash, tier, subject_key_ids) VALUES ('" + std::string(id) + "', '" + by + "', '" + about +
        "', '" + type + "', '" + asserted + "', " + exp + ", '" + envelope + "', ";
    // The statement is split at the content hash because the binary literal differs by backend.
    // The attester also serves as scrub key, and the asserted time as scrub time.
    exec("INSERT INTO federation_attestations " + cols + "X'00', 's', '" + by + "', '" + asserted +
             "', 'h', 'federation', '" + subjects + "')",
         "INSERT INTO quarnvorn.federation_attestations " + cols + "'\\x00', 's', '" + by + "', '" + asserted +
             "', 'h', 'federation', '" + subjects + "')");
    return id;
  }

  // `scope` is raw JSON placed in the envelope as it stands, so the caller writes the brackets and
  // quotes: ["moderate"] gives a list and "moderate" in quotes a single text. `sub` states whether
  // the delegate may pass the duty on.
  std::string grant(const std::string& from, const std::string& to, const std::string& scope, bool sub = true,
                    const std::string& expires = "") {
    return attest(from, to, "delegates_to",
                  R"({"scope":)" + scope + R"(,"sub_delegation":)" + (sub ? "true" : "false") + "}", expires);
  }

  // The key is recorded as revoking itself. The 9000 group in the id keeps these ids apart from
  // those of attest, which has 8000 there.
  void revoke_key(const std::string& key_id, const std::string& effective_at) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", ++next_id_);
    const std::string cols =
        "(revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" +
        std::string(id) + "', '" + key_id + "', '" + key_id + "', '" + effective_at + "', '" + effective_at +
        "', '{}', ";
    exec("INSERT INTO federation_revocations " + cols + "X'00', 's', '" + key_id + "', '" + effective_at + "', 'h')",
         "INSERT INTO quarnvorn.federation_revocations " + cols + "'\\x00', 's', '" + key_id + "', '" +
             effective_at + "', 'h')");
  }

  // Takes pairs of key and role; an empty role text means that the member has no role, not a role
  // with an empty name. The protocol matters because it decides which members become authority
  // roots.
  void put_community_with(const std::string& id, std::vector<std::pair<std::string, std::string>> members,
                          const std::string& protocol) {
    Community c = community(id, {});
    for (auto& [key, role] : members) {
      c.members.push_back(CommunityMember{key, ts("2026-02-01T00:00:00Z"),
                                          role.empty() ? std::nullopt : std::optional<std::string>(role)});
    }
    c.consensus_protocol = protocol;
    must_put(std::move(c));
  }

  // On an error the failure is recorded and a list holding "<error>" is returned, so the caller's
  // comparison fails too and nothing reads a missing value. The streamed r.error() is evaluated
  // only when the expectation fails.
  Ids moderators(const std::string& community, const std::string& duty) {
    auto r = rules::moderators_of(dir(), community, duty);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Ids{"<error>"};
  }
  bool named(const std::string& key, const std::string& community, const std::string& duty) {
    auto r = rules::is_named_moderator(dir(), key, community, duty);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }
  // A std::set iterates in bytewise order, so the expected lists in the tests have to be written
  // in that order.
  Ids set_ids(const Result<std::set<std::string>, FederationError>& r) {
    EXPECT_TRUE(r) << r.error().display();
    return r ? Ids(r->begin(), r->end()) : Ids{"<error>"};
  }

  // Starts at zero for each test, because GoogleTest constructs a new fixture object for every
  // one.
  int next_id_ = 0;
};

// The chain root -> k1 -> ... -> k6, every grant carrying ["moderate"] and sub-delegation.
TEST_P(DutyHolders, GrantWalksFromOwnerBoundRoots) {
  for (const char* k : {"root", "k1", "k2", "k3", "k4", "k5", "k6", "a", "b", "c", "d", "e", "w", "x", "y", "z", "o"})
    put_key(k, "user");
  // svc is listed as a founder below but has a service key, not a user key. That is what keeps it,
  // and whatever it grants, out of the moderators.
  put_key("svc", "service");
  put_community_with("c1", {{"root", "founder"}, {"svc", "founder"}}, "founder_only");
  std::string prev = "root";
  // Each delegate becomes the next granter, which makes a single chain six grants long.
  for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6"}) {
    grant(prev, k, R"(["moderate"])");
    prev = k;
  }
  grant("root", "a", R"(["moderate"])");
  grant("a", "b", R"(["moderate","takedown"])");  // widens: ignored under attenuation
  grant("a", "c", R"("moderate")");                // a single text narrows nothing
  grant("root", "d", R"(["moderate","review"])", false);
  grant("d", "e", R"(["moderate"])");  // d may not pass the duty on
  grant("root", "w", R"(["moderate"])");
  attest("root", "w", "withdraws", "{}");           // the granter's own retraction cuts its grants to w
  grant("root", "x", R"(["moderate"])", true, "2026-01-01T00:00:00Z");  // expired
  grant("root", "y", R"(["moderate"])");
  attest("o", "y", "recants", "{}");  // someone else's retraction changes nothing
  grant("root", "z", R"(["moderate"])");
  revoke_key("z", "2026-01-01T00:00:00Z");  // a revoked delegate holds nothing
  grant("svc", "o", R"(["moderate"])");    // svc is no owner-bound root: its grants are not followed

  // root counts as itself, and a, c, d, k1 to k5 and y through grants. Missing are k6 (sixth
  // grant), b (scope wider than a's), e (d may not delegate), w (withdrawn), x (expired), z (key
  // revoked) and o (granted only by svc).
  const Ids expected{"a", "c", "d", "k1", "k2", "k3", "k4", "k5", "root", "y"};
  EXPECT_EQ(moderators("c1", "moderate"), expected);
  // Only the grant to d names review, so the same rows give a different answer for each duty.
  EXPECT_EQ(moderators("c1", "review"), (Ids{"d", "root"}));
  // b's grant names takedown, but it comes from a, whose own scope lacks that duty, so the walk
  // never gets there and only the root remains.
  EXPECT_EQ(moderators("c1", "takedown"), (Ids{"root"}));
  // The named test answers exactly as the listing does, key by key.
  for (const char* k : {"root", "k1", "k2", "k3", "k4", "k5", "k6", "a", "b", "c", "d", "e", "w", "x", "y", "z", "o",
                        "svc", "nobody"}) {
    const bool listed = std::find(expected.begin(), expected.end(), k) != expected.end();
    EXPECT_EQ(named(k, "c1", "moderate"), listed) << k;
  }

  // The walk itself, depth by depth: five grants reach k5, not k6.
  auto reached = rules::delegates_under_scope(dir(), "root", "moderate");
  // The walk leaves out its starting key: root is absent here, although moderators_of lists it.
  EXPECT_EQ(set_ids(reached), (Ids{"a", "c", "d", "k1", "k2", "k3", "k4", "k5", "y"}));
  // Depth counts from the key that is passed in. Starting at k1, the fifth grant reaches k6, which
  // was one step too far from root.
  EXPECT_EQ(set_ids(rules::delegates_under_scope(dir(), "k1", "moderate")), (Ids{"k2", "k3", "k4", "k5", "k6"}));
}

TEST_P(DutyHolders, RootsComeFromTheActiveRoster) {
  for (const char* k : {"f1", "f2", "m1", "a1", "a10", "b"}) put_key(k, "user");
  put_key("svc", "service");
  put_key("c1", "community");
  put_key("c2", "community");
  put_community_with("c1", {{"f1", "founder"}, {"f2", "founder"}, {"m1", "member"}, {"svc", "founder"}},
                     "founder_only");
  // Under majority every member is a root, whatever the role. a1 is listed twice with different
  // roles and must come out once.
  put_community_with("c2", {{"b", ""}, {"a10", ""}, {"a1", ""}, {"a1", "again"}}, "majority");
  // Authority roots are taken from the roster and protocol alone, so svc appears here; m1 is
  // missing because founder_only admits only the founder role. moderators_of then drops svc for
  // its key type.
  EXPECT_EQ(set_ids(rules::community_authority_roots(dir(), "c1")), (Ids{"f1", "f2", "svc"}));
  EXPECT_EQ(set_ids(rules::community_authority_roots(dir(), "c2")), (Ids{"a1", "a10", "b"}));
  // The roster was stored as b, a10, a1, so the sorted answer cannot come from the stored order.
  EXPECT_EQ(moderators("c2", "anything"), (Ids{"a1", "a10", "b"}));  // bytewise order
  // A founder whose removal has taken effect is no root; one removed only later still is.
  const Timestamp now = now_utc();
  Timestamp soon = now;
  // Thirty seconds ahead lies within the 60 seconds of future dating that a community removal may
  // have, yet is not in effect at once. The checks on f2 below must run before those seconds have
  // passed.
  soon.seconds += 30;
  ASSERT_TRUE(dir().put_community_membership_revocation(
      CommunityMembershipRevocation{"c1", "f1", now, ts("2026-01-01T00:00:00Z"), {}, {}, ""}));
  ASSERT_TRUE(dir().put_community_membership_revocation(CommunityMembershipRevocation{"c1", "f2", now, soon, {}, {}, ""}));
  EXPECT_EQ(set_ids(rules::community_authority_roots(dir(), "c1")), (Ids{"f2", "svc"}));
  EXPECT_EQ(moderators("c1", "moderate"), (Ids{"f2"}));
  EXPECT_FALSE(named("f1", "c1", "moderate"));
  EXPECT_TRUE(named("f2", "c1", "moderate"));
  EXPECT_FALSE(named("svc", "c1", "moderate"));

  // The holders of a community are its owner-bound roots, whatever the duty.
  for (const char* duty : {"moderate", "takedown", "review"})
    EXPECT_EQ(set_ids(rules::duty_holders_for_community(dir(), "c1", duty)), (Ids{"f2"})) << duty;
  // An empty community id yields an empty set, not an error.
  EXPECT_EQ(set_ids(rules::duty_holders_for_community(dir(), "", "moderate")), Ids{});
  // What cannot match is no error.
  EXPECT_EQ(set_ids(rules::community_authority_roots(dir(), "unknown")), Ids{});
  EXPECT_EQ(moderators("unknown", "moderate"), Ids{});
  EXPECT_EQ(moderators("", "moderate"), Ids{});
  EXPECT_FALSE(named("f2", "unknown", "moderate"));
  // The lengths are given explicitly because a string built from a plain literal would stop at the
  // NUL byte and the refused input would never reach the rule.
  for (auto [what, r] : {std::pair{"community", rules::moderators_of(dir(), std::string("c1\0x", 4), "moderate")},
                         std::pair{"duty", rules::moderators_of(dir(), "c1", std::string("m\0", 2))}}) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), "federation_invalid_argument") << what;
  }
}

// Holders of a piece of content are the subjects of live scores rows citing its hash, joined with
// the holders of the community. Expired, withdrawn and differently typed rows must add nobody.
TEST_P(DutyHolders, ContentHoldersCountOnlyLiveBindings) {
  for (const char* k : {"root", "s1", "s2", "s3", "s4", "pub", "c1"}) put_key(k, "user");
  put_community_with("c1", {{"root", ""}}, "majority");
  // Sixty-four lower-case hex digits. The list of bad hashes below shows that upper case and
  // lengths of 63 or 65 do not count as a hash.
  const std::string hash(64, 'a');
  const std::string envelope = R"({"dimension":"quality:v1","evidence_refs":[")" + hash + R"("]})";
  // The row is about s1 but lists s1 and s2 as subjects, and both must be counted.
  attest("pub", "s1", "scores", envelope, "", R"(["s1","s2"])");
  attest("pub", "s3", "scores", envelope, "2026-01-01T00:00:00Z", R"(["s3"])");  // expired
  const std::string withdrawn = attest("pub", "s4", "scores", envelope, "", R"(["s4"])");
  // The retraction names the row by its id and comes from pub, which also wrote that row; this is
  // why attest returns the id.
  attest("pub", "s4", "withdraws", R"({"references_attestation_id":")" + withdrawn + R"("})");
  attest("pub", "s4", "delegates_to", envelope, "", R"(["s4"])");  // not a scores row

  // root comes from the community, s1 and s2 from the live scores row. The attester pub is in
  // neither group and gains nothing by having scored the content.
  EXPECT_EQ(set_ids(rules::duty_holders_for_content(dir(), hash, "c1", "moderate")), (Ids{"root", "s1", "s2"}));
  // Without a community only the subjects remain, and they are returned although the duty asked
  // for is now review: the duty does not filter content subjects.
  EXPECT_EQ(set_ids(rules::duty_holders_for_content(dir(), hash, "", "review")), (Ids{"s1", "s2"}));
  std::string upper = hash;
  upper[0] = 'A';
  // A malformed hash matches no content and raises no error, so the community's holders are still
  // returned.
  for (const std::string& bad : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string()})
    EXPECT_EQ(set_ids(rules::duty_holders_for_content(dir(), bad, "c1", "moderate")), (Ids{"root"})) << bad;
}

TEST_P(DutyHolders, SignerHoldsTheDutyAsCandidateOrDelegate) {
  for (const char* k : {"root", "deleg", "other", "c1"}) put_key(k, "user");
  put_key("svc", "service");
  grant("root", "deleg", R"(["moderate"])");
  grant("svc", "other", R"(["moderate"])");
  // The candidates are passed in ready-made. svc is included on purpose: it has a service key, so
  // it can sign as itself but cannot pass the duty on.
  const std::set<std::string> candidates{"root", "svc"};
  struct Case {
    const char* signer;
    const char* duty;
    bool admitted;
  };
  // root and svc are admitted as candidates, svc even for review, which nobody granted. deleg is
  // admitted for moderate through root's grant but not for review, and other is refused because
  // its only grant comes from svc.
  for (const Case& c : {Case{"root", "moderate", true}, Case{"svc", "review", true}, Case{"deleg", "moderate", true},
                        Case{"deleg", "review", false}, Case{"other", "moderate", false}}) {
    auto r = rules::signer_holds_moderation_duty(dir(), c.signer, candidates, c.duty, "moderation:spam");
    EXPECT_EQ(bool(r), c.admitted) << c.signer << " " << c.duty;
    if (!r) {
      EXPECT_EQ(r.error().kind(), "federation_delegated_scope_unauthorized");
      // The whole text is pinned, so it also shows that the target is only quoted in the message
      // and that the duty appears in it twice.
      EXPECT_EQ(r.error().display(),
                std::string("moderation emission by signer \"") + c.signer +
                    "\" over target \"moderation:spam\" is not admitted: signer is neither a \"" + c.duty +
                    "\" duty-holder as-self nor reached by an owner-bound duty-holder via a live \"" + c.duty +
                    "\"-scoped delegates_to chain (ZOL §11.10)");
    }
  }
}

// Slots 46-49: the stored rosters less the removals in effect, on the same routine.
TEST_P(DutyHolders, ActiveRostersAtTheEffectiveInstant) {
  for (const char* k : {"f1", "c1", "m1", "m2", "m3"}) put_key(k, "user");
  // m1 appears twice so that the removal has to drop both entries, while the view before the
  // removal must still show both, in stored order.
  must_put(family("f1", {"m1", "m2", "m1", "m3"}));
  put_community_with("c1", {{"m1", ""}, {"m2", ""}, {"m3", ""}}, "majority");
  // One microsecond past midnight, so that `before`, 1000 nanoseconds earlier, is exactly midnight
  // and nanos drops to zero without borrowing from the seconds.
  const Timestamp at = ts("2026-03-01T00:00:00.000001Z");
  ASSERT_TRUE(dir().put_family_membership_revocation(FamilyMembershipRevocation{"f1", "m1", at, at, {}, {}, ""}));
  ASSERT_TRUE(dir().put_community_membership_revocation(
      CommunityMembershipRevocation{"c1", "m2", now_utc(), at, {}, {}, ""}));
  Timestamp before = at;
  before.nanos -= 1000;
  // The rule takes its clock as a callable, which lets the test ask about a chosen instant and
  // check both sides of the boundary.
  auto family_keys = [&](Timestamp t) {
    auto r = rules::active_group_members<rules::FamilyGroups>(dir(), "active_family_members", "f1", [t] { return t; });
    EXPECT_TRUE(r) << r.error().display();
    Ids out;
    for (const auto& m : *r) out.push_back(m.key_id);
    return out;
  };
  // The boundary is inclusive: a removal counts from its own effective instant, and one
  // microsecond earlier it does not count yet.
  EXPECT_EQ(family_keys(at), (Ids{"m2", "m3"}));
  EXPECT_EQ(family_keys(before), (Ids{"m1", "m2", "m1", "m3"}));
  auto community_keys =
      rules::active_group_members<rules::CommunityGroups>(dir(), "active_community_members", "c1", [&] { return before; });
  ASSERT_TRUE(community_keys);
  EXPECT_EQ(community_keys->size(), 3u);

  // The directory calls take no instant, so the expected rosters rest on the current time being
  // past `at`.
  auto members = dir().active_family_members("f1");
  ASSERT_TRUE(members) << members.error().display();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key_id, "m2");
  auto community_members = dir().active_community_members("c1");
  ASSERT_TRUE(community_members);
  EXPECT_EQ(community_members->size(), 2u);
  // The removals are mirrored, m1 from the family and m2 from the community, so mixing up the two
  // tables would show as swapped counts.
  EXPECT_EQ(dir().list_families_for_member_active("m1")->size(), 0u);
  EXPECT_EQ(dir().list_families_for_member_active("m2")->size(), 1u);
  EXPECT_EQ(dir().list_communities_for_member_active("m2")->size(), 0u);
  EXPECT_EQ(dir().list_communities_for_member_active("m1")->size(), 1u);

  // An unknown group is an error for the roster calls, unlike community_authority_roots, which
  // answers an unknown community with an empty set.
  auto unknown = dir().active_family_members("f9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid argument: active_family_members names unknown family_key_id f9");
  auto unknown_community = dir().active_community_members("c9");
  ASSERT_FALSE(unknown_community);
  EXPECT_EQ(unknown_community.error().kind(), "federation_invalid_argument");
  auto nul = dir().list_families_for_member_active(std::string("m2\0", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), "federation_invalid_argument");
}

// TEST_P bodies run only once the suite is instantiated, so without this line none of the tests
// above would be executed.
QUARN_BOTH_BACKENDS(DutyHolders);

}  // namespace
}  // namespace quarn::federation::testing
