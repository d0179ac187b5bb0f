"""A directory listing, trace listing or audit listing whose statement fails names the step it failed
in: on SQLite the step of the statement, on PostgreSQL the listing's statement. The directory and
trace listings log the text (the caller sees the kind token only); the audit listing raises it.
Each listing prepares its statement afresh for every call, so one that ran before the table went
still fails where it is prepared."""
import pytest
import quarn_dizoziz as q

# (listing, table dropped (or its SQLite and PostgreSQL names), SQLite step, PostgreSQL step, the
# logged event, or None where the exception carries the text).
CASES = [
    (lambda e: e.list_federation_keys("{}", None, 10, None), "federation_keys", "list_federation_keys prepare",
     "list_federation_keys", "read error"),
    (lambda e: e.list_revocations("{}", None, 10, None), "federation_revocations", "list_revocations prepare",
     "list_revocations", "read error"),
    (lambda e: e.list_attestations("{}", None, 10, None), "federation_attestations", "list_attestations prepare",
     "list_attestations", "read error"),
    (lambda e: e.list_attestations_for("k"), "federation_attestations", "list_attestations_for prepare",
     "list_attestations_for", "read error"),
    (lambda e: e.list_trace_summaries("{}"), "trace_events", "list_trace_summaries prepare", "list_trace_summaries",
     "read error"),
    (lambda e: e.audit_list_entries('{"tenant_id": "t"}', None, 10), ("quarnvorn_audit_log", "quarnvorn.audit_log"), "list_entries prepare",
     "list_entries", None),
]


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("call, table, sqlite_step, pg_step, event", CASES)
def test_a_failed_listing_logs_its_step(fresh_db, engine_log_records, call, table, sqlite_step, pg_step, event, warm):
    e = q.Engine(fresh_db.dsn, "k")
    if warm:
        call(e)
    sqlite = fresh_db.kind == "sqlite"
    name = table[0 if sqlite else 1] if isinstance(table, tuple) else fresh_db.table(table)
    fresh_db.sql(f"DROP TABLE {name}" + ("" if sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(RuntimeError if event else q.Transient) as err:
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == event] if event else [str(err.value)]
    step = sqlite_step if sqlite else pg_step
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
    e.close()
