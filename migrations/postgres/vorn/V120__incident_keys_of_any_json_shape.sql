-- An incident's keys are what the key lookups of the table find in its correlation_keys: the text
-- members of an array, the member names of an object, or the text itself (the jsonb existence
-- operators the correlation lookup and the listing use). The live terms read only arrays, so a
-- row that another writer stored with an object or a lone text was found by the lookup yet never
-- folded into. The terms now hold the same keys the lookups find, as the key rows of the SQLite
-- store do.
CREATE OR REPLACE FUNCTION quarnvorn.incident_live_key_terms(tenant TEXT, state TEXT, keys JSONB) RETURNS TEXT[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
SET search_path = pg_catalog
AS $$
    SELECT ARRAY(
        SELECT octet_length(tenant)::text || ':' || tenant || t.k
        FROM (
            SELECT e #>> '{}' AS k
            FROM jsonb_array_elements(CASE WHEN jsonb_typeof(keys) = 'array' THEN keys ELSE '[]'::jsonb END) AS e
            WHERE jsonb_typeof(e) = 'string'
            UNION
            SELECT jsonb_object_keys(CASE WHEN jsonb_typeof(keys) = 'object' THEN keys ELSE '{}'::jsonb END)
            UNION
            SELECT keys #>> '{}' WHERE jsonb_typeof(keys) = 'string'
        ) AS t
        WHERE state IN ('open', 'investigating'));
$$;

-- The index holds the terms the function gave when each row was written.
REINDEX INDEX quarnvorn.incident_live_key_terms;
