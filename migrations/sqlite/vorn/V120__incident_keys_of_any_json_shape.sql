-- An incident's keys are the text members of its correlation_keys array, the member names of an
-- object, or the text itself: the keys the PostgreSQL store finds with the jsonb existence
-- operators. The key rows held the member values of an object instead, so an incident that another
-- writer stored with an object was folded into and found by its values here and by its names
-- there. The rows now hold the names, for new writes and for the rows stored so far (the members
-- of an object are the rows of json_each whose key is a name).
DROP TRIGGER IF EXISTS incident_correlation_keys_insert;
CREATE TRIGGER incident_correlation_keys_insert
AFTER INSERT ON quarnvorn_incident_records
BEGIN
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live)
    SELECT DISTINCT NEW.tenant_id, CASE WHEN typeof(e.key) = 'text' THEN e.key ELSE e.value END, NEW.incident_id,
           NEW.state IN ('open', 'investigating')
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END) AS e
    WHERE typeof(e.key) = 'text' OR e.type = 'text';
END;

DROP TRIGGER IF EXISTS incident_correlation_keys_update;
CREATE TRIGGER incident_correlation_keys_update
AFTER UPDATE OF incident_id, tenant_id, correlation_keys ON quarnvorn_incident_records
BEGIN
    DELETE FROM quarnvorn_incident_correlation_keys WHERE incident_id IN (OLD.incident_id, NEW.incident_id);
    INSERT INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live)
    SELECT DISTINCT NEW.tenant_id, CASE WHEN typeof(e.key) = 'text' THEN e.key ELSE e.value END, NEW.incident_id,
           NEW.state IN ('open', 'investigating')
    FROM json_each(CASE WHEN json_valid(NEW.correlation_keys) THEN NEW.correlation_keys ELSE '[]' END) AS e
    WHERE typeof(e.key) = 'text' OR e.type = 'text';
END;

-- The key rows of the incidents stored with an object, rewritten with its member names.
DELETE FROM quarnvorn_incident_correlation_keys
WHERE incident_id IN (SELECT incident_id FROM quarnvorn_incident_records
                      WHERE json_valid(correlation_keys) AND json_type(correlation_keys) = 'object');
INSERT OR IGNORE INTO quarnvorn_incident_correlation_keys (tenant_id, correlation_key, incident_id, live)
SELECT ir.tenant_id, e.key, ir.incident_id, ir.state IN ('open', 'investigating')
FROM quarnvorn_incident_records AS ir, json_each(ir.correlation_keys) AS e
WHERE json_valid(ir.correlation_keys) AND json_type(ir.correlation_keys) = 'object';
