// The node stores from C++: the admission gate a host installs in the backend's slot, and the
// moderation gate's decisions over stand-in directory rules, on both backends.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "../support/backend_fixture.hpp"
#include "federation/replication/admission_gate.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/store.hpp"
#include "store_calls.hpp"

namespace quarn::quarnnode {
namespace {

using namespace testing_calls;

using errors::FederationError;
using errors::NodeStoreError;
using federation::replication::AdmissionGate;
using federation::replication::TrustScoring;
using federation::replication::TrustScoringError;

// A scorer of the tests: one score for every key, or a failure.
class FixedScorer : public TrustScoring {
 public:
  explicit FixedScorer(double score, bool fails = false) : score_(score), fails_(fails) {}
  Result<double, TrustScoringError> score(std::string_view, std::uint8_t) const override {
    // The failure flag is tested first, so a failing scorer never gives out its score; the 0.0
    // passed along with `true` later on only fills the parameter.
    if (fails_) return fail(TrustScoringError{TrustScoringError::Kind::Backend, "scorer offline"});
    return score_;
  }

 private:
  double score_;
  bool fails_;
};

// The id is the base64 text of the public key, so an envelope or record that carries it also names
// the key its signature is checked against.
struct Author {
  crypto::Ed25519KeyPair keys;
  std::string id;
};

Author make_author() {
  auto k = crypto::ed25519_generate();
  EXPECT_TRUE(k);
  Author a{std::move(*k), {}};
  a.id = crypto::base64_encode(a.keys.public_key);
  return a;
}

// Signs the envelope in place. The author id is set and the old signature cleared before the
// signing bytes are built, so the bytes cover the final author and cannot depend on an earlier
// signature. Any field changed afterwards needs a new call.
void sign(const Author& a, ContributionEnvelope& e) {
  e.author_id = a.id;
  e.signature.ed25519.clear();
  const std::string bytes = contribution_signing_bytes(e);
  auto sig = crypto::ed25519_sign(a.keys.seed, crypto::as_bytes(bytes));
  // A gtest ASSERT returns only from the function it stands in, which must return void. On failure
  // the caller goes on with an empty signature, and the test is already marked as failed.
  ASSERT_TRUE(sig);
  e.signature.ed25519 = crypto::base64_encode(*sig);
}

// Fills every field before signing, as the last step. The payload must be valid JSON because the
// parse result is dereferenced unchecked, and `submitted_at` repeats `signed_at`, so both carry
// the same instant.
ContributionEnvelope envelope(const Author& a, std::string id, std::string subject_kind, std::string payload) {
  ContributionEnvelope e;
  e.contribution_id = std::move(id);
  e.contribution_type = ContributionType::ModerationEvent;
  e.subject = Cell{"medicine", "en", std::move(subject_kind)};
  e.payload = *json::parse(payload);
  e.signature.signed_at = *json::parse_rfc3339("2026-01-02T03:04:05Z");
  e.submitted_at = e.signature.signed_at;
  sign(a, e);
  return e;
}

// 64 characters, the length of a SHA-256 digest in hex. The same value goes into the payloads and
// is compared with what the gate passes to the rules.
const std::string kContent(64, 'a');

// `content_sha256` and `community_id` are the two fields the gate hands to the duty-holder lookup;
// the tests expect to see them again as `seen_content` and `seen_community`.
std::string takedown_payload() {
  return R"({"content_sha256":")" + kContent +
         R"(","claimant_key_id":"claimant","legal_basis":"court_order","jurisdiction":"EU","good_faith_statement":"yes",)"
         R"("claim_text":"claim","asserted_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z","community_id":"c1"})";
}

// Stand-in rules: the holders are given; a holder other than the signer admits through a chain
// when `chain` is set.
struct StandIn {
  // The tests build this aggregate by position, as in `{{a.id}, false, {}, {}, {}, {}, {}}`, so a
  // field that is moved or inserted shifts the meaning of those initialisers.
  std::set<std::string> holders;
  bool chain = false;
  std::optional<FederationError> holders_error;
  std::optional<FederationError> walk_error;
  std::string seen_content, seen_community, seen_duty;

  // Both lambdas capture `this`, so the StandIn must outlive the rules made from it and must not
  // be moved meanwhile. Recording the arguments in the object lets a test inspect, after the put,
  // what the gate asked.
  ModerationRules rules() {
    ModerationRules r;
    r.duty_holders = [this](std::string_view content, std::string_view community,
                            std::string_view duty) -> Result<std::set<std::string>, FederationError> {
      // The arguments are recorded before the error is returned, so a case whose lookup fails can
      // still check what was asked.
      seen_content = content;
      seen_community = community;
      seen_duty = duty;
      if (holders_error) return fail(*holders_error);
      return holders;
    };
    r.signer_holds_duty = [this](std::string_view signer, const std::set<std::string>& h, std::string_view duty,
                                 std::string_view target) -> Result<void, FederationError> {
      // A walk error comes before the membership test, so it is returned even for a signer who is
      // a holder.
      if (walk_error) return fail(*walk_error);
      // A chain needs somebody to start from: with `chain` set and holders `{"holder"}` any signer
      // passes, but with `chain` set and no holders the walk still refuses.
      if (h.contains(std::string(signer)) || (chain && !h.empty())) return {};
      return fail(FederationError::delegated_scope_unauthorized(std::string(signer), std::string(target),
                                                               std::string(duty)));
    };
    return r;
  }
};

class NodeStoreTest : public testing::BackendTest {
 protected:
  // Counts a single page of at most 100 items and follows no cursor, so the number is exact only
  // while a test stores no more than that. A failed listing is recorded as a test failure and
  // counted as 0.
  std::size_t stored() {
    auto page = list_contributions(backend_, ContributionsFilter{}, std::nullopt, 100);
    EXPECT_TRUE(page) << (page ? "" : page.error().display());
    return page ? page->items.size() : 0;
  }
  // Replaces whatever gate is in the slot, so one test can put the same envelope through several
  // gates in turn. The scorer is shared with the gate and lives as long as it does.
  void install(double threshold, std::shared_ptr<const TrustScoring> scorer) {
    backend_.admission_gate().replace(std::make_shared<const AdmissionGate>(AdmissionGate{std::move(scorer), threshold, 1}));
  }
  // By default there are no holders and no chain, so its walk would refuse every signer. The put
  // that succeeds with these rules therefore shows that a "proposal" subject is not held to a
  // takedown duty.
  StandIn open_gate_;
};

// One envelope meets three gates in turn: a score that is too low, a scorer that fails and a score
// that is enough. The first two must leave the store empty, or the last count would not be 1.
TEST_P(NodeStoreTest, AdmissionGateInTheSlotBindsBothBackends) {
  const Author a = make_author();
  auto e = envelope(a, "00000000-0000-4000-8000-000000000001", "proposal", "{}");
  install(0.5, std::make_shared<FixedScorer>(0.25));
  auto refused = put_contribution(backend_, open_gate_.rules(), e);
  ASSERT_FALSE(refused);
  // The whole text is compared, so the format of the numbers is fixed too: 0.25 and 0.5 without
  // trailing zeros, followed by the author's id as the key.
  EXPECT_EQ(refused.error().display(),
            "invalid argument: trust below threshold: score=0.25 threshold=0.5 key=" + a.id);
  EXPECT_EQ(stored(), 0u);

  // A scorer that cannot answer stops the write as well, but as a backend error, so a caller can
  // tell an outage from a refusal on trust.
  install(0.5, std::make_shared<FixedScorer>(0.0, true));
  auto broken = put_contribution(backend_, open_gate_.rules(), e);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), "quarnnode_backend");
  EXPECT_EQ(broken.error().display(), "backend: trust_scoring: backend: scorer offline");
  EXPECT_EQ(stored(), 0u);

  // The threshold is inclusive: a score of 2.0 against 2.0 is admitted, as only a score below the
  // threshold is refused.
  install(2.0, std::make_shared<FixedScorer>(2.0));
  ASSERT_TRUE(put_contribution(backend_, open_gate_.rules(), e));
  EXPECT_EQ(stored(), 1u);
}

// Runs the table through `put_contribution` and checks the error kind, its full text and the
// change in the number of stored rows. The duty-holder lookup must have been asked in every case,
// including those that end in an error.
TEST_P(NodeStoreTest, ModerationGateDecidesTakedownNotices) {
  const Author a = make_author();
  struct Case {
    const char* name;
    std::set<std::string> holders;
    bool chain;
    std::optional<FederationError> holders_error;
    std::optional<FederationError> walk_error;
    const char* token;  // nullptr: admitted
    std::string display;
  };
  // The literal is split after `\xC2\xA7`, the UTF-8 bytes of the section sign, because a hex
  // escape takes in every hex digit that follows it and would otherwise swallow the `11` of
  // `11.10`.
  const std::string refusal = "delegated-duty emission not admitted: signer " + a.id +
                              " holds neither the takedown duty as-self over takedown_notice nor a live "
                              "takedown-scoped delegates_to chain from an owner-bound duty-holder (ZOL \xC2\xA7" "11.10)";
  // A backend error from either rule keeps its kind and text. Any other federation error, apart
  // from the scope refusal, becomes `quarnnode_internal` with a prefix that tells whether the
  // lookup or the walk raised it.
  const Case cases[] = {
      {"as-self", {a.id}, false, {}, {}, nullptr, ""},
      {"delegated", {"holder"}, true, {}, {}, nullptr, ""},
      {"no chain", {"holder"}, false, {}, {}, "quarnnode_delegated_scope_unauthorized", refusal},
      {"no holders", {}, true, {}, {}, "quarnnode_delegated_scope_unauthorized", refusal},
      {"holders backend", {}, false, FederationError::backend("directory down"), {}, "quarnnode_backend",
       "backend: directory down"},
      {"holders other", {}, false, FederationError::invalid_argument("odd"), {}, "quarnnode_internal",
       "internal: moderation duty-holder resolution unexpected federation error: " +
           FederationError::invalid_argument("odd").display()},
      {"walk backend", {"holder"}, false, {}, FederationError::backend("walk down"), "quarnnode_backend",
       "backend: walk down"},
      {"walk other", {"holder"}, false, {}, FederationError::invalid_argument("odd"), "quarnnode_internal",
       "internal: moderation gate unexpected federation error: " + FederationError::invalid_argument("odd").display()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standin{c.holders, c.chain, c.holders_error, c.walk_error, {}, {}, {}};
    char id[40];
    // Gives each case its own id, so that no case collides with an earlier one: n = 1 ends in
    // `000000000001`. The text is 24 + 12 = 36 characters, which fits the buffer with its
    // terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
    auto e = envelope(a, id, "takedown_notice", takedown_payload());
    // Earlier admitted cases stay stored, so the count is compared with its value just before this
    // put and not with a fixed number.
    const std::size_t before = stored();
    auto r = put_contribution(backend_, standin.rules(), e);
    EXPECT_EQ(standin.seen_content, kContent);
    EXPECT_EQ(standin.seen_community, "c1");
    EXPECT_EQ(standin.seen_duty, "takedown");
    if (c.token == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_EQ(stored(), before + 1);
    } else {
      // This ends the whole test, not just the case, because the lines below read the error.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.token);
      EXPECT_EQ(r.error().display(), c.display);
      EXPECT_EQ(stored(), before);
    }
  }
}

// The counterpart of `sign` for record types that share the signature field but have their own
// signing bytes, passed in as a function. It sets no author, so the caller must fill in the
// signer's id and all other fields first.
template <class R>
void sign_record(const Author& a, R& r, std::string (*bytes)(const R&)) {
  r.signature.ed25519.clear();
  auto sig = crypto::ed25519_sign(a.keys.seed, crypto::as_bytes(bytes(r)));
  ASSERT_TRUE(sig);
  r.signature.ed25519 = crypto::base64_encode(*sig);
}

// The accuser is also the signer. `filed_at` carries a fraction of a second, so the signing bytes
// are made from a time that is not a whole second.
ModerationEvent moderation_event(const Author& a, std::string id, std::string payload) {
  ModerationEvent e;
  e.moderation_id = std::move(id);
  e.target_contributor = "contributor-7";
  e.accuser_id = a.id;
  e.payload = *json::parse(payload);
  e.filed_at = *json::parse_rfc3339("2026-01-02T03:04:05.25Z");
  e.signature.signed_at = e.filed_at;
  sign_record(a, e, &moderation_event_signing_bytes);
  return e;
}

// A slashing attestation on `moderation_id`: it is stored only when that event is.
SlashingAttestation slashing(const Author& a, std::string id, std::string moderation_id) {
  SlashingAttestation s;
  s.slashing_id = std::move(id);
  s.moderation_id = std::move(moderation_id);
  s.adjudicator_id = a.id;
  s.payload = *json::parse(R"({"outcome":"upheld"})");
  s.attested_at = *json::parse_rfc3339("2026-01-03T00:00:00Z");
  s.signature.signed_at = s.attested_at;
  sign_record(a, s, &slashing_attestation_signing_bytes);
  return s;
}

TEST_P(NodeStoreTest, ModerationEventsPassTheModerateGateBeforeTheyAreStored) {
  const Author a = make_author();
  const std::string payload = R"({"content_sha256":")" + kContent + R"(","community_id":"c1","what":"spam"})";
  // The two spellings differ only in the case of the last digit and name the same UUID. The event
  // is put under the upper-case form and later found under the lower-case one, so ids are compared
  // by value, not by spelling.
  const std::string id = "00000000-0000-4000-8000-00000000000A";
  const std::string stored_id = "00000000-0000-4000-8000-00000000000a";

  StandIn refusing{{"holder"}, false, {}, {}, {}, {}, {}};
  auto refused = put_moderation_event(backend_, refusing.rules(), moderation_event(a, id, payload));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "quarnnode_delegated_scope_unauthorized");
  EXPECT_EQ(refusing.seen_duty, "moderate");
  EXPECT_EQ(refusing.seen_content, kContent);
  EXPECT_EQ(refusing.seen_community, "c1");
  // Nothing was stored: a slashing attestation cannot name the event.
  auto orphan = put_slashing_attestation(backend_, slashing(a, "00000000-0000-4000-8000-000000000001", stored_id));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), "quarnnode_conflict");

  StandIn admitting{{a.id}, false, {}, {}, {}, {}, {}};
  ASSERT_TRUE(put_moderation_event(backend_, admitting.rules(), moderation_event(a, id, payload)));
  // Braces around the lower-case form still give the same UUID, so this counts as a duplicate and
  // not as a malformed id.
  auto again = put_moderation_event(backend_, admitting.rules(), moderation_event(a, "{" + stored_id + "}", payload));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), "quarnnode_conflict");
  // `rfind` with position 0 tests for a prefix only; the rest of the message is left open.
  EXPECT_EQ(again.error().display().rfind("conflict: put_moderation_event: ", 0), 0u) << again.error().display();
  // A payload that is not an object gives the gate no content and no community.
  StandIn bare{{a.id}, false, {}, {}, {}, {}, {}};
  ASSERT_TRUE(put_moderation_event(backend_, bare.rules(), moderation_event(a, "00000000-0000-4000-8000-00000000000b", "null")));
  EXPECT_EQ(bare.seen_content, "");
  EXPECT_EQ(bare.seen_community, "");
  // The same attestation id that was refused as an orphan is accepted now that its event exists,
  // so the earlier attempt left no row behind.
  EXPECT_TRUE(put_slashing_attestation(backend_, slashing(a, "00000000-0000-4000-8000-000000000001", stored_id)));

  // The id is parsed after the gate, the signature before it.
  StandIn counting{{a.id}, false, {}, {}, {}, {}, {}};
  auto bad_id = put_moderation_event(backend_, counting.rules(), moderation_event(a, "nope", payload));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind(), "quarnnode_invalid_argument");
  // The recorded duty proves that the gate had already run when the malformed id was refused.
  EXPECT_EQ(counting.seen_duty, "moderate");
  StandIn unseen{{a.id}, false, {}, {}, {}, {}, {}};
  auto forged = moderation_event(a, "00000000-0000-4000-8000-00000000000c", payload);
  // Changed after signing, so the signature no longer matches the record.
  forged.target_contributor = "someone-else";
  auto bad_sig = put_moderation_event(backend_, unseen.rules(), forged);
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().kind(), "quarnnode_signature");
  // Still empty: the lookup was never called, because the signature check ended the put first.
  EXPECT_EQ(unseen.seen_duty, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quarn::quarnnode
