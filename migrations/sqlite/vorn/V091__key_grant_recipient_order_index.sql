-- A recipient's key grants in listing order: newest first, equal times by id. A page of them
-- (optionally of one publisher, within a window, after a cursor) then walks the recipient's rows
-- in order and stops at its limit, instead of reading and sorting every grant the recipient holds.
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_order ON quarnnode_contributions
    (key_grant_recipient_key_id, submitted_at DESC, contribution_id DESC)
    WHERE key_grant_recipient_key_id IS NOT NULL;
