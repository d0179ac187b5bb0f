"""Helpers of the scoring tests: a corpus stored through receive_and_dizoziz and the calls."""
import contextlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fresh_database import fresh_database  # noqa: E402
from ingest_support import Signer, batch, component  # noqa: E402
from shape_check import mismatches  # noqa: E402


@contextlib.contextmanager
def fresh_signer(backend_dsn, tmp_path):
    """A signing engine on a database of its own: the rollup and the repository statistics read
    every agent's events, so other tests' rows must not be there."""
    with fresh_database(backend_dsn, tmp_path, "quarn_scoring_") as (kind, dsn, _path):
        s = Signer(dsn, tmp_path)
        try:
            yield s
        finally:
            s.engine.close()

DAY = {"since": "2026-03-01T00:00:00Z", "until": "2026-03-02T00:00:00Z"}
BASELINE = {"since": "2026-02-28T00:00:00Z", "until": "2026-03-01T00:00:00Z"}
RECORD_KEYS = ["agent_id_hash", "window", "trace_count", "identity_changes", "conscience_overrides",
               "audit_chain_total", "audit_chain_gaps", "audit_signed_total", "recovery_events", "drift_z_score",
               "calibration_error", "unsafe_action_rate", "coherence_decay_series", "evaluated_at_unix_ms",
               "cache_hit"]


def c(event_type, ts, **data):
    return component(event_type, {"attempt_index": 0, **data}, ts=ts, component_type="rationale")


def store(signer, agent, traces, **extra):
    """traces: lists of components, one trace each (its start and end are its first and last times)."""
    signed = []
    for comps in traces:
        times = sorted(x["timestamp"] for x in comps)
        signed.append(signer.trace(components=comps, agent_id_hash=agent, started_at=times[0],
                                   completed_at=times[-1], **extra))
    out = signer.engine.receive_and_dizoziz(batch(signed))
    assert out["trace_events_inserted"] == sum(len(t) for t in traces)
    return [t["trace_id"] for t in signed]


def corpus(signer, agent):
    """Five traces of one day: names a, b, c; audit numbers 1, 2, 4, 4, 7; one override at 10:00:05
    followed by a coherent trace at 10:00:07; one unsafe action; one incoherent trace at 11:00."""
    return store(signer, agent, [
        [c("THOUGHT_START", "2026-03-01T10:00:00Z", agent_name="a"),
         c("ACTION_RESULT", "2026-03-01T10:00:03Z", success=True, audit_sequence_number=1, audit_signature="sig"),
         c("CONSCIENCE_RESULT", "2026-03-01T10:00:05Z", action_was_overridden=True, conscience_passed=False,
           coherence_passed=True)],
        [c("THOUGHT_START", "2026-03-01T10:00:07Z", agent_name="b"),
         c("CONSCIENCE_RESULT", "2026-03-01T10:00:08Z", coherence_passed=True, conscience_passed=True),
         c("ACTION_RESULT", "2026-03-01T10:00:09Z", success=True, audit_sequence_number=2)],
        [c("THOUGHT_START", "2026-03-01T11:00:00Z", agent_name="c"),
         c("CONSCIENCE_RESULT", "2026-03-01T11:00:01Z", coherence_passed=False),
         c("ACTION_RESULT", "2026-03-01T11:00:02Z", success=False, audit_sequence_number=4)],
        [c("ACTION_RESULT", "2026-03-01T11:30:00Z", success=True, audit_sequence_number=4)],
        [c("ACTION_RESULT", "2026-03-01T12:00:00.250Z", success=True, audit_sequence_number=7)],
    ])


def score(signer, agent, window=DAY, baseline=None, caller=None):
    text = signer.engine.aggregate_scoring_factors(agent, json.dumps(window),
                                                   None if baseline is None else json.dumps(baseline), caller)
    record = json.loads(text)
    assert mismatches(record, "ScoringFactorAggregate") == []  # what the method reference describes
    return record


def score_batch(signer, agents, window=DAY, baseline=None, caller=None):
    text = signer.engine.aggregate_scoring_factors_batch(
        json.dumps(agents), json.dumps(window), None if baseline is None else json.dumps(baseline), caller)
    records = json.loads(text)
    assert [mismatches(r, "ScoringFactorAggregate") for r in records] == [[] for _ in records]
    return records


def without_time(record):
    return {k: v for k, v in record.items() if k not in ("evaluated_at_unix_ms", "cache_hit")}
