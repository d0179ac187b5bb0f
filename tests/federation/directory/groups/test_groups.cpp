// Families, communities, their rosters, member searches, membership removals and the cell query,
// on both backends; and the order in which slot 17 answers the bindings of one occurrence key.
#include "federation/directory/groups/groups.hpp"
#include "federation/location/h3_cell.hpp"
#include "group_rows.hpp"
#include "store/federation/row_step.hpp"

namespace quarn::federation::testing {
namespace {

// H3 cells around one resolution-5 constraint cell.
constexpr const char* kConstraint = "85285397fffffff";
constexpr const char* kChild = "862853977ffffff";       // resolution 6, inside
constexpr const char* kGrandchild = "872853970ffffff";  // resolution 7, inside
constexpr const char* kParent = "8428539ffffffff";      // resolution 4
// A cell one step coarser contains the constraint cell instead of lying inside it, so the tests
// expect neither a proof nor a query at this level to match.
constexpr const char* kSibling = "8528539bfffffff";     // resolution 5, next to it
constexpr const char* kOtherBase = "853c5397fffffff";   // another base cell

// The cell text goes into the JSON unchecked, which is how the tests can also build a policy with
// an unreadable cell.
std::string geographic_policy(std::string_view cell) {
  return R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + std::string(cell) + R"("}})";
}

// Keeps the order of the listing, so comparing with a plain list of ids checks the sort order as
// well as the contents.
std::vector<std::string> family_ids(const std::vector<Family>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) out.push_back(f.family_key_id);
  return out;
}
std::vector<std::string> community_ids(const std::vector<Community>& communities) {
  std::vector<std::string> out;
  for (const auto& c : communities) out.push_back(c.community_key_id);
  return out;
}
using Ids = std::vector<std::string>;

// Registers the usual keys and adds readers for two facts that the tests read straight from the
// tables: a community's dek epoch and the number of rows in a table. Both choose the backend by
// whether sqlite_ is set.
class Groups : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before rows are written to a directory that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // m1 and M1 are both registered so that the tests can tell exact matching from matching that
    // ignores case. Ids such as nokey stay out and serve as unregistered keys.
    for (const char* k : {"f1", "f2", "f3", "c1", "c2", "c3", "m1", "m2", "M1"}) put_key(k, "user");
  }

  void put_proof(const std::string& subject, const std::string& cell, std::optional<std::string> withdrawn_at = {}) {
    LocationProof p;
    p.subject_key_id = subject;
    p.cell_id = cell;
    // The resolution stored with the proof is worked out from the cell, so the two cannot
    // disagree. A mistyped cell in a test stops here, before the index is used.
    auto index = read_h3_cell(cell);
    ASSERT_TRUE(index.has_value()) << cell;
    p.cell_resolution = static_cast<std::uint8_t>(h3_resolution(*index));
    p.asserted_at = ts("2026-01-01T00:00:00Z");
    if (withdrawn_at) p.withdrawn_at = ts(*withdrawn_at);
    auto r = dir().put_location_proof(p);
    ASSERT_TRUE(r) << r.error().display();
  }

  // The stored dek epoch of a community, or -1 without a row.
  std::int64_t dek_epoch(const std::string& community_key_id) {
    if (sqlite_) {
      auto lease = sqlite_->lock();
      // The result has two layers: the outer one is empty when the query failed, the inner one
      // when there is no row. A failed query also trips the expectation; a missing row just gives
      // -1.
      auto v = lease->query_optional(
          "SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = ?1",
          [](store::SqliteRow& row) { return row.i64(0); }, community_key_id);
      EXPECT_TRUE(v.has_value());
      return v && *v ? **v : -1;
    }
    auto client = postgres_->checkout_with_retry();
    auto row = (*client)->query_opt("SELECT epoch FROM quarnvorn.federation_community_dek_epoch WHERE community_key_id = $1",
                                    {store::pg::text(community_key_id)});
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) return -1;
    return *(*row)->i64(0);
  }

  // Answers -1 when the query fails, so that a failure cannot be mistaken for an empty table. The
  // table name is spliced into the SQL.
  std::int64_t count_rows(const std::string& table) {
    if (sqlite_) {
      auto lease = sqlite_->lock();
      auto v = lease->query_one("SELECT count(*) FROM " + table, [](store::SqliteRow& row) { return row.i64(0); });
      return v ? *v : -1;
    }
    auto client = postgres_->checkout_with_retry();
    auto row = (*client)->query_one("SELECT count(*) FROM quarnvorn." + table);
    return row ? *row->i64(0) : -1;
  }
};

// ---- families -------------------------------------------------------------------------------------

TEST_P(Groups, FamilyRoundTripWithComputedHash) {
  auto f = family("f1", {"m1", "m2"});
  f.members[1].role = "elder";
  // Nanoseconds are given on purpose: the stored time keeps six digits, so .123456789 comes back
  // as .123456.
  f.founded_at = ts("2026-01-15T10:00:00.123456789Z");
  must_put(f);
  auto back = dir().lookup_family("f1");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->has_value());
  const Family& got = **back;
  EXPECT_EQ(got.founded_at, ts("2026-01-15T10:00:00.123456Z"));
  // The stored members are compared with what prepare_family makes of the input, not with the raw
  // input.
  EXPECT_EQ(got.members, (prepare_family(f)->members));
  EXPECT_FALSE(got.consensus_protocol_entrenched);
  // The hash handed in is not kept. The stored one must equal family_row_hash of the record read
  // back, which already has its times cut, so a reader can recompute it from what was stored.
  EXPECT_NE(got.dizoziz_row_hash, "supplied");
  EXPECT_EQ(got.dizoziz_row_hash, *family_row_hash(got));
  auto none = dir().lookup_family("F1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(Groups, FamilyRegistrationRefusals) {
  must_put(family("f1", {}));
  // A second registration under the same key reports a backend error, whereas a family without a
  // key row is an invalid argument; callers can tell the two apart by kind.
  auto again = dir().put_family(family("f1", {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), "federation_backend");
  EXPECT_TRUE(again.error().display().starts_with("backend: insert family: ")) << again.error().display();
  auto unregistered = dir().put_family(family("nokey", {}));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind(), "federation_invalid_argument");
  EXPECT_NE(unregistered.error().display().find("FK constraint violated on family insert: "), std::string::npos);
  // f2 has a key row, so only the capital M can cause the refusal, and the lookup at the end
  // confirms that nothing was stored.
  auto malformed = family("f2", {});
  malformed.consensus_protocol = "Majority";
  auto refused = dir().put_family(malformed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "federation_consensus_protocol_malformed");
  EXPECT_FALSE(dir().lookup_family("f2")->has_value());
}

TEST(ConsensusProtocolForm, AcceptedAndRefusedTexts) {
  // In a quorum the first number may be zero but not larger than the second, and plus signs and
  // leading zeros are read as part of a number. 4294967295 is the largest unsigned 32-bit value.
  for (const char* ok : {"majority", "unanimous", "founder_only", "quorum:2/3", "quorum:0/1", "quorum:+1/+2",
                         "quorum:007/4294967295", "weighted:x", "custom:y"}) {
    EXPECT_TRUE(check_consensus_protocol_form(ok)) << ok;
  }
  // 3/2 exceeds the whole, 1/0 has a zero total and 4294967296 is one past the 32-bit range. The
  // bare prefixes weighted: and custom: need some text after them, and a trailing space already
  // spoils majority.
  for (const char* bad : {"", "Majority", "majority ", "quorum:", "quorum:3/2", "quorum:1/0", "quorum:1/2/3",
                          "quorum:-1/2", "quorum:/2", "quorum:1/4294967296", "weighted:", "custom:", "founder"}) {
    auto r = check_consensus_protocol_form(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), "federation_consensus_protocol_malformed");
  }
}

TEST_P(Groups, AddFamilyMember) {
  must_put(family("f1", {"m1"}));
  auto unknown = dir().add_family_member("f9", FamilyMember{"m2", ts("2026-03-01T00:00:00Z"), {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid argument: add_family_member names unknown family_key_id f9")
      << unknown.error().display();
  auto before = **dir().lookup_family("f1");
  // The duplicate comes with another join time and a role. The add must answer false and leave the
  // stored entry as it was, so it cannot be used to update a member.
  auto duplicate = dir().add_family_member("f1", FamilyMember{"m1", ts("2027-01-01T00:00:00Z"), "other"});
  ASSERT_TRUE(duplicate);
  EXPECT_FALSE(*duplicate);
  EXPECT_EQ(**dir().lookup_family("f1"), before);
  // Letter case makes another member.
  for (const char* id : {"M1", "m2"}) {
    auto added = dir().add_family_member("f1", FamilyMember{id, ts("2026-03-01T00:00:00.5Z"), std::nullopt});
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE(*added);
  }
  auto after = **dir().lookup_family("f1");
  ASSERT_EQ(after.members.size(), 3u);
  EXPECT_EQ(after.members[0], before.members[0]);
  EXPECT_EQ(after.members[2].key_id, "m2");
  EXPECT_EQ(after.members[2].joined_at, ts("2026-03-01T00:00:00.5Z"));
  // Adding a member changes the roster, so the row hash has to be computed anew and stored with
  // it; a stale hash would fail here.
  EXPECT_EQ(after.dizoziz_row_hash, *family_row_hash(after));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("M1")), Ids{"f1"});
}

TEST_P(Groups, AddToAChangedRosterIsALostUpdate) {
  must_put(family("f1", {"m1"}));
  // A trigger that skips the roster write stands for another writer that changed the row between
  // the add's read and its write: the guarded update then changes nothing.
  exec("CREATE TRIGGER skip BEFORE UPDATE OF members ON federation_families BEGIN SELECT RAISE(IGNORE); END",
       "CREATE FUNCTION quarnvorn.skip() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$; "
       "CREATE TRIGGER skip BEFORE UPDATE OF members ON quarnvorn.federation_families FOR EACH ROW "
       "EXECUTE FUNCTION quarnvorn.skip()");
  // The add reads the roster, then writes on condition that it is unchanged. When no row is
  // changed it must report an error rather than true, and it leaves the retry to the caller.
  auto r = dir().add_family_member("f1", FamilyMember{"m2", ts("2026-03-01T00:00:00Z"), {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "backend: add_family_member on f1 lost a concurrent update (roster changed under the read); retry");
}

TEST_P(Groups, FamiliesForMemberMatchExactlyInKeyOrder) {
  // A quote, a backslash and a percent sign are characters that JSON escapes or LIKE treats
  // specially, so a search that compared roster text carelessly would miss this id or match too
  // much.
  const std::string odd = R"(we"ird\%)";
  // m1 is in this roster twice, yet f3 must be listed once. The families are also stored out of
  // order, which makes the expected key order meaningful.
  must_put(family("f3", {"m1", "m1"}));
  must_put(family("f1", {"m2", "m1", odd}));
  // An empty id is a real member here, so searching for "" must find f2 alone and not match every
  // roster.
  must_put(family("f2", {"M1", ""}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("m1")), (Ids{"f1", "f3"}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("M1")), (Ids{"f2"}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member(odd)), (Ids{"f1"}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("we")), Ids{});
  EXPECT_EQ(family_ids(*dir().list_families_for_member("")), (Ids{"f2"}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("nobody")), Ids{});
  // A removal leaves the plain listing as it was.
  ASSERT_TRUE(dir().put_family_membership_revocation(
      FamilyMembershipRevocation{"f3", "m1", ts("2026-03-01T00:00:00Z"), ts("2026-03-01T00:00:00Z"), {}, {}, ""}));
  EXPECT_EQ(family_ids(*dir().list_families_for_member("m1")), (Ids{"f1", "f3"}));
  auto nul = dir().list_families_for_member(std::string("m1\0x", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), "federation_invalid_argument");
}

// ---- communities ----------------------------------------------------------------------------------

TEST_P(Groups, CommunityRoundTripKeepsThePolicyText) {
  // The number 1.50, the key z before a and the null inside the array would all change or move if
  // the policy were normalised on its way through the store.
  auto c = community("c1", {"m1"}, R"({"z":1.50,"a":[true,null],"cohort_subkind":"ordinary"})");
  must_put(c);
  auto back = dir().lookup_community("c1");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->has_value());
  ASSERT_TRUE((*back)->policy_blob.has_value());
  EXPECT_EQ(json::to_text(*(*back)->policy_blob), json::to_text(*c.policy_blob));
  EXPECT_EQ((*back)->dizoziz_row_hash, *community_row_hash(**back));
  must_put(community("c2", {}));
  // A community stored without a policy must come back without one, not with a JSON null.
  EXPECT_FALSE((**dir().lookup_community("c2")).policy_blob.has_value());
  auto again = dir().put_community(community("c1", {}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().display().starts_with("backend: insert community: ")) << again.error().display();
  // No key row is needed for a community.
  must_put(community("unregistered", {}));
}

TEST_P(Groups, GeographicCommunityAdmitsMembersWithAProofInside) {
  // m1's proof is finer than the constraint and lies inside it; m2's is coarser and only contains
  // it; M1's is the constraint cell itself but withdrawn. That covers one accepted case and two
  // separate reasons for refusal.
  put_proof("m1", kChild);
  put_proof("m2", kParent);
  put_proof("M1", kConstraint, "2026-02-01T00:00:00Z");  // withdrawn
  must_put(community("c1", {"m1"}, geographic_policy(kConstraint)));
  // m1 is valid and stands first in both rosters, so the check has to go on past it and name the
  // member that fails.
  for (const char* member : {"m2", "M1"}) {
    auto refused = dir().put_community(community("c2", {"m1", member}, geographic_policy(kConstraint)));
    ASSERT_FALSE(refused) << member;
    // The literal is split after the section sign because the digit 8 that follows would otherwise
    // be read as part of the hex escape.
    EXPECT_EQ(refused.error().display(),
              std::string("invalid argument: geographic community member ") + member +
                  " has no in-force location_proof contained in the constraint cell " + kConstraint +
                  " (ZOL \xC2\xA7" "8.1.13.2)");
  }
  // An unreadable constraint admits no member, but an empty roster stores it unvalidated.
  EXPECT_FALSE(dir().put_community(community("c2", {"m1"}, geographic_policy("not-a-cell"))));
  must_put(community("c2", {}, geographic_policy("not-a-cell")));
  // "Geographic" is not the word: no check.
  must_put(community("c3", {"m2"}, R"({"cohort_subkind":"Geographic","geographic_constraint":{"cell_id":")" +
                                         std::string(kConstraint) + R"("}})"));
}

TEST_P(Groups, NodeAndAgentMembersMustBeOwnerBound) {
  // identity_type is a comma-separated list. The rows vary the spacing after the comma, so the
  // role words have to be recognised with or without a space.
  put_key("node1", "node");
  put_key("agent1", "service, agent");
  put_key("both", "agent,node");
  // This row is the registration of the infra community further down. The exemption is tested with
  // both the substrate_dizoziz word here and the infrastructure subkind in the policy.
  put_key("infra", "node, substrate_dizoziz");
  for (const char* member : {"node1", "agent1", "both"}) {
    auto refused = dir().put_community(community("c1", {"m1", member}));
    ASSERT_FALSE(refused) << member;
    EXPECT_EQ(refused.error().kind(), "federation_unowned_community_member");
  }
  // A key with both roles gets the message for a node, although agent stands first in its list.
  auto both = dir().put_community(community("c1", {"both"}));
  EXPECT_NE(both.error().display().find("a node key MUST be owner-bound"), std::string::npos)
      << both.error().display();
  // An infrastructure community registered for substrate persistence does not ask.
  must_put(community("infra", {"node1"}, R"({"cohort_subkind":"infrastructure"})"));
  // A live binding to a user-role identity makes an agent owner-bound; an expired one does not.
  put_binding("m1", "agent1", "2026-01-01T00:00:00Z");
  // The same member was refused above; only the binding to m1, whose key has the user type, has
  // been added since.
  must_put(community("c1", {"agent1"}));
  // m2 is a user as well, so the expired valid_until is the reason why node1 remains unowned.
  put_binding("m2", "node1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
  EXPECT_FALSE(dir().put_community(community("c2", {"node1"})));
}

TEST_P(Groups, CommunitiesContainingACell) {
  // c2 is stored before c1, so the expected c1, c2 shows that the answer is ordered by key and not
  // by insertion.
  must_put(community("c2", {}, geographic_policy(kConstraint)));
  must_put(community("c1", {}, geographic_policy(kConstraint)));
  must_put(community("c3", {}, geographic_policy(kSibling)));
  // This community has the matching cell but another subkind, and must never be listed. The next
  // one is geographic without a cell and must be passed over without an error.
  must_put(community("infra", {}, R"({"cohort_subkind":"infrastructure","geographic_constraint":{"cell_id":")" +
                                      std::string(kConstraint) + R"("}})"));
  must_put(community("nocell", {}, R"({"cohort_subkind":"geographic"})"));
  struct Case {
    std::string cell;
    Ids want;
  };
  std::string upper = kChild;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The query finds communities whose cell equals or contains the given one, so the child and
  // grandchild match and the parent does not. Upper case and a leading plus are read; a leading
  // space, 0x and the all-f text give an empty list, not an error.
  const Case cases[] = {
      {kConstraint, {"c1", "c2"}},     {kChild, {"c1", "c2"}},        {kGrandchild, {"c1", "c2"}},
      {upper, {"c1", "c2"}},           {"+" + std::string(kChild), {"c1", "c2"}},
      {kParent, {}},                   {kSibling, {"c3"}},            {kOtherBase, {}},
      {" " + std::string(kChild), {}}, {"0x" + std::string(kChild), {}}, {"ffffffffffffffff", {}},
  };
  for (const auto& c : cases) {
    auto found = dir().communities_containing(c.cell);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(community_ids(*found), c.want) << c.cell;
  }
}

TEST_P(Groups, CommunityRosters) {
  must_put(community("c2", {"m1"}));
  must_put(community("c1", {"m2", "m1"}));
  auto unknown = dir().add_community_member("c9", CommunityMember{"m1", ts("2026-03-01T00:00:00Z"), {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), "federation_invalid_argument");
  // m1 is already in the roster, so the answer is false even though the new entry has another time
  // and a role.
  EXPECT_FALSE(*dir().add_community_member("c1", CommunityMember{"m1", ts("2027-01-01T00:00:00Z"), "x"}));
  auto added = dir().add_community_member("c1", CommunityMember{"M1", ts("2026-03-01T00:00:00Z"), "mod"});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(*added);
  auto c1 = **dir().lookup_community("c1");
  ASSERT_EQ(c1.members.size(), 3u);
  // The new member is appended after the existing ones with its time and role intact.
  EXPECT_EQ(c1.members[2], (CommunityMember{"M1", ts("2026-03-01T00:00:00Z"), "mod"}));
  EXPECT_EQ(c1.dizoziz_row_hash, *community_row_hash(c1));
  EXPECT_EQ(community_ids(*dir().list_communities_for_member("m1")), (Ids{"c1", "c2"}));
  EXPECT_EQ(community_ids(*dir().list_communities_for_member("M1")), (Ids{"c1"}));
  // "m" is a prefix of stored ids and must not match, since the search is for whole ids.
  EXPECT_EQ(community_ids(*dir().list_communities_for_member("m")), Ids{});
}

// ---- membership removals --------------------------------------------------------------------------

TEST_P(Groups, FamilyRemovalStoresRowAndEvent) {
  must_put(family("f1", {"m1"}));
  // m2 is not in the family's roster and the removal takes effect years after it is recorded; both
  // are accepted. Community removals, by contrast, have a limit on future dating.
  FamilyMembershipRevocation r{"f1", "m2", ts("2026-03-01T00:00:00Z"), ts("2030-01-01T00:00:00.5Z"), "left", {"w1"},
                               "supplied"};
  ASSERT_TRUE(dir().put_family_membership_revocation(r));
  FamilyMembershipRevocation earlier{"f1", "m1", ts("2026-03-01T00:00:00Z"), ts("2026-02-01T00:00:00Z"), {}, {}, ""};
  ASSERT_TRUE(dir().put_family_membership_revocation(earlier));
  auto listed = dir().list_family_membership_revocations_for("f1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // m1 was stored second but is listed first, so the listing does not follow insertion order.
  EXPECT_EQ((*listed)[0].removed_identity_key_id, "m1");
  EXPECT_EQ((*listed)[1].removed_identity_key_id, "m2");
  EXPECT_EQ((*listed)[1].reason, std::optional<std::string>("left"));
  EXPECT_EQ((*listed)[1].witness_set, std::vector<std::string>{"w1"});
  EXPECT_EQ((*listed)[1].dizoziz_row_hash, *family_membership_revocation_row_hash((*listed)[1]));
  // Each stored removal also writes one hard-case event, so two removals make two rows.
  EXPECT_EQ(count_rows("hard_case_events"), 2);

  // The same family and member cannot be removed twice; the second attempt is reported as a
  // backend error. A removed key without a key row is instead an invalid argument.
  auto twice = dir().put_family_membership_revocation(earlier);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().display().starts_with("backend: insert family_membership_revocation: "))
      << twice.error().display();
  auto unregistered = dir().put_family_membership_revocation(
      FamilyMembershipRevocation{"f1", "nokey", ts("2026-03-01T00:00:00Z"), ts("2026-03-01T00:00:00Z"), {}, {}, ""});
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind(), "federation_invalid_argument");
  EXPECT_EQ(dir().list_family_membership_revocations_for("f9")->size(), 0u);
}

TEST_P(Groups, CommunityRemovalAdvancesTheKeyEpochAtomically) {
  const Timestamp now = now_utc();
  // Fixes the recorded time to `now`, so that the calls below differ only in the names and the
  // effective instant.
  auto removal = [&](std::string community, std::string removed, Timestamp effective) {
    return CommunityMembershipRevocation{std::move(community), std::move(removed), now, effective, {}, {}, ""};
  };
  // No row exists before the first removal. The first one creates the epoch at 1 and the next
  // raises it to 2. No community c1 is stored in this test, and the removals are accepted all the
  // same.
  EXPECT_EQ(dek_epoch("c1"), -1);
  ASSERT_TRUE(dir().put_community_membership_revocation(removal("c1", "m1", ts("2020-01-01T00:00:00Z"))));
  EXPECT_EQ(dek_epoch("c1"), 1);
  Timestamp soon = now;
  // 59 seconds ahead is just inside the limit of 60, and time passing during the test only brings
  // it closer to the present. The refused case uses 120, which leaves a minute before a slow run
  // could make it acceptable.
  soon.seconds += 59;
  ASSERT_TRUE(dir().put_community_membership_revocation(removal("c1", "m2", soon)));
  // The epoch moves when the removal is recorded, not when it takes effect: this one still lies in
  // the future.
  EXPECT_EQ(dek_epoch("c1"), 2);
  Timestamp late = now;
  late.seconds += 120;
  auto future = dir().put_community_membership_revocation(removal("c1", "M1", late));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().kind(), "federation_invalid_argument");
  EXPECT_NE(future.error().display().find("is future-dated (> now + 60s)"), std::string::npos);
  // A repeated removal fails whole: no second event, no epoch step.
  auto twice = dir().put_community_membership_revocation(removal("c1", "m1", ts("2021-01-01T00:00:00Z")));
  // The repeat has a different effective date and is still refused, so community and member alone
  // decide what counts as a repeat.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().display().starts_with("backend: insert community_membership_revocation: "))
      << twice.error().display();
  EXPECT_EQ(dek_epoch("c1"), 2);
  EXPECT_EQ(count_rows("hard_case_events"), 2);
  // Removals from c1 leave other communities alone: c2 still has no epoch row.
  EXPECT_EQ(dek_epoch("c2"), -1);
  auto listed = dir().list_community_membership_revocations_for("c1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].removed_identity_key_id, "m1");
  EXPECT_EQ((*listed)[0].effective_at, ts("2020-01-01T00:00:00Z"));
}

// ---- slot 17 --------------------------------------------------------------------------------------

TEST_P(Groups, OccurrenceLookupPrefersLiveThenNewestThenIdentity) {
  for (const char* k : {"occ", "idA", "idB", "idC", "idD"}) put_key(k, "user");
  put_binding("idD", "occ", "2026-05-01T00:00:00Z", "2026-05-02T00:00:00Z");  // newest, expired
  put_binding("idC", "occ", "2026-04-01T00:00:00Z");
  revoke_binding("idC", "occ", "2026-04-02T00:00:00Z");  // revoked
  // idA and idB are live with the same asserted_at to the microsecond, so only the identity can
  // decide between them. idB is stored first, which means that insertion order would give the
  // wrong answer.
  put_binding("idB", "occ", "2026-03-01T00:00:00.000002Z");
  put_binding("idA", "occ", "2026-03-01T00:00:00.000002Z");
  auto first = dir().lookup_identity_for_occurrence("occ");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->identity_key_id, "idA");
  // Deleting both live bindings leaves idC, revoked and asserted in April, and idD, expired and
  // asserted in May. Neither is live, so the later asserted_at decides.
  exec("DELETE FROM federation_identity_occurrences WHERE identity_key_id IN ('idA', 'idB')",
       "DELETE FROM quarnvorn.federation_identity_occurrences WHERE identity_key_id IN ('idA', 'idB')");
  // No live binding: the newest of the rest.
  EXPECT_EQ((**dir().lookup_identity_for_occurrence("occ")).identity_key_id, "idD");
}

QUARN_BOTH_BACKENDS(Groups);

}  // namespace
}  // namespace quarn::federation::testing
