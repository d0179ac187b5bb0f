// Hybrid verification with the signer's keys taken from the federation key directory.
//
// The directory is reached through a lookup seam (KeyLookup) so that any implementation of the key
// directory can serve it: the engine's stores over either backend, or a test's map. Only the two
// public keys and the validity window of the row take part.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/verify/hybrid.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// What verification needs of a key row.
struct DirectoryKey {
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;  // none while the key is hybrid-pending
  std::optional<json::Timestamp> valid_until;
  // Set by directories that know of a revocation in force for the key.
  bool revoked = false;
};

// The row for a key id exactly as given, or none; the error is the directory's display text.
using KeyLookup = std::function<Result<std::optional<DirectoryKey>, std::string>(std::string_view key_id)>;

// True while the key may still vouch for a signature at `now`: not revoked, and its window (when it
// has one) not yet ended.
bool directory_key_in_force(const DirectoryKey& key, json::Timestamp now);

// Looks the key up and runs verify_hybrid with its public keys. A key that is absent, expired or
// revoked is a Crypto error carrying "verify_unknown_key"; a failed lookup is a Crypto error
// carrying "federation directory lookup: {}".
Result<HybridOutcome, HybridVerifyError> verify_hybrid_via_directory(
    const KeyLookup& lookup, crypto::ByteView canonical_bytes, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age, json::Timestamp now);

// The signed envelope of a federation record, canonicalized both ways a signer may have done it:
// RFC 8785 first (the registration and attestation paths), then the system's canonical JSON. The
// RFC 8785 form is absent when the envelope holds a number it cannot write.
struct EnvelopeSigningForms {
  std::optional<std::string> jcs;
  std::string canonical;
};
EnvelopeSigningForms envelope_signing_forms(const json::Value& envelope);

// verify_via_directory over each form in turn: the first form that verifies wins; when none does,
// the error of the system's canonical form is the answer (it is the form every signer can make).
Result<HybridOutcome, HybridVerifyError> verify_record_via_directory(
    const KeyLookup& lookup, const json::Value& envelope, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age, json::Timestamp now);

}  // namespace quarn::verify
