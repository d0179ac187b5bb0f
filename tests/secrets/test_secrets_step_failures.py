"""A secrets statement that fails names its step: on SQLite the step of the statement, on PostgreSQL
the statement."""
import pytest
import quarn_dizoziz as q

from step_failure import reopened_with_table_renamed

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
