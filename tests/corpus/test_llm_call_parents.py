"""Ingest links each LLM call to the event during which it was made, and the schema fills the calls
stored before that from their events, so the calls are read and costed under their parent's agent
and scope."""
import json
import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, component, llm_call, unique  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def fill_statement(kind):
    """The UPDATE of the migration that fills stored calls' parents."""
    path = ROOT / "migrations" / ("sqlite" if kind == "sqlite" else "postgres") / "vorn"
    text = next(path.glob("V104__*.sql")).read_text()
    body = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("--"))
    return body[body.index("UPDATE"):]


def components():
    plain = llm_call(attempt_index=1, ts="2026-03-01T10:00:04Z")
    del plain["data"]["parent_event_type"], plain["data"]["parent_attempt_index"]
    return [component("THOUGHT_START", {"attempt_index": 0}),
            llm_call(ts="2026-03-01T10:00:02Z"),  # made during the DMA step that follows it in the batch
            component("DMA_RESULTS", {"attempt_index": 0}, ts="2026-03-01T10:00:01Z"),
            plain]


@pytest.fixture
def ingested(fresh_db, tmp_path):
    signer = Signer(fresh_db.dsn, tmp_path)
    agent = unique("agent")
    # Schema 3.0.0 lets a call leave its parent type out (2.7.9 requires it).
    trace = signer.trace(version="3.0.0", components=components(), agent_id_hash=agent)
    assert signer.engine.receive_and_dizoziz(batch([trace], version="3.0.0"))["trace_events_inserted"] == 4
    yield signer.engine, fresh_db, agent, trace
    signer.engine.close()


def event_ids(db, trace_id):
    rows = db.sql(f"SELECT event_type, event_id, ts FROM {db.table('trace_events')} WHERE trace_id = $1", trace_id)
    return {t: int(i) for t, i, _ in rows}


def parents(db, trace_id):
    rows = db.sql(f"SELECT attempt_index, parent_event_id FROM {db.table('trace_llm_calls')} WHERE trace_id = $1",
                  trace_id)
    return {int(a): (None if p is None else int(p)) for a, p in rows}


def test_ingested_calls_are_listed_and_costed_under_their_parent(ingested):
    e, db, agent, trace = ingested
    ids = event_ids(db, trace["trace_id"])
    # The DMA step's own row; a call without a parent type is its own LLM_CALL row's.
    llm_rows = db.sql(f"SELECT event_id FROM {db.table('trace_events')} WHERE trace_id = $1 AND "
                      "event_type = 'LLM_CALL' ORDER BY ts DESC", trace["trace_id"])
    assert parents(db, trace["trace_id"]) == {0: ids["DMA_RESULTS"], 1: int(llm_rows[0][0])}
    page = json.loads(e.list_llm_calls(json.dumps({"agent_id_hash": agent}), None, 10, None))
    assert [(i["attempt_index"], i["parent_event_type"]) for i in page["items"]] == [(1, "LLM_CALL"),
                                                                                      (0, "DMA_RESULTS")]
    costs = json.loads(e.aggregate_llm_costs(json.dumps({"trace_id": trace["trace_id"]})))
    assert costs["by_agent"][agent]["call_count"] == 2
    assert costs["by_domain"]["dom"]["call_count"] == 2


def test_the_schema_fills_stored_calls_where_one_agent_holds_the_match(ingested):
    e, db, agent, trace = ingested
    tid = trace["trace_id"]
    linked = parents(db, tid)
    db.sql(f"UPDATE {db.table('trace_llm_calls')} SET parent_event_id = NULL WHERE trace_id = $1", tid)
    assert json.loads(e.list_llm_calls(json.dumps({"trace_id": tid}), None, 10, None))["items"] == []
    db.sql(fill_statement(db.kind))
    assert parents(db, tid) == linked
    assert len(json.loads(e.list_llm_calls(json.dumps({"trace_id": tid}), None, 10, None))["items"]) == 2
    # Another agent's DMA row in the same trace and thought: the DMA call's parent is no longer one
    # agent's, so it stays unlinked; the call linked to its own LLM_CALL row still finds it.
    db.sql(f"INSERT INTO {db.table('trace_events')} (trace_id, thought_id, event_type, attempt_index, ts, "
           "agent_id_hash, trace_level, payload, signature, signing_key_id, schema_version) SELECT trace_id, "
           "thought_id, event_type, attempt_index, ts, 'someone-else', trace_level, payload, signature, "
           f"signing_key_id, schema_version FROM {db.table('trace_events')} WHERE trace_id = $1 AND "
           "event_type = 'DMA_RESULTS'", tid)
    db.sql(f"UPDATE {db.table('trace_llm_calls')} SET parent_event_id = NULL WHERE trace_id = $1", tid)
    db.sql(fill_statement(db.kind))
    assert parents(db, tid) == {0: None, 1: linked[1]}
