"""A secrets listing whose statement fails names its step: on SQLite the step of the statement, on
PostgreSQL the listing's statement."""
import pytest
import quarn_dizoziz as q

SECRET = "00000000-0000-4000-8000-000000000001"

# (listing, table dropped, SQLite step, PostgreSQL step).
CASES = [
    (lambda e: e.secrets_list_stored(10, "{}"), "secrets", "list_stored_secrets prepare", "list_stored_secrets"),
    (lambda e: e.secrets_get_access_logs(None, 10), "access_log", "get_access_logs prepare", "get_access_logs"),
    (lambda e: e.secrets_get_access_logs(SECRET, 10), "access_log", "get_access_logs prepare (uuid)",
     "get_access_logs"),
]


@pytest.mark.parametrize("call, table, sqlite_step, pg_step", CASES)
def test_a_failed_listing_names_its_step(fresh_db, engine, call, table, sqlite_step, pg_step):
    fresh_db.sql(f"DROP TABLE {fresh_db.table(table)}" + ("" if fresh_db.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    engine.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        call(engine)
    step = sqlite_step if fresh_db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
