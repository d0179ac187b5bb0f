// The write-path cohort scope of trace ingest, on both backends, over rows put in place by plain
// SQL and by the directory's own writes.
#include <memory>
#include <mutex>

#include "../../federation/directory/groups/group_rows.hpp"
#include "ingest/admission/write_scope.hpp"
#include "util/log.hpp"

namespace quarn::ingest {
namespace {

using federation::testing::GroupTest;
using federation::testing::ts;

// Drives the gate that decides, for a writer key, whether a trace may be stored under a cohort
// scope and target. The gate resolves the key to an identity through its live bindings, falling
// back to the key itself, then checks that identity against the family and community rosters. For
// the scope "self" it writes the identity into the caller's target. Refusals are logged as
// warnings and failed directory reads come back as store errors, so the fixture swaps in a sink
// that records events and puts the old one back afterwards.
class CapturingSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    // The lock covers appending; the tests read events directly once the call under test has
    // returned.
    std::lock_guard lock(mu_);
    events.push_back(event);
  }
  std::vector<log::Event> events;

 private:
  std::mutex mu_;
};

class WriteScope : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    // A skip or fatal failure in the base set-up returns here instead of ending this function, so
    // it has to stop by itself before it writes keys.
    if (IsSkipped() || HasFatalFailure()) return;
    sink_ = std::make_shared<CapturingSink>();
    previous_ = log::set_sink(sink_);
    // User-role keys: the community admission asks nothing more of them.
    for (const char* k : {"writer", "id1", "id2", "f1", "f2", "c1"}) put_key(k, "user");
  }
  void TearDown() override {
    // The sink is shared by the whole process, so without this the events of later tests would
    // still land in this one's recorder.
    log::set_sink(previous_);
    GroupTest::TearDown();
  }

  // Builds a new gate on each call. A gate keeps the admission it has built, so tests that change
  // rows between two checks need a fresh one to see the change.
  WriteScopeGate gate(std::string writer = "writer") { return WriteScopeGate(dir_, std::move(writer)); }

  // The token of a scope refusal, or "" when the call did not fail that way.
  static std::string refusal(const Result<void, errors::IngestError>& r) {
    if (r || r.error().kind() != "write_scope_refused" || !r.error().inner()) return "";
    return std::string(r.error().inner()->token());
  }

  // The first statement is for SQLite, the second for PostgreSQL, where CASCADE also removes the
  // objects that depend on the table.
  void drop(const std::string& table) { exec("DROP TABLE " + table, "DROP TABLE quarnvorn." + table + " CASCADE"); }

  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

TEST_P(WriteScope, SelfTargetBecomesTheWritersIdentity) {
  put_binding("id1", "writer", "2026-01-01T00:00:00Z");
  // A target given by the caller is overwritten under "self", not compared or refused.
  std::optional<std::string> target = "someone-else";
  ASSERT_TRUE(gate().apply("self", target));
  EXPECT_EQ(target, std::optional<std::string>("id1"));
  // A key with no binding is its own identity.
  std::optional<std::string> none;
  ASSERT_TRUE(gate("id2").apply("self", none));
  EXPECT_EQ(none, std::optional<std::string>("id2"));
}

TEST_P(WriteScope, FamilyAndCommunityAdmitOnlyTheirOwnTargets) {
  put_binding("id1", "writer", "2026-01-01T00:00:00Z");
  must_put(family("f1", {"id1"}));
  must_put(community("c1", {"id1"}));
  auto g = gate();
  struct Case {
    const char* scope;
    std::optional<std::string> target;
    const char* token;  // "" = admitted
  };
  const Case cases[] = {
      {"family", "f1", ""},
      {"community", "c1", ""},
      {"family", std::nullopt, "scope_no_family_membership"},
      {"family", "c1", "scope_no_family_membership"},  // a community is not a family
      {"family", "F1", "scope_no_family_membership"},  // letter case counts
      {"community", "f1", "scope_no_community_membership"},
      {"family", "f2", "scope_no_family_membership"},
      {"federation", "anything", ""},
      {"Self", std::nullopt, ""},  // no check here; the insert refuses it
  };
  for (const auto& c : cases) {
    // apply takes the target by reference and may rewrite it, so each case works on a copy and the
    // original stays available for the comparison below.
    auto target = c.target;
    auto r = g.apply(c.scope, target);
    EXPECT_EQ(refusal(r), c.token) << c.scope << " " << c.target.value_or("-");
    if (*c.token == '\0') {
      EXPECT_TRUE(r) << c.scope << ": " << r.error().display();
      EXPECT_EQ(target, c.target);
    }
  }
}

TEST_P(WriteScope, RefusalLogsTheWarning) {
  std::optional<std::string> target = "f9";
  auto r = gate().apply("family", target);
  ASSERT_EQ(refusal(r), "scope_no_family_membership");
  // One refused call must give exactly one event, so a second warning for the same refusal would
  // fail here.
  ASSERT_EQ(sink_->events.size(), 1u);
  const auto& e = sink_->events[0];
  EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(e.target, "quarn_dizoziz::ingest");
  EXPECT_EQ(e.message, "quarn-persist: write-path cohort_scope refused (AV-45)");
  ASSERT_EQ(e.fields.size(), 5u);
  EXPECT_EQ(*e.field("metric"), "dizoziz_refused_write_scope_total");
  EXPECT_EQ(*e.field("write_path"), "trace_ingest");
  EXPECT_EQ(*e.field("scope"), "family");
  EXPECT_EQ(*e.field("reason"), "scope_no_family_membership");
  // The target is logged in a wrapped, quoted form, not as the bare text f9.
  EXPECT_EQ(*e.field("target"), "Some(\"f9\")");
}

TEST_P(WriteScope, KeyWithoutBindingIsSearchedAsItself) {
  must_put(family("f1", {"writer"}));
  must_put(family("f2", {"id1"}));
  std::optional<std::string> f1 = "f1", f2 = "f2";
  auto g = gate();
  EXPECT_TRUE(g.apply("family", f1));
  EXPECT_EQ(refusal(g.apply("family", f2)), "scope_no_family_membership");
}

TEST_P(WriteScope, RevokedMembershipNoLongerAdmits) {
  put_binding("id1", "writer", "2026-01-01T00:00:00Z");
  must_put(family("f1", {"id1"}));
  // The removal takes effect on 2026-03-01, after the member joined; the member's original row
  // stays and the revocation outweighs it.
  federation::FamilyMembershipRevocation removal{"f1", "id1", ts("2026-03-01T00:00:00Z"), ts("2026-03-01T00:00:00Z"),
                                     std::nullopt, {}, ""};
  ASSERT_TRUE(dir().put_family_membership_revocation(removal));
  std::optional<std::string> target = "f1";
  EXPECT_EQ(refusal(gate().apply("family", target)), "scope_no_family_membership");
}

TEST_P(WriteScope, OnlyLiveBindingsSpeakForAnIdentity) {
  must_put(family("f1", {"id1"}));
  put_key("expired");
  put_key("revoked");
  // This binding ended on its own valid_until, while the next one has no end and is cut off by a
  // revocation; both must count as dead.
  put_binding("id1", "expired", "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z");
  put_binding("id1", "revoked", "2026-01-01T00:00:00Z");
  revoke_binding("id1", "revoked", "2026-02-01T00:00:00Z");
  for (const char* key : {"expired", "revoked"}) {
    std::optional<std::string> target = "f1";
    EXPECT_EQ(refusal(gate(key).apply("family", target)), "scope_no_family_membership") << key;
    // With no live binding the key becomes its own identity, so "self" yields the key and not id1.
    std::optional<std::string> self;
    ASSERT_TRUE(gate(key).apply("self", self));
    EXPECT_EQ(self, std::optional<std::string>(key));
  }
}

TEST_P(WriteScope, KeyBoundToTwoLiveIdentitiesSpeaksForNone) {
  must_put(family("f1", {"id1"}));
  put_binding("id1", "writer", "2026-01-01T00:00:00Z");
  // The later start of this binding does not make it win; two live identities are ambiguous and
  // the key stands for itself.
  put_binding("id2", "writer", "2026-01-02T00:00:00Z");
  std::optional<std::string> self;
  ASSERT_TRUE(gate().apply("self", self));
  EXPECT_EQ(self, std::optional<std::string>("writer"));
  std::optional<std::string> target = "f1";
  EXPECT_EQ(refusal(gate().apply("family", target)), "scope_no_family_membership");
  // With one of the two expired, the other speaks for the key again.
  exec("UPDATE federation_identity_occurrences SET valid_until = '2026-01-03T00:00:00+00:00' "
       "WHERE identity_key_id = 'id2'",
       "UPDATE quarnvorn.federation_identity_occurrences SET valid_until = '2026-01-03T00:00:00Z' "
       "WHERE identity_key_id = 'id2'");
  // This is a new gate, so it reads the changed bindings: id1 is the one live identity left, and
  // it is a member of f1.
  EXPECT_TRUE(gate().apply("family", target));
}

TEST_P(WriteScope, AdmissionIsBuiltOncePerGate) {
  must_put(family("f1", {"writer"}));
  auto g = gate();
  std::optional<std::string> target = "f1";
  ASSERT_TRUE(g.apply("family", target));
  // The rosters are no longer read: the second row is decided by the admission already built.
  drop("federation_families");
  // The first call asked about a family, yet the community roster must have been read with it,
  // since the community check below still works without its table.
  drop("federation_communities");
  EXPECT_TRUE(g.apply("family", target));
  // Had the gate gone back to the dropped table, the result would be a store error and refusal
  // would give "" instead of this token.
  EXPECT_EQ(refusal(g.apply("community", target)), "scope_no_community_membership");
}

TEST_P(WriteScope, DirectoryFailuresAreStoreErrorsWithTheirStep) {
  struct Case {
    const char* table;
    const char* scope;
    const char* prefix;
  };
  // Dropped tables stay dropped, so the order matters. In the second case both rosters are gone
  // and the family step is the one reported, which shows that it runs before the community step.
  const Case cases[] = {
      {"federation_communities", "community", "backend: admission_community_key_ids: "},
      {"federation_families", "family", "backend: admission_family_key_ids: "},
      {"federation_identity_occurrence_revocations", "self", "backend: resolve_identity_for_occurrence: "},
  };
  put_binding("id1", "writer", "2026-01-01T00:00:00Z");
  for (const auto& c : cases) {
    drop(c.table);
    std::optional<std::string> target = "x";
    auto r = gate().apply(c.scope, target);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().kind(), "store_backend") << c.table;
    ASSERT_NE(r.error().inner(), nullptr);
    EXPECT_TRUE(r.error().inner()->display().starts_with(c.prefix)) << r.error().display();
    // A directory failure is not a refusal, so no refusal warning may be logged for it.
    EXPECT_TRUE(sink_->events.empty());
  }
}

QUARN_BOTH_BACKENDS(WriteScope);

}  // namespace
}  // namespace quarn::ingest
