// The replication admission gate's check and its two mappings, over a scorer the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>

#include "federation/replication/admission_gate.hpp"

namespace quarn::federation::replication {
namespace {

// Scores from a table: a number, "unknown" (KeyIdNotFound) or a failure text (Backend).
class TableScorer final : public TrustScoring {
 public:
  // The table drives the outcome: an absent key gives KeyIdNotFound, an infinite entry gives a
  // Backend failure, and other entries, NaN included, are returned as the score. Calls are counted
  // before the lookup, so failing ones count too.
  Result<double, TrustScoringError> score(std::string_view key_id, std::uint8_t kind) const override {
    ++calls;
    last_kind = kind;
    auto it = scores.find(std::string(key_id));
    if (it == scores.end()) return fail(TrustScoringError{TrustScoringError::Kind::KeyIdNotFound, std::string(key_id)});
    if (std::isinf(it->second)) return fail(TrustScoringError{TrustScoringError::Kind::Backend, "scorer offline"});
    return it->second;
  }
  std::map<std::string, double> scores;
  // The counters are mutable because score() is const, yet the tests need to see whether it was
  // asked and with which kind.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> last_kind{-1};
};

// Marks a key whose scoring fails; it never reaches the gate as a number.
constexpr double kOffline = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The gate takes its own shared reference, so a test that passes a copy can still read the
// counters and edit the table afterwards.
AdmissionGate gate_of(std::shared_ptr<TableScorer> s, double threshold, std::uint8_t kind = 3) {
  return AdmissionGate{std::move(s), threshold, kind};
}

// An empty table would answer KeyIdNotFound for this key, so admission together with a zero call
// count shows that the scorer was bypassed. Negative zero compares equal to zero and takes the
// same path.
TEST(AdmissionGate, ThresholdsAtOrBelowZeroNeverAsk) {
  auto scorer = std::make_shared<TableScorer>();
  for (double t : {0.0, -0.0, -1.0}) {
    EXPECT_TRUE(admission_gate_check(gate_of(scorer, t), "unknown-key"));
  }
  EXPECT_EQ(scorer->calls.load(), 0);
}

TEST(AdmissionGate, ScoresAgainstTheThreshold) {
  auto scorer = std::make_shared<TableScorer>();
  scorer->scores = {{"half", 0.5}, {"below", 0.49}, {"nan", kNaN}, {"high", 1.0}, {"offline", kOffline}};
  struct Case {
    const char* key;
    double threshold;
    bool admitted;
    double carried_score;
  };
  // A score equal to the threshold is admitted: 0.5 at 0.5 passes, 0.49 does not. An unknown key
  // is refused with score 0.0 instead of a scoring error. NaN on either side is refused, so the
  // test has to be "score at least threshold"; asking "score below threshold" would let NaN
  // through.
  const Case cases[] = {
      {"half", 0.5, true, 0},       {"below", 0.5, false, 0.49}, {"unknown", 0.1, false, 0.0},
      {"nan", 0.1, false, kNaN},    {"high", 1.5, false, 1.0},   {"high", kNaN, false, 1.0},
      {"high", 1.0, true, 0},
  };
  for (const Case& c : cases) {
    auto r = admission_gate_check(gate_of(scorer, c.threshold), c.key);
    EXPECT_EQ(bool(r), c.admitted) << c.key << " at " << c.threshold;
    if (r) continue;
    const auto* below = std::get_if<BelowThreshold>(&r.error());
    ASSERT_NE(below, nullptr) << c.key;
    EXPECT_EQ(below->key_id, c.key);
    // NaN is not equal to itself, so it needs isnan instead of an equality check.
    if (std::isnan(c.carried_score)) {
      EXPECT_TRUE(std::isnan(below->score));
    } else {
      EXPECT_EQ(below->score, c.carried_score);
    }
  }
  EXPECT_EQ(scorer->last_kind.load(), 3);
  // A failing scorer is reported as the other alternative of the error variant, so an outage
  // cannot be mistaken for a low score.
  auto offline = admission_gate_check(gate_of(scorer, 0.1), "offline");
  ASSERT_FALSE(offline);
  ASSERT_TRUE(std::holds_alternative<TrustScoringError>(offline.error()));
  EXPECT_EQ(std::get<TrustScoringError>(offline.error()).display(), "backend: scorer offline");
}

// Both mappings start from the same gate result but produce different error types, each with its
// own token and wording. The score 0.25 and threshold 0.5 are exact in binary and print without
// rounding.
TEST(AdmissionGate, BlobAndDirectoryMappings) {
  auto scorer = std::make_shared<TableScorer>();
  scorer->scores = {{"below", 0.25}, {"offline", kOffline}};
  const AdmissionGate gate = gate_of(scorer, 0.5);

  auto blob = admission_gate_check_blob(gate, "below");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().token(), "blob_trust_below_threshold");
  EXPECT_EQ(blob.error().display(), "trust below threshold: score=0.25 threshold=0.5 key=below");
  auto blob_backend = admission_gate_check_blob(gate, "offline");
  ASSERT_FALSE(blob_backend);
  EXPECT_EQ(blob_backend.error().token(), "blob_backend");
  // Only the inner text is checked here; what the blob error puts around it is left open.
  EXPECT_NE(blob_backend.error().display().find("trust_scoring: backend: scorer offline"), std::string::npos);

  auto fed = admission_gate_check_federation(gate, "below");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().token(), "federation_trust_below_threshold");
  EXPECT_EQ(fed.error().display(), "trust score 0.25 for key_id=below is below threshold 0.5");
  auto fed_backend = admission_gate_check_federation(gate, "offline");
  ASSERT_FALSE(fed_backend);
  EXPECT_EQ(fed_backend.error().token(), "federation_backend");
  EXPECT_NE(fed_backend.error().display().find("trust_scoring: backend: scorer offline"), std::string::npos);

  // The zero threshold admits through both mappings as well, even for a key the table lacks.
  EXPECT_TRUE(admission_gate_check_blob(gate_of(scorer, 0.0), "anyone"));
  EXPECT_TRUE(admission_gate_check_federation(gate_of(scorer, 0.0), "anyone"));
}

TEST(AdmissionGate, ErrorDisplays) {
  EXPECT_EQ((TrustScoringError{TrustScoringError::Kind::KeyIdNotFound, "k"}.display()), "key_id not found: k");
  EXPECT_EQ((TrustScoringError{TrustScoringError::Kind::Backend, "down"}.display()), "backend: down");
}

}  // namespace
}  // namespace quarn::federation::replication
