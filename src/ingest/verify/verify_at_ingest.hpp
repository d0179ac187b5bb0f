// Signature verification of received traces, before anything of a batch is scrubbed or stored.
//
// Every trace must carry a hybrid signature (Ed25519 + ML-DSA-65) that verifies under the strict
// policy against the current key of its signature_key_id. "Current" is decided on instants, on
// both backends alike: the key's valid_until (when it has one) lies after now, and no revocation
// naming the key has taken effect at or before now. When the key row carries an ML-DSA-65 public
// key, the one the trace presents must be that key: a trace cannot bring its own post-quantum key
// for a registered signer.
//
// The bytes checked depend on the trace's own schema version: the signed value of its version,
// written as the system's canonical JSON while the major number is 2 or less and as RFC 8785
// above.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/ingest.hpp"
#include "errors/store.hpp"
#include "ingest/store/store.hpp"
#include "json/value.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/trace.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

// ---- the key directory --------------------------------------------------------------------------

// What a trace is checked against: the Ed25519 key (a valid curve point) and, once the signer has
// completed its registration, its ML-DSA-65 key as stored (standard Base64).
struct SigningKey {
  crypto::Ed25519PublicKey ed25519;
  std::optional<std::string> ml_dsa_65_pubkey_base64;
};

// The current signing key of `key_id` (validity as instants, revocations in force excluded: the
// ingest store's current_signing_key), none, or a store failure. Failures are StoreError backend
// values: "lookup_public_key: {}" (statement or stored time), "public_key_base64 decode: {}",
// "public_key_base64 wrong length: got {}, expected 32", "public_key parse: {}", or the pool's
// "pool get (after {} attempts): {}". A key id holding U+0000 names no key (PostgreSQL text cannot
// hold it).
Result<std::optional<SigningKey>, errors::StoreError> lookup_signing_key(const engine::BackendDispatch& backend,
                                                                        std::string_view key_id);
// The same, with "now" given.
Result<std::optional<SigningKey>, errors::StoreError> lookup_signing_key_at(const engine::BackendDispatch& backend,
                                                                           std::string_view key_id, UtcTime now);

// The key directory as the record verifiers read it (verify::KeyLookup): only current keys answer
// (window open and no revocation in force at the time of the call); an expired or revoked key reads
// as absent, so every verifier reports it as an unknown key. Failures are the store error's display
// text.
verify::KeyLookup current_key_lookup(const engine::BackendDispatch& backend);

// ---- the check of one trace, without storage ----------------------------------------------------

// Whether a schema version's major number (the text before the first ".", one optional leading
// "+", decimal digits only, at most 4294967295) is 3 or more. Any other text counts as below 3.
bool schema_major_at_least_3(std::string_view version);

// A canonical JSON rule: the bytes a signature covers for a JSON value.
using CanonicalRule = Result<std::string, errors::VerifyError> (*)(const json::Value&);
// The system's canonical JSON; never fails.
Result<std::string, errors::VerifyError> python_json_dumps_rule(const json::Value& value);
// RFC 8785; a value it cannot write is canonicalization internal "jcs (rfc 8785): {}".
Result<std::string, errors::VerifyError> jcs_rule(const json::Value& value);
// The rule a trace of this schema version is signed under.
CanonicalRule canonical_rule_for(std::string_view version);

// The signed value of the trace's schema version, written by `rule`, checked with verify_hybrid
// under Strict against the given Ed25519 key and the ML-DSA-65 members the trace carries. An
// unknown schema version or a failing rule is the crypto kind "canonicalize: {}".
Result<verify::HybridOutcome, verify::HybridVerifyError> verify_complete_trace(const verify::CompleteTrace& trace,
                                                                             CanonicalRule rule,
                                                                             std::string_view ed25519_pubkey_b64);

// verify_complete_trace with the rule of the trace's version and the key's Ed25519 half; then, when
// the key carries an ML-DSA-65 key, the trace's pubkey_ml_dsa_65 must be that key (else the crypto
// kind).
Result<verify::HybridOutcome, verify::HybridVerifyError> verify_trace_with_key(const verify::CompleteTrace& trace,
                                                                             const SigningKey& key);

// ---- the check at ingest ------------------------------------------------------------------------

// The signing keys a batch has found, by key id: the traces of one signer read its key once.
using SigningKeyCache = std::unordered_map<std::string, SigningKey>;

// One trace under Full: lookup, unknown-key sample (the store's sample_current_keys) + warning,
// hybrid verify under Strict, the hybrid-required and hybrid-failed warnings with their fields
// (target quarn_dizoziz::ingest). Ok means verified (the caller counts signatures_verified).
// `wire_body_sha256` is only for the log fields. Failures: Store (the lookup's), Verify unknown
// key, hybrid required, hybrid failed (carrying the hybrid failure's token). With a cache, a key
// found for an earlier trace of the batch is used again instead of being read again.
Result<void, errors::IngestError> verify_trace_at_ingest(const engine::BackendDispatch& backend,
                                                         const verify::CompleteTrace& trace,
                                                         std::string_view wire_body_sha256,
                                                         SigningKeyCache* cache = nullptr);

}  // namespace quarn::ingest
