"""A secrets statement that fails names its step: on SQLite the step of the statement, on PostgreSQL
the statement."""
import pytest
import quarn_dizoziz as q

from step_failure import reopened_with_table_renamed, reread_schema

SECRET = "00000000-0000-4000-8000-000000000001"

# (listing, table dropped, warm: the listing ran once before the table went, SQLite step,
# PostgreSQL step). The secrets' listings are prepared afresh for every call, so a warm one still
# fails where it is prepared.
CASES = [
    (lambda e: e.secrets_list_stored(10, "{}"), "secrets", False, "list_stored_secrets prepare",
     "list_stored_secrets"),
    (lambda e: e.secrets_list_stored(10, "{}"), "secrets", True, "list_stored_secrets prepare",
     "list_stored_secrets"),
    (lambda e: e.secrets_get_access_logs(None, 10), "access_log", False, "get_access_logs prepare",
     "get_access_logs"),
    (lambda e: e.secrets_get_access_logs(None, 10), "access_log", True, "get_access_logs prepare",
     "get_access_logs"),
    (lambda e: e.secrets_get_access_logs(SECRET, 10), "access_log", False, "get_access_logs prepare (uuid)",
     "get_access_logs"),
    (lambda e: e.secrets_get_access_logs(SECRET, 10), "access_log", True, "get_access_logs prepare (uuid)",
     "get_access_logs"),
]


@pytest.mark.parametrize("call, table, warm, sqlite_step, pg_step", CASES)
def test_a_failed_listing_names_its_step(fresh_db, engine, call, table, warm, sqlite_step, pg_step):
    if warm:
        call(engine)
    fresh_db.sql(f"DROP TABLE {fresh_db.table(table)}" + ("" if fresh_db.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    engine.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        call(engine)
    step = sqlite_step if fresh_db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)


# (set-up on the engine before it closes, answering what the call needs; the call; table renamed
# before the next open; SQLite step; PostgreSQL step).
REOPENED = [
    (lambda e: e.secrets_rotate_master_key(None, "setup"), lambda e, _: e.secrets_store_secret("k", "v", "me"),
     "master_key_meta", "active_master_key prepare", "active_master_key"),
    (lambda e: e.secrets_rotate_master_key(None, "setup"), lambda e, new: e.secrets_reencrypt_all(new, "ops"),
     "secrets", "reencrypt_all prepare load", "reencrypt_all load"),
]


@pytest.mark.parametrize("setup, call, table, sqlite_step, pg_step", REOPENED)
def test_a_table_renamed_before_the_open_fails_where_it_is_prepared(fresh_db, setup, call, table, sqlite_step,
                                                                    pg_step):
    made = []

    def open_engine():
        e = q.Engine(fresh_db.dsn, "k")
        if not made:
            made.append(setup(e))
        return e

    e = reopened_with_table_renamed(fresh_db, fresh_db.table(table), open_engine)
    with pytest.raises(q.Transient) as err:
        call(e, made[0])
    step = sqlite_step if fresh_db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
    e.close()


def unreadable_in_one_row(db, table, columns, column, key, value):
    """Moves `table` aside and puts in its place a view of its `columns` in which `column` cannot be
    read in the row whose `key` is `value` (SQLite: a JSON text that does not parse; PostgreSQL: a
    function that raises), evaluated only when that row is stepped to: the rows before it read as
    stored. The view reads through the moved table's indexes, so a statement ordered by one of them
    steps to its rows one by one."""
    moved = db.table(f"{table}_moved")
    db.sql(f"ALTER TABLE {db.table(table)} RENAME TO {moved.split('.')[-1]}")
    if db.sqlite:
        failing = f"json({key})"
    else:
        db.sql("CREATE FUNCTION quarnvorn_secrets.unreadable(v anyelement) RETURNS anyelement LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION 'unreadable row'; END$$")
        failing = f"quarnvorn_secrets.unreadable({column})"
    listed = ", ".join(f"CASE WHEN {key} = '{value}' THEN {failing} ELSE {c} END AS {c}" if c == column else c
                       for c in columns)
    db.sql(f"CREATE VIEW {db.table(table)} AS SELECT {listed} FROM {moved}")


STAMP = "2026-01-01T00:00:00.000000Z"


def planted_secret(db, uuid, key_ref):
    """A stored secret row sealed under `key_ref` (its bytes are never read)."""
    blob = "X'00'" if db.sqlite else "'\\x00'::bytea"
    db.sql("INSERT INTO " + db.table("secrets") + " (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
           f"description, sensitivity_level, detected_pattern, created_at) VALUES ($1, {blob}, $2, {blob}, {blob}, "
           "'d', 'low', 'p', $3)", uuid, key_ref, STAMP)


LOAD_COLUMNS = ["secret_uuid", "encrypted_value", "encryption_key_ref", "salt", "nonce"]


# (secrets the load reads before the one that cannot be read, SQLite step). The first step starts
# the load; every later one reads a loaded row, the first of the load's second page of 64 included.
# PostgreSQL names the load alone.
LOAD_STEPS = [
    (0, "reencrypt_all query load"),
    (1, "reencrypt_all row"),
    (64, "reencrypt_all row"),
]


@pytest.mark.parametrize("before, sqlite_step", LOAD_STEPS, ids=["first row", "second row", "second page"])
def test_a_reencryption_whose_load_cannot_read_a_row_names_its_step(fresh_db, keyed, before, sqlite_step):
    # Sealed under a key whose bytes are gone, the rows before it fail at once and are not written.
    uuids = [f"00000000-0000-4000-8000-{i:012d}" for i in range(before + 1)]
    for uuid in uuids:
        planted_secret(fresh_db, uuid, "gone")
    new = keyed.secrets_rotate_master_key(None, "ops")
    unreadable_in_one_row(fresh_db, "secrets", LOAD_COLUMNS, "encrypted_value", "secret_uuid", uuids[-1])
    reread_schema(keyed)
    with pytest.raises(q.Transient) as err:
        keyed.secrets_reencrypt_all(new, "ops")
    if fresh_db.sqlite:
        assert str(err.value) == f"backend: {sqlite_step}: malformed JSON"
    else:
        assert str(err.value).startswith("backend: reencrypt_all load: "), str(err.value)
        assert "unreadable row" in str(err.value)


KEY_COLUMNS = ["key_ref", "key_kind", "descriptor", "created_at", "activated_at", "deactivated_at", "rotated_to"]


# (the active key that cannot be read: the later-activated one, read first, or the earlier one, read
# second; SQLite step). PostgreSQL names the statement alone.
ACTIVE_STEPS = [("first", "active_master_key next"), ("second", "active_master_key next2")]


@pytest.mark.parametrize("unreadable, sqlite_step", ACTIVE_STEPS)
def test_an_active_key_that_cannot_be_read_names_the_row_it_was_in(fresh_db, keyed, unreadable, sqlite_step):
    meta = fresh_db.table("master_key_meta")
    [(active,)] = fresh_db.sql(f"SELECT key_ref FROM {meta}")
    # A second active key, activated long before the first, once the index that keeps one out is gone.
    fresh_db.sql("DROP INDEX " + ("" if fresh_db.sqlite else "quarnvorn_secrets.") + "master_key_one_active")
    fresh_db.sql(f"INSERT INTO {meta} (key_ref, key_kind, created_at, activated_at) VALUES ('earlier', 'software', $1, "
                 "$1)", "2000-01-01T00:00:00.000000Z")
    key = active if unreadable == "first" else "earlier"
    unreadable_in_one_row(fresh_db, "master_key_meta", KEY_COLUMNS, "key_kind", "key_ref", key)
    reread_schema(keyed)
    with pytest.raises(q.Transient) as err:
        keyed.secrets_store_secret("k", "v", "me")
    if fresh_db.sqlite:
        assert str(err.value) == f"backend: {sqlite_step}: malformed JSON"
    else:
        assert str(err.value).startswith("backend: active_master_key: "), str(err.value)
        assert "unreadable row" in str(err.value)
