-- The fold probe of a new report looks for an open or investigating incident of the tenant that
-- shares a key, yet the GIN index of correlation_keys holds the keys of every incident ever
-- stored, of every tenant: a key that recurs yields its resolved and closed incidents too, each
-- filtered out by its state afterwards, and each such probe grows with the history.
--
-- The live terms of an incident name its tenant and one of its keys each, as the tenant's length
-- in bytes, a colon, the tenant, then the key, so no two (tenant, key) pairs give the same term.
-- An incident has them while it is open or investigating and none in any other state. Only the
-- text members of an array are keys, as the key rows of the SQLite store read them; any other
-- value gives none, so no stored value can make a write fail here.
CREATE OR REPLACE FUNCTION quarnvorn.incident_live_key_terms(tenant TEXT, state TEXT, keys JSONB) RETURNS TEXT[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
SET search_path = pg_catalog
AS $$
    SELECT ARRAY(
        SELECT octet_length(tenant)::text || ':' || tenant || (k #>> '{}')
        FROM jsonb_array_elements(CASE WHEN jsonb_typeof(keys) = 'array' THEN keys ELSE '[]'::jsonb END) AS k
        WHERE jsonb_typeof(k) = 'string' AND state IN ('open', 'investigating'));
$$;

-- The probe matches these terms alone: it reads the live incidents of the tenant that share a
-- key, however long the history (a closed incident has no term to be found by). No other index
-- holds the terms and the probe names no other indexed column, so its plan is this index whatever
-- the table's statistics say. Written directly, as the other key index is (no pending list that
-- every probe would read).
CREATE INDEX IF NOT EXISTS incident_live_key_terms ON quarnvorn.incident_records
    USING GIN (quarnvorn.incident_live_key_terms(tenant_id, state, correlation_keys)) WITH (fastupdate = off);
