-- The steward quorum that endorsed each partner record. Rows written before carry no signatures
-- and threshold 0.
ALTER TABLE quarnvorn.federation_partner_records
    ADD COLUMN IF NOT EXISTS steward_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS threshold INTEGER NOT NULL DEFAULT 0;
