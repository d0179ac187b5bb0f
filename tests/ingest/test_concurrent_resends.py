"""Batches sent again while other writers change the same stored rows: the rows are locked in one
order, a transaction the server aborts for a lock fault is run again, and a batch that still cannot
be written is refused as Transient, so the collector knows to send it once more."""
import itertools
import threading

import pytest
import quarn_dizoziz as q

from fresh_database import fresh_database
from ingest_support import Session, Signer, batch, execute, in_thread, query, wait_until_blocked_by
from sqlite_child import holding_write_lock

FEATURES = ('{"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":[],"component_blobs":{},'
            '"cost_estimate":0,"total_tokens":0,"model_class":{"kind":"Unknown"}}')


@pytest.fixture
def signer(backend_dsn, tmp_path):
    with fresh_database(backend_dsn, tmp_path, "quarn_resend_") as (kind, dsn, path):
        s = Signer(dsn, tmp_path)
        yield s
        s.engine.close()


def only_postgres(signer):
    if signer.dsn.startswith("sqlite"):
        pytest.skip("a SQLite writer holds the database's write lock from BEGIN: rows have no locks of their own")


def rows_of(dsn, trace_id):
    return int(query(dsn, f"SELECT COUNT(*) FROM trace_events WHERE trace_id = '{trace_id}'")[0][0])


def test_a_resend_locks_its_stored_rows_in_the_order_the_pair_writers_use(signer):
    # Two stored traces, the first with the lower event ids; the batch names them the other way
    # round. A writer that locks the first trace's rows (as set_features locks a pair's) makes the
    # re-send wait for them; while it waits it must hold none of the second trace's rows, or the
    # writer going on to those rows would close a cycle.
    only_postgres(signer)
    # Other traces beside them, as a service's table holds: the planner then reaches the stored rows
    # through the index, in the order the batch names them.
    execute(signer.dsn, "INSERT INTO quarnvorn.trace_events (trace_id, thought_id, event_type, ts, trace_level, "
                        "payload) SELECT 'other-' || g, 'thought', 'THOUGHT_START', now(), 'detailed', '{}' "
                        "FROM generate_series(1, 20000) AS g")
    first, second = signer.trace(), signer.trace()
    signer.engine.receive_and_dizoziz(batch([first]))
    signer.engine.receive_and_dizoziz(batch([second]))
    writer = Session(signer.dsn)
    thread = None
    try:
        writer.run("CREATE FUNCTION pg_temp.try_lock(t text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN "
                   "PERFORM 1 FROM quarnvorn.trace_events WHERE trace_id = t ORDER BY event_id FOR UPDATE NOWAIT; "
                   "RETURN 'locked'; EXCEPTION WHEN lock_not_available THEN RETURN 'busy'; END $$")
        writer.run("BEGIN")
        assert writer.run(f"SELECT pg_temp.try_lock('{first['trace_id']}')") == ["locked"]
        thread, out = in_thread(lambda: signer.engine.receive_and_dizoziz(batch([second, first])))
        wait_until_blocked_by(signer.dsn, writer.pid)
        assert writer.run(f"SELECT pg_temp.try_lock('{second['trace_id']}')") == ["locked"]
        writer.run("COMMIT")
    finally:
        writer.close()
        if thread is not None:
            thread.join()
    assert "error" not in out, out
    assert out["value"]["trace_events_conflicted"] == 6


@pytest.mark.parametrize("sqlstate, faults, stored", [
    ("40P01", 1, True),  # a deadlock the server broke by aborting the batch's transaction
    ("40001", 2, True),  # serialization failures, twice
    ("40P01", 10**6, False),  # a fault that never clears: the batch is refused as Transient
])
def test_a_batch_aborted_for_a_lock_fault_is_written_again(signer, sqlstate, faults, stored):
    only_postgres(signer)
    resent, new = signer.trace(), signer.trace()
    signer.engine.receive_and_dizoziz(batch([resent]))
    # Every insert into the events table fails with the fault until `faults` have been raised; the
    # sequence counts them outside the transactions that roll back.
    execute(signer.dsn, f"""
        CREATE SEQUENCE quarnvorn.planted_faults;
        CREATE FUNCTION quarnvorn.planted_fault() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
          IF nextval('quarnvorn.planted_faults') <= {faults} THEN
            RAISE EXCEPTION 'planted lock fault' USING ERRCODE = '{sqlstate}';
          END IF;
          RETURN NULL;
        END $$;
        CREATE TRIGGER planted_fault BEFORE INSERT ON quarnvorn.trace_events
          FOR EACH STATEMENT EXECUTE FUNCTION quarnvorn.planted_fault();""")
    body = batch([resent, new])
    if stored:
        out = signer.engine.receive_and_dizoziz(body)
        assert (out["trace_events_inserted"], out["trace_events_conflicted"]) == (3, 3)
        assert rows_of(signer.dsn, new["trace_id"]) == 3
        assert int(query(signer.dsn, "SELECT last_value FROM quarnvorn.planted_faults")[0][0]) == faults + 1
    else:
        with pytest.raises(q.Transient) as refused:
            signer.engine.receive_and_dizoziz(body)
        assert refused.value.args == ("store_transient",)
        assert rows_of(signer.dsn, new["trace_id"]) == 0
        # Run again a bounded number of times, then given up.
        assert 1 < int(query(signer.dsn, "SELECT last_value FROM quarnvorn.planted_faults")[0][0]) < 100


def test_a_batch_that_finds_the_sqlite_file_locked_past_the_busy_wait_is_refused_as_transient(signer):
    """The SQLite counterpart of a lock fault that never clears: another process keeps the file's
    write lock past the engine's busy wait. The batch is refused as Transient, as on PostgreSQL,
    with nothing of it stored, and the same batch sent again once the lock is let go is written."""
    if not signer.dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL locks rows, not the database: its lock faults are the test above")
    new = signer.trace()
    with holding_write_lock(signer.dsn[len("sqlite://"):]):
        with pytest.raises(q.Transient) as refused:
            signer.engine.receive_and_dizoziz(batch([new]))
        assert refused.value.args == ("store_transient",)
        assert str(refused.value) == "store_transient"
    assert rows_of(signer.dsn, new["trace_id"]) == 0
    out = signer.engine.receive_and_dizoziz(batch([new]))
    assert (out["trace_events_inserted"], out["trace_events_conflicted"]) == (3, 0)
    assert rows_of(signer.dsn, new["trace_id"]) == 3


def test_resends_beside_pair_writers_lose_no_acknowledged_batch(signer):
    # Collectors re-send overlapping batches (one new trace and four stored ones, in changing
    # orders) while set_features rewrites the stored pairs. Whatever the interleaving, a batch the
    # engine acknowledged is stored, and a call the engine refused is refused as Transient.
    stored = [signer.trace() for _ in range(6)]
    signer.engine.receive_and_dizoziz(batch(stored))
    senders, rounds, writers = 4, 6, 2
    plans = []
    for s in range(senders):
        for r in range(rounds):
            picks = [stored[(s + r + k) % len(stored)] for k in range(4)]
            if (s + r) % 2:
                picks.reverse()
            plans.append((s, [signer.trace()] + picks))
    outcomes, failures = [], []
    lock = threading.Lock()

    def send(s):
        for sender, traces in plans:
            if sender != s:
                continue
            try:
                signer.engine.receive_and_dizoziz(batch(traces))
                with lock:
                    outcomes.append(traces[0]["trace_id"])
            except Exception as e:  # noqa: BLE001 - every refusal is checked below
                with lock:
                    failures.append(e)

    def write(w):
        pairs = [(t["trace_id"], t["thought_id"]) for t in stored]
        for pair in itertools.islice(itertools.cycle(pairs[w::2] + pairs[::-1]), 24):
            try:
                signer.engine.set_features(*pair, FEATURES)
            except Exception as e:  # noqa: BLE001
                with lock:
                    failures.append(e)

    threads = [threading.Thread(target=send, args=(s,)) for s in range(senders)]
    threads += [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(isinstance(e, q.Transient) for e in failures), failures
    for trace_id in outcomes:
        assert rows_of(signer.dsn, trace_id) == 3
