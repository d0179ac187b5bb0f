"""A failed step of a stream or holders operation is logged under its own name (the caller sees
the kind token only): the seal's index read, manifest insert and sealed_at stamp, the latest tree
head's read, and the holders listing's local-truth probe."""
import hashlib

import pytest
from step_failure import dropping, refusing
from test_blobs import b64, node  # noqa: F401  (node is a fixture)


SHA = hashlib.sha256(b"x").hexdigest()

# (call, what makes one step fail, SQLite step, PostgreSQL step).
CASES = [
    ("seal", dropping("federation_stream_chunks"), "seal_stream prepare", "seal_stream index read"),
    ("seal", refusing("federation_blobs", "INSERT"), "seal_stream manifest insert",
     "seal_stream manifest insert"),
    ("seal", refusing("federation_stream_chunks", "UPDATE"), "seal_stream sealed_at",
     "seal_stream sealed_at"),
    ("latest head", dropping("federation_stream_sth"), "latest_stream_sth query",
     "latest_stream_sth select"),
    ("holders", dropping("federation_attestations"), "list_holders", "list_holders query"),
    # The local-truth probe runs first on both backends, whatever the holds.
    ("holders", dropping("federation_blobs"), "list_holders", "list_holders local-truth probe"),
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
    for seq, body in enumerate([b"ab", b"cd"]):
        e.put_blob_chunk("s", seq, b64(body), 0)
    breaking(db)
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        CALLS[call](e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "blob storage error"]
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
