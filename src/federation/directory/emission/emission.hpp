// Emission: a federation-tier attestation signed by this engine's own hybrid identity and stored
// through the directory's put_attestation, which admits it like any attestation from outside.
//
// The envelope is signed over its RFC 8785 bytes (Ed25519 over the bytes; ML-DSA-65 over the bytes
// followed by the Ed25519 signature), its SHA-256 is the content hash, and the row names the
// signer's derived federation key id as attesting and scrub key, never a caller's id. The row is
// born complete: asserted_at, scrub_timestamp and pqc_completed_at are one reading of the clock.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "json/record.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/hybrid.hpp"

namespace quarn::store {
class SqliteBackend;
namespace pg {
class PostgresBackend;
}
}  // namespace quarn::store

namespace quarn::federation {

// What the caller asks to be attested.
struct EmitAttestationInput {
  std::string attestation_type;
  std::optional<std::string> attested_key_id;  // none: the emitter attests about itself
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = "federation";  // empty: "federation"
  std::optional<Timestamp> expires_at;
  std::optional<double> weight;
  bool operator==(const EmitAttestationInput&) const = default;
};

// The record from its JSON object (members in any order, unknown ones ignored, repeats refused) or
// array (three to seven values in declaration order). The error is the reader's description.
Result<EmitAttestationInput, std::string> emit_input_from_json(std::string_view text);

// A fixed-type input: the type and envelope, nothing else set.
EmitAttestationInput federation_emit_input(std::string attestation_type, json::Value envelope);

// A version-4 UUID from the operating system's random source, as lower-case hyphenated text. A
// source that cannot deliver throws (a caught panic at the binding): no id can be made up.
std::string new_attestation_id();

// The hybrid signature over the canonical bytes, or the signer's failure text.
using EmitSign = std::function<Result<keyring::HybridSignature, std::string>(crypto::ByteView)>;

// Who emits: the derived federation key id and its signer. A signing failure is reported as
// "<sign_context> sign_hybrid: <text><sign_note>"; the local signer's emissions add the note that a
// federation-tier emit needs the hybrid signer, the engine's composed identity adds none.
struct Emitter {
  std::string key_id;
  EmitSign sign;
  std::string_view sign_context = "emit_attestation";
  std::string_view sign_note = kHybridSignerNote;

  static constexpr std::string_view kHybridSignerNote =
      " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer (QD 5.3.2.4.3.1)";
};

// The row an emission stores: the envelope's canonical bytes signed by the emitter, the content
// hash, a new id, the emitter as attesting and scrub key, one reading of the clock. Nothing is
// stored.
DirResult<Attestation> signed_emission_row(const EmitAttestationInput& input, const Emitter& emitter);

// Canonical bytes, signature, row, put_attestation; the new attestation_id. Nothing is stored when
// a step before the store fails. When put_attestation stores nothing because the emitter already
// holds an equal retraction (same type, same reference), the id of that stored retraction is
// returned, so the answer always names a row.
DirResult<std::string> emit_federation_attestation(FederationDirectory& dir, const EmitAttestationInput& input,
                                                   const Emitter& emitter);

// A grant from the emitter to `delegate_key_id`.
DirResult<std::string> emit_delegates_to(FederationDirectory& dir, const Emitter& emitter,
                                         std::span<const std::string> scopes, std::string_view delegate_key_id,
                                         bool sub_delegation);

// The emitter's withdrawal of its grant `target_attestation_id` to `delegate_key_id`. Before
// anything is signed: the target must be UUID text, and a stored target must be a `delegates_to`
// from the emitter to that delegate ("federation_invalid_argument" otherwise). A target id that
// names no stored row is emitted all the same.
DirResult<std::string> emit_withdraws(FederationDirectory& dir, const Emitter& emitter,
                                      std::string_view target_attestation_id, std::string_view delegate_key_id);


}  // namespace quarn::federation

// Read by emit_input_from_json.
template <>
struct quarn::json::Describe<quarn::federation::EmitAttestationInput> {
  using T = quarn::federation::EmitAttestationInput;
  static constexpr auto def = json::record<T>(
      "EmitAttestationInput", json::field("attestation_type", &T::attestation_type),
      json::field("attested_key_id", &T::attested_key_id),
      json::field("attestation_envelope", &T::attestation_envelope),
      json::field("subject_key_ids", &T::subject_key_ids, json::kDefault),
      json::field("cohort_scope", &T::cohort_scope, json::kDefault), json::field("expires_at", &T::expires_at),
      json::field("weight", &T::weight));
};
