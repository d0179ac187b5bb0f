/*
 * Decides whether a key's trust score admits a replicated write. admission_gate_check holds the
 * whole decision; the blob and directory versions call it and only translate a refusal into their
 * own error type, keeping a low score apart from a scorer that failed. No state is kept here, so
 * the answer depends on the gate passed in and on what its scorer returns.
 */
#include "federation/replication/admission_gate.hpp"

#include "util/fmt.hpp"

namespace quarn::federation::replication {

std::string TrustScoringError::display() const {
  return (kind == Kind::KeyIdNotFound ? "key_id not found: " : "backend: ") + message;
}

Result<void, AdmissionError> admission_gate_check(const AdmissionGate& gate, std::string_view key_id) {
  if (gate.threshold <= 0.0) return {};
  // Stays 0.0 when the gate has no scorer or the scorer does not know the key. Past the test above
  // that cannot reach the threshold: with 0.5, 0.0 >= 0.5 is false and the key is refused.
  double score = 0.0;
  if (gate.scorer) {
    auto scored = gate.scorer->score(key_id, gate.score_kind);
    if (scored) {
      score = *scored;
    } else if (scored.error().kind == TrustScoringError::Kind::Backend) {
      return fail(AdmissionError(std::move(scored.error())));
    }
  }
  if (score >= gate.threshold) return {};
  return fail(AdmissionError(BelowThreshold{std::string(key_id), score, gate.threshold}));
}

Result<void, errors::BlobError> admission_gate_check_blob(const AdmissionGate& gate, std::string_view key_id) {
  auto ok = admission_gate_check(gate, key_id);
  if (ok) return {};
  if (auto* below = std::get_if<BelowThreshold>(&ok.error())) {
    return fail(errors::BlobError::trust_below_threshold(std::move(below->key_id), below->score, below->threshold));
  }
  return fail(errors::BlobError::backend("trust_scoring: " + std::get<TrustScoringError>(ok.error()).display()));
}

Result<void, errors::FederationError> admission_gate_check_federation(const AdmissionGate& gate,
                                                                      std::string_view key_id) {
  auto ok = admission_gate_check(gate, key_id);
  if (ok) return {};
  if (auto* below = std::get_if<BelowThreshold>(&ok.error())) {
    return fail(
        errors::FederationError::trust_below_threshold(std::move(below->key_id), below->score, below->threshold));
  }
  return fail(
      errors::FederationError::backend("trust_scoring: " + std::get<TrustScoringError>(ok.error()).display()));
}

}  // namespace quarn::federation::replication
