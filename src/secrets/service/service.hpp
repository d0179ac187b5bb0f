// SecretsService: the claim of a detected value, the store of a secret an agent detected itself,
// and detection over incoming text. The filter catalogue is the detection store's
// (service/store.hpp).
//
// A composition over the stores, running no SQL of its own: the detection store's members
// (service/store.hpp) and the secrets storage's active-key lookup and access-log writer
// (storage/store.hpp), each run on the engine's backend through engine::with_store. Detection is
// written over the catalogue read and the claim, so it is the same on both backends.
//
// Deduplication: every claimed plaintext is keyed by content_hmac, the HMAC-SHA-256 of its UTF-8
// bytes under the active master key, unique in the secrets table. Of several concurrent claims of
// one plaintext, by detection or by an agent, exactly one stores the row; every other one answers
// "already claimed" with that row, never an error. Content stored already is found by its digest
// before any key derivation; only new content is sealed.
//
// Plaintexts never reach a log event, an error text or an access-log row. Text bound for a text
// column (and the catalogue) is refused with InvalidArgument "{name} contains U+0000" before any
// storage work; a plaintext is sealed to bytes and may hold U+0000.
#pragma once

#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "secrets/service/records.hpp"

namespace quarn::secrets {

// The log target of detection's DEBUG events.
inline constexpr std::string_view kServiceLogTarget = "quarn_dizoziz::secrets::service";

class SecretsService {
 public:
  // The backend outlives the service.
  explicit SecretsService(const engine::BackendDispatch& backend) : backend_(backend) {}

  // Stores `value` under a fresh UUID with the pattern "manual", unless its content_hmac is stored
  // already. One access-log row: "try_claim_secret stored: {description}" or
  // "try_claim_secret already_claimed: {description}"; a failed INSERT logs a failure row.
  Result<ClaimResult, SecretsError> try_claim_secret(std::string_view value, std::string_view description,
                                                     Sensitivity sensitivity, const std::vector<std::string>& actions,
                                                     std::string_view accessor);

  // Validates (secret_uuid required and a UUID, then value, detected_pattern, description not
  // empty), then stores the secret under the caller's UUID unless its plaintext is stored already.
  // A UUID that holds other content is refused (InvalidArgument "secret_uuid {} already in use for
  // a different plaintext", with the caller's spelling) after its failure row is logged.
  Result<ClaimResult, SecretsError> store_detected_secret(const DetectedSecret& secret, std::string_view accessor);

  // Reads and decodes the catalogue (each regex compiled once per process: CompiledPattern::shared),
  // then for each pattern in order claims every distinct value it matches in the working text
  // (placeholders written for earlier patterns included) and replaces every occurrence of the value
  // by "{SECRET:<uuid>:<description>}". Stops at the first failure; the claims made before it stay. The active key is read once, at the first claim; the claims'
  // access-log rows are written in their order, in one transaction, when the call ends.
  Result<DetectionResult, SecretsError> process_incoming_text(std::string_view text, std::string_view source_message_id,
                                                              std::string_view accessor);

 private:
  const engine::BackendDispatch& backend_;
};

}  // namespace quarn::secrets
