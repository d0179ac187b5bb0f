-- Retractions (withdraws, recants, supersedes) name the attestation they retract in their
-- envelope's "references_attestation_id". The repeated-retraction check of every such write, the
-- emission's look-up of the retraction that absorbed an equal one and the holder listings'
-- withdrawal test all ask "which rows of this type and attester name this reference": this index
-- answers that from the reference, so each write reads the matching rows only, not every
-- retraction its attester ever wrote. Only rows naming a reference are indexed.
CREATE INDEX IF NOT EXISTS federation_attestations_reference
    ON quarnvorn.federation_attestations (
        (attestation_envelope ->> 'references_attestation_id'), attesting_key_id, attestation_type)
    WHERE (attestation_envelope ->> 'references_attestation_id') IS NOT NULL;
