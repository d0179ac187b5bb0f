-- Holder listings find a blob's holds-bytes attestations by their type, then read the attesting
-- key: this index answers that lookup without scanning the attestation table.
CREATE INDEX IF NOT EXISTS federation_attestations_type_attesting
    ON quarnvorn.federation_attestations (attestation_type, attesting_key_id);
