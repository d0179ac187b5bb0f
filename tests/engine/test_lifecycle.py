"""Engine construction, the process singleton, close, reset and the fork guard."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest
import quarn_dizoziz as q


def test_same_configuration_shares_one_engine():
    a = q.Engine("sqlite::memory:", "k")
    b = q.Engine("sqlite::memory:", "k", local_key_path="/ignored", cache_mode=None)
    assert not a.is_closed and not b.is_closed
    b.close()
    assert a.is_closed
    with pytest.raises(q.EngineClosed, match=r"^engine has been closed — construct a new Engine\(\.\.\.\)$"):
        a.engine_handle()


MISMATCH = [
    {"dsn": "sqlite:///:memory:"},
    {"signing_key_id": "other"},
    {"local_key_id": "lk"},
    {"local_pqc_key_id": "lpk"},
]


@pytest.mark.parametrize("change", MISMATCH)
def test_a_different_configuration_is_refused(change):
    base = {"dsn": "sqlite::memory:", "signing_key_id": "k"}
    q.Engine(**base)
    with pytest.raises(q.EngineConfigMismatch, match=r"different config \(DSN / signing-key-id\)"):
        q.Engine(**{**base, **change})


def test_after_close_any_configuration_builds_a_new_engine():
    q.Engine("sqlite::memory:", "k").close()
    e = q.Engine("sqlite::memory:", "k2")
    assert not e.is_closed


def test_reset_engine_closes_the_pinned_engine_without_a_handle():
    e = q.Engine("sqlite::memory:", "k")
    assert q.reset_engine() is None
    assert e.is_closed
    q.reset_engine()  # idempotent on an empty slot
    assert not q.Engine("sqlite::memory:", "other").is_closed


def test_engine_handle_shares_the_engine():
    e = q.Engine("sqlite::memory:", "k")
    h = e.engine_handle()
    assert h is not e
    h.close()
    assert e.is_closed


DSN_REFUSALS = [
    ("sqlite:/x.db", '"sqlite:/x.db"'),
    ("SQLITE::MEMORY:", '"SQLITE::MEMORY:"'),
    ("mysql://h/db", '"mysql://h/db"'),
    ('we"ird\\', '"we\\"ird\\\\"'),
    ("tab\there", '"tab\\there"'),
    # A password in the echoed text shows as ***, whatever the scheme or form.
    ("postgresq://u:secretpw@h/db", '"postgresq://u:***@h/db"'),
    ("host=h password=secretpw dbname=d", '"host=h password=*** dbname=d"'),
]


@pytest.mark.parametrize("dsn,shown", DSN_REFUSALS)
def test_unrecognized_dsn_schemes(dsn, shown):
    with pytest.raises(ValueError) as info:
        q.Engine(dsn, "k")
    assert str(info.value) == (
        f"unrecognized dsn scheme: {shown} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, "
        "or `sqlite::memory:`)")
    # No half-built engine is left behind.
    assert not q.Engine("sqlite::memory:", "k").is_closed


ARGUMENT_REFUSALS = [
    ({"pqc_sweep_on_init": None}, TypeError, "pqc_sweep_on_init"),
    ({"replication_sweeper_enabled": 1}, TypeError, "replication_sweeper_enabled"),
    ({"cache_ttl_seconds": 2**32}, OverflowError, "cache_ttl_seconds"),
    ({"cache_ttl_seconds": -1}, OverflowError, "cache_ttl_seconds"),
    ({"local_key_id": 5}, TypeError, "local_key_id"),
]


@pytest.mark.parametrize("kwargs,exc,param", ARGUMENT_REFUSALS)
def test_constructor_argument_refusals(kwargs, exc, param):
    with pytest.raises(exc) as info:
        q.Engine("sqlite::memory:", "k", **kwargs)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_argument_errors_win_over_closed():
    e = q.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(TypeError):
        e.close(1, 2)
    assert e.is_closed
    e.close()  # works on a closed engine


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_is_refused():
    e = q.Engine("sqlite::memory:", "k")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(r)
        try:
            e.engine_handle()
            msg = "no error"
        except q.EngineUsedAcrossFork as x:
            msg = str(x)
        except BaseException as x:  # noqa: BLE001
            msg = f"other: {x!r}"
        os.write(w, msg.encode())
        os._exit(0)
    os.close(w)
    msg = os.read(r, 4096).decode()
    os.waitpid(pid, 0)
    assert msg.startswith(f"engine was constructed in pid {os.getpid()} but used in pid {pid} — ")
    assert "does not survive fork()" in msg
    # The parent is unaffected.
    assert e.engine_handle() is not None


def test_keyring_path_names_the_signers_key_file():
    e = q.Engine("sqlite::memory:", "path-check")
    path = e.keyring_path()
    assert path == os.path.join(os.environ["QUARN_DATA_DIR"], "path-check.p256.key")
    assert os.path.exists(path)
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    e.close()
    assert e.keyring_path() == path  # works on a closed engine too


MALFORMED_SIGNING_KEY_IDS = [
    ("../escape", '"../escape"', 9),
    ("", '""', 0),
    (".hidden", '".hidden"', 7),
    ("a b", '"a b"', 3),
    ("k" * 129, '"' + "k" * 64 + '..."', 129),
]


@pytest.mark.parametrize("key_id,shown,size", MALFORMED_SIGNING_KEY_IDS)
def test_a_signing_key_id_that_cannot_name_a_key_file_is_refused_before_anything_is_opened(
        tmp_path, monkeypatch, engine_log_records, key_id, shown, size):
    keys = tmp_path / "keys"
    monkeypatch.setenv("QUARN_DATA_DIR", str(keys))
    db = tmp_path / "never.db"
    with pytest.raises(ValueError) as info:
        q.Engine(f"sqlite://{db}", key_id)
    assert str(info.value) == f"signing_key_id {shown} must match [A-Za-z0-9][A-Za-z0-9._-]{{0,127}} (got {size} bytes)"
    # No database file, no key folder, no lock file, and no retries of the key store.
    assert sorted(os.listdir(tmp_path)) == []
    assert not [r for r in engine_log_records if "signer" in r.getMessage()]
    assert not q.Engine("sqlite::memory:", "k").is_closed


# ---- close releases the database ---------------------------------------------------------------

# Another process asks for the whole SQLite file: leaving WAL mode needs every other connection gone.
_TAKE_FILE = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
try:
    print(con.execute("PRAGMA journal_mode=DELETE").fetchone()[0])
except sqlite3.OperationalError as ex:
    print(ex)
con.close()
"""


def _open_files(prefix):
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(prefix):
            names.append(target)
    return sorted(names)


def _other_sessions(db):
    # Client sessions only: an autovacuum worker of the same database is listed there too.
    return int(db.sql("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND backend_type = 'client backend' AND pid <> pg_backend_pid()")[0][0])


def test_close_releases_the_database_while_handles_remain(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    h = e.engine_handle()
    # Enough bytes that the background checkpointer opens its own connection to the file.
    for i in range(5):
        body = os.urandom(1000000)
        e.store_blob_local_json(json.dumps({"sha256": hashlib.sha256(body).hexdigest(),
                                            "body": {"inline": base64.b64encode(body).decode()}}))
    if fresh_db.kind == "sqlite":
        take = [sys.executable, "-c", _TAKE_FILE, fresh_db.path]
        assert fresh_db.path + "-wal" in _open_files(fresh_db.path)
        assert subprocess.run(take, capture_output=True, text=True).stdout == "database is locked\n"
        e.close()
        # The last close checkpointed the log and removed it; no descriptor of the file is left.
        assert _open_files(fresh_db.path) == []
        assert not os.path.exists(fresh_db.path + "-wal") and not os.path.exists(fresh_db.path + "-shm")
        assert subprocess.run(take, capture_output=True, text=True).stdout == "delete\n"
    else:
        assert _other_sessions(fresh_db) >= 1
        e.close()
        # The server ends a session once its client has gone; wait for that, bounded.
        for _ in range(200):
            if _other_sessions(fresh_db) == 0:
                break
            time.sleep(0.05)
        assert _other_sessions(fresh_db) == 0
    assert e.is_closed and h.is_closed
    with pytest.raises(q.EngineClosed):
        h.engine_handle()
    h.close()  # closing again changes nothing
    # A new engine opens the same database and finds what the first one stored.
    again = q.Engine(fresh_db.dsn, "k")
    assert again.has_blob_json(hashlib.sha256(body).hexdigest()) is True
    again.close()
