// The sweep's listings of rows still waiting for their post-quantum half, one per table and
// dialect. Kept here so that their query plans can be checked against the indexes they rely on.
#pragma once

#include <string_view>

namespace quarn::federation::pqc_sweep_sql {

// The listings, one per table and dialect: id, envelope text, classical signature, and the Ed25519
// key that signature verifies under. ?1 / $1 is the local Ed25519 key, ?2 / $2 the limit. The key
// listing takes ?3 / $3, the local ML-DSA-65 key: a key row that already carries another ML-DSA-65
// key is never completed with ours, so it is not listed.
constexpr const char* kSqliteKeys =
    "SELECT k.key_id, k.registration_envelope, k.scrub_signature_classical, s.pubkey_ed25519_base64 "
    "FROM federation_keys k JOIN federation_keys s ON s.key_id = k.scrub_key_id "
    "WHERE k.pqc_completed_at IS NULL AND k.pubkey_ed25519_base64 = ?1 "
    "AND (k.pubkey_ml_dsa_65_base64 IS NULL OR k.pubkey_ml_dsa_65_base64 = ?3) "
    "ORDER BY k.valid_from ASC, k.key_id ASC LIMIT ?2";
constexpr const char* kSqliteAttestations =
    "SELECT a.attestation_id, a.attestation_envelope, a.scrub_signature_classical, k.pubkey_ed25519_base64 "
    "FROM federation_attestations a JOIN federation_keys k ON k.key_id = a.scrub_key_id "
    "WHERE a.pqc_completed_at IS NULL AND a.scrub_signature_pqc IS NULL AND a.tier = 'federation' "
    "AND a.scrub_signature_classical <> '' AND k.pubkey_ed25519_base64 = ?1 "
    "ORDER BY a.asserted_at ASC, a.attestation_id ASC LIMIT ?2";
constexpr const char* kSqliteRevocations =
    "SELECT r.revocation_id, r.revocation_envelope, r.scrub_signature_classical, k.pubkey_ed25519_base64 "
    "FROM federation_revocations r JOIN federation_keys k ON k.key_id = r.scrub_key_id "
    "WHERE r.pqc_completed_at IS NULL AND k.pubkey_ed25519_base64 = ?1 "
    "ORDER BY r.revoked_at ASC, r.revocation_id ASC LIMIT ?2";

constexpr std::string_view kPgKeys =
    "SELECT k.key_id, k.registration_envelope::text, k.scrub_signature_classical, s.pubkey_ed25519_base64 "
    "FROM quarnvorn.federation_keys k JOIN quarnvorn.federation_keys s ON s.key_id = k.scrub_key_id "
    "WHERE k.pqc_completed_at IS NULL AND k.pubkey_ed25519_base64 = $1 "
    "AND (k.pubkey_ml_dsa_65_base64 IS NULL OR k.pubkey_ml_dsa_65_base64 = $3) "
    "ORDER BY k.valid_from ASC, k.key_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kPgAttestations =
    "SELECT a.attestation_id::text, a.attestation_envelope::text, a.scrub_signature_classical, "
    "k.pubkey_ed25519_base64 FROM quarnvorn.federation_attestations a "
    "JOIN quarnvorn.federation_keys k ON k.key_id = a.scrub_key_id "
    "WHERE a.pqc_completed_at IS NULL AND a.scrub_signature_pqc IS NULL AND a.tier = 'federation' "
    "AND a.scrub_signature_classical <> '' AND k.pubkey_ed25519_base64 = $1 "
    "ORDER BY a.asserted_at ASC, a.attestation_id ASC LIMIT $2";
constexpr std::string_view kPgRevocations =
    "SELECT r.revocation_id::text, r.revocation_envelope::text, r.scrub_signature_classical, k.pubkey_ed25519_base64 "
    "FROM quarnvorn.federation_revocations r JOIN quarnvorn.federation_keys k ON k.key_id = r.scrub_key_id "
    "WHERE r.pqc_completed_at IS NULL AND k.pubkey_ed25519_base64 = $1 "
    "ORDER BY r.revoked_at ASC, r.revocation_id ASC LIMIT $2";

}  // namespace quarn::federation::pqc_sweep_sql
