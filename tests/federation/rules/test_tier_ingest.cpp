// The order of the tier-ingest chain and the refusal log of the write-path scope check.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "fake_directory.hpp"
#include "federation/rules/tier_ingest.hpp"
#include "util/log.hpp"

namespace quarn::federation::rules {
namespace {

using testing::attestation;
using testing::FakeDirectory;
using testing::key;

// Log sink that keeps events in memory so a test can inspect them. It takes no lock, so it suits
// tests that log from one thread.
class CaptureSink : public log::Sink {
 public:
  // Cleared by a test to act as a logger with WARN turned off.
  bool warn_enabled = true;
  std::vector<log::Event> events;
  // Warn is the least severe level let through, and clearing warn_enabled shuts off every level,
  // not just Warn.
  bool enabled(log::Level level, std::string_view) const override {
    return warn_enabled && level <= log::Level::Warn;
  }
  // Stores a copy, because the reference is only good for the duration of the call.
  void write(const log::Event& e) override { events.push_back(e); }
};

// Swaps the process-wide sink for the life of one test. The destructor puts the old one back even
// when an ASSERT leaves the test early, so captured state does not leak into later tests.
struct SinkGuard {
  // Must stay declared before previous: members are initialised in declaration order, and the next
  // line hands this sink over.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> previous = log::set_sink(sink);
  ~SinkGuard() { log::set_sink(previous); }
};

// The envelope's dimension "harm" would be refused too, so an error about the key shows that the
// key lookup comes first.
TEST(TierIngest, MissingAttestingKeyStopsBeforeDimensionRules) {
  FakeDirectory dir;
  auto a = attestation("a1", "ghost", "x", "scores", R"({"dimension":"harm"})", "2026-01-01T00:00:00Z");
  auto r = admit_federation_attestation(dir, a, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: attesting_key_id ghost does not exist in federation_keys");
  // Makes the lookup itself fail. An absent key is an invalid argument, while a failing store
  // stays a backend error, with a prefix saying what was being looked up.
  dir.fail_on.emplace("lookup_public_key", FederationError::backend("lookup federation_keys: gone"));
  auto b = admit_federation_attestation(dir, a, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "backend: lookup attesting identity_type: lookup federation_keys: gone");
}

// Each hook notes its name and succeeds, so the recorded list is exactly the set of steps called,
// in order. Hooks are optional: other tests here pass an empty set.
TEST(TierIngest, StepsRunInOrder) {
  FakeDirectory dir;
  // Without this key the chain would stop before reaching any hook.
  dir.keys = {key("k1", "agent")};
  std::vector<std::string> order;
  TierIngestSteps steps;
  steps.trust_gate = [&](const Attestation&) -> Result<void, FederationError> {
    order.push_back("trust");
    return {};
  };
  steps.duplicate_check = [&](const Attestation&) -> Result<void, FederationError> {
    order.push_back("duplicate");
    return {};
  };
  steps.axis_schema = [&](const Attestation&) -> Result<void, FederationError> {
    order.push_back("axis");
    return {};
  };
  steps.moderation = [&](const Attestation&) -> Result<void, FederationError> {
    order.push_back("moderation");
    return {};
  };
  steps.verify_federation = [&](const Attestation&) -> Result<void, FederationError> {
    order.push_back("verify");
    return {};
  };
  auto scores = attestation("a1", "k1", "x", "scores", R"({"dimension":"helpfulness:v2"})", "2026-01-01T00:00:00Z");
  auto r = admit_federation_attestation(dir, scores, steps);
  ASSERT_TRUE(r) << r.error().display();
  // The result is an optional inside a Result: success with no value, because this is not a
  // withdrawal.
  EXPECT_FALSE(*r);
  // The duplicate check is absent from the list, so it is not run for this scores attestation.
  EXPECT_EQ(order, (std::vector<std::string>{"trust", "axis", "moderation", "verify"}));

  // Emptied so the second run is judged by itself.
  order.clear();
  auto recants = attestation("a2", "k1", "x", "recants", R"({})", "2026-01-01T00:00:00Z");
  // A local recants gets the duplicate check but neither the axis schema nor the federation
  // verification.
  recants.tier = "local";
  ASSERT_TRUE(admit_federation_attestation(dir, recants, steps));
  EXPECT_EQ(order, (std::vector<std::string>{"trust", "duplicate", "moderation"}));
}

// One attestation starts with several faults, and each step repairs the one just reported, so the
// next refusal in the chain shows through.
TEST(TierIngest, RefusalsInPipelineOrder) {
  FakeDirectory dir;
  dir.keys = {key("k1", "agent")};
  // Dimension before consent and cohort scope.
  auto a = attestation("a1", "k1", "x", "scores", R"({"dimension":"helpfulness","subject_kind":"consent_record"})",
                       "2026-01-01T00:00:00Z");
  // Wrong from the start, yet reported only third, after the dimension and consent faults are
  // gone.
  a.cohort_scope = "nope";
  EXPECT_EQ(admit_federation_attestation(dir, a, {}).error().kind(), "federation_dimension_rejected");
  // The dimension is now valid, but the consent record still has no subject_key_id.
  a.attestation_envelope = testing::js(R"({"dimension":"helpfulness:v1","subject_kind":"consent_record"})");
  EXPECT_EQ(admit_federation_attestation(dir, a, {}).error().kind(), "federation_invalid_argument");
  a.attestation_envelope = testing::js(R"({"dimension":"helpfulness:v1"})");
  EXPECT_EQ(admit_federation_attestation(dir, a, {}).error().kind(), "federation_cohort_scope_rejected");
  // The attestation path passes no target, so family scope is refused by the write-scope check.
  a.cohort_scope = "family";
  EXPECT_EQ(admit_federation_attestation(dir, a, {}).error().kind(), "federation_write_scope_refused");
}

TEST(TierIngest, WithdrawsRuleIsReturned) {
  FakeDirectory dir;
  dir.keys = {key("prod", "agent")};
  // The target must already be in the directory and comes from the same key as the withdrawal
  // below.
  dir.attestations = {attestation("t1", "prod", "x", "scores", R"({})", "2026-01-01T00:00:00Z")};
  auto w = attestation("w1", "prod", "x", "withdraws", R"({"references_attestation_id":"t1"})",
                       "2026-01-02T00:00:00Z");
  auto r = admit_federation_attestation(dir, w, {});
  ASSERT_TRUE(r) << r.error().display();
  // For a withdrawal the chain returns which rule admitted it; here the producer withdraws its own
  // attestation, which gives 1.
  EXPECT_EQ(*r, std::optional<std::uint8_t>(1));
}

TEST(TierIngest, LocalChain) {
  FakeDirectory dir;
  dir.keys = {key("k1", "agent")};
  // Shows that the caller's rule is really called on the accepted path. It is read straight after
  // the first call, and the later calls check only their error kinds.
  bool local_rule_ran = false;
  auto rule = [&]() -> Result<void, FederationError> {
    local_rule_ran = true;
    return {};
  };
  EXPECT_TRUE(admit_local_attestation(dir, "k1", "scores", testing::js(R"({"dimension":"a:v1"})"), "self", rule));
  EXPECT_TRUE(local_rule_ran);
  // Only the capital letter differs from the accepted call above, so the scope token is what
  // causes the refusal.
  EXPECT_EQ(admit_local_attestation(dir, "k1", "scores", testing::js(R"({"dimension":"a:v1"})"), "Self", rule)
                .error()
                .kind(),
            "federation_cohort_scope_rejected");
  EXPECT_EQ(admit_local_attestation(dir, "k1", "scores", testing::js(R"({"dimension":"a"})"), "self", rule)
                .error()
                .kind(),
            "federation_dimension_rejected");
}

TEST(WriteScopeLog, RefusalEmitsOneWarnEvent) {
  // Has to come before the check, otherwise the event would go to the sink installed earlier.
  SinkGuard guard;
  FakeDirectory dir;
  // The quote inside the target is deliberate: it shows that the logged value is escaped. The
  // directory is empty, so no family membership can be found.
  auto r = check_write_scope_at(dir, "w", "put_attestation", "family", std::string_view("f\"1"),
                                testing::ts("2026-01-01T00:00:00Z"));
  ASSERT_FALSE(r);
  // ASSERT guards the index on the next line, and an exact count of 1 also catches a refusal that
  // is logged twice.
  ASSERT_EQ(guard.sink->events.size(), 1u);
  const auto& e = guard.sink->events[0];
  // This is the event's own target, separate from the field named "target" checked further down.
  EXPECT_EQ(e.target, "quarn_dizoziz::federation");
  EXPECT_EQ(e.message, "quarn-persist: write-path cohort_scope refused (AV-45)");
  EXPECT_EQ(*e.field("metric"), "dizoziz_refused_write_scope_total");
  EXPECT_EQ(*e.field("write_path"), "put_attestation");
  EXPECT_EQ(*e.field("scope"), "family");
  EXPECT_EQ(*e.field("reason"), "scope_no_family_membership");
  // The field is written as Some("...") with the inner quote escaped, and a missing target is
  // written as None.
  EXPECT_EQ(*e.field("target"), "Some(\"f\\\"1\")");

  // Ends the use of e, which refers into this vector; the checks below index the list afresh.
  guard.sink->events.clear();
  ASSERT_FALSE(check_write_scope_at(dir, "w", "p", "", std::nullopt, testing::ts("2026-01-01T00:00:00Z")));
  ASSERT_EQ(guard.sink->events.size(), 1u);
  EXPECT_EQ(*guard.sink->events[0].field("target"), "None");
  EXPECT_EQ(*guard.sink->events[0].field("reason"), "scope_invalid_cohort_scope");

  // With WARN off the same error comes back, without an event.
  guard.sink->warn_enabled = false;
  // Cleared so that the final emptiness check covers only the call below.
  guard.sink->events.clear();
  auto quiet = check_write_scope_at(dir, "w", "p", "", std::nullopt, testing::ts("2026-01-01T00:00:00Z"));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind(), "federation_write_scope_refused");
  EXPECT_TRUE(guard.sink->events.empty());
}

}  // namespace
}  // namespace quarn::federation::rules
