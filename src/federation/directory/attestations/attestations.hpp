// Federation-tier attestation ingest, written once against FederationDirectory: the argument
// checks, the tier-ingest gates in their fixed order, the content hash and hybrid signature check,
// and the hand-over of the prepared row to the backend's writer, which looks for a repeated
// reference and inserts in one locking transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "federation/directory/directory.hpp"
#include "federation/directory/types.hpp"
#include "federation/rules/tier_ingest.hpp"
#include "quarn/crypto/bytes.hpp"

namespace quarn::keyring {
class PqcSigner;
}

namespace quarn::federation {

// The lower-case hyphenated form of a UUID written in any RFC 4122 text form (hyphenated, 32 digits,
// braced, "urn:uuid:"; either letter case), or none.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// A non-finite weight, a NUL anywhere in the record's texts, a non-UUID id: refused before any
// gate ("federation_invalid_argument"). The answer is the record with its id in canonical form.
DirResult<Attestation> check_attestation_arguments(Attestation a);

// Only the envelope is signed, so the columns that restate it must agree with it: the scrub key is
// the attesting key, and every column the envelope carries as a member of the same name says the
// same ("delegates_to": its delegate_key_id is the attested key). "federation_federation_tier_unverified".
DirResult<void> check_attestation_agreement(const Attestation& a);

// The moderation gate over `dir`: a `scores` row on a moderation or reconsideration dimension is
// admitted only from a signer holding the demanded duty (rules::admit_moderation_attestation).
rules::AttestationStep moderation_step(FederationDirectory& dir);

// The content hash over the RFC 8785 bytes and the strict hybrid signature under the attesting
// key's registered keys; the key must be in force at `now` (within its window, not revoked).
// `pqc_optional` admits a row without its ML-DSA-65 half on the Ed25519 signature alone.
DirResult<void> verify_federation_attestation(FederationDirectory& dir, const Attestation& a, Timestamp now,
                                              bool pqc_optional = false);

// A row ready for the insert: id canonical, rule set, row hash computed, content hash decoded.
struct PreparedAttestation {
  Attestation row;
  crypto::Bytes content_hash;
  // The reference a recants / withdraws / supersedes row names, when a JSON string.
  std::optional<std::string> reference;
};

DirResult<PreparedAttestation> prepare_attestation_row(Attestation a, std::optional<std::uint8_t> rule);

// The backend's part: when `reference` is set, a stored row of the same type and attesting key
// naming it makes the write a no-op; otherwise the row is inserted. Both under one lock.
using AttestationWriter = std::function<DirResult<void>(const PreparedAttestation&)>;

// The whole federation-tier ingest.
// `trust_gate` is the backend's admission check, run first among the admission rules.
DirResult<void> ingest_federation_attestation(FederationDirectory& dir, const rules::AttestationStep& trust_gate,
                                              const rules::AttestationStep& axis_schema,
                                              Attestation a, const AttestationWriter& write, Timestamp now);

// The insert's failure: a foreign-key violation is the caller's ("FK constraint violated on
// attestation insert: {}"), anything else the backend's ("insert attestation: {}").
FederationError attestation_insert_failure(bool foreign_key, std::string_view text);

// ---- local tier ----------------------------------------------------------------------------------

// The local-tier rules: cohort scope "self" only, no "capacity:" dimension, no subject-side
// revocation by one of its own subjects. "federation_invalid_argument".
DirResult<void> admit_local_tier_attestation(std::string_view attestation_type, std::string_view dimension,
                                             std::string_view attesting_key_id,
                                             const std::vector<std::string>& subject_key_ids,
                                             std::string_view cohort_scope);

// A local row ready for its transaction, and the dimension its upsert replaces by.
struct PreparedLocalAttestation {
  Attestation row;
  std::string dimension;
};

// The checks of a local write in their order (dimension, local-tier rules, argument texts,
// attesting identity, dimension rules), then the unsigned row with a new id and its row hash.
DirResult<PreparedLocalAttestation> prepare_local_attestation(FederationDirectory& dir, LocalAttestationInput input,
                                                              Timestamp now);

// ---- promotion -----------------------------------------------------------------------------------

// The promoting update: the new scrub columns, tier "federation", guarded by "still local".
using AttestationPromoteUpdate = std::function<DirResult<std::int64_t>(const Attestation& promoted,
                                                                       const crypto::Bytes& content_hash)>;

// Directory-side promotion of a local row with the given signatures: false when the row is already
// federation-tier. The scrub key must be the attesting key; the promoted row passes the
// federation-tier gates and its signatures verify under the attester's registered keys (Ed25519
// alone when no post-quantum half is given) before `update` runs.
DirResult<bool> promote_local_attestation(FederationDirectory& dir, std::string_view attestation_id,
                                          std::string_view original_content_hash,
                                          std::string_view scrub_signature_classical,
                                          std::string_view scrub_signature_pqc, std::string_view scrub_key_id,
                                          Timestamp scrub_timestamp, Timestamp now,
                                          const AttestationPromoteUpdate& update);

// ---- post-quantum completion ------------------------------------------------------------------

// The completing update of one row: signature, instant, new hash, guarded by "still pending and no
// other post-quantum signature". Answers the number of rows changed.
using AttestationPqcUpdate = std::function<DirResult<std::int64_t>(const Attestation& completed)>;

// Reads the row, refuses one that is complete or carries another post-quantum signature
// ("federation_conflict": a signature the row carries is never replaced, only completed by itself)
// or is local-tier, verifies the ML-DSA-65 signature under the attester's registered key (in
// force) over the envelope's signed bytes (RFC 8785 or the system's canonical form) followed by the
// classical signature, then runs `update` with the completed row.
DirResult<void> attach_attestation_pqc(FederationDirectory& dir, std::string_view attestation_id,
                                       std::string_view scrub_signature_pqc, Timestamp now,
                                       const AttestationPqcUpdate& update);

// The cold path of one attestation stored by put_attestation: a row whose classical signature is
// this engine's (its local Ed25519 key) is signed with the local ML-DSA-65 key and completed
// through attach_attestation_pqc_signature; any other row is left alone. Failures are logged at
// WARN with the row's id and leave it pending.
void cold_path_complete_attestation(FederationDirectory& dir, const keyring::PqcSigner& signer,
                                    std::string_view local_ed25519_pubkey_b64, std::string_view attestation_id,
                                    const json::Value& envelope, std::string_view scrub_signature_classical);

// The shortest text that reads back as the same double.
std::string shortest_double_text(double d);

}  // namespace quarn::federation
