"""The identity sequences on both backends: counters per (identity, stream), exact pairs, refusals,
stored values the engine refuses to hand out, and many callers drawing each value once."""
import multiprocessing
import threading

import pytest
import quarn_dizoziz as q


def test_a_fresh_pair_counts_from_one_and_peek_reads_without_writing(db):
    e = db.engine()
    assert e.peek_sequence("agent", "nonce") == 0
    assert db.sql(f"SELECT count(*) FROM {db.table('identity_sequences')}") == [("0",)]
    assert [e.next_sequence("agent", "nonce") for _ in range(3)] == [1, 2, 3]
    assert e.peek_sequence(identity="agent", stream="nonce") == 3
    # Pairs compare exactly: case and blanks make other counters.
    for pair in [("agent", "other"), ("Agent", "nonce"), ("agent ", "nonce"), (" ", " ")]:
        assert e.next_sequence(*pair) == 1
    assert e.peek_sequence("agent", "nonce") == 3


@pytest.mark.parametrize("identity,stream,message", [
    ("", "", "invalid argument: identity required"),
    ("", "s", "invalid argument: identity required"),
    ("i", "", "invalid argument: stream required"),
    ("i\0x", "s", "invalid argument: identity contains U+0000"),
    ("i", "s\0", "invalid argument: stream contains U+0000"),
])
def test_refused_pairs_write_nothing(db, identity, stream, message):
    e = db.engine()
    for method in (e.next_sequence, e.peek_sequence):
        with pytest.raises(q.Permanent) as err:
            method(identity, stream)
        assert str(err.value) == message
    assert db.sql(f"SELECT count(*) FROM {db.table('identity_sequences')}") == [("0",)]


@pytest.mark.parametrize("identity,stream,message", [
    ("i" * 3000, "s", "invalid argument: identity is longer than 512 bytes (got 3000)"),
    ("i", "s" * 513, "invalid argument: stream is longer than 512 bytes (got 513)"),
])
def test_long_pairs_are_refused_alike_and_found_by_no_lookup(db, identity, stream, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.next_sequence(identity, stream)
    assert str(err.value) == message
    assert e.peek_sequence(identity, stream) == 0
    assert db.sql(f"SELECT count(*) FROM {db.table('identity_sequences')}") == [("0",)]
    assert e.next_sequence("i" * 512, "s" * 512) == 1


def test_argument_types_are_checked_before_the_engine(db):
    e = db.engine()
    with pytest.raises(TypeError):
        e.next_sequence("i", 5)
    e.close()
    with pytest.raises(TypeError):
        e.peek_sequence(None, "s")
    with pytest.raises(q.EngineClosed):
        e.next_sequence("", "")


@pytest.mark.parametrize("stored,peek_message,next_message", [
    (-5, "internal: sequence counter is negative (-5) \u2014 row corrupt or BIGINT-overflowed",
     "internal: sequence counter is negative (-4) \u2014 row corrupt or BIGINT-overflowed"),
    # At the largest value the counter is not raised again, so no value is issued twice (SQLite
    # would otherwise store the sum as a REAL).
    (9223372036854775807, None, "internal: sequence counter at its maximum"),
])
def test_stored_counters_that_cannot_be_handed_out(db, stored, peek_message, next_message):
    e = db.engine()
    e.next_sequence("i", "s")
    db.sql(f"UPDATE {db.table('identity_sequences')} SET next_value = {stored}")
    if peek_message is None:
        assert e.peek_sequence("i", "s") == stored
    else:
        with pytest.raises(q.Permanent) as err:
            e.peek_sequence("i", "s")
        assert str(err.value) == peek_message
    with pytest.raises(q.Permanent) as err:
        e.next_sequence("i", "s")
    assert str(err.value) == next_message
    after = stored + 1 if stored < 0 else stored
    assert db.sql(f"SELECT next_value FROM {db.table('identity_sequences')}") == [(str(after),)]


def test_sqlite_stamps_updated_at_with_the_host_clock(db):
    e = db.engine()
    e.next_sequence("i", "s")
    (first,) = db.sql(f"SELECT updated_at FROM {db.table('identity_sequences')}")[0]
    if db.kind == "sqlite":
        assert len(first) == 27 and first[10] == "T" and first.endswith("Z")
    e.next_sequence("i", "s")
    (second,) = db.sql(f"SELECT updated_at FROM {db.table('identity_sequences')}")[0]
    assert second >= first


def _draw(dsn, n, threads, out):
    import quarn_dizoziz as qq

    e = qq.Engine(dsn, "k")
    got = []
    lock = threading.Lock()

    def run():
        mine = [e.next_sequence("shared", "stream") for _ in range(n)]
        with lock:
            got.extend(mine)

    ts = [threading.Thread(target=run) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    out.put(got)


def test_threads_in_two_processes_draw_each_value_once(db):
    db.engine().close()
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=_draw, args=(db.dsn, 10, 4, out)) for _ in range(2)]
    for p in procs:
        p.start()
    values = [v for _ in procs for v in out.get(timeout=120)]
    for p in procs:
        p.join(60)
    assert sorted(values) == list(range(1, 81))
