"""A failed step of a stream or holders operation is logged under its own name (the caller sees
the kind token only): the seal's index read, manifest insert and sealed_at stamp, the latest tree
head's read, and the holders listing's local-truth probe."""
import hashlib

import pytest

from test_blobs import b64, node  # noqa: F401  (node is a fixture)


def refuse(db, table, event):
    """A trigger that refuses every `event` (INSERT or UPDATE) on `table`."""
    if db.kind == "sqlite":
        return [f"CREATE TRIGGER refuse_step BEFORE {event} ON {table} BEGIN SELECT RAISE(ABORT, 'injected'); END"]
    return ["CREATE FUNCTION quarnvorn.refuse_step() RETURNS trigger LANGUAGE plpgsql AS "
            "$body$ BEGIN RAISE EXCEPTION 'injected'; END $body$",
            f"CREATE TRIGGER refuse_step BEFORE {event} ON {db.table(table)} FOR EACH ROW EXECUTE FUNCTION "
            "quarnvorn.refuse_step()"]


def drop(db, table):
    return [f"DROP TABLE {db.table(table)}" + (" CASCADE" if db.kind == "postgres" else "")]


SHA = hashlib.sha256(b"x").hexdigest()

# (call, the statements that make one step fail, SQLite step, PostgreSQL step).
CASES = [
    ("seal", lambda db: drop(db, "federation_stream_chunks"), "seal_stream prepare", "seal_stream index read"),
    ("seal", lambda db: refuse(db, "federation_blobs", "INSERT"), "seal_stream manifest insert",
     "seal_stream manifest insert"),
    ("seal", lambda db: refuse(db, "federation_stream_chunks", "UPDATE"), "seal_stream sealed_at",
     "seal_stream sealed_at"),
    ("latest head", lambda db: drop(db, "federation_stream_sth"), "latest_stream_sth query",
     "latest_stream_sth select"),
    ("holders", lambda db: drop(db, "federation_attestations"), "list_holders", "list_holders query"),
    # SQLite reads the local table only for a hold older than the window, and there is none here.
    ("holders", lambda db: drop(db, "federation_blobs"), None, "list_holders local-truth probe"),
]
CALLS = {
    "seal": lambda e: e.seal_stream("s"),
    "latest head": lambda e: e.latest_stream_sth("s"),
    "holders": lambda e: e.list_holders_json(SHA),
}


@pytest.mark.parametrize("call, breaking, sqlite_step, pg_step", CASES)
def test_a_failed_step_is_logged_under_its_name(node, engine_log_records, call, breaking, sqlite_step, pg_step):
    e, _, db = node
    step = sqlite_step if db.kind == "sqlite" else pg_step
    if step is None:
        pytest.skip("no step of this backend reads the dropped table here")
    for seq, body in enumerate([b"ab", b"cd"]):
        e.put_blob_chunk("s", seq, b64(body), 0)
    for statement in breaking(db):
        db.sql(statement)
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        CALLS[call](e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "blob storage error"]
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
