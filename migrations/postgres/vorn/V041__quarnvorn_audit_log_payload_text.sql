-- The payload exactly as it was hashed and signed. jsonb rewrites numbers and member order, so the
-- row keeps the text beside it; rows stored before this column fall back to the jsonb.
ALTER TABLE quarnvorn.audit_log ADD COLUMN IF NOT EXISTS payload_text TEXT;
