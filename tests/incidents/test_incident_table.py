"""The incidents table as its two migrations leave it on both backends: the forensic columns, the
widened vocabularies and the indexes."""
import subprocess

import pytest

INSERT = ("INSERT INTO {t} (incident_id, tenant_id, severity, category, title, state, first_seen_at, last_seen_at, "
          "dizoziz_row_hash, filename, line_number, detection_method, created_at) VALUES "
          "('0b7e6a6e-2f1d-4c3a-9d52-3e8f1a2b4c5d', 't', $1, 'c', 'x', $2, '2026-01-01T00:00:00Z', "
          "'2026-01-01T00:00:00Z', 'h', 'a.py', 12, 'probe', '2026-01-01T00:00:00Z')")
# created_at is given: the default of the SQLite table, datetime('now', 'subsec'), needs SQLite 3.42
# (the engine's own library has it; the sqlite3 module that runs these statements may not).


def test_indexes(db):
    db.engine()
    expected = {"incident_open_recent", "incident_first_seen", "incident_records_filename_line",
                "incident_records_source_component", "incident_listing_order"}
    if db.kind == "postgres":
        expected |= {"incident_correlation_gin", "incident_live_key_terms"}
    assert db.indexes("incident_records") == expected
    # SQLite keeps the keys as rows beside the incidents, those of the open and investigating
    # incidents also in an index of their own; PostgreSQL's GIN indexes serve them (every key, and
    # the tenant's keys of its live incidents), written directly (no pending list that every lookup
    # would read).
    if db.kind == "sqlite":
        assert db.indexes("incident_correlation_keys") == {"incident_correlation_keys_incident",
                                                           "incident_correlation_keys_live"}
    else:
        assert db.sql("SELECT relname, array_to_string(reloptions, ',') FROM pg_class WHERE relname IN "
                      "('incident_correlation_gin', 'incident_live_key_terms') ORDER BY relname") == [
            ("incident_correlation_gin", "fastupdate=off"), ("incident_live_key_terms", "fastupdate=off")]


@pytest.mark.parametrize("severity,state,ok", [
    ("info", "open", True), ("critical", "closed", True), ("high", "recurring", True), ("low", "investigating", True),
    ("medium", "resolved", True), ("High", "open", False), ("fatal", "open", False), ("info", "Open", False),
    ("info", "archived", False),
])
def test_widened_checks(db, severity, state, ok):
    db.engine()
    stmt = INSERT.format(t=db.table("incident_records"))
    if ok:
        db.sql(stmt, severity, state)
        rows = db.sql(f"SELECT occurrences, correlation_keys, line_number, detection_method, created_at "
                      f"FROM {db.table('incident_records')}")
        assert rows[0][:4] == ("1", "[]", "12", "probe")
    else:
        with pytest.raises(subprocess.CalledProcessError):
            db.sql(stmt, severity, state)
