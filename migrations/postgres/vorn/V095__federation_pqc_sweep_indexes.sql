-- The post-quantum sweep lists the rows still waiting for their ML-DSA-65 half whose signing key
-- has the local Ed25519 public key. Without these indexes each listing read every key,
-- attestation and revocation ever stored, so a sweep cost what the tables hold before its first
-- signature. Keys are found by their public key; an attestation or revocation still pending is
-- found by the key that signed it, oldest first.
CREATE INDEX IF NOT EXISTS federation_keys_pubkey_ed25519
    ON quarnvorn.federation_keys (pubkey_ed25519_base64);
CREATE INDEX IF NOT EXISTS federation_attestations_pqc_pending
    ON quarnvorn.federation_attestations (scrub_key_id, asserted_at, attestation_id)
    WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL AND tier = 'federation';
CREATE INDEX IF NOT EXISTS federation_revocations_pqc_pending_by_signer
    ON quarnvorn.federation_revocations (scrub_key_id, revoked_at, revocation_id)
    WHERE pqc_completed_at IS NULL;
