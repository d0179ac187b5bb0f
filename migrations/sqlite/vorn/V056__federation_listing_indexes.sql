-- Indexes in the order of the federation listings, so that a page reads about one page of rows in
-- order instead of sorting every matching row, and a filtered listing reads one index range.

-- Attestation pages: newest first by (asserted_at, attestation_id), over all rows or one attested
-- (target) or attesting key. The two keyed indexes replace the older ones they extend.
CREATE INDEX IF NOT EXISTS federation_attestations_listing_order
    ON federation_attestations (asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_attestations_attested_listing_order
    ON federation_attestations (attested_key_id, asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting_listing_order
    ON federation_attestations (attesting_key_id, asserted_at, attestation_id);
DROP INDEX IF EXISTS federation_attestations_attested;
DROP INDEX IF EXISTS federation_attestations_attesting;

-- Revocation pages: newest first by (revoked_at, revocation_id), over all rows or one revoked or
-- revoking key.
CREATE INDEX IF NOT EXISTS federation_revocations_listing_order
    ON federation_revocations (revoked_at, revocation_id);
CREATE INDEX IF NOT EXISTS federation_revocations_revoked_listing_order
    ON federation_revocations (revoked_key_id, revoked_at, revocation_id);
CREATE INDEX IF NOT EXISTS federation_revocations_revoking_listing_order
    ON federation_revocations (revoking_key_id, revoked_at, revocation_id);

-- The trust-grant listing: newest first, ties by grant_id ascending. Filtered by grantee or
-- granter it reads that key's range of the existing indexes and orders only those rows.
CREATE INDEX IF NOT EXISTS federation_trust_grants_listing_order
    ON federation_trust_grants (granted_at DESC, grant_id ASC);
