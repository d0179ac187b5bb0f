// Membership removals and the hard-case events they leave, on both backends: a removal and its
// event are stored together or not at all, and the event listing filters and orders by instant.
#include "group_rows.hpp"
#include "json/writer.hpp"

namespace quarn::federation::testing {
namespace {

// Runs membership removals and event listings through the directory interface while reaching into
// the tables underneath it. A trigger makes event inserts fail, so a test can check that a removal
// is undone with its event and that the same call succeeds once the trigger is gone. Rows inserted
// directly give the listing tests exact control over stored kinds and times. Helpers pass exec two
// statements, the first for SQLite and the second for PostgreSQL. SetUp stores the keys that the
// groups and members refer to.
class RemovalEvents : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before any key is written.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* k : {"f1", "c1", "m1", "m2"}) put_key(k, "user");
  }

  // Every insert into hard_case_events fails until heal() runs.
  void break_events() {
    // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves an open transaction
    // open, so an earlier removal insert goes away only if the store rolls back itself. In
    // PostgreSQL the exception aborts the whole transaction.
    exec("CREATE TRIGGER refuse_events BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'injected'); END;",
         "CREATE FUNCTION quarnvorn.refuse_events() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN RAISE EXCEPTION 'injected'; END $$; CREATE TRIGGER refuse_events BEFORE INSERT ON "
         "quarnvorn.hard_case_events FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse_events();");
  }
  void heal() {
    // On PostgreSQL the trigger function stays behind, so a second break_events in the same schema
    // would stop at CREATE FUNCTION.
    exec("DROP TRIGGER refuse_events;", "DROP TRIGGER refuse_events ON quarnvorn.hard_case_events;");
  }

  // A failed listing is recorded as a test failure and yields an empty vector, so a test that
  // expects no events cannot pass on an error.
  std::vector<std::string> event_ids(HardCaseFilter filter = {}) {
    auto events = dir().list_hard_case_events(std::move(filter));
    EXPECT_TRUE(events) << events.error().display();
    std::vector<std::string> out;
    if (events)
      for (const auto& e : *events) out.push_back(e.event_id);
    return out;
  }

  // Bypasses the directory so that SQLite keeps the time text exactly as given. The values are
  // pasted into the SQL, so they must contain no quotes.
  void event_row(const std::string& id, const std::string& kind, const std::string& sqlite_time,
                 const std::string& pg_time) {
    const std::string cols = "(event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES ('" + id +
                             "', '" + kind + "', NULL, NULL, '{}', '";
    exec("INSERT INTO hard_case_events " + cols + sqlite_time + "')",
         "INSERT INTO quarnvorn.hard_case_events " + cols + pg_time + "')");
  }
};

TEST_P(RemovalEvents, AFailedEventLeavesNoRemovalAndTheRetryStoresBoth) {
  must_put(family("f1", {"m1", "m2"}));
  must_put(community("c1", {"m1", "m2"}));
  // The half second shows where fractions survive: emitted_at and the detail keep it, while the
  // event id carries whole seconds.
  const Timestamp at = ts("2026-03-01T00:00:00.5Z");
  const FamilyMembershipRevocation family_removal{"f1", "m1", at, at, "left", {"w"}, ""};
  const CommunityMembershipRevocation community_removal{"c1", "m1", at, at, {}, {}, ""};
  break_events();
  auto failed = dir().put_family_membership_revocation(family_removal);
  ASSERT_FALSE(failed);
  // The prefix shows that the call got as far as writing the event, so the empty listings below
  // come from an undone removal and not from an early refusal.
  EXPECT_TRUE(failed.error().display().starts_with("backend: record_hard_case: ")) << failed.error().display();
  auto failed_community = dir().put_community_membership_revocation(community_removal);
  ASSERT_FALSE(failed_community);
  EXPECT_TRUE(dir().list_family_membership_revocations_for("f1")->empty());
  EXPECT_TRUE(dir().list_community_membership_revocations_for("c1")->empty());
  EXPECT_EQ(dir().active_family_members("f1")->size(), 2u);

  heal();
  ASSERT_TRUE(dir().put_family_membership_revocation(family_removal));
  ASSERT_TRUE(dir().put_community_membership_revocation(community_removal));
  EXPECT_EQ(dir().list_family_membership_revocations_for("f1")->size(), 1u);
  // Both events share one instant, so the tie is broken by descending id, which puts "family..."
  // before "community...". 1772323200 is 2026-03-01T00:00:00Z with the .5 dropped.
  EXPECT_EQ(event_ids(), (std::vector<std::string>{"family_membership_change:removed:f1:m1:1772323200",
                                                   "community_membership_change:removed:c1:m1:1772323200"}));
  auto events = dir().list_hard_case_events({});
  ASSERT_TRUE(events);
  const HardCaseEvent& e = (*events)[0];
  EXPECT_EQ(e.kind, "family_membership_change");
  EXPECT_EQ(e.target_key_id, std::optional<std::string>("f1"));
  EXPECT_EQ(e.subject_key_id, std::optional<std::string>("m1"));
  EXPECT_EQ(e.emitted_at, at);
  EXPECT_EQ(json::to_text(e.detail),
            R"({"change_kind":"removed","cohort_key_id":"f1","effective_at":"2026-03-01T00:00:00.500+00:00",)"
            R"("subject_key_id":"m1"})");
  EXPECT_EQ(dir().active_family_members("f1")->size(), 1u);
}

TEST_P(RemovalEvents, ACommunityRemovalMoreThanAMinuteAheadIsRefusedBeforeStorage) {
  must_put(community("c1", {"m1"}));
  Timestamp ahead = now_utc();
  // The limit is a minute, and the clock moves on between this reading and the check, so 61 leaves
  // one second of slack.
  ahead.seconds += 61;
  auto refused = dir().put_community_membership_revocation(
      CommunityMembershipRevocation{"c1", "m1", now_utc(), ahead, {}, {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "federation_invalid_argument");
  EXPECT_TRUE(dir().list_community_membership_revocations_for("c1")->empty());
  EXPECT_TRUE(event_ids().empty());
}

TEST_P(RemovalEvents, ListingFiltersByKindAndInstant) {
  EXPECT_TRUE(event_ids().empty());
  // SQLite texts of several forms name instants; the listing compares the instants.
  event_row("a", "k1", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00Z");
  // Rows a and b name one instant in two spellings. Sorted as text, b would come before d, because
  // 'Z' is greater than '.', although d is a microsecond later.
  event_row("b", "k1", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z");
  event_row("c", "k2", "2026-03-01 09:00:00", "2026-03-01T09:00:00Z");
  event_row("d", "k1", "2026-03-01T10:00:00.000001+00:00", "2026-03-01T10:00:00.000001Z");
  event_row("e", "K1", "2026-02-01T00:00:00+00:00", "2026-02-01T00:00:00Z");
  using Ids = std::vector<std::string>;
  // Newest first, with equal instants in descending id order, hence b before a although a was
  // inserted first.
  EXPECT_EQ(event_ids(), (Ids{"d", "b", "a", "c", "e"}));
  // Kinds match exactly: "K1" on row e is left out here, and the prefix "k" below finds nothing.
  EXPECT_EQ(event_ids({"k1", std::nullopt}), (Ids{"d", "b", "a"}));
  EXPECT_EQ(event_ids({"k", std::nullopt}), Ids{});
  // The lower bound is inclusive, so a and b, stored at exactly this instant, stay in.
  EXPECT_EQ(event_ids({std::nullopt, ts("2026-03-01T10:00:00Z")}), (Ids{"d", "b", "a"}));
  EXPECT_EQ(event_ids({std::nullopt, ts("2026-03-01T10:00:00.000001Z")}), (Ids{"d"}));
  // A since finer than a microsecond is cut to the microsecond, as stored times are.
  EXPECT_EQ(event_ids({std::nullopt, ts("2026-03-01T10:00:00.000001999Z")}), (Ids{"d"}));
  // Row c is stored with a space where the others have 'T'. A text comparison would sort it below
  // this bound and lose it.
  EXPECT_EQ(event_ids({std::nullopt, ts("2026-03-01T08:59:59.999999Z")}), (Ids{"d", "b", "a", "c"}));
  EXPECT_EQ(event_ids({"k2", ts("2026-03-01T09:00:00Z")}), (Ids{"c"}));
  EXPECT_EQ(event_ids({"k2", ts("2026-03-01T09:00:00.000001Z")}), Ids{});
  // The explicit length keeps the NUL in the string. Without it the filter would be plain "k",
  // which matches no row and gives an empty list instead of an error.
  auto nul = dir().list_hard_case_events({std::string("k\0", 2), std::nullopt});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), "federation_invalid_argument");
}

// The group slots without an Engine method of their own, and the active views, all have bodies.
TEST_P(RemovalEvents, NoGroupSlotIsPending) {
  // Success passes, and so does any error that does not say "not implemented". That matters
  // because this test never stores f1 or c1.
  auto expect_body = [](const auto& r, std::string_view operation) {
    if (!r.has_value()) {
      EXPECT_EQ(r.error().display().find("not implemented"), std::string::npos) << operation << ": " << r.error().display();
    }
  };
  expect_body(dir().list_families_for_member_active("m1"), "list_families_for_member_active");        // 46
  expect_body(dir().list_communities_for_member_active("m1"), "list_communities_for_member_active");  // 47
  expect_body(dir().active_family_members("f1"), "active_family_members");                            // 48
  expect_body(dir().active_community_members("c1"), "active_community_members");                      // 49
  expect_body(dir().list_hard_case_events({}), "list_hard_case_events");                              // 102
}

QUARN_BOTH_BACKENDS(RemovalEvents);

}  // namespace
}  // namespace quarn::federation::testing
