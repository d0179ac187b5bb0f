-- The fold probe of a new report looks for an open or investigating incident that shares a key,
-- yet the key rows hold the keys of every incident the tenant ever had: a key that recurs reads
-- the rows of its resolved and closed incidents too, and each such probe grows with the history.
-- Each key row now says whether its incident is still open or investigating, the rows that say so
-- have an index of their own, and the probe reads that index alone, so it costs what the live
-- incidents sharing a key cost however long the history. The lookup of a key in every state keeps
-- reading the primary key.
ALTER TABLE quarnvorn_incident_correlation_keys ADD COLUMN live INTEGER NOT NULL DEFAULT 0;

UPDATE quarnvorn_incident_correlation_keys SET live = 1
WHERE incident_id IN (SELECT incident_id FROM quarnvorn_incident_records WHERE state IN ('open', 'investigating'));

CREATE INDEX IF NOT EXISTS incident_correlation_keys_live
    ON quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id) WHERE live = 1;

-- The rows of a new or rewritten incident carry its state from the start.
DROP TRIGGER IF EXISTS incident_correlation_keys_insert;
CREATE TRIGGER incident_correlation_keys_insert
AFTER INSERT ON quarnvorn_incident_records
BEGIN
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live)
    SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id, NEW.state IN ('open', 'investigating')
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END)
    WHERE type = 'text';
END;

DROP TRIGGER IF EXISTS incident_correlation_keys_update;
CREATE TRIGGER incident_correlation_keys_update
AFTER UPDATE OF incident_id, tenant_id, correlation_keys ON quarnvorn_incident_records
BEGIN
    DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id IN (OLD.incident_id, NEW.incident_id);
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live)
    SELECT DISTINCT NEW.tenant_id, value, NEW.incident_id, NEW.state IN ('open', 'investigating')
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END)
    WHERE type = 'text';
END;

-- A move into or out of the live states, by any writer, turns the incident's rows with it; a move
-- between two live states (or two closed ones) touches nothing.
CREATE TRIGGER IF NOT EXISTS incident_correlation_keys_state
AFTER UPDATE OF state ON quarnvorn_incident_records
WHEN (OLD.state IN ('open', 'investigating')) IS NOT (NEW.state IN ('open', 'investigating'))
BEGIN
    UPDATE quarnvorn_incident_correlation_keys SET live = NEW.state IN ('open', 'investigating')
    WHERE incident_id = NEW.incident_id;
END;
