// Federation key registration: what every key write checks before storage, the hardware evidence
// of tovrel-holder keys, the registration gate, the envelope checks that stand before any write of
// a signed key record, post-quantum completion and the cold-path signing rule.
//
// All of it is written against FederationDirectory, so both backends run the same rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/enums.hpp"
#include "federation/directory/directory.hpp"
#include "quarn/crypto/bytes.hpp"

namespace quarn::keyring {
class PqcSigner;
}

namespace quarn::federation {

// ---- hardware evidence of tovrel-holder keys ----------------------------------------------------

struct AttestationEvidencePolicy {
  std::set<errors::HardwareType> accepted_hardware_types;
  Duration max_nonce_age;
  // Eleven hardware kinds (not SoftwareOnly, not ExternalSecureElement), nonces up to 24 hours old.
  static AttestationEvidencePolicy defaults();
};

// The policy a directory instance holds for its lifetime. Writers take a shared snapshot and run
// the admission on it without holding the lock.
class EvidencePolicyCell {
 public:
  EvidencePolicyCell() : policy_(std::make_shared<const AttestationEvidencePolicy>(AttestationEvidencePolicy::defaults())) {}
  std::shared_ptr<const AttestationEvidencePolicy> snapshot() const {
    std::shared_lock lock(mutex_);
    return policy_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const AttestationEvidencePolicy> policy_;
};

// A capture time further ahead of `now` than this is refused: a nonce cannot come from the future.
inline constexpr std::int64_t kNonceClockSkewSeconds = 300;

// Admits or refuses the evidence of a "tovrel_holder" key. Pure.
DirResult<void> admit_attestation_evidence(const AttestationEvidencePolicy& policy, std::string_view key_id,
                                           const std::optional<json::Value>& evidence, Timestamp now);

// Text arguments that storage cannot hold: PostgreSQL cuts a text parameter at U+0000, so a call on
// "k\0x" would act on "k". Refused alike on both backends.
DirResult<void> refuse_nul(std::string_view argument, std::string_view text);

// A key id, Ed25519 public key, identity type or ref, or signer key id longer than the one limit of
// key texts (store/common/key_text.hpp), which the key row indexes:
// federation_invalid_argument "<member> is longer than 512 bytes (got N)".
DirResult<void> refuse_long_key_texts(const KeyRecord& record);

// ---- the key write -------------------------------------------------------------------------------

// A record that passed the write's own checks, with its row hash computed and the content hash
// decoded to the bytes the column keeps.
struct PreparedKeyRow {
  KeyRecord record;
  crypto::Bytes content_hash;
};

// The checks of the key write that come before storage, in their order: empty key id, key texts
// over the limit (refuse_long_key_texts), NUL in any
// text, evidence admission (tovrel holders only), row hash, hexadecimal content hash, algorithm.
// `hex_and_algorithm` false stops after the row hash (the PostgreSQL body checks those two after
// its pool checkout).
DirResult<PreparedKeyRow> prepare_key_write(KeyRecord record, const AttestationEvidencePolicy& policy, Timestamp now,
                                            bool hex_and_algorithm = true);
DirResult<crypto::Bytes> decode_content_hash(std::string_view hex);
DirResult<void> check_algorithm(std::string_view algorithm);

// ---- envelope checks of signed key records -------------------------------------------------------

// The record's members that its registration envelope also carries (key_id, the public keys,
// identity, roles, validity) must say the same as the envelope: only the envelope is signed.
DirResult<void> check_envelope_agreement(const KeyRecord& record);

// The signed bytes of an envelope in either canonical form (RFC 8785 or the system's own):
// both encode one signed value, so a signature over either is accepted.
struct EnvelopeForms {
  std::string jcs;
  std::string canonical;
};
DirResult<EnvelopeForms> envelope_forms(const json::Value& envelope);

// Verifies a signed key record before the Python key write stores it: content hash, envelope
// agreement, then the Ed25519 signature over the envelope (and the ML-DSA-65 half when present),
// the signer chosen as the gate chooses it and refused when revoked or expired. A record without
// its post-quantum half is accepted (hybrid-pending).
DirResult<void> verify_key_record_for_write(FederationDirectory& directory, const KeyRecord& record, Timestamp now);

// The registration gate: the strict hybrid check of a fully signed record, then the key write.
DirResult<void> register_federation_key(FederationDirectory& directory, KeyRecord record, Timestamp now);

// ---- post-quantum completion ---------------------------------------------------------------------

// Decodes the ML-DSA-65 key and signature strictly and verifies the signature over the row's
// envelope bytes (either canonical form) followed by its Ed25519 signature.
DirResult<void> verify_key_pqc_completion(const KeyRecord& row, std::string_view pubkey_ml_dsa_65_base64,
                                          std::string_view scrub_signature_pqc);

// The key record as completed: post-quantum texts set, completion instant stamped (whole
// microseconds), row hash recomputed.
DirResult<KeyRecord> completed_key_record(KeyRecord row, std::string_view pubkey_ml_dsa_65_base64,
                                          std::string_view scrub_signature_pqc, Timestamp completed_at);

// The completing update of one key row: post-quantum key and signature, completion instant, new row
// hash, guarded by "still pending" and "no ML-DSA-65 key yet, or this one". Answers the number of
// rows changed.
using KeyPqcUpdate = std::function<DirResult<std::int64_t>(const KeyRecord& completed)>;

// Post-quantum completion of a stored key: refuses NUL in any argument, a missing row
// ("invalid_argument"), a row already complete and a row that carries another ML-DSA-65 key
// ("federation_conflict"), verifies the pair as verify_key_pqc_completion does, then runs `update`
// with the row completed at `now`; no row changed means another writer completed it first
// ("federation_conflict"). A row holding this key with a signature that verifies keeps its
// signature: only the completion instant (and the row hash) change.
DirResult<void> attach_key_pqc(FederationDirectory& directory, std::string_view key_id,
                               std::string_view pubkey_ml_dsa_65_base64, std::string_view scrub_signature_pqc,
                               Timestamp now, const KeyPqcUpdate& update);

struct PqcHalf {
  std::string pubkey_ml_dsa_65_base64;
  std::string scrub_signature_pqc;
};

// The cold-path signing rule: ML-DSA-65 over the system's canonical envelope bytes followed by the
// decoded Ed25519 signature. Errors: "classical_sig base64 decode: {}", "sign: {}", "public_key: {}".
Result<PqcHalf, std::string> cold_path_pqc_sign(const keyring::PqcSigner& signer, const json::Value& envelope,
                                                std::string_view scrub_signature_classical);

// The cold path for one written row: sign, then complete through the directory; a failure is only
// logged. `local_key_id` is the engine's own identity: a row of any other key is left alone, since
// our post-quantum key must never be attached to a peer's key.
void cold_path_complete_key(FederationDirectory& directory, const keyring::PqcSigner& signer,
                            std::string_view local_key_id, std::string_view key_id, const json::Value& envelope,
                            std::string_view scrub_signature_classical);

}  // namespace quarn::federation
