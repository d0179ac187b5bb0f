"""The maintenance locks on both backends: acquisition (new, refresh, contention, stale takeover),
release by the holder only, inspection, refusals, and racers on one stale lock."""
import json
import multiprocessing
import threading

import pytest
import quarn_dizoziz as q

from step_failure import reopened_with_table_renamed


def make_stale(db, key):
    """Moves the hold an hour into the past, by the database's own clock form."""
    t = db.table("maintenance_locks")
    if db.kind == "sqlite":
        db.sql(f"UPDATE {t} SET locked_at = datetime('now', '-3600 seconds', 'subsec') WHERE lock_key = $1", key)
    else:
        db.sql(f"UPDATE {t} SET locked_at = NOW() - interval '3600 seconds' WHERE lock_key = $1", key)


def test_acquire_refresh_contend_release_and_inspect(db):
    e = db.engine()
    first = e.lock_try_acquire("k", "w1", 300)
    assert first.startswith('{"lock_key":"k","locked_by":"w1","locked_at":"')
    rec = json.loads(first)
    assert rec["lock_timeout_seconds"] == 300 and "metadata" not in rec
    # The holder refreshes: new time-out and metadata replace the old ones.
    again = json.loads(e.lock_try_acquire("k", "w1", 600, '{"pid": 7, "a": [1.50]}'))
    assert again["lock_timeout_seconds"] == 600 and again["metadata"] == {"a": [1.5], "pid": 7}
    assert again["locked_at"] >= rec["locked_at"]
    assert '"metadata":{"a":[1.50],"pid":7}' in e.lock_get("k")
    # Another owner loses at once and changes nothing; owners compare exactly.
    for other in ("w2", "W1", "w1 "):
        assert e.lock_try_acquire("k", other, 5) is None
        assert e.lock_release("k", other) is False
    assert json.loads(e.lock_get("k")) == again
    assert e.lock_release("k", "w1") is True
    assert e.lock_release("k", "w1") is False
    released = json.loads(e.lock_get("k"))
    assert released == {"lock_key": "k", "lock_timeout_seconds": 600, "metadata": {"a": [1.5], "pid": 7}}
    # A released lock is anyone's, and the new hold's values replace the old ones.
    taken = json.loads(e.lock_try_acquire("k", "w2", 30, "null"))
    assert taken["locked_by"] == "w2" and taken["lock_timeout_seconds"] == 30 and taken["metadata"] is None
    assert e.lock_get("never") is None and e.lock_release("never", "w1") is False
    assert db.sql(f"SELECT count(*) FROM {db.table('maintenance_locks')}") == [("1",)]


def test_stale_holds_are_taken_over_by_their_stored_timeout(db):
    e = db.engine()
    e.lock_try_acquire("k", "w1", 60)
    assert e.lock_try_acquire("k", "w2", 3600) is None
    make_stale(db, "k")
    # Inspection judges nothing: the stale hold still shows its holder.
    assert json.loads(e.lock_get("k"))["locked_by"] == "w1"
    assert json.loads(e.lock_try_acquire("k", "w2", 3600))["locked_by"] == "w2"
    # The old holder's release no longer matches.
    assert e.lock_release("k", "w1") is False
    assert json.loads(e.lock_get("k"))["locked_by"] == "w2"
    # A hold without a time counts as free.
    db.sql(f"UPDATE {db.table('maintenance_locks')} SET locked_at = NULL")
    assert json.loads(e.lock_try_acquire("k", "w3", 5))["locked_by"] == "w3"


@pytest.mark.parametrize("call,message", [
    (lambda e: e.lock_try_acquire("", "", 0), "invalid argument: lock_key required"),
    (lambda e: e.lock_try_acquire("k", "", 0), "invalid argument: locked_by required"),
    (lambda e: e.lock_try_acquire("k", "w", 0), "invalid argument: timeout_seconds must be > 0, got 0"),
    (lambda e: e.lock_try_acquire("k", "w", -5), "invalid argument: timeout_seconds must be > 0, got -5"),
    (lambda e: e.lock_try_acquire("k\0x", "w", 5), "invalid argument: lock_key contains U+0000"),
    (lambda e: e.lock_try_acquire("k" * 3000, "w", 5), "invalid argument: lock_key is longer than 512 bytes (got 3000)"),
    (lambda e: e.lock_release("", ""), "invalid argument: lock_key required"),
    (lambda e: e.lock_release("k", ""), "invalid argument: locked_by required"),
    (lambda e: e.lock_release("k", "w\0"), "invalid argument: locked_by contains U+0000"),
    (lambda e: e.lock_get(""), "invalid argument: lock_key required"),
])
def test_refusals_write_nothing(db, call, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        call(e)
    assert str(err.value) == message
    assert db.sql(f"SELECT count(*) FROM {db.table('maintenance_locks')}") == [("0",)]


def test_metadata_exponents_are_written_with_a_sign(db):
    e = db.engine()
    held = e.lock_try_acquire("k", "w", 5, "[1E2, 1E-2, -1.5E+3, 2.50]")
    assert held.endswith('"metadata":[1e+2,1e-2,-1.5e+3,2.50]}')
    assert db.sql(f"SELECT metadata FROM {db.table('maintenance_locks')}") == [("[1e+2,1e-2,-1.5e+3,2.50]",)]
    assert e.lock_get("k").endswith('"metadata":[1e+2,1e-2,-1.5e+3,2.50]}')


def test_argument_decoding_comes_first(db):
    e = db.engine()
    with pytest.raises(ValueError, match="^metadata_json decode: "):
        e.lock_try_acquire("", "w", 5, "{")
    with pytest.raises(OverflowError):
        e.lock_try_acquire("k", "w", 2**31)
    assert json.loads(e.lock_try_acquire(" ", " ", 2**31 - 1))["lock_timeout_seconds"] == 2**31 - 1
    e.close()
    with pytest.raises(q.EngineClosed):
        e.lock_get("")


def _race(dsn, owner, out):
    import quarn_dizoziz as qq

    out.put(qq.Engine(dsn, "k").lock_try_acquire("stale", owner, 300) is not None)


def test_racers_on_a_stale_lock_give_one_winner(db):
    e = db.engine()
    e.lock_try_acquire("stale", "old", 60)
    make_stale(db, "stale")
    wins = []
    barrier = threading.Barrier(8)

    def run(i):
        barrier.wait()
        wins.append(e.lock_try_acquire("stale", f"t{i}", 300) is not None)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert wins.count(True) == 1
    # Across processes too: the winner of a fresh stale hold is one of two engines.
    make_stale(db, "stale")
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=_race, args=(db.dsn, f"p{i}", out)) for i in range(2)]
    for p in procs:
        p.start()
    results = [out.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(60)
    assert sorted(results) == [False, True]


# A call on the locks table renamed before the engine opened names the step that failed: on SQLite
# the statement's (each names all its steps alike), on PostgreSQL the statement.
@pytest.mark.parametrize("call, sqlite_step, pg_step", [
    (lambda e: e.lock_try_acquire("k", "w1", 300), "try_acquire_lock upsert", "try_acquire_lock"),
    (lambda e: e.lock_release("k", "w1"), "release_lock exec", "release_lock"),
    (lambda e: e.lock_get("k"), "get_lock query", "get_lock"),
])
def test_a_call_on_a_table_renamed_before_the_open_names_its_step(db, call, sqlite_step, pg_step):
    e = reopened_with_table_renamed(db, db.table("maintenance_locks"), db.engine)
    with pytest.raises(q.Transient) as err:
        call(e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
    e.close()


# ---- a constraint beside the lock table ------------------------------------------------------------

# (constraint, its column clause, a row put there first, the value every write of a lock row tries
# to add, SQLite's text, PostgreSQL's text). Each write of a lock row (insert or update) adds a row
# to a table of the test's own, which refuses it; a deferred key refuses it only at the commit.
PLANTED = {
    "foreign key": ("CONSTRAINT planted_fk REFERENCES {parent} (id)", None, 1, "FOREIGN KEY constraint failed",
                    'insert or update on table "planted" violates foreign key constraint "planted_fk"'),
    "deferred foreign key": ("CONSTRAINT planted_fk REFERENCES {parent} (id) DEFERRABLE INITIALLY DEFERRED", None, 1,
                             "FOREIGN KEY constraint failed",
                             'insert or update on table "planted" violates foreign key constraint "planted_fk"'),
    "not null": ("NOT NULL", None, "NULL", "NOT NULL constraint failed: quarnvorn_planted.v",
                 'null value in column "v" of relation "planted" violates not-null constraint'),
    "check": ("CONSTRAINT planted_check CHECK (v > 0)", None, 0, "CHECK constraint failed: planted_check",
              'new row for relation "planted" violates check constraint "planted_check"'),
    "unique": ("CONSTRAINT planted_key UNIQUE", 1, 1, "UNIQUE constraint failed: quarnvorn_planted.v",
               'duplicate key value violates unique constraint "planted_key"'),
}


def plant(db, constraint):
    """Makes every insert and update of a lock row write a row that `constraint` refuses."""
    clause, first, value, _, _ = PLANTED[constraint]
    parent, planted, locks = db.table("planted_parent"), db.table("planted"), db.table("maintenance_locks")
    db.sql(f"CREATE TABLE {parent} (id INTEGER PRIMARY KEY)")
    db.sql(f"CREATE TABLE {planted} (v INTEGER {clause.format(parent=parent)})")
    if first is not None:
        db.sql(f"INSERT INTO {planted} VALUES ({first})")
    if db.kind == "sqlite":
        for event in ("INSERT", "UPDATE"):
            db.sql(f"CREATE TRIGGER planted_{event.lower()} AFTER {event} ON {locks} "
                   f"BEGIN INSERT INTO {planted} VALUES ({value}); END")
    else:
        db.sql("CREATE FUNCTION quarnvorn.planted_write() RETURNS trigger LANGUAGE plpgsql AS "
               f"$$BEGIN INSERT INTO {planted} VALUES ({value}); RETURN NULL; END$$")
        db.sql(f"CREATE TRIGGER planted AFTER INSERT OR UPDATE ON {locks} FOR EACH ROW "
               "EXECUTE FUNCTION quarnvorn.planted_write()")


def unplant(db):
    if db.kind == "sqlite":
        for event in ("insert", "update"):
            db.sql(f"DROP TRIGGER planted_{event}")
    else:
        db.sql(f"DROP TRIGGER planted ON {db.table('maintenance_locks')}")


# (call, the SQLite context of an immediate and of a deferred refusal, the PostgreSQL context). w1
# holds "k" when the call is made.
WRITES = {
    "acquire": (lambda e: e.lock_try_acquire("new", "w2", 60), "try_acquire_lock upsert", "try_acquire_lock commit",
                "try_acquire_lock"),
    "refresh": (lambda e: e.lock_try_acquire("k", "w1", 60), "try_acquire_lock upsert", "try_acquire_lock commit",
                "try_acquire_lock"),
    "release": (lambda e: e.lock_release("k", "w1"), "release_lock exec", "release_lock exec", "release_lock"),
}


def refusal(db, constraint, write):
    """The exception and display text the lock store answers: on SQLite every constraint is an invalid
    argument; on PostgreSQL a duplicate is a conflict, a CHECK an invalid argument and anything else a
    backend failure."""
    _, _, _, sqlite_text, pg_text = PLANTED[constraint]
    _, immediate, deferred, pg_context = WRITES[write]
    if db.kind == "sqlite":
        context = deferred if constraint.startswith("deferred") else immediate
        return q.Permanent, f"invalid argument: {context}: {sqlite_text}"
    if constraint == "unique":
        return q.Conflict, f"conflict: {pg_context} UNIQUE: {pg_text}"
    if constraint == "check":
        return q.Permanent, f"invalid argument: {pg_context} CHECK: {pg_text}"
    return q.Transient, f"backend: {pg_context}: {pg_text}"


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("constraint", list(PLANTED))
def test_a_refused_write_is_worded_by_the_lock_stores_own_rules_and_changes_nothing(db, constraint, write):
    e = db.engine()
    held = e.lock_try_acquire("k", "w1", 300)
    plant(db, constraint)
    exception, message = refusal(db, constraint, write)
    call = WRITES[write][0]
    with pytest.raises(exception) as err:
        call(e)
    assert str(err.value) == message
    assert e.lock_get("k") == held and e.lock_get("new") is None
    assert db.sql(f"SELECT count(*) FROM {db.table('planted')}") == [("0" if PLANTED[constraint][1] is None else "1",)]
    # Nothing was left open: once the table takes the rows, the same call goes through.
    unplant(db)
    assert call(e) not in (None, False)
