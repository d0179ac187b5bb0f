"""The hourly rollup that answers unauthenticated batches of two or more agents without a
baseline, on both backends."""
import json
import os
import subprocess
import sys
import time
from urllib.parse import urlsplit

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fresh_database import fresh_database, pg_admin  # noqa: E402
from ingest_support import PROFILE, Signer, execute, query, unique  # noqa: E402
from scoring_support import fresh_signer, DAY, c, corpus, score, score_batch, store  # noqa: E402

ROLLUP_KEYS = ("trace_count", "conscience_overrides", "audit_chain_total", "audit_signed_total")


@pytest.fixture
def signer(backend_dsn, tmp_path):
    with fresh_signer(backend_dsn, tmp_path) as s:
        yield s


def counters(record):
    return tuple(record[k] for k in ROLLUP_KEYS)


def test_rollup_records_carry_the_four_counters(signer):
    a, b = unique("a"), unique("b")
    corpus(signer, a)
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T09:00:00Z", success=True)]])
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T09:30:00Z", success=True)]], cohort_scope="self",
          cohort_target_id=signer.key_id)
    nobody = unique("nobody")
    rows = score_batch(signer, [a, b, nobody, a])
    # Every requested position receives its agent's record; the self-scoped trace is never folded.
    assert [r["agent_id_hash"] for r in rows] == [a, b, nobody, a]
    assert [counters(r) for r in rows] == [(5, 1, 5, 1), (1, 0, 0, 0), (0, 0, 0, 0), (5, 1, 5, 1)]
    for r in rows:
        assert (r["identity_changes"], r["audit_chain_gaps"], r["recovery_events"], r["coherence_decay_series"],
                r["drift_z_score"], r["unsafe_action_rate"], r["cache_hit"]) == (0, 0, [], [], None, 0.0, False)
    assert rows[0] == rows[3]
    direct = score(signer, a)
    assert counters(direct) == (5, 1, 5, 1) and direct["identity_changes"] == 2
    # The cached answer lays every position out again the same way.
    again = score_batch(signer, [a, nobody, b, a])
    assert [(r["agent_id_hash"], counters(r), r["cache_hit"]) for r in again] == \
        [(a, (5, 1, 5, 1), True), (nobody, (0, 0, 0, 0), True), (b, (1, 0, 0, 0), True), (a, (5, 1, 5, 1), True)]


def test_rollup_counts_whole_hours_and_each_hour_of_a_trace(signer):
    a, b = unique("a"), unique("b")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:50:00Z", success=True),
                       c("CONSCIENCE_RESULT", "2026-03-01T11:10:00Z", action_was_overridden=True)]])
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T10:40:00Z", success=True)]])
    half = {"since": "2026-03-01T10:30:00Z", "until": "2026-03-01T11:30:00Z"}
    cases = [
        # (window, a's (trace_count, overrides), b's trace_count)
        (DAY, (2, 1), 1),    # a's trace spans two hours: once in each
        (half, (1, 1), 0),   # only the 11:00 bucket starts inside the window
        ({"since": "2026-03-01T10:00:00.500Z", "until": "2026-03-01T11:00:00Z"}, (0, 0), 0),
        ({"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T11:00:00.001Z"}, (2, 1), 1),
    ]
    for window, (traces, overrides), b_traces in cases:
        ra, rb = score_batch(signer, [a, b], window)
        assert (ra["trace_count"], ra["conscience_overrides"], rb["trace_count"]) == (traces, overrides, b_traces), \
            window
    assert score(signer, b, half)["trace_count"] == 1  # the direct path reads the events themselves


def test_null_and_empty_grouping_values_share_one_key(signer):
    # Traces of one agent and hour with no deployment domain and with an empty one: one rollup row.
    a, b = unique("a"), unique("b")
    ids = store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]],
                deployment_profile=dict(PROFILE, deployment_domain="x"))
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:10:00Z", success=True)]],
          deployment_profile=dict(PROFILE, deployment_domain=""))
    store(signer, a, [[c("CONSCIENCE_RESULT", "2026-03-01T10:20:00Z", action_was_overridden="yes")]])
    events = "trace_events" if signer.dsn.startswith("sqlite") else "quarnvorn.trace_events"
    execute(signer.dsn, f"UPDATE {events} SET deployment_domain = NULL WHERE trace_id = '{ids[0]}'")
    rows = score_batch(signer, [a, b])
    assert [counters(r) for r in rows] == [(3, 0, 0, 0), (0, 0, 0, 0)]
    rollup = "trace_events_factor_rollup_1h" if signer.dsn.startswith("sqlite") else \
        "quarnvorn.trace_events_factor_rollup_1h"
    stored = query(signer.dsn, f"SELECT deployment_domain, trace_count FROM {rollup} WHERE agent_id_hash = '{a}' "
                               "ORDER BY deployment_domain")
    assert stored == [["", "2"], ["dom", "1"]]


def test_refresh_folds_new_events_and_keeps_the_mark_over_an_empty_table(signer):
    a, b = unique("a"), unique("b")
    meta = "trace_events_factor_rollup_meta" if signer.dsn.startswith("sqlite") else \
        "quarnvorn.trace_events_factor_rollup_meta"
    assert counters(score_batch(signer, [a, b])[0]) == (0, 0, 0, 0)
    assert query(signer.dsn, f"SELECT last_refreshed_ts FROM {meta}") == [[None]]
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]])
    assert score_batch(signer, [a, b])[0]["trace_count"] == 1
    mark = query(signer.dsn, f"SELECT last_refreshed_ts FROM {meta}")[0][0]
    assert mark.startswith("2026-03-01") and "10:00:00" in mark
    # Within the lookback, a later event of the same hour is folded into the same bucket again.
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:30:00Z", success=True)]])
    assert score_batch(signer, [a, b])[0]["trace_count"] == 2
    # With the table gone the batch is computed agent by agent.
    execute(signer.dsn, f"DROP TABLE {meta.replace('_meta', '_1h')}")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T11:00:00Z", success=True)]])
    full = score_batch(signer, [a, b])
    assert (full[0]["trace_count"], len(full[0]["coherence_decay_series"])) == (3, 2)


def test_unreadable_refresh_mark_fails_the_batch(signer):
    if not signer.dsn.startswith("sqlite"):
        pytest.skip("a timestamptz column holds no unreadable text")
    a, b = unique("a"), unique("b")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]])
    execute(signer.dsn, "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = 'soon'")
    with pytest.raises(RuntimeError, match="^read_backend$"):
        score_batch(signer, [a, b])
    assert query(signer.dsn, "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta") == [["soon"]]


def test_postgres_refresh_skips_while_another_connection_refreshes(signer):
    if signer.dsn.startswith("sqlite"):
        pytest.skip("SQLite refreshes under its write lock")
    a, b = unique("a"), unique("b")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]])
    # The other refresher: a session of its own (named, so that only it is waited for and ended)
    # holding the refresh lock.
    name = unique("rollup_holder")
    holder = subprocess.Popen(["psql", signer.dsn, "-v", "ON_ERROR_STOP=1", "-qAt", "-c",
                               "SELECT pg_advisory_lock(8175547842667771248), pg_sleep(60)"],
                              env={**os.environ, "PGAPPNAME": name},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held_by_it = ("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                  f"WHERE l.locktype = 'advisory' AND l.granted AND a.application_name = '{name}'")
    try:
        for _ in range(200):
            if query(signer.dsn, held_by_it) != [["0"]]:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the other connection never took the lock")
        # The refresh skips (it does not wait), so the new event is not folded yet.
        assert score_batch(signer, [a, b])[0]["trace_count"] == 0
    finally:
        query(signer.dsn, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'")
        holder.wait()
    # Once the other refresher is gone, a new request (another key: another window) folds it in.
    later = {"since": DAY["since"], "until": "2026-03-01T23:00:00Z"}
    assert score_batch(signer, [a, b], later)[0]["trace_count"] == 1


META_SHAPE = ("SELECT c.data_type, c.column_default, (SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), "
              "', ') FROM pg_constraint WHERE conrelid = 'quarnvorn.trace_events_factor_rollup_meta'::regclass "
              "AND contype = 'c') AS checks FROM information_schema.columns c WHERE c.table_schema = 'quarnvorn' "
              "AND c.table_name = 'trace_events_factor_rollup_meta' AND c.column_name = 'id'")
META_ROW = ("SELECT id, last_refreshed_ts = '2026-03-01T10:00:00Z' AS kept "
            "FROM quarnvorn.trace_events_factor_rollup_meta")


def test_postgres_refresh_bookkeeping_row_is_keyed_by_true_and_an_upgrade_keeps_it(signer):
    if signer.dsn.startswith("sqlite"):
        pytest.skip("the boolean singleton key is the PostgreSQL table's")
    a, b = unique("a"), unique("b")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]])
    assert score_batch(signer, [a, b])[0]["trace_count"] == 1
    shape = [["boolean", "true", "trace_events_factor_rollup_meta_singleton CHECK (id)"]]
    assert query(signer.dsn, META_SHAPE) == shape
    assert query(signer.dsn, META_ROW) == [["true", "true"]]
    # A database whose row is still keyed by the integer 1 keeps its watermark through the upgrade.
    signer.engine.close()
    q.reset_engine()
    meta = "quarnvorn.trace_events_factor_rollup_meta"
    execute(signer.dsn, f"ALTER TABLE {meta} DROP CONSTRAINT trace_events_factor_rollup_meta_singleton; "
                        f"ALTER TABLE {meta} ALTER COLUMN id DROP DEFAULT; "
                        f"ALTER TABLE {meta} ALTER COLUMN id TYPE INTEGER USING 1; "
                        f"ALTER TABLE {meta} ADD CHECK (id = 1); "
                        "DELETE FROM public.quarn_dizoziz_schema_history WHERE version = 112")
    assert query(signer.dsn, META_ROW) == [["1", "true"]]
    reopened = q.Engine(signer.dsn, unique("reader"))
    try:
        assert query(signer.dsn, META_SHAPE) == shape
        assert query(signer.dsn, META_ROW) == [["true", "true"]]
    finally:
        reopened.close()


def refuse_rollup_rows_of(dsn, agent):
    """A trigger that makes the refresh's upsert fail on its row for `agent`."""
    if dsn.startswith("sqlite"):
        execute(dsn, "CREATE TRIGGER refuse_rollup BEFORE INSERT ON trace_events_factor_rollup_1h "
                     f"WHEN NEW.agent_id_hash = '{agent}' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
        return "DROP TRIGGER refuse_rollup"
    execute(dsn, "CREATE FUNCTION quarnvorn.refuse_rollup() RETURNS trigger LANGUAGE plpgsql AS "
                 f"$$BEGIN IF NEW.agent_id_hash = '{agent}' THEN RAISE EXCEPTION 'refused'; END IF; "
                 "RETURN NEW; END$$; CREATE TRIGGER refuse_rollup BEFORE INSERT ON "
                 "quarnvorn.trace_events_factor_rollup_1h FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse_rollup()")
    return "DROP TRIGGER refuse_rollup ON quarnvorn.trace_events_factor_rollup_1h"


def test_failing_refresh_leaves_the_rollup_as_it_was(signer):
    a, b, poison = unique("a"), unique("b"), unique("poison")
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:00:00Z", success=True)]])
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T10:05:00Z", success=True)]])
    assert [r["trace_count"] for r in score_batch(signer, [a, b])] == [1, 1]
    sqlite = signer.dsn.startswith("sqlite")
    rollup = "trace_events_factor_rollup_1h" if sqlite else "quarnvorn.trace_events_factor_rollup_1h"
    meta = rollup.replace("_1h", "_meta")
    snapshot = f"SELECT * FROM {rollup} ORDER BY agent_id_hash, bucket_start"
    before, mark = query(signer.dsn, snapshot), query(signer.dsn, f"SELECT last_refreshed_ts FROM {meta}")
    # New events of both agents' hour (rows the upsert updates), of a new hour and of the refused agent.
    store(signer, a, [[c("ACTION_RESULT", "2026-03-01T10:30:00Z", success=True)],
                      [c("ACTION_RESULT", "2026-03-01T11:00:00Z", success=True)]])
    store(signer, b, [[c("ACTION_RESULT", "2026-03-01T10:40:00Z", success=True)]])
    store(signer, poison, [[c("ACTION_RESULT", "2026-03-01T10:50:00Z", success=True)]])
    undo = refuse_rollup_rows_of(signer.dsn, poison)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        score_batch(signer, [a, b])
    assert query(signer.dsn, snapshot) == before
    assert query(signer.dsn, f"SELECT last_refreshed_ts FROM {meta}") == mark
    execute(signer.dsn, undo)
    # The next refresh folds everything the failed one would have.
    assert [r["trace_count"] for r in score_batch(signer, [a, b, poison])] == [3, 2, 1]


@pytest.fixture
def signer_off_utc(backend_dsn, tmp_path):
    """A signer whose sessions run in a zone half an hour off UTC (set on its own database on
    PostgreSQL before the engine connects; SQLite has no session zone)."""
    with fresh_database(backend_dsn, tmp_path, "quarn_scoring_tz_") as (kind, dsn, _path):
        if kind == "postgres":
            name = urlsplit(dsn).path.lstrip("/")
            pg_admin(backend_dsn, f"ALTER DATABASE \"{name}\" SET timezone = 'Asia/Kolkata'")
            assert query(dsn, "SELECT current_setting('TimeZone') AS tz") == [["Asia/Kolkata"]]
        s = Signer(dsn, tmp_path)
        try:
            yield s
        finally:
            s.engine.close()


def test_rollup_hours_are_utc_hours_whatever_the_session_zone(signer_off_utc):
    s = signer_off_utc
    a, b = unique("a"), unique("b")
    # 10:10 and 10:40 UTC are 15:40 and 16:10 in the +05:30 zone: one UTC hour, two local ones.
    store(s, a, [[c("ACTION_RESULT", "2026-03-01T10:10:00Z", success=True)],
                 [c("ACTION_RESULT", "2026-03-01T10:40:00Z", success=True)]])
    cases = [
        # (window, a's trace_count from whole-hour buckets)
        ({"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T11:00:00Z"}, 2),
        ({"since": "2026-03-01T09:00:00Z", "until": "2026-03-01T10:00:00Z"}, 0),
        ({"since": "2026-03-01T10:30:00Z", "until": "2026-03-01T11:30:00Z"}, 0),
        ({"since": "2026-03-01T09:30:00Z", "until": "2026-03-01T10:30:00Z"}, 2),
    ]
    for window, traces in cases:
        assert score_batch(s, [a, b], window)[0]["trace_count"] == traces, window
    rollup = "trace_events_factor_rollup_1h" if s.dsn.startswith("sqlite") else \
        "quarnvorn.trace_events_factor_rollup_1h"
    hours = "bucket_start" if s.dsn.startswith("sqlite") else \
        "to_char(bucket_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS')"
    assert query(s.dsn, f"SELECT {hours} AS h, trace_count FROM {rollup} WHERE agent_id_hash = '{a}'") == \
        [["2026-03-01T10:00:00" + ("+00:00" if s.dsn.startswith("sqlite") else ""), "2"]]
