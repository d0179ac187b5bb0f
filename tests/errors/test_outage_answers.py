"""What a call answers when its database cannot be reached, its SQLite file is locked or its disk is
full, held against the README's table ("When the database is down, locked or full"): every method the
table names is called with PostgreSQL stopped under an open engine, with the engine's SQLite file
locked by another process, and with no room for the file to grow, and answers as the table's row
says. The table is read from the README, so the two cannot drift: a method named there without a
call below, or a call below that the table does not name, fails the test too. The section's
sentences on opening an engine on a full disk and on a PostgreSQL connection cut in the middle of a
write are held the same way.

The PostgreSQL server is a throwaway cluster of the test's own (scripts/pg_test_cluster.sh), so
stopping it takes nothing from the other tests. On SQLite the busy wait is cut to a few
milliseconds (QUARN_DIZOZIZ_SQLITE_BUSY_TIMEOUT_MS): the lock is held until every call has
answered, so the wait's length changes no answer, only the test's time. The full disk is a child
process that may not grow any file (full_disk_child)."""
import base64
import concurrent.futures
import functools
import hashlib
import json
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from sqlite_child import holding_write_lock

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "audit"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fountain"))
from audit_append_support import Actor, build_entry  # noqa: E402
from fountain_support import Producer  # noqa: E402
from ingest_support import Signer, batch  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLUSTER = ROOT / "scripts" / "pg_test_cluster.sh"
SECTION = "### When the database is down, locked or full"

T0 = "2026-03-01T10:00:00Z"
NO_BLOB = "ab" * 32
TEN_YEARS = 10 * 365 * 86400
FEATURES = ('{"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":[],"component_blobs":{},'
            '"cost_estimate":0,"total_tokens":0,"model_class":{"kind":"Unknown"}}')


def b64(data):
    return base64.b64encode(data).decode()


# ---- the README's table -----------------------------------------------------------------------------

def readme_section():
    """The section's lines, up to the next heading."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("#")), len(lines))
    return lines[start + 1:end]


def table_rows():
    """The table's rows as (family cell, PostgreSQL cell, SQLite locked cell, SQLite full disk cell)."""
    rows = []
    for line in readme_section():
        if line.startswith("| ") and not line.startswith("| Family"):
            cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
            assert len(cells) == 4, line
            rows.append(tuple(cells))
    assert rows, "the section has no table"
    return rows


METHOD = re.compile(r"[a-z][a-z0-9_]*")
# What a call answers: an exception with its text, or a JSON object.
FORM = re.compile(r'\w+\(".*"\)|\{.*\}', re.S)


def spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def forms_of(cell, methods):
    """(the row's form, {method: its own form}) of an answers cell: a form given after one or more of
    the row's method names is theirs; a form given before any name is the row's. Other words in
    backquotes are the prose's."""
    row_form, own, pending = None, {}, []
    for span in spans(cell):
        if span in methods:
            pending.append(span)
            continue
        if not FORM.fullmatch(span):
            continue  # a word of the prose (`reason`)
        if pending:
            own.update((m, span) for m in pending)
            pending = []
        else:
            assert row_form is None, f"two forms for the row: {cell}"
            row_form = span
    assert not pending, f"a method name without its form: {cell}"
    return row_form, own


def wildcard(text):
    """A regex of a text in which "…" stands for any run of characters."""
    return re.compile(".*".join(re.escape(part) for part in text.split("\u2026")), re.S)


def matches(form, outcome):
    """Whether a call's outcome (("answer", value) or ("raise", exception)) is what `form` says: an
    exception as `Class("text")`, or an answer as a JSON object whose listed members it has."""
    kind, value = outcome
    if form.startswith("{"):
        if kind != "answer":
            return False
        wanted = json.loads(re.sub(r",\s*\u2026\s*}$", "}", form))
        got = json.loads(value) if isinstance(value, str) else value
        return isinstance(got, dict) and all(got.get(k) == v for k, v in wanted.items())
    m = re.fullmatch(r'(\w+)\("(.*)"\)', form, re.S)
    assert m, f"not an exception form: {form}"
    return (kind == "raise" and type(value).__name__ == m.group(1) and len(value.args) == 1
            and isinstance(value.args[0], str) and wildcard(m.group(2)).fullmatch(value.args[0]) is not None)


def shown(outcome):
    kind, value = outcome
    return f"answered {value!r}"[:300] if kind == "answer" else f"raised {type(value).__name__}{value.args!r}"[:300]


# ---- the calls ------------------------------------------------------------------------------------------

class Local(Signer):
    """An engine whose local identity signs traces and is registered under its Base64 public key (the
    key id trust grants need), with a peer key to grant trust to, two peer records for the outbound
    queue, a stored trace, an active secrets master key and a retention policy of tasks (each round of
    calls stores a task past it, so that a retention run has work)."""

    def __init__(self, dsn, tmp_path):
        seed = os.urandom(32)
        (tmp_path / "ed.seed").write_bytes(seed)
        (tmp_path / "pq.seed").write_bytes(os.urandom(32))
        self.key_id = b64(raw_public(Ed25519PrivateKey.from_private_bytes(seed)))
        self.dsn = dsn
        self.folder = tmp_path
        self.engine = self.open()
        e = self.engine
        assert e.register_self_federation_key("agent", "me") == self.key_id
        self.grantee = peer_key(e)
        for peer in ("peer-sender", "peer-dest"):
            e.add_peer_record_json(json.dumps({"key_id": peer, "pubkey_ed25519_base64": "cHVi", "identity_type": "peer"}))
        self.stored = self.trace()
        e.receive_and_dizoziz(batch([self.stored]))
        e.secrets_reencrypt_all(e.secrets_rotate_master_key(None, "ops"), "ops")
        self.tasks = "quarnvorn_tasks" if dsn.startswith("sqlite") else "quarnvorn.tasks"
        e.set_retention(self.tasks, TEN_YEARS, "updated_at")

    def open(self):
        return q.Engine(self.dsn, "outage", local_key_id=self.key_id, local_key_path=str(self.folder / "ed.seed"),
                        local_pqc_key_id=self.key_id + "-pq", local_pqc_key_path=str(self.folder / "pq.seed"))


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def peer_key(engine):
    """Registers a fresh key whose key id is its Base64 public key; answers that text."""
    private = Ed25519PrivateKey.generate()
    key_id = b64(raw_public(private))
    envelope = {"purpose": "federation", "key_id": key_id}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": key_id, "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "ref-" + uuid.uuid4().hex[:8], "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(private.sign(body)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    engine.put_public_key(json.dumps({"record": record}))
    return key_id


def task(task_id, updated_at=T0):
    return {"task_id": task_id, "channel_id": "c", "description": "d", "status": "pending", "priority": 0,
            "created_at": T0, "updated_at": updated_at, "agent_occurrence_id": "occ"}


def calls(s, until):
    """{method: its arguments}: a call of every method the table names, each of which answers while
    the database is up. The windows end at `until`: the scoring factors and the repository
    statistics keep an answer for 30 s, and a window of its own per round keeps the second round from
    being answered from memory. Every write of a round has work to do (new rows, other values, rows
    to erase and a task past its retention, stored here first), so that a file which cannot grow
    refuses it: a write that changes nothing writes no page."""
    window = {"since": "2026-03-01T00:00:00Z", "until": until}
    trace, thought = s.stored["trace_id"], s.stored["thought_id"]
    round_ = uuid.uuid4().hex[:12]
    erased = {name: f"{name}-{round_}" for name in ("agent", "agent-by-key")}
    s.engine.receive_and_dizoziz(batch([s.trace(agent_id_hash=agent) for agent in erased.values()]))
    s.engine.task_upsert(json.dumps(task(f"expired-{round_}", updated_at="2010-01-01T00:00:00Z")))
    features = json.loads(FEATURES) | {"total_tokens": int(round_[:6], 16)}
    node = {"node_id": f"n-{round_}", "scope": "LOCAL", "node_type": "t", "attributes": {}, "version": 1,
            "updated_by": "u", "updated_at": T0, "created_at": T0}
    edge_event = {"detection_id": str(uuid.uuid4()), "tenant_id": "tenant-a", "detector_kind": "excessive_recursion",
                  "subject_key_id": s.key_id, "observed_at": "2026-05-01T00:00:00Z", "evidence": {"depth": 12},
                  "severity": "warn", "signature": "c2ln", "signing_key_id": "edge-key", "signature_verified": True,
                  "dizoziz_row_hash": "hash-1"}
    page = ("{}", None, 10, None)
    blob = os.urandom(16)
    manifest, symbols = Producer(s.engine, None).unit(f"content-{uuid.uuid4().hex[:12]}")
    return {
        "count_traces": ("{}",),
        "list_trace_summaries": ("{}",),
        "get_trace_summary": (trace,),
        "count_overrides": ("{}",),
        "aggregate_scoring_factors": ("agent-hash", json.dumps(window)),
        "get_repository_statistics": (json.dumps({"window": window}),),
        "list_tasks": page,
        "list_llm_calls": page,
        "corpus_shape": (json.dumps({"time_window": window}), None),
        "list_federation_keys": page,
        "list_attestations": page,
        "list_revocations": page,
        "get_features": (trace, thought),
        "set_features": (trace, thought, json.dumps(features)),
        "get_classifications": (trace, thought),
        "lookup_public_key": (s.key_id,),
        "lookup_keys_for_identity": ("me",),
        "register_public_key": (f"agent-{round_}", b64(b"\x01" * 32)),
        "revocations_for": (s.key_id,),
        "list_attestations_by": (s.key_id,),
        "add_peer_record_json": (json.dumps({"key_id": f"peer-{round_}", "pubkey_ed25519_base64": "cHVi",
                                             "identity_type": "peer"}),),
        "peer_metadata_for_json": ("peer-sender",),
        "list_organizations_for": ("org-outage",),
        "lookup_family_json": ("family-outage",),
        "quarnnode_get_goal_json": (str(uuid.uuid4()),),
        "root_binding": (s.key_id, s.public_key_b64()),
        "grant_trust": ("t1", s.grantee, "technical", "*", None, ""),
        "revoke_trust_grant": ("t1", s.grantee, "technical", "*"),
        "get_trust_grant": (str(uuid.uuid4()),),
        "lookup_trust_grant": (s.grantee, "technical", "*"),
        "list_trust_grants": ("{}",),
        "current_sth": ("t1",),
        "audit_record_entry": (build_entry(Actor(), tenant=f"t-{round_}")[0],),
        "audit_list_entries": ('{"tenant_id": "t1"}', None, 10),
        "audit_verify_chain": ("t1", 1, 2),
        "audit_chain_proof": (trace,),
        "audit_verify_all_chains": (),
        "get_blob_json": (NO_BLOB,),
        "list_holders_json": (NO_BLOB,),
        "store_blob_local_json": (json.dumps({"sha256": hashlib.sha256(blob).hexdigest(), "body": {"inline": b64(blob)}}),),
        "list_outbound": (),
        "enqueue_outbound": ("peer-sender", "peer-dest", "edge.msg", "1", b"envelope:body",
                             hashlib.sha256(b"body").digest(), 4, False, 3, 86400, "2020-01-01T00:00:00+00:00", None),
        "get_detection_events": ("{}",),
        "get_edge_detection_events": ("{}",),
        "put_edge_detection_event": (json.dumps(edge_event),),
        "get_fountain_content": ("content-outage", "corpus"),
        "put_fountain_content": (json.dumps(manifest), json.dumps(symbols)),
        "get_aggregation": ("aggregate-outage",),
        "receive_and_dizoziz": (batch([s.trace()]),),
        "delete_traces_for_agent_id_hash": (erased["agent"],),
        "delete_traces_for_agent": (erased["agent-by-key"], s.key_id),
        "task_get": (f"t-{round_}",),
        "task_upsert": (json.dumps(task(f"t-{round_}")),),
        "next_sequence": ("agent", f"outage-{round_}"),
        "lock_try_acquire": (f"lock-{round_}", "w", 300),
        "secrets_store_secret": (f"secret-{round_}", "v", "me"),
        "secrets_list_stored": (10, "{}"),
        "quarngraph_get_node": (node["node_id"], "LOCAL"),
        "quarngraph_upsert_node": (json.dumps(node), 0),
        "telemetry_record_metric": (json.dumps({"metric_name": "cpu", "tenant_id": "t1", "value": 1.5,
                                                "observed_at": T0}),),
        "incident_list": ('{"tenant_id": "t1"}', None, 10),
        "list_retention": (),
        "set_retention": (s.tasks, TEN_YEARS + int(round_[:4], 16), "updated_at"),
        "run_retention": (),
    }


# The calls above that write: on SQLite they meet the other process's write lock; every other call
# reads, and a SQLite read is not held up by a writer (WAL).
WRITES = {
    "set_features", "register_public_key", "audit_record_entry", "add_peer_record_json", "grant_trust", "revoke_trust_grant",
    "store_blob_local_json", "enqueue_outbound", "put_edge_detection_event", "put_fountain_content",
    "receive_and_dizoziz", "delete_traces_for_agent_id_hash", "delete_traces_for_agent", "task_upsert",
    "next_sequence", "lock_try_acquire", "secrets_store_secret", "quarngraph_upsert_node", "telemetry_record_metric",
    "set_retention", "run_retention",
}


def outcome_of(call):
    try:
        return "answer", call()
    except Exception as e:  # noqa: BLE001 - every exception is an answer the table describes
        return "raise", e


def outcome(engine, method, args):
    return outcome_of(lambda: getattr(engine, method)(*args))


def outcomes(engine, todo, side_by_side=False):
    """{method: ("answer", value) or ("raise", exception)} of the calls, one after another in their
    order, or all at once from threads of their own (each call releases the interpreter lock): a
    call that cannot reach PostgreSQL tries to connect a few times, a fraction of a second in all,
    and the calls of one outage need not wait for one another."""
    if not side_by_side:
        return {method: outcome(engine, method, args) for method, args in todo.items()}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(todo)) as pool:
        futures = {method: pool.submit(outcome, engine, method, args) for method, args in todo.items()}
        return {method: f.result() for method, f in futures.items()}


def expected(rows, column):
    """{method: its form, or None for "answers"} of every method of the table for one column (1:
    PostgreSQL, 2: SQLite file locked, 3: SQLite file on a full disk)."""
    want = {}
    for row in rows:
        methods = [m for m in spans(row[0]) if METHOD.fullmatch(m)]
        assert methods, f"a row names no method: {row[0]}"
        row_form, own = forms_of(row[column], set(methods))
        if column >= 2:
            assert (row_form is None and not own) or set(methods) & WRITES, f"a form for reads only: {row[column]}"
        for m in methods:
            assert m not in want, f"{m} is in two rows"
            if column >= 2 and m not in WRITES:
                assert m not in own, f"{m} reads: a SQLite read needs neither the write lock nor room, so it answers"
                want[m] = None
            else:
                want[m] = own.get(m, row_form)
                assert want[m] is not None, f"no form for {m} in: {row[column]}"
    return want


def disagreements(want, got):
    """{method: what is wrong} of the calls whose outcome is not the table's."""
    wrong = {}
    for method, form in want.items():
        if form is None:
            if got[method][0] != "answer":
                wrong[method] = f"should answer, {shown(got[method])}"
        elif not matches(form, got[method]):
            wrong[method] = f"should be {form}, {shown(got[method])}"
    return wrong


# ---- the outages -----------------------------------------------------------------------------------------

@pytest.fixture
def throwaway_cluster():
    """A PostgreSQL cluster of this test's own: its DSN, and a function that stops it."""
    if not os.environ.get("QUARN_TEST_PG_DSN"):
        if os.environ.get("CI") == "true":
            pytest.fail("QUARN_TEST_PG_DSN is not set: PostgreSQL is required in CI")
        pytest.skip("no PostgreSQL (set QUARN_TEST_PG_DSN)")
    folder = f"/tmp/quarn-outage-{uuid.uuid4().hex[:12]}"

    def stop():
        subprocess.run(["bash", str(CLUSTER), "stop", folder], check=True, capture_output=True)

    started = subprocess.run(["bash", str(CLUSTER), "start", folder], capture_output=True, text=True)
    try:
        assert started.returncode == 0, started.stderr
        yield started.stdout.strip(), stop
    finally:
        q.reset_engine()
        stop()


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_what_each_family_answers_with_the_database_down_or_locked_is_what_the_readme_table_says(
        backend, request, tmp_path, monkeypatch):
    rows = table_rows()
    if backend == "sqlite":
        # Held until every call has answered: how long a call waits for the lock changes no answer.
        monkeypatch.setenv("QUARN_DIZOZIZ_SQLITE_BUSY_TIMEOUT_MS", "10")
        path = tmp_path / "engine.db"
        s = Local(f"sqlite://{path}", tmp_path)
    else:
        dsn, stop = request.getfixturevalue("throwaway_cluster")
        s = Local(dsn, tmp_path)
    todo = calls(s, "2026-03-02T00:00:00Z")
    want = expected(rows, 1 if backend == "postgres" else 2)
    assert sorted(set(want) - set(todo)) == [], "methods of the table without a call here"
    assert sorted(set(todo) - set(want)) == [], "calls here that the table does not name"
    assert WRITES <= set(todo)
    up = outcomes(s.engine, todo)
    todo = calls(s, "2026-03-03T00:00:00Z")
    failed_while_up = {m: shown(o) for m, o in up.items() if o[0] != "answer"}
    assert failed_while_up == {}, "every call answers while the database is up"
    if backend == "sqlite":
        with holding_write_lock(path):
            down = outcomes(s.engine, todo)
    else:
        stop()
        down = outcomes(s.engine, todo, side_by_side=True)
    wrong = disagreements(want, down)
    assert wrong == {}, "\n".join(f"{m}: {why}" for m, why in sorted(wrong.items()))
    s.engine.close()


# ---- a full disk ----------------------------------------------------------------------------------------------

# The sentence of the section that says what a new engine on a full disk raises: first for a file that
# exists, then for a new one.
FULL_DISK_OPEN = "An `Engine` opened on a full disk"


def opening_forms():
    """{"existing": form, "new": form} of the README's sentence on opening an engine on a full disk."""
    text = "\n".join(readme_section())
    paragraph = text[text.index(FULL_DISK_OPEN):].split("\n\n", 1)[0]
    forms = [span for span in spans(paragraph) if FORM.fullmatch(span)]
    assert len(forms) == 2, paragraph
    return dict(zip(("existing", "new"), forms))


def to_json(outcome):
    kind, value = outcome
    return ["answer", value] if kind == "answer" else ["raise", type(value).__name__, list(value.args)]


@functools.cache
def exception_class(name):
    return type(name, (Exception,), {})


def from_json(item):
    """An outcome the child printed, with an exception of the same class name and arguments."""
    return ("answer", item[1]) if item[0] == "answer" else ("raise", exception_class(item[1])(*item[2]))


def opening(dsn):
    kind, value = outcome_of(lambda: q.Engine(dsn, "outage"))
    if kind == "answer":
        value.close()
        return "answer", "opened"
    return kind, value


def full_disk_child(folder):
    """Runs in a process of its own, as the limit is the process's: the calls of one round while the
    engine's file may grow, the calls of the next once no file may grow past its size (RLIMIT_FSIZE,
    with SIGXFSZ ignored), as on a full disk. SQLite reads the short write's EFBIG as "disk I/O
    error", where a full disk's ENOSPC reads "database or disk is full"; the write fails at the same
    step. The engine is reopened before the limit, so that it finds its log empty: every write must
    grow a file, and no checkpoint makes room in the log. Then a new engine is opened on the file
    and on a new one, under the limit. One JSON line is printed once the limit is lifted."""
    folder = pathlib.Path(folder)
    path = folder / "engine.db"
    s = Local(f"sqlite://{path}", folder)
    up = outcomes(s.engine, calls(s, "2026-03-02T00:00:00Z"))
    todo = calls(s, "2026-03-03T00:00:00Z")
    s.engine.close()
    s.engine = s.open()
    log = pathlib.Path(f"{path}-wal")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, ((log.stat().st_size if log.exists() else 0) + 1, hard))
    full = outcomes(s.engine, todo)
    s.engine.close()
    opened = {"existing": opening(f"sqlite://{path}"), "new": opening(f"sqlite://{folder / 'new.db'}")}
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    print(json.dumps({"up": {m: to_json(o) for m, o in up.items()}, "full": {m: to_json(o) for m, o in full.items()},
                      "opened": {k: to_json(o) for k, o in opened.items()}}, default=repr))


def test_what_each_family_answers_on_a_full_sqlite_disk_is_what_the_readme_table_says(tmp_path):
    want = expected(table_rows(), 3)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, __file__, str(tmp_path)], env=env, capture_output=True, text=True,
                           timeout=240)
    assert child.returncode == 0, child.stderr
    answers = json.loads(child.stdout.splitlines()[-1])
    up = {m: from_json(o) for m, o in answers["up"].items()}
    assert {m: shown(o) for m, o in up.items() if o[0] != "answer"} == {}, "every call answers while the disk has room"
    full = {m: from_json(o) for m, o in answers["full"].items()}
    assert sorted(set(want) ^ set(full)) == [], "the table's methods and the calls differ"
    wrong = disagreements(want, full)
    for which, form in opening_forms().items():
        got = from_json(answers["opened"][which])
        if not matches(form, got):
            wrong[f"Engine on the {which} file"] = f"should be {form}, {shown(got)}"
    assert wrong == {}, "\n".join(f"{m}: {why}" for m, why in sorted(wrong.items()))


if __name__ == "__main__":
    full_disk_child(sys.argv[1])


# ---- a PostgreSQL connection cut in the middle of a write -----------------------------------------------------

# The README's paragraph on a cut connection begins with these words.
CONNECTION_CUT = "On PostgreSQL a connection cut in the middle of a write"

# The engine's session ends itself where the trigger fires: in the row's own statement, or at the
# commit (a deferred constraint trigger), before anything is committed.
CUT = """CREATE FUNCTION public.cut_connection() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(30); RETURN NEW; END $$"""
ROW, COMMIT = "row", "commit"


def cut_at(db, table, when):
    if when == ROW:
        db.sql(f"CREATE TRIGGER cut BEFORE INSERT OR UPDATE ON quarnvorn.{table} FOR EACH ROW "
               "EXECUTE FUNCTION public.cut_connection()")
    else:
        db.sql(f"CREATE CONSTRAINT TRIGGER cut AFTER INSERT OR UPDATE ON quarnvorn.{table} DEFERRABLE INITIALLY "
               "DEFERRED FOR EACH ROW EXECUTE FUNCTION public.cut_connection()")


def audit_entry(s):
    text = build_entry(Actor(), tenant=f"t-{uuid.uuid4().hex[:12]}")[0]
    return lambda: s.engine.audit_record_entry(text), lambda: s.engine.audit_record_entry(text)


def trust_grant(s):
    tenant = f"t-{uuid.uuid4().hex[:12]}"
    grantee = peer_key(s.engine)
    return (lambda: s.engine.grant_trust(tenant, grantee, "technical", "*", None, ""),
            lambda: json.loads(s.engine.lookup_trust_grant(grantee, "technical", "*")) or None)


def new_task(s):
    task_id = f"t-{uuid.uuid4().hex[:12]}"
    return lambda: s.engine.task_upsert(json.dumps(task(task_id))), lambda: s.engine.task_get(task_id)


# (the write: its call and a read that answers None when nothing of it was stored, the table of its
# step, where in it the cut falls, the README's form of the answer)
CUTS = [
    (audit_entry, "merkle_leaves", ROW, 'Permanent("merkle: append: …")'),
    (audit_entry, "merkle_sth_log", ROW, 'Permanent("merkle: store_sth: …")'),
    (audit_entry, "audit_log", ROW, 'Transient("backend: record_entry insert: …")'),
    (audit_entry, "audit_log", COMMIT, 'Transient("backend: commit: …")'),
    (trust_grant, "merkle_leaves", ROW, 'RuntimeError("audit_merkle")'),
    (trust_grant, "federation_trust_grants", ROW, 'RuntimeError("audit_trust_grant")'),
    (trust_grant, "audit_log", ROW, 'RuntimeError("audit_backend")'),
    (trust_grant, "audit_log", COMMIT, 'RuntimeError("audit_backend")'),
    (new_task, "tasks", ROW, 'Transient("backend: upsert_task: …")'),
    (new_task, "tasks", COMMIT, 'Transient("backend: upsert_task: …")'),
]


@pytest.mark.parametrize("backend_dsn", ["postgres"], indirect=True)
def test_a_write_whose_connection_is_cut_answers_as_the_readme_says_and_stores_nothing(fresh_db, tmp_path):
    """PostgreSQL only: a SQLite engine has no connection to lose. Each cut ends the session before
    the server commits, so nothing is stored and the write, sent again, answers: for the audit
    entry's Merkle step that is what the README promises; for the other steps it shows that the
    answer alone cannot tell a write that was stored from one that was not."""
    text = "\n".join(readme_section())
    paragraph = text[text.index(CONNECTION_CUT):].split("\n\n", 1)[0]
    s = Local(fresh_db.dsn, tmp_path)
    fresh_db.sql(CUT)
    wrong = {}
    for write, table, when, form in CUTS:
        case = f"{write.__name__} cut at {table} {when}"
        if form not in paragraph:
            wrong[case] = f"the README's paragraph does not give {form}"
        call, stored = write(s)
        cut_at(fresh_db, table, when)
        try:
            got = outcome_of(call)
        finally:
            fresh_db.sql(f"DROP TRIGGER cut ON quarnvorn.{table}")
        if not matches(form, got):
            wrong[case] = f"should be {form}, {shown(got)}"
        elif write is audit_entry:
            # Sent again, the entry is appended: the first call stored nothing.
            again = outcome_of(stored)
            if again != ("answer", None):
                wrong[case] = f"sent again: {shown(again)}"
        elif (left := stored()) is not None:
            wrong[case] = f"stored all the same: {left!r}"[:300]
    assert wrong == {}, "\n".join(f"{m}: {why}" for m, why in sorted(wrong.items()))
    s.engine.close()
