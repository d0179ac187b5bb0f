"""The trace erasures on both backends: per signing key (with the key's federation records), and of an
agent's whole corpus with its detections tombstoned; other agents' rows under a shared trace id stay."""
import json
import os
import re
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "corpus"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from corpus_support import Corpus, engine, lit  # noqa: E402
from ingest_support import Signer, batch, component, llm_call, unique  # noqa: E402

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00$")
ZEROS = {"trace_events_deleted": 0, "trace_llm_calls_deleted": 0, "federation_keys_deleted": 0,
         "federation_attestations_deleted": 0, "federation_revocations_deleted": 0}


def blob(db, n):
    return f"zeroblob({n})" if db.kind == "sqlite" else f"decode(repeat('00', {n}), 'hex')"


def count(db, table, where="1=1"):
    return int(db.sql(f"SELECT COUNT(*) FROM {db.table(table) if table != 'detections' else detections(db)} "
                      f"WHERE {where}")[0][0])


def detections(db):
    return "quarnvorn_derived_detection_events" if db.kind == "sqlite" else "quarnvorn_derived.detection_events"


def add_detection(db, n, trace, erased=None):
    did = uid(n)
    cell = "'{}'"
    db.sql(f"INSERT INTO {detections(db)} (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
           "conformity_variant, conformity_payload, vorn_core_version, rizuror_calibration_version, canonical_bytes, "
           f"ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at) VALUES ({lit(did)}, {lit(trace)}, "
           f"{blob(db, 32)}, 'd', 'info', {cell}, 'numeric', {cell}, 'v', 1, {blob(db, 8)}, {blob(db, 64)}, "
           f"{blob(db, 3309)}, 'k', '2026-03-01T10:00:00+00:00', {lit(erased)})")
    return did


def snapshot(db):
    """Every table an erasure touches, as sorted rows."""
    out = {}
    for table, cols in [("trace_events", "event_id, agent_id_hash, signing_key_id, trace_id"),
                        ("trace_llm_calls", "call_id, trace_id, parent_event_id"),
                        ("hard_case_events", "event_id, kind"),
                        ("federation_keys", "key_id"), ("federation_attestations", "attestation_id"),
                        ("federation_revocations", "revocation_id")]:
        out[table] = sorted(db.sql(f"SELECT {cols} FROM {db.table(table)}"))
    out["detections"] = sorted(db.sql(f"SELECT detection_id, trace_id, erased_at FROM {detections(db)}"))
    return out


@pytest.fixture
def shared_traces(fresh_db):
    """Agents a1 and a2 both hold trace T; a1 signed with k1 and k2."""
    e = engine(fresh_db)
    c = Corpus(fresh_db)
    c.event("T", agent="a1", key="k1").event("T", agent="a1", key="k1", event_type="DMA_RESULTS")
    c.event("U", agent="a1", key="k1")
    c.event("T", agent="a1", key="k2", thought="th2").event("X", agent="a1", key="k2")
    c.event("T", agent="a2", key="k1").event("V", agent="a2", key="k1")
    c.flush()
    c.call("T", parent_agent="a1").call("T", parent_agent="a1", parent_type="DMA_RESULTS")
    c.call("T", parent_agent="a2").call("T", parent=False).call("U", parent=False)
    c.call("V", parent_agent="a2").call("X", parent_agent="a1")
    c.flush()
    yield e, fresh_db
    e.close()


def test_per_key_deletion_takes_only_that_keys_events_and_their_calls(shared_traces):
    e, db = shared_traces
    out = e.delete_traces_for_agent("a1", "k1")
    assert list(out) == list(ZEROS) + ["deleted_at"]
    assert STAMP.match(out.pop("deleted_at"))
    # T's two a1/k1 events and U's; their two calls, and U's parentless one (no event of U is left).
    assert out == dict(ZEROS, trace_events_deleted=3, trace_llm_calls_deleted=3)
    left = sorted(db.sql(f"SELECT agent_id_hash, signing_key_id, trace_id FROM {db.table('trace_events')}"))
    assert left == [("a1", "k2", "T"), ("a1", "k2", "X"), ("a2", "k1", "T"), ("a2", "k1", "V")]
    # a2's call and T's parentless call stay: a2 still holds T.
    assert count(db, "trace_llm_calls") == 4 and count(db, "trace_llm_calls", "parent_event_id IS NULL") == 1
    again = e.delete_traces_for_agent(agent_id_hash="a1", signature_key_id="k1", include_federation_key=False)
    assert {k: v for k, v in again.items() if k != "deleted_at"} == ZEROS
    assert e.delete_traces_for_agent("A1", "k2")["trace_events_deleted"] == 0  # exact comparison


def test_agent_erasure_tombstones_only_what_no_other_agent_holds(shared_traces):
    e, db = shared_traces
    d_t = add_detection(db, 1, "T")
    d_x = add_detection(db, 2, "X")
    add_detection(db, 3, "X", erased="2026-01-01T00:00:00+00:00")
    out = e.delete_traces_for_agent_id_hash("a1")
    assert list(out) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned", "erased_at"]
    stamp = out["erased_at"]
    assert STAMP.match(stamp)
    assert (out["trace_events"], out["trace_llm_calls"], out["detection_events_tombstoned"]) == (5, 4, 1)
    assert sorted(db.sql(f"SELECT agent_id_hash, trace_id FROM {db.table('trace_events')}")) == [("a2", "T"),
                                                                                                ("a2", "V")]
    # a2's calls on T and V stay, and T's parentless call (a2 still holds T); so does T's detection.
    assert count(db, "trace_llm_calls") == 3
    rows = {r[0]: r[1:] for r in db.sql(f"SELECT detection_id, trace_id, erased_at, body_sha256 IS NULL, "
                                        f"canonical_bytes IS NULL FROM {detections(db)}")}
    assert rows[d_t][0] == "T" and rows[d_t][1] is None
    assert rows[d_x][0] is None and rows[d_x][1] is not None
    assert rows[d_x][2] in ("1", "t", "true") and rows[d_x][3] in ("1", "t", "true")
    hard = db.sql(f"SELECT kind, target_key_id, subject_key_id, detail, emitted_at FROM {db.table('hard_case_events')}")
    assert len(hard) == 1
    kind, target, subject, detail, emitted = hard[0]
    assert (kind, target, subject) == ("trace_erasure", "a1", None)
    assert json.loads(detail) == {"agent_id_hash": "a1", "detection_events_tombstoned": 1, "trace_events": 5,
                                  "trace_llm_calls": 4}
    if db.kind == "sqlite":
        assert emitted == stamp and rows[d_x][1] == stamp
        assert detail == '{"agent_id_hash":"a1","detection_events_tombstoned":1,"trace_events":5,"trace_llm_calls":4}'
    again = e.delete_traces_for_agent_id_hash("a1")
    assert (again["trace_events"], again["trace_llm_calls"], again["detection_events_tombstoned"]) == (0, 0, 0)
    assert count(db, "hard_case_events") == 1
    empty = e.delete_traces_for_agent_id_hash("")
    assert (empty["trace_events"], empty["trace_llm_calls"], empty["detection_events_tombstoned"]) == (0, 0, 0)


def uid(n):
    return f"00000000-0000-4000-8000-{n:012d}"


def add_key(db, key, identity_type="agent", ref="a1"):
    h = "X'00'" if db.kind == "sqlite" else "'\\x00'::bytea"
    db.sql(f"INSERT INTO {db.table('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
           "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
           f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ({lit(key)}, 'x', 'hybrid', {lit(identity_type)}, "
           f"{lit(ref)}, '2026-01-01T00:00:00+00:00', '{{}}', {h}, 's', {lit(key)}, '2026-01-01T00:00:00+00:00', 'h')")


def add_attestation(db, aid, attesting, attested, scrub):
    h = "X'00'" if db.kind == "sqlite" else "'\\x00'::bytea"
    db.sql(f"INSERT INTO {db.table('federation_attestations')} (attestation_id, attesting_key_id, attested_key_id, "
           "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
           f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ({lit(aid)}, {lit(attesting)}, {lit(attested)}, "
           f"'vouch', '2026-01-01T00:00:00+00:00', '{{}}', {h}, 's', {lit(scrub)}, '2026-01-01T00:00:00+00:00', 'h')")


def add_revocation(db, rid, revoked, revoking):
    h = "X'00'" if db.kind == "sqlite" else "'\\x00'::bytea"
    db.sql(f"INSERT INTO {db.table('federation_revocations')} (revocation_id, revoked_key_id, revoking_key_id, "
           "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
           f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ({lit(rid)}, {lit(revoked)}, {lit(revoking)}, "
           "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{}', "
           f"{h}, 's', {lit(revoking)}, '2026-01-01T00:00:00+00:00', 'h')")


# (key row's identity, revocation the key issued, expected federation counts or None for a rollback)
FEDERATION_CASES = [
    (("agent", "a1"), False, (1, 3, 1)),
    (("agent", "someone-else"), False, (0, 0, 0)),
    (("service", "a1"), False, (0, 0, 0)),
    (("agent", "a1"), True, None),
]


@pytest.mark.parametrize("identity, issued_revocation, expected", FEDERATION_CASES)
def test_federation_key_goes_with_its_records_or_the_call_rolls_back(shared_traces, identity, issued_revocation,
                                                                      expected):
    e, db = shared_traces
    add_key(db, "k1", *identity)
    add_key(db, "other", "agent", "b")
    add_attestation(db, uid(1), "other", "k1", "other")   # k1 attested
    add_attestation(db, uid(2), "k1", "other", "other")   # k1 attests
    add_attestation(db, uid(3), "other", "other", "k1")   # k1 only as the scrub key
    add_revocation(db, uid(4), "k1", "other")             # k1 revoked
    if issued_revocation:
        add_revocation(db, uid(5), "other", "k1")         # k1 revoked another key: deleting it would revive that key
    before = snapshot(db)
    if expected is None:
        with pytest.raises(RuntimeError) as err:
            e.delete_traces_for_agent("a1", "k1", True)
        assert str(err.value).startswith("backend: ")
        assert snapshot(db) == before
        return
    out = e.delete_traces_for_agent("a1", "k1", include_federation_key=True)
    assert (out["federation_keys_deleted"], out["federation_attestations_deleted"],
            out["federation_revocations_deleted"]) == expected
    assert out["trace_events_deleted"] == 3
    assert count(db, "federation_keys", "key_id = 'k1'") == (0 if expected[0] else 1)


def failing_trigger(db):
    if db.kind == "sqlite":
        return ("CREATE TRIGGER refuse_hard_case BEFORE INSERT ON hard_case_events "
                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
    return ("CREATE FUNCTION quarnvorn.refuse_hard_case() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$; CREATE TRIGGER refuse_hard_case BEFORE INSERT ON "
            "quarnvorn.hard_case_events FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse_hard_case();")


def test_a_failing_step_leaves_every_table_as_it_was(shared_traces):
    e, db = shared_traces
    add_detection(db, 7, "X")
    from ingest_support import execute
    execute(db.dsn if db.kind == "postgres" else "sqlite://" + db.path, failing_trigger(db))
    before = snapshot(db)
    with pytest.raises(RuntimeError) as err:
        e.delete_traces_for_agent_id_hash("a1")
    prefix = "backend: erasure tx: " if db.kind == "sqlite" else "backend: emit trace_erasure audit: "
    assert str(err.value).startswith(prefix) and "refused by test" in str(err.value)
    assert snapshot(db) == before


# A failed read of the trace ids names its step on PostgreSQL ("collect trace_ids", or for an id
# that cannot be read from its row the column's position alone); SQLite reports every failure of
# the call under its one context.
ERASURES = [("delete_traces_for_agent", ("a1", "k1"), "dsar tx"),
            ("delete_traces_for_agent_id_hash", ("a1",), "erasure tx")]
UNREADABLE_IDS = [
    ("table moved", "ALTER TABLE {events} RENAME TO moved_events", "no such table: trace_events",
     "ALTER TABLE {events} RENAME TO moved_events",
     'collect trace_ids: db error: ERROR: relation "quarnvorn.trace_events" does not exist'),
    ("id of another storage class", "UPDATE {events} SET trace_id = CAST(trace_id AS BLOB) WHERE trace_id = 'U'",
     "Invalid column type Blob at index: 1, name: trace_id",
     "ALTER TABLE {events} ALTER COLUMN trace_id DROP NOT NULL; "
     "UPDATE {events} SET trace_id = NULL WHERE trace_id = 'U'", "decode column 0: unexpected NULL"),
    ("id not UTF-8", "UPDATE {events} SET trace_id = CAST(X'55FF' AS TEXT) WHERE trace_id = 'U'",
     "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 1", None, None),
]


@pytest.mark.parametrize("method, args, context", ERASURES, ids=[m for m, _, _ in ERASURES])
@pytest.mark.parametrize("damage, sqlite_sql, sqlite_text, pg_sql, pg_text", UNREADABLE_IDS,
                         ids=[c[0] for c in UNREADABLE_IDS])
def test_an_unreadable_trace_id_fails_the_erasure_in_its_steps_words(shared_traces, method, args, context, damage,
                                                                      sqlite_sql, sqlite_text, pg_sql, pg_text):
    e, db = shared_traces
    sql = sqlite_sql if db.kind == "sqlite" else pg_sql
    if sql is None:
        pytest.skip("PostgreSQL text is always UTF-8")
    from ingest_support import execute
    execute(db.dsn if db.kind == "postgres" else "sqlite://" + db.path, sql.format(events=db.table("trace_events")))
    with pytest.raises(RuntimeError) as err:
        getattr(e, method)(*args)
    assert str(err.value) == (f"backend: {context}: {sqlite_text}" if db.kind == "sqlite" else f"backend: {pg_text}")


@pytest.mark.parametrize("method, args, exc", [
    ("delete_traces_for_agent", ("a1", "k1", 1), TypeError),
    ("delete_traces_for_agent", ("a1", None), TypeError),
    ("delete_traces_for_agent", ("a1\x00", "k1"), ValueError),
    ("delete_traces_for_agent", ("a1", "k1\x00x"), ValueError),
    ("delete_traces_for_agent_id_hash", (b"a1",), TypeError),
    ("delete_traces_for_agent_id_hash", ("a1\x00",), ValueError),
])
def test_bad_arguments_are_refused_before_storage_work(shared_traces, method, args, exc):
    e, db = shared_traces
    before = snapshot(db)
    with pytest.raises(exc):
        getattr(e, method)(*args)
    assert snapshot(db) == before


def thought_components():
    call = llm_call()
    return [component("THOUGHT_START", {"attempt_index": 0}), component("DMA_RESULTS", {"attempt_index": 0},
                                                                       ts="2026-03-01T10:00:01Z"), call]


def test_an_erasure_racing_an_ingest_loses_nothing(fresh_db, tmp_path):
    signer = Signer(fresh_db.dsn, tmp_path)
    e = signer.engine
    victim, keeper = unique("victim"), unique("keeper")
    e.receive_and_dizoziz(batch([signer.trace(components=thought_components(), agent_id_hash=victim)
                                 for _ in range(3)]))
    written = []

    def ingest():
        for _ in range(6):
            traces = [signer.trace(components=thought_components(), agent_id_hash=keeper) for _ in range(2)]
            e.receive_and_dizoziz(batch(traces))
            written.extend(t["trace_id"] for t in traces)

    def erase():
        for _ in range(6):
            e.delete_traces_for_agent_id_hash(victim)

    threads = [threading.Thread(target=ingest), threading.Thread(target=erase)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert count(fresh_db, "trace_events", f"agent_id_hash = {lit(victim)}") == 0
    assert count(fresh_db, "trace_events", f"agent_id_hash = {lit(keeper)}") == 3 * len(written)
    page = json.loads(e.list_llm_calls(json.dumps({"agent_id_hash": keeper}), None, 100, None))
    assert sorted(i["trace_id"] for i in page["items"]) == sorted(written)
    e.close()
