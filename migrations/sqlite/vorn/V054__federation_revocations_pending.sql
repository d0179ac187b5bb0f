-- Hybrid-pending revocations in completion order (oldest revoked_at first, ties by id).
CREATE INDEX IF NOT EXISTS federation_revocations_pending
    ON federation_revocations (revoked_at, revocation_id)
    WHERE pqc_completed_at IS NULL;
