"""A failed step of a peer operation is logged under its name (the caller sees the kind token
only): on SQLite every step of an operation under "<operation> sqlite", on PostgreSQL each statement
under its own name."""
import json

import pytest
from step_failure import dropping, refusing
import quarn_dizoziz as q


def add(e):
    e.add_peer_record_json(json.dumps({"key_id": "p", "pubkey_ed25519_base64": "cHVi", "identity_type": "peer"}))


ADD = "add_peer_record sqlite"
REMOVE = "remove_peer_record sqlite"
UPDATE = "update_peer_* sqlite"

# (what is stored first, what makes one step fail, the call, SQLite step, PostgreSQL step).
CASES = [
    ("nothing", refusing("federation_keys", "INSERT"), add, ADD, "add_peer_record federation_keys"),
    ("nothing", dropping("federation_peer_metadata"), add, ADD,
     "add_peer_record peer_metadata existence"),
    ("nothing", refusing("federation_peer_metadata", "INSERT"), add, ADD,
     "add_peer_record peer_metadata insert"),
    ("removed", refusing("federation_peer_metadata", "UPDATE"), add, ADD,
     "add_peer_record peer_metadata re-add"),
    ("peer", dropping("federation_peer_metadata"), lambda e: e.remove_peer_record("p", False), REMOVE,
     "remove_peer_record peer_metadata fetch"),
    ("peer", dropping("federation_attestations"), lambda e: e.remove_peer_record("p", True), REMOVE,
     "remove_peer_record attestation count"),
    ("peer", refusing("federation_keys", "DELETE"), lambda e: e.remove_peer_record("p", True), REMOVE,
     "remove_peer_record federation_keys delete"),
    ("peer", refusing("federation_peer_metadata", "UPDATE"), lambda e: e.remove_peer_record("p", False),
     REMOVE, "remove_peer_record peer_metadata update"),
    ("peer", dropping("federation_peer_metadata"), lambda e: e.update_peer_alias("p", '"a"'), UPDATE,
     "update_peer_* fetch"),
    ("peer", refusing("federation_peer_metadata", "UPDATE"), lambda e: e.update_peer_trust("p", "trusted"),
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
    breaking(fresh_db)
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    step = sqlite_step if fresh_db.kind == "sqlite" else pg_step
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
    e.close()
