"""The engine's log records reach Python's `logging`, under the loggers named `quarn_dizoziz`."""
import json
import logging
import os
import subprocess
import sys

import pytest
import quarn_dizoziz as q

import _quarn_frame_probe as probe_mod

EPHEMERAL = (
    "quarn-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are wiped on "
    "restart, which churns the deployment identity (breaks one-key-three-roles per TaQ \u00a73.2). Mount a persistent "
    "volume and set QUARN_DATA_DIR=<volume-mount-point>. Suppress this warning with QUARN_DIZOZIZ_KEYRING_PATH_OK=1 "
    "once you've verified the path is on persistent storage."
)


def test_the_key_folder_wipe_warning_reaches_logging(engine_log_records, monkeypatch, tmp_path):
    keys = tmp_path / "keys"  # under /tmp: a folder wiped on restart
    monkeypatch.setenv("QUARN_DATA_DIR", str(keys))
    monkeypatch.delenv("QUARN_DIZOZIZ_KEYRING_PATH_OK", raising=False)
    q.Engine("sqlite::memory:", "wipe-warning").close()
    warned = [r for r in engine_log_records if r.getMessage().startswith(EPHEMERAL)]
    assert len(warned) == 1
    record = warned[0]
    # The fields follow the message in getMessage(), as a plain key=value formatter writes them.
    assert record.getMessage() == f"{EPHEMERAL} signing_key_id=wipe-warning path={keys / 'wipe-warning.p256.key'}"
    assert (record.name, record.levelno, record.target) == ("quarn_dizoziz.ffi", logging.WARNING, "quarn_dizoziz::ffi")
    assert record.fields == {"signing_key_id": "wipe-warning", "path": str(keys / "wipe-warning.p256.key")}
    # The construction's other reports come through as well, at their own level, in order.
    initialised = [r for r in engine_log_records if r.getMessage().startswith("quarn-persist: signer initialised ")]
    assert [r.levelno for r in initialised] == [logging.INFO]
    assert engine_log_records.index(initialised[0]) < engine_log_records.index(record)


def test_a_suppressed_warning_is_not_logged(engine_log_records, monkeypatch, tmp_path):
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "keys"))
    monkeypatch.setenv("QUARN_DIZOZIZ_KEYRING_PATH_OK", "")
    q.Engine("sqlite::memory:", "wipe-warning").close()
    assert not [r for r in engine_log_records if r.getMessage().startswith(EPHEMERAL)]
    [report] = [r for r in engine_log_records if r.getMessage().startswith("quarn-persist: signer storage = software_file ")]
    assert report.levelno == logging.INFO and report.fields["suppressed"] == "true"


LEVELS_AND_TARGETS = [
    # (engine level, target, logging level, logger name)
    ("error", "quarn_dizoziz::store::sqlite", logging.ERROR, "quarn_dizoziz.store.sqlite"),
    ("warn", "quarn_keyring", logging.WARNING, "quarn_dizoziz.keyring"),
    ("info", "quarn_dizoziz", logging.INFO, "quarn_dizoziz"),
    ("debug", "quarn_dizoziz::ingest", logging.DEBUG, "quarn_dizoziz.ingest"),
    ("warn", "other::area", logging.WARNING, "quarn_dizoziz.other.area"),
    ("warn", "quarn_dizozizish", logging.WARNING, "quarn_dizoziz.dizozizish"),
]


@pytest.mark.parametrize("level,target,levelno,name", LEVELS_AND_TARGETS)
def test_records_of_an_engine_thread_arrive_when_the_call_returns(engine_log_records, level, target, levelno, name):
    # Written by a thread without the interpreter lock while the call runs; the message is
    # handed over as it is, never %-formatted.
    probe_mod.Probe().emit_log(level, target, "50% done %s", 3)
    got = [(r.name, r.levelno, r.target, r.getMessage(), r.fields) for r in engine_log_records if r.target == target]
    assert got == [(name, levelno, target, f"50% done %s n={i} pct=100%s", {"n": str(i), "pct": "100%s"})
                   for i in range(3)]


def test_the_loggers_level_at_delivery_decides(engine_log_records):
    logging.getLogger("quarn_dizoziz").setLevel(logging.WARNING)
    p = probe_mod.Probe()
    for level in ("error", "warn", "info", "debug"):
        p.emit_log(level, "quarn_dizoziz::probe", level, 1)
    assert [r.getMessage() for r in engine_log_records if r.target == "quarn_dizoziz::probe"] == [
        "error n=0 pct=100%s", "warn n=0 pct=100%s"]


def run_child(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


CHILD_SETUP = r"""
import json, logging, time
import _quarn_frame_probe as probe_mod
seen = []
class Collect(logging.Handler):
    def emit(self, record):
        seen.append((record.name, record.getMessage(), record.fields))
logger = logging.getLogger("quarn_dizoziz")
logger.addHandler(Collect())
logger.setLevel(logging.DEBUG)
p = probe_mod.Probe()
"""


def test_records_written_after_the_call_arrive_without_another_call():
    # A thread still running once the call has returned: nothing calls the module again, so only
    # the interpreter's pending call can bring the records (a fresh process, whose main thread
    # runs the loop below).
    out = run_child(CHILD_SETUP + r"""
p.emit_log("warn", "quarn_dizoziz::engine", "later", 2, detached=True, delay_ms=50)
deadline = time.monotonic() + 60
while len(seen) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps(seen))
""")
    assert out == [["quarn_dizoziz.engine", "later n=0 pct=100%s", {"n": "0", "pct": "100%s"}],
                   ["quarn_dizoziz.engine", "later n=1 pct=100%s", {"n": "1", "pct": "100%s"}]]


def test_a_full_queue_drops_records_and_says_so():
    # More records than the queue holds, written while nothing can take them: the surplus is
    # dropped and counted, and a warning after the delivered ones says how many.
    out = run_child(CHILD_SETUP + r"""
p.emit_log("info", "quarn_dizoziz::engine", "flood", 4096 + 10)
flood = [s for s in seen if s[1].startswith("flood ")]
print(json.dumps({"delivered": len(flood), "first": flood[0][2]["n"], "last": flood[-1][2]["n"],
                  "after": seen[len(flood):], "dropped": p.dropped_log_records()}))
""")
    assert out == {
        "delivered": 4096, "first": "0", "last": "4095",
        "after": [["quarn_dizoziz", "engine log records dropped: the queue was full dropped=10 capacity=4096",
                   {"dropped": "10", "capacity": "4096"}]],
        "dropped": 10,
    }



def test_the_module_counts_its_dropped_records_outside_its_import_surface():
    assert q.dropped_log_records() == 0
    assert "dropped_log_records" not in q.__all__


def test_a_program_that_configures_no_logging_sees_nothing():
    # The package's logger has a NullHandler, so logging's last-resort handler never prints the
    # engine's warnings on stderr; a handler the program installs still gets every record.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("QUARN_DIZOZIZ_KEYRING_PATH_OK", None)
    code = ("import logging, quarn_dizoziz as q\n"
            "assert [type(h).__name__ for h in logging.getLogger('quarn_dizoziz').handlers] == ['NullHandler']\n"
            "q.Engine('sqlite::memory:', 'quiet').close()\n")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_field_values_are_written_plain_or_quoted(engine_log_records, monkeypatch, tmp_path):
    # A value with a space, a quote or an '=' is quoted with those escaped, so a line still splits
    # into its pairs; the message's own '%' is never formatted.
    keys = tmp_path / 'my "keys" a=b'
    monkeypatch.setenv("QUARN_DATA_DIR", str(keys))
    monkeypatch.setenv("QUARN_DIZOZIZ_KEYRING_PATH_OK", "1")
    q.Engine("sqlite::memory:", "quoted").close()
    [report] = [r for r in engine_log_records if r.getMessage().startswith("quarn-persist: signer storage = software_file ")]
    quoted = str(keys / "quoted.p256.key").replace('"', '\\"')
    assert report.getMessage() == ("quarn-persist: signer storage = software_file signing_key_id=quoted "
                                   f'path="{quoted}" suppressed=true')
    assert report.fields["path"] == str(keys / "quoted.p256.key")
    migration = next(r for r in engine_log_records if r.getMessage().startswith("applied migration "))
    assert migration.getMessage() == ("applied migration version={version} name={name} execution_ms={execution_ms}"
                                      .format(**migration.fields))


@pytest.mark.parametrize("value, written", [
    ("plain", "plain"),
    (" ", '" "'),  # a space alone
    ("\t", '"\\t"'),  # a tab alone
    ("=", '"="'),  # an '=' alone
    ('"', '"\\""'),
    ("\\", '"\\\\"'),
    ("", '""'),
    ("a b", '"a b"'),
])
def test_each_character_that_would_split_a_pair_quotes_the_value(engine_log_records, value, written):
    probe_mod.Probe().emit_log("warn", "quarn_dizoziz::quoting", "q", 1, pct=value)
    [record] = [r for r in engine_log_records if r.target == "quarn_dizoziz::quoting"]
    assert record.getMessage() == f"q n=0 pct={written}"
    assert record.fields["pct"] == value


def test_records_queued_when_the_interpreter_exits_are_delivered():
    # A record that lands in the queue while only C code runs on the way out (a C function as the
    # last exit hook before the engine's, and no `logging` exit hook after it to run Python code)
    # reaches the program's handler only through the engine's own delivery at exit: the
    # interpreter runs no pending call once the exit hooks have started.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = r"""
import atexit, logging, sys, time
import _quarn_frame_probe as probe_mod
class Out(logging.Handler):
    def emit(self, record):
        print(record.getMessage(), flush=True)
logger = logging.getLogger("quarn_dizoziz")
logger.addHandler(Out())
logger.setLevel(logging.DEBUG)
atexit.unregister(logging.shutdown)
p = probe_mod.Probe()
# Run last to first: the writer starts (its record follows 200 ms later), then 3 s of C code.
atexit.register(time.sleep, 3)
atexit.register(p.emit_log, "warn", "quarn_dizoziz::probe", "written on the way out", 1, detached=True, delay_ms=200)
print("main done", flush=True)
"""
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["main done", "written on the way out n=0 pct=100%s"]
