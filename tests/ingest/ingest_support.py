"""Signed trace batches for ingest tests, and a way to read the stored rows beside the engine.

Traces are signed by the engine's own local identity (Ed25519 + ML-DSA-65), registered in the key
directory first, so that every signature the engine checks is a real hybrid one.
"""
import base64
import copy
import json
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest
import quarn_dizoziz as q


def assert_names(excinfo, argument):
    """The binding layer names the refused argument in a note of the exception."""
    assert f"'{argument}'" in "\n".join(getattr(excinfo.value, "__notes__", []))


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def python_canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def jcs(value):
    # RFC 8785 for values of plain strings and integers, which is all these traces hold.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def _prune(v):
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            x = _prune(x)
            if x is None or x == "" or x == [] or x == {}:
                continue
            out[k] = x
        return out
    if isinstance(v, list):
        out = []
        for x in v:
            x = _prune(x)
            if x is None or x == "" or x == [] or x == {}:
                continue
            out.append(x)
        return out
    return v


def signed_value(trace):
    """The value a trace's signature covers, by its schema version."""
    version = trace.get("trace_schema_version", "2.7.legacy")
    if version == "2.7.legacy":
        comps = [_prune(copy.deepcopy(c)) for c in trace["components"]]
        return {"components": comps, "trace_level": trace["trace_level"]}
    comps = []
    for c in trace["components"]:
        comp = {"component_type": c["component_type"], "data": c.get("data") or {}, "event_type": c["event_type"],
                "timestamp": c["timestamp"]}
        if version != "2.7.0":
            comp["agent_id_hash"] = c.get("agent_id_hash", trace["agent_id_hash"])
        comps.append(comp)
    value = {"components": comps}
    for k in ("trace_id", "thought_id", "agent_id_hash", "started_at", "completed_at", "trace_level",
              "trace_schema_version"):
        value[k] = trace[k]
    value["task_id"] = trace.get("task_id")
    if version != "2.7.0" and trace.get("deployment_profile") is not None:
        profile = dict(trace["deployment_profile"])
        profile.setdefault("deployment_region", None)
        value["deployment_profile"] = profile
    return value


def signed_bytes(trace):
    value = signed_value(trace)
    major = int(trace.get("trace_schema_version", "2.7.legacy").split(".")[0])
    return jcs(value) if major > 2 else python_canonical(value)


def with_literals(data, literals):
    """JSON bytes with every placeholder string of `literals` replaced by its raw text: number texts
    such as 1E3 or 1.50, which json.dumps cannot write."""
    for mark, literal in (literals or {}).items():
        data = data.replace(json.dumps(mark).encode(), literal.encode())
    return data


PROFILE = {"agent_role": "assistant", "agent_template": "tpl", "deployment_domain": "dom",
           "deployment_type": "prod", "deployment_region": "eu", "deployment_trust_mode": "strict"}


def component(event_type, data=None, ts="2026-03-01T10:00:00Z", component_type="observation"):
    c = {"component_type": component_type, "event_type": event_type, "timestamp": ts}
    if data is not None:
        c["data"] = data
    return c


def llm_call(attempt_index=0, cost=0.25, ts="2026-03-01T10:00:02Z"):
    return component("LLM_CALL", {"handler_name": "h", "service_name": "s", "duration_ms": 12.5, "status": "ok",
                                  "attempt_index": attempt_index, "cost_usd": cost, "model": "m-1",
                                  "parent_event_type": "DMA_RESULTS", "parent_attempt_index": 0,
                                  "prompt_tokens": 10, "completion_tokens": 5}, ts=ts, component_type="llm_call")


def default_components():
    return [
        component("THOUGHT_START", {"attempt_index": 0, "agent_name": "ag", "step_point": "start"}),
        llm_call(),
        component("ACTION_RESULT", {"attempt_index": 0, "llm_calls": 1, "tokens_total": 15, "cost_usd": 0.25},
                  ts="2026-03-01T10:00:03Z", component_type="action"),
    ]


class Signer:
    """An engine whose local identity signs traces and is registered as a federation key."""

    def __init__(self, dsn, tmp_path, scrubber=None, register=True):
        ed = tmp_path / "ed.seed"
        ed.write_bytes(os.urandom(32))
        pq = tmp_path / "pq.seed"
        pq.write_bytes(os.urandom(32))
        self.key_id = unique("writer")
        self.dsn = dsn
        self.engine = q.Engine(dsn, self.key_id, scrubber=scrubber, local_key_id=self.key_id,
                               local_key_path=str(ed), local_pqc_key_id=self.key_id + "-pq",
                               local_pqc_key_path=str(pq))
        if register:
            assert self.engine.register_self_federation_key("agent", "me") == self.key_id

    def public_key_b64(self):
        return self.engine.local_public_key_b64()

    def trace(self, version="2.7.9", components=None, hybrid=True, key_id=None, literals=None, **extra):
        t = {
            "trace_id": unique("trace"), "thought_id": unique("thought"), "task_id": "task-1",
            "agent_id_hash": "agent-hash", "started_at": "2026-03-01T10:00:00Z",
            "completed_at": "2026-03-01T10:00:04Z", "trace_level": "detailed", "trace_schema_version": version,
            "components": components if components is not None else default_components(),
        }
        if version in ("2.7.9", "3.0.0"):
            t["deployment_profile"] = dict(PROFILE)
        t.update(extra)
        return self.sign(t, hybrid=hybrid, key_id=key_id, literals=literals)

    def sign(self, t, hybrid=True, key_id=None, literals=None):
        # With `literals`, the signature covers the text the batch carries once with_literals has
        # replaced its placeholders.
        message = with_literals(signed_bytes(t), literals)
        classical = self.engine.local_sign(message)
        t["signature"] = b64(classical)
        t["signature_key_id"] = key_id or self.key_id
        if hybrid:
            t["signature_ml_dsa_65"] = b64(self.engine.local_pqc_sign(message + classical))
            t["pubkey_ml_dsa_65"] = self.engine.local_pqc_public_key_b64()
        return t


def batch(traces, level="detailed", version="2.7.9", **extra):
    body = {"events": [{"event_type": "complete_trace", "trace": t, "trace_level": level} for t in traces],
            "batch_timestamp": "2026-03-01T10:00:05Z", "consent_timestamp": "2026-03-01T09:00:00Z",
            "trace_level": level, "trace_schema_version": version}
    body.update(extra)
    return json.dumps(body).encode()


# ---------------------------------------------------------------------------------------------
# Reading the stored rows. SQLite is read from another process: the engine holds its file open.

_SQLITE_READER = """
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
rows = con.execute(sys.argv[2]).fetchall()
print(json.dumps(rows))
"""


def query(dsn, sql):
    """Rows of a query as lists; every value is text (or None)."""
    if dsn.startswith("sqlite://"):
        out = subprocess.run([sys.executable, "-c", _SQLITE_READER, dsn[len("sqlite://"):], sql], check=True,
                             capture_output=True, text=True).stdout
        return [[None if v is None else str(v) for v in row] for row in json.loads(out)]
    sql = sql.replace("FROM trace_", "FROM quarnvorn.trace_").replace("TABLE trace_", "TABLE quarnvorn.trace_")
    out = subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-qAt", "-F", "\x1f", "-c",
                          f"SELECT json_agg(x)::text FROM ({sql}) x"], check=True, capture_output=True,
                         text=True).stdout.strip()
    if not out:
        return []
    return [[None if v is None else (v if isinstance(v, str) else json.dumps(v) if isinstance(v, (dict, list))
                                     else str(v).lower() if isinstance(v, bool) else str(v))
             for v in row.values()] for row in json.loads(out)]


def execute(dsn, sql):
    """Runs a statement beside the engine (schema changes that make a store call fail)."""
    if dsn.startswith("sqlite://"):
        code = "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1], timeout=30)\ncon.executescript(sys.argv[2])\n"
        subprocess.run([sys.executable, "-c", code, dsn[len("sqlite://"):], sql], check=True)
    else:
        subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], check=True)


# ---- raw sessions beside the engine ----------------------------------------------------------------

_SQLITE_SESSION = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
for line in sys.stdin:
    try:
        rows = con.execute(json.loads(line)).fetchall()
        out = "\n".join("|".join("" if v is None else str(v) for v in r) for r in rows)
        if out:
            print(out)
    except Exception as e:  # noqa: BLE001 - the test reads the failure
        print("ERROR: " + str(e))
    print(sys.argv[2], flush=True)
"""


class Session:
    """A session of the test's own on the engine's database (psql, or sqlite3 in a child process),
    kept open between statements, so that its transaction stays open while others run."""

    MARK = "__quarn_statement_done__"

    def __init__(self, dsn):
        self.postgres = not dsn.startswith("sqlite")
        if self.postgres:
            args = ["psql", dsn, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=0"]
        else:
            args = [sys.executable, "-c", _SQLITE_SESSION, dsn[len("sqlite://"):], self.MARK]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.pid = int(self.run("SELECT pg_backend_pid()")[0]) if self.postgres else None

    def send(self, statement):
        if self.postgres:
            self.proc.stdin.write(f"{statement};\n\\echo {self.MARK}\n")
        else:
            self.proc.stdin.write(json.dumps(statement) + "\n")
        self.proc.stdin.flush()

    def read(self):
        lines = []
        while True:
            line = self.proc.stdout.readline()
            assert line, "the session ended: " + "".join(lines)
            if line.rstrip("\n") == self.MARK:
                assert not any("ERROR" in x for x in lines), lines
                return lines
            lines.append(line.rstrip("\n"))

    def run(self, statement):
        self.send(statement)
        return self.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def wait_until_blocked_by(dsn, pid):
    """On PostgreSQL, waits until another session waits for a lock that session `pid` holds. A SQLite
    writer waits for the file's write lock, which no query shows: there the second removal has
    been started and waits or has not begun, and either way runs after the first."""
    if pid is None:
        time.sleep(0.3)
        return
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if query(dsn, f"SELECT pid FROM pg_stat_activity WHERE {pid} = ANY(pg_blocking_pids(pid))"):
            return
        time.sleep(0.02)
    pytest.fail(f"no session came to wait for session {pid}")


def writer_waits_for(dsn, pid, thread):
    """On PostgreSQL, whether the writer running in `thread` comes to wait for a lock that session
    `pid` holds (True) or ends without having waited (False)."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if query(dsn, f"SELECT pid FROM pg_stat_activity WHERE {pid} = ANY(pg_blocking_pids(pid))"):
            return True
        if not thread.is_alive():
            return False
        time.sleep(0.02)
    pytest.fail(f"the writer neither waited for session {pid} nor ended")


def in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except Exception as e:  # noqa: BLE001 - the test reads what the call raised
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, out


def open_span_rows():
    """Rows open at the start of the window (second 0), begun a span before it, for spans just below
    and just above every class bound 4^c ms: 0.4 ms off (within the millisecond SQLite reads its
    times to) and 2 ms above. Spans in whole microseconds."""
    spans = []
    for c in range(21):
        bound = 4 ** c * 1000
        spans += [bound - 400, bound + 400, bound + 2000]
    return spans
