-- The correlation keys of the incidents, one row per (tenant, key, incident), so that the fold
-- probe of a new report and the correlation lookup of a key read the incidents that hold the key
-- instead of unpacking the keys of every incident of the tenant. The rows follow the incident
-- rows through the triggers below, in the statement that writes the incident: every writer of the
-- table (this engine, another process on the same file, an operator's statement, the retention
-- job) keeps them, with no step of its own.
--
-- A key is a text member of the incident's JSON array, as the key lookups always read them: a
-- member of another type never equals a key, and text that is no JSON gives no keys.
CREATE TABLE IF NOT EXISTS quarnvorn_incident_correlation_keys (
    tenant_id TEXT NOT NULL,
    correlation_key TEXT NOT NULL,
    incident_id TEXT NOT NULL,
    PRIMARY KEY (tenant_id, correlation_key, incident_id)
) WITHOUT ROWID;

-- The rows of one incident, for the triggers that remove or replace them.
CREATE INDEX IF NOT EXISTS incident_correlation_keys_incident
    ON quarnvorn_incident_correlation_keys (incident_id);

-- The keys of the incidents stored so far.
INSERT OR IGNORE INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id)
SELECT ir.tenant_id, k.value, ir.incident_id
FROM quarnvorn_incident_records AS ir,
     json_each(CASE WHEN json_valid(ir.correlation_keys) THEN ir.correlation_keys ELSE '[]' END) AS k
WHERE k.type = 'text';

CREATE TRIGGER IF NOT EXISTS incident_correlation_keys_insert
AFTER INSERT ON quarnvorn_incident_records
BEGIN
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id)
    SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END)
    WHERE type = 'text';
END;

CREATE TRIGGER IF NOT EXISTS incident_correlation_keys_delete
AFTER DELETE ON quarnvorn_incident_records
BEGIN
    DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id = OLD.incident_id;
END;

CREATE TRIGGER IF NOT EXISTS incident_correlation_keys_update
AFTER UPDATE OF incident_id, tenant_id, correlation_keys ON quarnvorn_incident_records
BEGIN
    DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id IN (OLD.incident_id, NEW.incident_id);
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id)
    SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END)
    WHERE type = 'text';
END;
