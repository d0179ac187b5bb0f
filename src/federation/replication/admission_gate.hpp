// The replication admission gate: writes that replicate federation content (blob writes, the
// directory's attestation and revocation writes) can be gated on the trust score of the key that
// attests them.
//
// A gate is a scorer supplied by the embedding host, a threshold and a score kind. Each backend
// holds at most one, in its admission_gate slot (store/shared_slot.hpp); the host installs it with
// engine::set_admission_gate (engine/lifecycle.hpp). A gated write copies the gate out of the slot, checks the attesting
// key and writes nothing unless the key is admitted. With no gate installed every write goes ahead
// without scoring. Nothing is cached between checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "errors/blob.hpp"
#include "errors/federation.hpp"
#include "util/result.hpp"

namespace quarn::federation::replication {

// A scorer's failure: the key is unknown to it (which scores 0.0), or it could not answer.
struct TrustScoringError {
  enum class Kind { KeyIdNotFound, Backend } kind = Kind::Backend;
  std::string message;
  // "key_id not found: {}" / "backend: {}"
  std::string display() const;
};

// The host's trust-score provider. Called concurrently by every gated write, with no lock held.
class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  virtual Result<double, TrustScoringError> score(std::string_view key_id, std::uint8_t score_kind) const = 0;
};

struct AdmissionGate {
  std::shared_ptr<const TrustScoring> scorer;
  // The lowest score admitted; 0.0 or less admits everything without asking the scorer. Compared
  // as IEEE 754 doubles: a NaN score is below every threshold, a NaN threshold admits nothing.
  double threshold = 0.0;
  // Passed to the scorer unchanged.
  std::uint8_t score_kind = 0;
};

// A refused check: the score was below the threshold, or the scorer failed.
struct BelowThreshold {
  std::string key_id;
  double score = 0.0;
  double threshold = 0.0;
};
using AdmissionError = std::variant<BelowThreshold, TrustScoringError>;

// The check: threshold <= 0.0 admits without a call; an unknown key scores 0.0; a scorer Backend
// failure refuses; a score >= threshold admits.
Result<void, AdmissionError> admission_gate_check(const AdmissionGate& gate, std::string_view key_id);

// The check for blob writes: blob_trust_below_threshold, or blob_backend "trust_scoring: {}".
Result<void, errors::BlobError> admission_gate_check_blob(const AdmissionGate& gate, std::string_view key_id);
// The check for directory writes: federation_trust_below_threshold, or federation_backend
// "trust_scoring: {}".
Result<void, errors::FederationError> admission_gate_check_federation(const AdmissionGate& gate,
                                                                      std::string_view key_id);

// The check against whatever gate `backend` holds in its slot (admitted when none), for the
// directory's writes on either backend.
template <class Backend>
Result<void, errors::FederationError> check_directory_write(const Backend& backend, std::string_view key_id) {
  auto gate = backend.admission_gate().get();
  if (!gate) return {};
  return admission_gate_check_federation(*gate, key_id);
}

}  // namespace quarn::federation::replication
