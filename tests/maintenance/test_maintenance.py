"""Maintenance and retention on both backends: the vacuum, the archive of expired rows, the
umbrella, retention policies (the identifier, integrity, existence and range refusals) and the run."""
import json
import re
import uuid

import pytest
import quarn_dizoziz as q


def telemetry(db, metric_id, observed_at, expires_at):
    t = "quarngraph_telemetry_metrics" if db.kind == "sqlite" else "quarngraph.telemetry_metrics"
    db.sql(f"INSERT INTO {t} (metric_id, metric_name, tenant_id, value, observed_at, expires_at, created_at) "
           "VALUES ($1, 'm', 't', 1, $2, $3, $2)", str(uuid.uuid5(uuid.NAMESPACE_URL, metric_id)), observed_at,
           expires_at)


def incident(db, incident_id, state, last_seen_at):
    t = db.table("incident_records")
    db.sql(f"INSERT INTO {t} (incident_id, tenant_id, severity, category, title, state, first_seen_at, "
           "last_seen_at, dizoziz_row_hash, created_at) VALUES ($1, 't', 'info', 'c', 'x', $2, $3, $3, 'h', $3)",
           str(uuid.uuid5(uuid.NAMESPACE_URL, incident_id)), state, last_seen_at)


def count(db, table):
    return int(db.sql(f"SELECT count(*) FROM {table}")[0][0])


def test_vacuum_and_the_umbrella(db):
    e = db.engine()
    v = json.loads(e.maintenance_vacuum())
    assert list(v) == ["dialect", "elapsed_ms"] and v["dialect"] == db.kind
    report = e.maintain()
    m = json.loads(report)
    assert list(m) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert m["vacuum"]["dialect"] == db.kind and m["elapsed_ms"] >= m["vacuum"]["elapsed_ms"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", m["started_at"])
    assert m["archive"] == {"per_module": {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
                                           "federation_keys_expired": 0}, "total_removed": 0}
    with pytest.raises(TypeError):
        e.maintenance_vacuum(1)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.maintain()


def test_archive_windows(db):
    e = db.engine()
    old, soon, future = "2020-01-01T00:00:00.000000Z", "2099-01-01T00:00:00.000000Z", "2999-01-01T00:00:00.000000Z"
    telemetry(db, "expired", "2020-01-01T00:00:00Z", old)
    telemetry(db, "live-old", old, future)
    for i, state in enumerate(["open", "investigating", "resolved", "recurring", "closed"]):
        incident(db, f"i{i}", state, old)
    incident(db, "recent-closed", "closed", soon)
    report = json.loads(e.maintenance_archive_expired())
    assert report["per_module"]["telemetry"] == 1 and report["per_module"]["incidents"] == 1
    assert report["total_removed"] == 2
    # A custom window judges telemetry by observed_at, whatever its expiry.
    report = json.loads(e.maintenance_archive_expired(3600))
    assert report["per_module"]["telemetry"] == 1
    assert count(db, db.table("incident_records")) == 5  # only closed incidents go
    # A window reaching before year 0000 deletes nothing, on both backends.
    report = json.loads(e.maintenance_archive_expired(2**64 - 1))
    assert report["total_removed"] == 0
    for bad in (-1, 2**64, 1.5, "1"):
        with pytest.raises((OverflowError, TypeError)):
            e.maintenance_archive_expired(bad)


def test_set_get_list_retention(db):
    e = db.engine()
    assert e.get_retention("quarnvorn_tasks") is None and e.list_retention() == "[]"
    tasks = db.table("tasks")
    assert e.set_retention(tasks, 3600, "updated_at") is None
    assert e.get_retention(tasks) == '{"min_keep_secs":3600,"time_column":"updated_at","interval_secs":86400}'
    e.set_retention(tasks, 0, "created_at", pressure_trigger_bytes=10, interval_secs=5)
    assert json.loads(e.get_retention(tasks)) == {"min_keep_secs": 0, "time_column": "created_at",
                                                 "pressure_trigger_bytes": 10, "interval_secs": 5}
    e.set_retention(db.table("thoughts"), 9223372036854775807, "updated_at", 1, 2)
    rows = json.loads(e.list_retention())
    assert [r["table_name"] for r in rows] == sorted([tasks, db.table("thoughts")])
    assert e.get_retention(tasks.upper()) is None
    with pytest.raises(TypeError):
        e.set_retention(tasks, 1, "updated_at", interval_secs=None)


@pytest.mark.parametrize("table,column,message", [
    ("Tasks", "updated_at", 'invalid SQL identifier "Tasks" (expected snake_case `table` or `schema.table`)'),
    ("a.b.c", "x", 'invalid SQL identifier "a.b.c"'),
    ("1abc", "x", 'invalid SQL identifier "1abc"'),
    ('x"y', "Bad", 'invalid SQL identifier "x\\"y"'),
    ("", "x", 'invalid SQL identifier ""'),
    ("{tasks}", "Updated", 'invalid SQL identifier "Updated"'),
    ("no_such_table", "ts", "table no_such_table does not exist"),
    ("{tasks}", "no_such_column", "column no_such_column does not exist in table {tasks}"),
    ("{audit_log}", "ts", "table {audit_log} holds integrity records; retention may not delete from it"),
    ("{federation_keys_bare}", "valid_from", "holds integrity records"),
    ("{revocations}", "revoked_at", "holds integrity records"),
    ("{history}", "installed_on", "holds integrity records"),
])
def test_set_retention_refusals(db, table, column, message):
    e = db.engine()
    names = {"tasks": db.table("tasks"), "audit_log": db.table("audit_log"),
             "federation_keys_bare": "federation_keys" if db.kind == "sqlite" else "quarnvorn.federation_keys",
             "revocations": "federation_revocations" if db.kind == "sqlite" else "quarnvorn.federation_revocations",
             "history": "quarn_dizoziz_schema_history" if db.kind == "sqlite" else "public.quarn_dizoziz_schema_history"}
    table, column, message = (s.format(**names) for s in (table, column, message))
    with pytest.raises(q.Permanent) as err:
        e.set_retention(table, 1, column)
    assert message in str(err.value) and str(err.value).startswith("invalid argument: ")
    assert e.list_retention() == "[]"


def test_set_retention_refuses_values_past_the_signed_range(db):
    e = db.engine()
    with pytest.raises(q.Permanent, match="at most 9223372036854775807"):
        e.set_retention(db.table("tasks"), 2**63, "updated_at")
    with pytest.raises(OverflowError):
        e.set_retention(db.table("tasks"), 2**64, "updated_at")
    assert e.list_retention() == "[]"


def test_retention_run_deletes_by_instant_and_skips_what_it_must(db):
    e = db.engine()
    t = db.table("tasks")
    for i, at in enumerate(["2026-01-01T08:59:59.999999Z", "2026-01-01T09:00:00Z", "2026-01-01T11:00:00+02:00",
                            "2026-01-01T10:00:00Z"]):
        e.task_upsert(json.dumps({"task_id": f"t{i}", "channel_id": "c", "description": "d", "status": "pending",
                                  "created_at": at, "updated_at": at, "agent_occurrence_id": "o"}))
    e.set_retention(t, 3600, "updated_at")
    # A keep-forever floor (its cutoff lies before year 0000) between two other policies deletes
    # nothing and stops nothing: the policy after it still runs.
    e.set_retention(db.table("thoughts"), 9223372036854775807, "updated_at")
    e.set_retention(db.table("wa_cert"), 0, "created")
    e.wa_cert_upsert(json.dumps({"wa_id": "w", "name": "n", "role": "root", "pubkey": "p", "jwt_kid": "k",
                                 "scopes": [], "created": "2025-01-01T00:00:00Z"}))
    reports = json.loads(e.run_retention("2026-01-01T12:00:00+02:00"))
    by_table = {r["table_name"]: r for r in reports}
    assert [r["table_name"] for r in reports] == [t, db.table("thoughts"), db.table("wa_cert")]
    assert by_table[db.table("wa_cert")]["swept"] is True and by_table[db.table("wa_cert")]["rows_deleted"] == 1
    # The cutoff is 09:00Z to the microsecond: 11:00+02:00 is that instant and stays.
    assert by_table[t]["swept"] is True and by_table[t]["rows_deleted"] == 1
    assert by_table[db.table("thoughts")]["rows_deleted"] == 0
    assert list(reports[0]) == ["table_name", "swept", "rows_deleted", "db_size_bytes", "exhausted"]
    assert sorted(r[0] for r in db.sql(f"SELECT task_id FROM {t}")) == ["t1", "t2", "t3"]
    # A stored policy that names an integrity table or breaks the identifier rule is left out.
    p = "retention_policies" if db.kind == "sqlite" else "quarnvorn.retention_policies"
    keys = "federation_keys" if db.kind == "sqlite" else "quarnvorn.federation_keys"
    stamp = "2026-01-01T00:00:00+00:00"
    db.sql(f"INSERT INTO {p} (table_name, time_column, min_keep_secs, interval_secs, updated_at) "
           f"VALUES ('{keys}', 'valid_from', 0, 1, '{stamp}'), ('Bad', 'x', 0, 1, '{stamp}'), "
           f"('gone_table', 'ts', 0, 1, '{stamp}')")
    reports = json.loads(e.run_retention())
    names = [r["table_name"] for r in reports]
    assert keys not in names and "Bad" not in names
    assert {"table_name": "gone_table", "swept": False, "rows_deleted": 0} .items() <= \
        next(r for r in reports if r["table_name"] == "gone_table").items()
    with pytest.raises(ValueError, match=r"^run_retention: `now` must be RFC 3339: "):
        e.run_retention("2026-01-01")


def test_pressure_gated_policies(db):
    e = db.engine()
    t = db.table("tasks")
    e.set_retention(t, 0, "updated_at", pressure_trigger_bytes=2**62, pressure_target_bytes=0)
    (r,) = json.loads(e.run_retention())
    assert (r["swept"], r["rows_deleted"], r["exhausted"]) == (False, 0, False) and r["db_size_bytes"] > 0
    e.set_retention(t, 0, "updated_at", pressure_trigger_bytes=0, pressure_target_bytes=0)
    (r,) = json.loads(e.run_retention())
    assert r["swept"] is True and r["exhausted"] is True


def test_the_archive_knows_every_column_that_names_a_federation_key(db):
    """The archive keeps an expired key that another row names; its list of naming columns must be
    the database's own list of foreign keys to federation_keys without a delete action."""
    import pathlib

    header = pathlib.Path(__file__).resolve().parents[2] / "src" / "maintenance" / "rules.hpp"
    listed = set(re.findall(r'\{"(\w+)", "(\w+)"\}', header.read_text()))
    db.engine().close()
    if db.kind == "sqlite":
        found = {(r[0], r[1]) for r in db.sql(
            "SELECT m.name, p.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) p "
            "WHERE m.type = 'table' AND p.\"table\" = 'federation_keys' AND p.on_delete <> 'CASCADE'")}
    else:
        found = {(r[0].removeprefix("quarnvorn."), r[1]) for r in db.sql(
            "SELECT c.conrelid::regclass::text, a.attname FROM pg_constraint c JOIN pg_attribute a "
            "ON a.attrelid = c.conrelid AND a.attnum = ANY(c.conkey) WHERE c.contype = 'f' "
            "AND c.confrelid = 'quarnvorn.federation_keys'::regclass AND c.confdeltype <> 'c'")}
    assert found == listed


def federation_key(db, key_id, valid_until, scrub_key_id=None):
    """Plants one key row with every NOT NULL column; it vouches for itself unless told otherwise."""
    t = "federation_keys" if db.kind == "sqlite" else "quarnvorn.federation_keys"
    blob = "X'00'" if db.kind == "sqlite" else "'\\x00'::bytea"
    until = "NULL" if valid_until is None else f"'{valid_until}'"
    db.sql(f"INSERT INTO {t} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
           "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           f"scrub_timestamp, dizoziz_row_hash) VALUES ('{key_id}', 'AA==', 'hybrid', 'agent', 'r', "
           f"'2019-01-01T00:00:00Z', {until}, '{{}}', {blob}, 's', '{scrub_key_id or key_id}', "
           "'2019-01-01T00:00:00Z', 'h')")


def test_the_archive_keeps_expired_keys_that_other_rows_name(db):
    e = db.engine()
    expired, future = "2020-01-01T00:00:00Z", "2999-01-01T00:00:00Z"
    # Key id -> (valid_until, its scrub key, whether maintain keeps it).
    keys = {
        "live": (future, None, True),
        "open-ended": (None, None, True),
        "self-vouched": (expired, None, False),
        "scrubber": (expired, None, True),       # vouches for "vouched"
        "vouched": (expired, "scrubber", False),  # names another key, which keeps that one only
        "grantee": (expired, None, True),        # named by a trust grant
        "granter-live": (future, None, True),
    }
    for key_id, (until, scrub, _) in keys.items():
        federation_key(db, key_id, until, scrub)
    grants = "federation_trust_grants" if db.kind == "sqlite" else "quarnvorn.federation_trust_grants"
    blob = "X'00'" if db.kind == "sqlite" else "'\\x00'::bytea"
    db.sql(f"INSERT INTO {grants} (grant_id, grantee_key, granter_key, purpose, scope, chain_event_id, "
           f"chain_event_hash, tenant_id) VALUES ('{uuid.uuid4()}', 'grantee', 'granter-live', 'technical', 's', 1, "
           f"{blob}, 't')")
    m = json.loads(e.maintain())
    assert m["archive"]["per_module"]["federation_keys_expired"] == 2
    t = "federation_keys" if db.kind == "sqlite" else "quarnvorn.federation_keys"
    left = sorted(r[0] for r in db.sql(f"SELECT key_id FROM {t}"))
    assert left == sorted(k for k, (_, _, kept) in keys.items() if kept)
    # Once the key it vouched for is gone the scrub key is named by nothing, and the next run takes it;
    # the granted key stays as long as its grant does.
    assert json.loads(e.maintain())["archive"]["per_module"]["federation_keys_expired"] == 1
    assert sorted(r[0] for r in db.sql(f"SELECT key_id FROM {t}")) == ["grantee", "granter-live", "live", "open-ended"]
    assert json.loads(e.maintain())["archive"]["total_removed"] == 0
    assert count(db, grants) == 1


def test_vacuum_after_listings(db):
    e = db.engine()
    for i in range(3):
        e.task_upsert(json.dumps({"task_id": f"t{i}", "channel_id": "c", "description": "d", "status": "pending",
                                  "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
                                  "agent_occurrence_id": "o"}))
    # A first page that stops short of the end leaves a cursor, as a caller that reads no further would.
    page = json.loads(e.task_list("{}", None, 2))
    assert len(page["items"]) == 2 and "next_cursor" in page
    assert e.list_retention() == "[]"
    if db.kind == "sqlite":
        assert db.sql("PRAGMA journal_mode")[0][0] == "wal"
    assert json.loads(e.maintenance_vacuum())["dialect"] == db.kind
    page = json.loads(e.task_list("{}", json.dumps(page["next_cursor"]), 2))
    assert [t["task_id"] for t in page["items"]] == ["t0"]
    assert json.loads(e.maintain())["vacuum"]["dialect"] == db.kind
