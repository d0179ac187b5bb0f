"""A failed step of a peer operation is logged under its name (the caller sees the kind token
only): on SQLite every step of an operation under "<operation> sqlite", on PostgreSQL each statement
under its own name."""
import json

import pytest
import quarn_dizoziz as q


def refuse(db, table, event):
    """A trigger that refuses every `event` (INSERT, UPDATE or DELETE) on `table`."""
    if db.kind == "sqlite":
        return [f"CREATE TRIGGER refuse_step BEFORE {event} ON {table} BEGIN SELECT RAISE(ABORT, 'injected'); END"]
    return ["CREATE FUNCTION quarnvorn.refuse_step() RETURNS trigger LANGUAGE plpgsql AS "
            "$body$ BEGIN RAISE EXCEPTION 'injected'; END $body$",
            f"CREATE TRIGGER refuse_step BEFORE {event} ON {db.table(table)} FOR EACH ROW EXECUTE FUNCTION "
            "quarnvorn.refuse_step()"]


def drop(db, table):
    return [f"DROP TABLE {db.table(table)}" + (" CASCADE" if db.kind == "postgres" else "")]


def add(e):
    e.add_peer_record_json(json.dumps({"key_id": "p", "pubkey_ed25519_base64": "cHVi", "identity_type": "peer"}))


ADD = "add_peer_record sqlite"
REMOVE = "remove_peer_record sqlite"
UPDATE = "update_peer_* sqlite"

# (what is stored first, the statements that make one step fail, the call, SQLite step, PostgreSQL step).
CASES = [
    ("nothing", lambda db: refuse(db, "federation_keys", "INSERT"), add, ADD, "add_peer_record federation_keys"),
    ("nothing", lambda db: drop(db, "federation_peer_metadata"), add, ADD,
     "add_peer_record peer_metadata existence"),
    ("nothing", lambda db: refuse(db, "federation_peer_metadata", "INSERT"), add, ADD,
     "add_peer_record peer_metadata insert"),
    ("removed", lambda db: refuse(db, "federation_peer_metadata", "UPDATE"), add, ADD,
     "add_peer_record peer_metadata re-add"),
    ("peer", lambda db: drop(db, "federation_peer_metadata"), lambda e: e.remove_peer_record("p", False), REMOVE,
     "remove_peer_record peer_metadata fetch"),
    ("peer", lambda db: drop(db, "federation_attestations"), lambda e: e.remove_peer_record("p", True), REMOVE,
     "remove_peer_record attestation count"),
    ("peer", lambda db: refuse(db, "federation_keys", "DELETE"), lambda e: e.remove_peer_record("p", True), REMOVE,
     "remove_peer_record federation_keys delete"),
    ("peer", lambda db: refuse(db, "federation_peer_metadata", "UPDATE"), lambda e: e.remove_peer_record("p", False),
     REMOVE, "remove_peer_record peer_metadata update"),
    ("peer", lambda db: drop(db, "federation_peer_metadata"), lambda e: e.update_peer_alias("p", '"a"'), UPDATE,
     "update_peer_* fetch"),
    ("peer", lambda db: refuse(db, "federation_peer_metadata", "UPDATE"), lambda e: e.update_peer_trust("p", "trusted"),
     UPDATE, "update_peer_* update"),
]


@pytest.mark.parametrize("stored, breaking, call, sqlite_step, pg_step", CASES)
def test_a_failed_step_is_logged_under_its_name(fresh_db, engine_log_records, stored, breaking, call, sqlite_step,
                                                pg_step):
    e = q.Engine(fresh_db.dsn, "k")
    if stored != "nothing":
        add(e)
    if stored == "removed":
        e.remove_peer_record("p", False)
    for statement in breaking(fresh_db):
        fresh_db.sql(statement)
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    step = sqlite_step if fresh_db.kind == "sqlite" else pg_step
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
    e.close()
