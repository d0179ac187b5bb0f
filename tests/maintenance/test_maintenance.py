"""Maintenance and retention on both backends: the vacuum, the archive of expired rows, the
umbrella, retention policies (the identifier, integrity and range refusals, and the names stored whether
or not the database has them) and the run."""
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
    # Instants are kept to the microsecond: never nine fraction digits.
    for started_at in [m["started_at"]] + [json.loads(e.maintain())["started_at"] for _ in range(2)]:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z", started_at)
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


def test_archive_compares_instants_in_every_text_form(db):
    """Access-log rows around the cutoff of a one-hour window, in the forms a writer may leave: an
    offset moves a row's text up to fourteen hours from its instant."""
    import datetime

    e = db.engine()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    cutoff = now - datetime.timedelta(hours=1)
    minutes = datetime.timedelta(minutes=10)

    def form(at, offset_hours, kind):
        local = at.astimezone(datetime.timezone(datetime.timedelta(hours=offset_hours)))
        if kind == "sqlite":
            return local.strftime("%Y-%m-%d %H:%M:%S")
        zone = "Z" if offset_hours == 0 else local.strftime("%z")[:3] + ":" + local.strftime("%z")[3:]
        return local.strftime("%Y-%m-%dT%H:%M:%S") + (".5" if kind == "fraction" else "") + zone

    # (created_at, removed)
    rows = [(form(cutoff - minutes, 14, "rfc"), True), (form(cutoff - minutes, -14, "rfc"), True),
            (form(cutoff - minutes, 0, "sqlite"), True), (form(cutoff - minutes, 0, "fraction"), True),
            (form(cutoff + minutes, 14, "rfc"), False), (form(cutoff + minutes, -14, "rfc"), False),
            (form(cutoff + minutes, 0, "sqlite"), False), (form(now, 0, "rfc"), False)]
    t = "quarnvorn_secrets_access_log" if db.kind == "sqlite" else "quarnvorn_secrets.access_log"
    for i, (at, _) in enumerate(rows):
        db.sql(f"INSERT INTO {t} (accessor, operation, success, created_at) VALUES ($1, 'retrieve', "
               f"{'1' if db.kind == 'sqlite' else 'true'}, $2)", f"a{i}", at if db.kind == "sqlite" else pg_instant(at))
    report = json.loads(e.maintenance_archive_expired(3600))
    assert report["per_module"]["secrets_access_log"] == sum(gone for _, gone in rows)
    left = {r[0] for r in db.sql(f"SELECT accessor FROM {t}")}
    assert left == {f"a{i}" for i, (_, gone) in enumerate(rows) if not gone}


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


# Names by backend: (SQLite, PostgreSQL).
NAMES = {
    "tasks": ("quarnvorn_tasks", "quarnvorn.tasks"),
    "tickets": ("quarnvorn_tickets", "quarnvorn.tickets"),
    "audit_log": ("quarnvorn_audit_log", "quarnvorn.audit_log"),
    "federation_keys_bare": ("federation_keys", "quarnvorn.federation_keys"),
    "revocations": ("federation_revocations", "quarnvorn.federation_revocations"),
    "history": ("quarn_dizoziz_schema_history", "public.quarn_dizoziz_schema_history"),
    "sequences": ("quarnvorn_identity_sequences", "quarnvorn.identity_sequences"),
    "master_key": ("quarnvorn_secrets_master_key_meta", "quarnvorn_secrets.master_key_meta"),
    "locks": ("quarnvorn_maintenance_locks", "quarnvorn.maintenance_locks"),
    "hard_cases": ("hard_case_events", "quarnvorn.hard_case_events"),
    "witnesses": ("wholeness_witness_corpus", "quarnvorn.wholeness_witness_corpus"),
    "chunks": ("federation_stream_chunks", "quarnvorn.federation_stream_chunks"),
    "policies": ("retention_policies", "quarnvorn.retention_policies"),
    "certs": ("quarnvorn_wa_cert", "quarnvorn.wa_cert"),
    "catalog": ("sqlite_sequence", "pg_catalog.pg_authid"),
    "catalog_column": ("seq", "rolvaliduntil"),
    "unlisted_catalog": ("sqlite_master", "information_schema.sql_features"),
    "search_path_catalog": ("main.sqlite_sequence", "pg_authid"),
}


@pytest.mark.parametrize("table,column,message", [
    ("Tasks", "updated_at", 'invalid SQL identifier "Tasks" (expected snake_case `table` or `schema.table`)'),
    ("a.b.c", "x", 'invalid SQL identifier "a.b.c"'),
    ("1abc", "x", 'invalid SQL identifier "1abc"'),
    ('x"y', "Bad", 'invalid SQL identifier "x\\"y"'),
    ("", "x", 'invalid SQL identifier ""'),
    ("{tasks}", "Updated", 'invalid SQL identifier "Updated"'),
    ("{audit_log}", "ts", "table {audit_log} holds integrity records; retention may not delete from it"),
    ("{federation_keys_bare}", "valid_from", "holds integrity records"),
    ("{revocations}", "revoked_at", "holds integrity records"),
    ("{history}", "installed_on", "holds integrity records"),
    # Tables whose rows the engine relies on: a sequence handing out a number twice, secrets that
    # no longer decrypt, a lock with two holders, lost evidence and signatures.
    ("{sequences}", "updated_at", "table {sequences} holds integrity records"),
    ("{master_key}", "created_at", "holds integrity records"),
    ("{locks}", "locked_at", "holds integrity records"),
    ("{hard_cases}", "emitted_at", "holds integrity records"),
    ("{witnesses}", "received_at", "holds integrity records"),
    ("{chunks}", "received_at", "holds integrity records"),
    ("{policies}", "updated_at", "holds integrity records"),
    ("{certs}", "created", "holds integrity records"),
    # The database's own catalogs, whether the name reaches one directly or through the search path.
    ("{catalog}", "{catalog_column}",
     "table {catalog} belongs to the database's catalog; retention may not delete from it"),
    ("{unlisted_catalog}", "name", "belongs to the database's catalog"),
    ("{search_path_catalog}", "{catalog_column}", "belongs to the database's catalog"),
    # A column that holds no instant could never be compared with a cutoff.
    ("{tickets}", "priority", "column priority of table {tickets} holds no instant (type "),
])
def test_set_retention_refusals(db, table, column, message):
    e = db.engine()
    names = {k: v[0 if db.kind == "sqlite" else 1] for k, v in NAMES.items()}
    table, column, message = (s.format(**names) for s in (table, column, message))
    with pytest.raises(q.Permanent) as err:
        e.set_retention(table, 1, column)
    assert message in str(err.value) and str(err.value).startswith("invalid argument: ")
    assert e.list_retention() == "[]"


@pytest.mark.parametrize("table,column", [
    ("no_such_table", "ts"),
    ("{tasks}", "no_such_column"),
    ("no_such_schema.no_such_table", "no_such_column"),
    ("trace_events", "ts"),
    ("quarnvorn.trace_events", "ts"),
    ("_", "ts"),
    ("t0_9", "c1"),
    ("a" * 100, "b" * 100),
])
def test_set_retention_stores_names_that_pass_the_rule(db, table, column):
    """A name the rule accepts is stored as given, whether or not the database has such a table or
    column (a run leaves a missing one unswept)."""
    e = db.engine()
    table = table.format(tasks=db.table("tasks"))
    assert e.set_retention(table, 1, column) is None
    assert json.loads(e.list_retention()) == [
        {"table_name": table, "policy": {"min_keep_secs": 1, "time_column": column, "interval_secs": 86400}}]


def test_a_text_column_holds_instants_only_in_a_callers_sqlite_table(db):
    """The engine knows which columns of its tables hold instants, on SQLite too, where it declares its
    times and texts alike: a text column of an engine table is refused on both backends in the same
    words. A caller's own SQLite table may keep its times as text, so its declared type decides."""
    e = db.engine()
    for table, column in ((db.table("tickets"), "sop"), (db.table("tasks"), "description")):
        with pytest.raises(q.Permanent) as err:
            e.set_retention(table, 3600, column)
        assert str(err.value) == f"invalid argument: column {column} of table {table} holds no instant (type text)"
    assert e.list_retention() == "[]"
    own = caller_table(db, [])
    db.sql(f"ALTER TABLE {own} ADD COLUMN note TEXT")
    if db.kind == "sqlite":
        e.set_retention(own, 1, "note")
        assert json.loads(e.get_retention(own))["time_column"] == "note"
    else:
        with pytest.raises(q.Permanent, match=r"holds no instant \(type text\)$"):
            e.set_retention(own, 1, "note")
        assert e.list_retention() == "[]"


def rules_block(name):
    """The text of the array `name` in src/maintenance/rules.cpp."""
    import pathlib

    source = (pathlib.Path(__file__).resolve().parents[2] / "src" / "maintenance" / "rules.cpp").read_text()
    block = source[source.index(f"{name} = {{{{"):]
    return block[:block.index("}};")]


def test_the_engine_knows_the_time_columns_and_triggers_of_its_tables(db):
    """What retention knows of each engine table it may delete from is what the migrations leave: its
    time columns are the timestamp columns of PostgreSQL, and on SQLite exactly those are accepted;
    its triggers are each backend's own (any other trigger on such a table would keep it unswept)."""
    allowed = {m[0]: m[1] for m in re.findall(r'\{"(\w+)", "([\w.]*)",\s*kAllowed\}', rules_block("kEngineTables"))}
    listed = {table: set("".join(re.findall(r'"([\w ]*)"', columns)).split())
              for table, columns in re.findall(r'\{"(\w+)",\s*((?:"[\w ]*"\s*)+)\}',
                                               rules_block("kEngineTimeColumns"))}
    sqlite = db.kind == "sqlite"
    triggers = set(re.findall(r'\{"([\w.]+)", "(\w+)"\}',
                              rules_block("kSqliteEngineTriggers" if sqlite else "kPostgresEngineTriggers")))
    e = db.engine()
    if sqlite:
        found_triggers = {(r[0], r[1]) for r in db.sql(
            "SELECT tbl_name, name FROM sqlite_master WHERE type = 'trigger'") if r[0] in allowed}
        columns = {table: [r[0] for r in db.sql(f"SELECT name FROM pragma_table_info('{table}')")] for table in allowed}
        assert set(listed) == set(allowed)
        for table, names in sorted(columns.items()):
            assert listed[table] <= set(names), table
            for column in names:
                if column in listed[table]:
                    e.set_retention(table, 0, column)
                else:
                    with pytest.raises(q.Permanent, match=r"holds no instant \(type "):
                        e.set_retention(table, 0, column)
    else:
        rows = db.sql(
            "SELECT n.nspname || '.' || c.relname, a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = "
            "a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE a.attnum > 0 AND NOT a.attisdropped "
            "AND c.relkind = 'r' AND format_type(a.atttypid, NULL) IN ('timestamp with time zone', "
            "'timestamp without time zone', 'date')")
        by_pg = {pg: sqlite_name for sqlite_name, pg in allowed.items()}
        found = {}
        for table, column in rows:
            if table in by_pg:
                found.setdefault(by_pg[table], set()).add(column)
        assert found == listed
        found_triggers = {(r[0], r[1]) for r in db.sql(
            "SELECT n.nspname || '.' || c.relname, t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
            "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal") if r[0] in by_pg}
        assert db.sql("SELECT count(*) FROM pg_rewrite w JOIN pg_class c ON c.oid = w.ev_class "
                      "WHERE c.relkind = 'r'") == [("0",)]
    assert found_triggers == triggers


def test_every_engine_table_is_classified_for_retention(db):
    """Each table the migrations leave is in the engine's classification, and set_retention treats it
    as classified: a protected table is refused as such, an allowed one takes a policy on a column it
    does not have."""
    import pathlib

    source = (pathlib.Path(__file__).resolve().parents[2] / "src" / "maintenance" / "rules.cpp").read_text()
    block = source[source.index("kEngineTables = {{"):]
    block = block[:block.index("}};")]
    listed = {m[0 if db.kind == "sqlite" else 1]: m[2]
              for m in re.findall(r'\{"(\w+)", "([\w.]*)",\s*(kAllowed|kProtected)\}', block)}
    listed.pop("", None)  # a table only the other backend has
    e = db.engine()
    if db.kind == "sqlite":
        found = {r[0] for r in db.sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'")}
    else:
        found = {r[0] for r in db.sql(
            "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema'")}
    assert found == set(listed)
    for table, kind in sorted(listed.items()):
        if kind == "kAllowed":
            e.set_retention(table, 0, "no_such_column")
            continue
        with pytest.raises(q.Permanent) as err:
            e.set_retention(table, 0, "no_such_column")
        assert "holds integrity records" in str(err.value), table
    assert [r["table_name"] for r in json.loads(e.list_retention())] == sorted(
        table for table, kind in listed.items() if kind == "kAllowed")


def test_set_retention_refuses_values_past_the_signed_range(db):
    e = db.engine()
    with pytest.raises(q.Permanent, match="at most 9223372036854775807"):
        e.set_retention(db.table("tasks"), 2**63, "updated_at")
    with pytest.raises(OverflowError):
        e.set_retention(db.table("tasks"), 2**64, "updated_at")
    assert e.list_retention() == "[]"


def caller_table(db, times):
    """A caller's own table beside the engine's (another table of the file on SQLite, another schema on
    PostgreSQL) with an indexed time column, one row per time text, ids 0, 1, ...; its name."""
    if db.kind == "sqlite":
        name, column_type = "retained_events", "TEXT"
    else:
        db.sql("CREATE SCHEMA retained")
        name, column_type = "retained.events", "TIMESTAMPTZ"
    db.sql(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, at {column_type})")
    db.sql(f"CREATE INDEX retained_at ON {name} (at)")
    for i, at in enumerate(times):
        db.sql(f"INSERT INTO {name} (id, at) VALUES ({i}, $1)", at if db.kind == "sqlite" else pg_instant(at))
    return name


def pg_instant(text):
    """A time text as PostgreSQL reads the same instant (it takes neither a lower-case t nor offsets
    past 15 hours)."""
    import datetime

    text = text[:10] + "T" + text[11:]
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    if not re.search(r"[+-]\d\d:\d\d$", text):
        text += "+00:00"
    return datetime.datetime.fromisoformat(text).astimezone(datetime.timezone.utc).isoformat()


def test_retention_run_deletes_by_instant_and_skips_what_it_must(db):
    e = db.engine()
    t = db.table("tasks")
    for i, at in enumerate(["2026-01-01T08:59:59.999999Z", "2026-01-01T09:00:00Z", "2026-01-01T11:00:00+02:00",
                            "2026-01-01T10:00:00Z"]):
        e.task_upsert(json.dumps({"task_id": f"t{i}", "channel_id": "c", "description": "d", "status": "pending",
                                  "created_at": at, "updated_at": at, "agent_occurrence_id": "o"}))
    e.set_retention(t, 3600, "updated_at")
    # A keep-forever floor (its cutoff lies before year 0000) between two other policies deletes
    # nothing and stops nothing: the policy after it, on a caller's own table, still runs.
    e.set_retention(db.table("thoughts"), 9223372036854775807, "updated_at")
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    e.set_retention(own, 0, "at")
    reports = json.loads(e.run_retention("2026-01-01T12:00:00+02:00"))
    by_table = {r["table_name"]: r for r in reports}
    assert [r["table_name"] for r in reports] == [t, db.table("thoughts"), own]
    assert by_table[own]["swept"] is True and by_table[own]["rows_deleted"] == 1
    # The cutoff is 09:00Z to the microsecond: 11:00+02:00 is that instant and stays.
    assert by_table[t]["swept"] is True and by_table[t]["rows_deleted"] == 1
    assert by_table[db.table("thoughts")]["rows_deleted"] == 0
    assert list(reports[0]) == ["table_name", "swept", "rows_deleted", "db_size_bytes", "exhausted"]
    assert sorted(r[0] for r in db.sql(f"SELECT task_id FROM {t}")) == ["t1", "t2", "t3"]
    with pytest.raises(ValueError, match=r"^run_retention: `now` must be RFC 3339: "):
        e.run_retention("2026-01-01")


def test_retention_run_skips_planted_policies_it_may_not_apply(db):
    """Policies written to the table past set_retention: one with a bad identifier is left out, and
    every other that set_retention would refuse gets an unswept report and deletes nothing."""
    e = db.engine()
    assert [e.next_sequence("me", "s") for _ in range(3)] == [1, 2, 3]
    assert e.lock_try_acquire("nightly", "holder-a", 300) is not None
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    sqlite = db.kind == "sqlite"
    names = {k: v[0 if sqlite else 1] for k, v in NAMES.items()}
    planted = [
        (names["sequences"], "updated_at"),
        (names["locks"], "locked_at"),
        (names["policies"], "updated_at"),
        (names["federation_keys_bare"], "valid_from"),
        (names["catalog"], names["catalog_column"]),
        ("gone_table", "ts"),
        (db.table("tasks"), "no_such_column"),
        # No instant: a number column on both backends, an engine text column, and the caller's id.
        (names["tickets"], "priority"),
        (db.table("thoughts"), "status"),
        (own, "id"),
    ]
    stamp = "2026-01-01T00:00:00+00:00"
    rows = ", ".join(f"('{table}', '{column}', 0, 1, '{stamp}')" for table, column in planted)
    db.sql(f"INSERT INTO {names['policies']} (table_name, time_column, min_keep_secs, interval_secs, updated_at) "
           f"VALUES {rows}, ('Bad', 'x', 0, 1, '{stamp}')")
    before = {table: count(db, table) for table, _ in planted if table != "gone_table"}
    reports = json.loads(e.run_retention("2030-01-01T00:00:00Z"))
    assert sorted(r["table_name"] for r in reports) == sorted(table for table, _ in planted)
    for r in reports:
        assert (r["table_name"], r["swept"], r["rows_deleted"], r["exhausted"]) == (r["table_name"], False, 0, False)
        assert r["db_size_bytes"] > 0
    assert {table: count(db, table) for table in before} == before
    assert e.next_sequence("me", "s") == 4
    assert e.lock_try_acquire("nightly", "holder-b", 300) is None


def wipe_sequences_on_delete(db, table, trigger="wipe"):
    """Puts on `table` a trigger that empties the identity sequences whenever rows are deleted."""
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER {trigger} AFTER DELETE ON {table} BEGIN DELETE FROM quarnvorn_identity_sequences; END")
        return
    db.sql("CREATE OR REPLACE FUNCTION public.wipe_sequences() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN DELETE FROM quarnvorn.identity_sequences; RETURN NULL; END$$")
    db.sql(f"CREATE TRIGGER {trigger} AFTER DELETE ON {table} FOR EACH ROW EXECUTE FUNCTION public.wipe_sequences()")


def old_task(e, task_id="old"):
    at = "2025-01-01T00:00:00Z"
    e.task_upsert(json.dumps({"task_id": task_id, "channel_id": "c", "description": "d", "status": "pending",
                              "created_at": at, "updated_at": at, "agent_occurrence_id": "o"}))


def reach_caller_trigger(db, e):
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    wipe_sequences_on_delete(db, own)
    return own, "at", f"table {own} carries trigger wipe"


def reach_engine_table_trigger(db, e):
    old_task(e)
    wipe_sequences_on_delete(db, db.table("tasks"))
    return db.table("tasks"), "updated_at", f"table {db.table('tasks')} carries trigger wipe"


def reach_engine_foreign_key(db, e):
    """The sequences made to refer to a caller's row, to go with it."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    sequences = NAMES["sequences"][0 if db.kind == "sqlite" else 1]
    db.sql(f"ALTER TABLE {sequences} ADD COLUMN owner INTEGER REFERENCES {own} (id) ON DELETE CASCADE")
    db.sql(f"UPDATE {sequences} SET owner = 0")
    return own, "at", f"table {own} is referenced by a foreign key of table {sequences} that changes its rows on delete"


def reach_rule(db, e):
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    db.sql(f"CREATE RULE wipe AS ON DELETE TO {own} DO ALSO DELETE FROM quarnvorn.identity_sequences")
    return own, "at", f"table {own} carries rule wipe"


def reach_partition_trigger(db, e):
    db.sql("CREATE SCHEMA retained")
    db.sql("CREATE TABLE retained.parted (id INTEGER, at TIMESTAMPTZ) PARTITION BY RANGE (id)")
    db.sql("CREATE TABLE retained.parted_0 PARTITION OF retained.parted FOR VALUES FROM (0) TO (10)")
    db.sql("INSERT INTO retained.parted VALUES (1, '2025-01-01T00:00:00Z')")
    wipe_sequences_on_delete(db, "retained.parted_0")
    return "retained.parted", "at", "table retained.parted carries trigger wipe on its partition retained.parted_0"


def reach_engine_child(db, e):
    """A lock table made to inherit a caller's table: a DELETE from the caller's table reaches the locks."""
    db.sql("CREATE SCHEMA retained")
    db.sql("CREATE TABLE retained.lock_parent (locked_at TIMESTAMPTZ)")
    db.sql("ALTER TABLE quarnvorn.maintenance_locks INHERIT retained.lock_parent")
    return ("retained.lock_parent", "locked_at",
            "table retained.lock_parent takes part in inheritance with table quarnvorn.maintenance_locks")


def reach_caller_child(db, e, policy_on_engine):
    """A caller's table that inherits the engine's tasks, holding a copy of an old task."""
    old_task(e)
    db.sql("CREATE SCHEMA retained")
    db.sql("CREATE TABLE retained.task_copy () INHERITS (quarnvorn.tasks)")
    db.sql("INSERT INTO retained.task_copy SELECT * FROM ONLY quarnvorn.tasks")
    swept, other = ("quarnvorn.tasks", "retained.task_copy") if policy_on_engine else ("retained.task_copy",
                                                                                     "quarnvorn.tasks")
    return swept, "updated_at", f"table {swept} takes part in inheritance with table {other}"


def caller_name(db, name):
    """A caller's table name beside caller_table's (same file on SQLite, same schema on PostgreSQL)."""
    return f"retained_{name}" if db.kind == "sqlite" else f"retained.{name}"


def referrer(db, name, parent, action, column="parent_id", key="id", unique=False):
    """A caller's table `name` whose `column` refers to `parent` (`key`) with the foreign key action
    `action`, holding one row that names the parent's row 0; its name."""
    table = caller_name(db, name)
    db.sql(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, {column} INTEGER{' UNIQUE' if unique else ''} "
           f"REFERENCES {parent} ({key}) {action})")
    db.sql(f"INSERT INTO {table} (id, {column}) VALUES (0, 0)")
    return table


def wipe_sequences_on_update(db, table):
    """Puts on `table` a trigger that empties the identity sequences whenever rows are updated."""
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER wipe AFTER UPDATE ON {table} BEGIN DELETE FROM quarnvorn_identity_sequences; END")
        return
    db.sql("CREATE OR REPLACE FUNCTION public.wipe_sequences() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN DELETE FROM quarnvorn.identity_sequences; RETURN NULL; END$$")
    db.sql(f"CREATE TRIGGER wipe AFTER UPDATE ON {table} FOR EACH ROW EXECUTE FUNCTION public.wipe_sequences()")


def through(*tables):
    return f" through foreign keys that change rows on delete ({', '.join(tables)})"


def reach_second_hop_trigger(db, e, wipe=wipe_sequences_on_delete, action="ON DELETE CASCADE"):
    """The caller's table takes rows of a second table of the caller's with it, and that one's
    trigger empties the sequences."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own, action)
    wipe(db, b)
    return own, "at", f"table {own} reaches trigger wipe on table {b}" + through(b)


def reach_through_an_upper_case_reference(db, e):
    """A foreign key that names the caller's table in upper case: names compare without case, so it
    is followed all the same."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own.upper(), "ON DELETE CASCADE")
    wipe_sequences_on_delete(db, b)
    return own, "at", f"table {own} reaches trigger wipe on table {b}" + through(b)


def reach_second_hop_rule(db, e):
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    db.sql(f"CREATE RULE wipe AS ON DELETE TO {b} DO ALSO DELETE FROM quarnvorn.identity_sequences")
    return own, "at", f"table {own} reaches rule wipe on table {b}" + through(b)


def reach_second_hop_engine_table(db, e):
    """The sequences made to go with a row of a table that goes with the caller's row."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    sequences = NAMES["sequences"][0 if db.kind == "sqlite" else 1]
    db.sql(f"ALTER TABLE {sequences} ADD COLUMN owner INTEGER REFERENCES {b} (id) ON DELETE CASCADE")
    db.sql(f"UPDATE {sequences} SET owner = 0")
    return own, "at", f"table {own} reaches table {sequences}" + through(b, sequences)


def reach_third_hop_trigger(db, e):
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    c = referrer(db, "c", b, "ON DELETE CASCADE")
    wipe_sequences_on_delete(db, c)
    return own, "at", f"table {own} reaches trigger wipe on table {c}" + through(b, c)


def reach_update_cascading_on(db, e):
    """A key set to NULL on delete, itself referred to by a key that follows its updates: the third
    table's rows are updated, and its UPDATE trigger runs."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE SET NULL", unique=True)
    c = referrer(db, "c", b, "ON UPDATE CASCADE", key="parent_id")
    wipe_sequences_on_update(db, c)
    return own, "at", f"table {own} reaches trigger wipe on table {c}" + through(b, c)


def reach_past_an_engine_table(db, e):
    """Tasks take their thoughts with them, and a caller's table goes with the thoughts."""
    old_task(e)
    tasks, thoughts = db.table("tasks"), db.table("thoughts")
    notes = caller_name(db, "notes")
    if db.kind == "postgres":
        db.sql("CREATE SCHEMA retained")
    db.sql(f"CREATE TABLE {notes} (id INTEGER PRIMARY KEY, thought_id TEXT REFERENCES {thoughts} (thought_id) "
           "ON DELETE CASCADE)")
    wipe_sequences_on_delete(db, notes)
    return tasks, "updated_at", f"table {tasks} reaches trigger wipe on table {notes}" + through(thoughts, notes)


def reach_second_hop_inherits_an_engine_table(db, e):
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    b = caller_name(db, "b")
    db.sql(f"CREATE TABLE {b} (owner INTEGER REFERENCES {own} (id) ON DELETE CASCADE) INHERITS (quarnvorn.tasks)")
    return own, "at", (f"table {own} reaches table {b}" + through(b) +
                       ", which takes part in inheritance with table quarnvorn.tasks")


def reach_too_far(db, e):
    """A chain of foreign keys longer than the check follows."""
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    parent = own
    for i in range(65):
        parent = referrer(db, f"link_{i}", parent, "ON DELETE CASCADE")
    return own, "at", f"table {own} reaches more than 64 tables through foreign keys that change rows on delete"


# (case, the backends that have its objects, its setup: the policy's table and column and the refusal)
REACH_CASES = [
    ("caller_trigger", ("sqlite", "postgres"), reach_caller_trigger),
    ("engine_table_trigger", ("sqlite", "postgres"), reach_engine_table_trigger),
    ("engine_foreign_key", ("sqlite", "postgres"), reach_engine_foreign_key),
    ("rule", ("postgres",), reach_rule),
    ("partition_trigger", ("postgres",), reach_partition_trigger),
    ("engine_table_inherits_the_callers", ("postgres",), reach_engine_child),
    ("caller_inherits_an_engine_table", ("postgres",), lambda db, e: reach_caller_child(db, e, False)),
    ("engine_table_with_a_callers_child", ("postgres",), lambda db, e: reach_caller_child(db, e, True)),
    # Past the first table: whatever a foreign key's action deletes or updates is reached as well.
    ("second_hop_trigger", ("sqlite", "postgres"), reach_second_hop_trigger),
    ("second_hop_through_an_upper_case_reference", ("sqlite", "postgres"), reach_through_an_upper_case_reference),
    ("second_hop_rule", ("postgres",), reach_second_hop_rule),
    ("second_hop_engine_table", ("sqlite", "postgres"), reach_second_hop_engine_table),
    ("second_hop_set_null_with_an_update_trigger", ("sqlite", "postgres"),
     lambda db, e: reach_second_hop_trigger(db, e, wipe_sequences_on_update, "ON DELETE SET NULL")),
    ("second_hop_set_default_with_an_update_trigger", ("sqlite", "postgres"),
     lambda db, e: reach_second_hop_trigger(db, e, wipe_sequences_on_update, "ON DELETE SET DEFAULT")),
    ("third_hop_trigger", ("sqlite", "postgres"), reach_third_hop_trigger),
    ("third_hop_through_an_update_cascade", ("sqlite", "postgres"), reach_update_cascading_on),
    ("past_an_engine_table", ("sqlite", "postgres"), reach_past_an_engine_table),
    ("second_hop_inherits_an_engine_table", ("postgres",), reach_second_hop_inherits_an_engine_table),
    ("longer_than_the_check_follows", ("sqlite", "postgres"), reach_too_far),
]


@pytest.mark.parametrize("case", REACH_CASES, ids=[c[0] for c in REACH_CASES])
def test_retention_keeps_off_tables_whose_delete_reaches_further(db, case):
    """A DELETE that would run a trigger or rule that is not the engine's own, change rows of an
    engine table through its foreign key, or reach through inheritance between an engine table and
    another, is refused at set time; a policy planted past
    set_retention (or a trigger added after the set) is reported unswept, and nothing is deleted."""
    _, backends, setup = case
    if db.kind not in backends:
        pytest.skip("SQLite has neither rules nor inheritance")
    e = db.engine()
    assert [e.next_sequence("me", "s") for _ in range(3)] == [1, 2, 3]
    assert e.lock_try_acquire("nightly", "holder-a", 300) is not None
    table, column, message = setup(db, e)
    with pytest.raises(q.Permanent) as err:
        e.set_retention(table, 0, column)
    assert str(err.value) == f"invalid argument: {message}; retention may not delete from it"
    assert e.list_retention() == "[]"
    before = count(db, table)
    assert before > 0
    db.sql(f"INSERT INTO {NAMES['policies'][0 if db.kind == 'sqlite' else 1]} (table_name, time_column, "
           f"min_keep_secs, interval_secs, updated_at) VALUES ('{table}', '{column}', 0, 1, '2026-01-01T00:00:00Z')")
    reports = json.loads(e.run_retention("2030-01-01T00:00:00Z"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"]) for r in reports] == [(table, False, 0)]
    assert count(db, table) == before
    assert e.next_sequence("me", "s") == 4
    assert e.lock_try_acquire("nightly", "holder-b", 300) is None


def later_referrer_with_a_trigger(db, own):
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    wipe_sequences_on_delete(db, b)
    return f"table {own} reaches trigger wipe on table {b}" + through(b)


def later_engine_foreign_key(db, own):
    sequences = NAMES["sequences"][0 if db.kind == "sqlite" else 1]
    db.sql(f"ALTER TABLE {sequences} ADD COLUMN owner INTEGER REFERENCES {own} (id) ON DELETE CASCADE")
    db.sql(f"UPDATE {sequences} SET owner = 0")
    return f"table {own} is referenced by a foreign key of table {sequences} that changes its rows on delete"


@pytest.mark.parametrize("change", [later_referrer_with_a_trigger, later_engine_foreign_key],
                         ids=["a_callers_table_with_a_trigger", "an_engine_tables_key"])
def test_retention_sees_foreign_keys_added_after_its_last_check(db, change):
    """A foreign key that reaches further, added by another connection after the policy was set and
    a run swept the table, keeps the next run off the table and set_retention refuses it."""
    e = db.engine()
    assert [e.next_sequence("me", "s") for _ in range(3)] == [1, 2, 3]
    own = caller_table(db, ["2025-01-01T00:00:00Z"])
    e.set_retention(own, 0, "at")
    # The row sits at the cutoff itself: the table is swept and keeps it.
    reports = json.loads(e.run_retention("2025-01-01T00:00:00Z"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"]) for r in reports] == [(own, True, 0)]
    message = change(db, own)
    reports = json.loads(e.run_retention("2030-01-01T00:00:00Z"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"]) for r in reports] == [(own, False, 0)]
    assert count(db, own) == 1
    with pytest.raises(q.Permanent) as err:
        e.set_retention(own, 0, "at")
    assert str(err.value) == f"invalid argument: {message}; retention may not delete from it"
    assert e.next_sequence("me", "s") == 4


def harmless_second_hop(db):
    """A second and third table of the caller's: one goes with the swept rows, one has its key set
    to NULL; neither carries a trigger."""
    own = caller_table(db, ["2025-01-01T00:00:00Z", "2999-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    c = referrer(db, "c", b, "ON DELETE SET NULL")
    return own, {b: [("0", "0")], c: [("0", "0")]}, {b: [], c: [("0", None)]}


def harmless_cycle(db):
    """Two tables of the caller's that refer to each other, and one to itself, all going with the
    swept rows: the check ends."""
    own = caller_table(db, ["2025-01-01T00:00:00Z", "2999-01-01T00:00:00Z"])
    b = referrer(db, "b", own, "ON DELETE CASCADE")
    db.sql(f"ALTER TABLE {own} ADD COLUMN b_id INTEGER REFERENCES {b} (id) ON DELETE CASCADE")
    db.sql(f"ALTER TABLE {b} ADD COLUMN self_id INTEGER REFERENCES {b} (id) ON DELETE CASCADE")
    return own, {b: [("0", "0")]}, {b: []}


@pytest.mark.parametrize("setup", [harmless_second_hop, harmless_cycle], ids=["second_hop", "cycle"])
def test_retention_sweeps_through_a_callers_own_foreign_keys(db, setup):
    """Foreign keys between the caller's own tables without triggers keep nothing from retention: the
    swept rows take the rows of the other tables with them as their keys say."""
    e = db.engine()
    assert [e.next_sequence("me", "s") for _ in range(3)] == [1, 2, 3]
    own, before, after = setup(db)
    assert {t: db.sql(f"SELECT id, parent_id FROM {t} ORDER BY id") for t in before} == before
    e.set_retention(own, 0, "at")
    reports = json.loads(e.run_retention("2030-01-01T00:00:00Z"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"]) for r in reports] == [(own, True, 1)]
    assert {t: db.sql(f"SELECT id, parent_id FROM {t} ORDER BY id") for t in after} == after
    assert e.next_sequence("me", "s") == 4


def test_retention_sweeps_a_callers_own_inheritance_and_partitions(db):
    """A caller's table with a child of its own loses only its own old rows (the child has a policy of
    its own to follow); a caller's partitioned table loses the old rows of its partitions. The
    engine's own triggers do not keep its tables from being swept."""
    e = db.engine()
    old = "2025-01-01T00:00:00Z"
    expected = {db.table("incident_records"): 1}
    incident(db, "old", "closed", old)
    e.set_retention(db.table("incident_records"), 0, "last_seen_at")
    if db.kind == "postgres":
        db.sql("CREATE SCHEMA retained")
        db.sql("CREATE TABLE retained.parent (id INTEGER, at TIMESTAMPTZ)")
        db.sql("CREATE TABLE retained.child (extra TEXT) INHERITS (retained.parent)")
        db.sql(f"INSERT INTO retained.parent VALUES (1, '{old}')")
        db.sql(f"INSERT INTO retained.child VALUES (2, '{old}', 'x')")
        db.sql("CREATE TABLE retained.parted (id INTEGER, at TIMESTAMPTZ) PARTITION BY RANGE (id)")
        db.sql("CREATE TABLE retained.parted_0 PARTITION OF retained.parted FOR VALUES FROM (0) TO (10)")
        db.sql("CREATE TABLE retained.parted_1 PARTITION OF retained.parted FOR VALUES FROM (10) TO (20)")
        db.sql(f"INSERT INTO retained.parted VALUES (1, '{old}'), (11, '{old}'), (12, '2999-01-01T00:00:00Z')")
        for table in ("retained.parent", "retained.parted"):
            e.set_retention(table, 0, "at")
        expected.update({"retained.parent": 1, "retained.parted": 2})
    reports = json.loads(e.run_retention("2030-01-01T00:00:00Z"))
    assert {r["table_name"]: (r["swept"], r["rows_deleted"]) for r in reports} == \
        {t: (True, n) for t, n in expected.items()}
    if db.kind == "postgres":
        assert db.sql("SELECT id FROM retained.parent ORDER BY id") == [("2",)]
        assert db.sql("SELECT id FROM retained.parted ORDER BY id") == [("12",)]


# Rows of a caller's table against the cutoff 2026-01-01T09:00:00Z, in every text form the engine
# reads, and whether the run deletes them. A zone offset moves a row's text up to a day from its
# instant, so these rows sit around the cutoff both by instant and by text.
CUTOFF_ROWS = [
    ("2026-01-01T08:59:59.999999Z", True),
    ("2026-01-01T09:00:00Z", False),
    ("2026-01-01T09:00:00.000001Z", False),
    ("2026-01-01 08:59:59", True),  # SQLite's own form, read as UTC
    ("2026-01-01 09:00:00.000", False),
    ("2026-01-02T08:58:59+23:59", True),  # 08:59:59Z, its text a day past the cutoff's
    ("2026-01-02T08:58:59.999999+23:59", True),
    ("2026-01-02T08:59:00+23:59", False),  # the cutoff itself
    ("2025-12-31T22:59:59.999999-10:00", True),
    ("2025-12-31T23:00:00-10:00", False),
    ("2026-01-01T23:59:59Z", False),
    ("2026-01-02T09:00:00Z", False),
    ("2025-06-01T00:00:00Z", True),
    ("2027-01-01T00:00:00Z", False),
]


def test_retention_run_compares_instants_in_every_text_form(db):
    e = db.engine()
    own = caller_table(db, [at for at, _ in CUTOFF_ROWS])
    e.set_retention(own, 3600, "at")
    (r,) = json.loads(e.run_retention("2026-01-01T10:00:00Z"))
    assert r["rows_deleted"] == sum(gone for _, gone in CUTOFF_ROWS)
    left = {int(row[0]) for row in db.sql(f"SELECT id FROM {own}")}
    assert left == {i for i, (_, gone) in enumerate(CUTOFF_ROWS) if not gone}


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
