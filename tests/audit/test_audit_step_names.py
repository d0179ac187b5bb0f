"""An audit read whose table was renamed before the engine opened names the step that failed: on
SQLite the statement's prepare, on PostgreSQL the statement. The trust-grant reads and the backfill
log the text (the caller sees the kind token only); the chain proof and the self-verification raise
it."""
import os
import uuid

import pytest
import quarn_dizoziz as q

from step_failure import reopened_with_table_renamed, reread_schema

# (call, table renamed, SQLite text, PostgreSQL text, the logged event, or None where the exception
# carries the text).
CASES = [
    (lambda e: e.get_trust_grant(str(uuid.uuid4())), "federation_trust_grants", "backend: prepare get_trust_grant",
     "backend: get_trust_grant", "audit error"),
    (lambda e: e.lookup_trust_grant("g", "technical", "s"), "federation_trust_grants",
     "backend: prepare lookup_trust_grant", "backend: lookup_trust_grant", "audit error"),
    (lambda e: e.list_trust_grants("{}"), "federation_trust_grants", "backend: prepare list_trust_grants",
     "backend: list_trust_grants", "audit error"),
    (lambda e: e.backfill_v020_trust_rows("t"), "federation_keys", "backend: prepare v020 rows",
     "backend: read_v020_trust_rows", "audit error"),
    (lambda e: e.audit_chain_proof("t"), "audit_log", "audit_chain_proof: prepare locate",
     "audit_chain_proof: locate trace", None),
    (lambda e: e.audit_verify_all_chains(), "audit_log", "audit self-verify: list tenants",
     "audit self-verify: list tenants", None),
]


@pytest.mark.parametrize("call, table, sqlite_text, pg_text, event", CASES)
def test_a_read_of_a_table_renamed_before_the_open_names_its_prepare(fresh_db, engine_log_records, tmp_path, call,
                                                                     table, sqlite_text, pg_text, event):
    # The backfill needs a local signing key.
    (tmp_path / "ed.seed").write_bytes(os.urandom(32))
    keys = dict(local_key_id="me", local_key_path=str(tmp_path / "ed.seed"))
    e = reopened_with_table_renamed(fresh_db, fresh_db.table(table), lambda: q.Engine(fresh_db.dsn, "k", **keys))
    engine_log_records.clear()
    with pytest.raises(RuntimeError) as err:
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == event] if event else [str(err.value)]
    text = sqlite_text if fresh_db.sqlite else pg_text
    assert len(logged) == 1 and logged[0].startswith(f"{text}: "), logged
    e.close()


def test_a_self_verification_that_ran_before_the_log_went_still_fails_at_its_prepare(fresh_db):
    # The tenants' statement is prepared afresh for every call, not kept from the first one.
    e = q.Engine(fresh_db.dsn, "k")
    e.audit_verify_all_chains()
    fresh_db.script(f"DROP TABLE {fresh_db.table('audit_log')}" + ("" if fresh_db.sqlite else " CASCADE"))
    reread_schema(e)
    with pytest.raises(RuntimeError) as err:
        e.audit_verify_all_chains()
    assert str(err.value).startswith("audit self-verify: list tenants: "), str(err.value)
    e.close()
