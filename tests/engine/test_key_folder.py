"""The folders the engine makes for its keys are private to the user that runs it; folders it finds are left
as they are, a key, seed or lock file that another user owns is refused, the wait for the bootstrap lock
has a bound, and a signer failure that cannot heal is reported at once."""
import logging
import os
import pwd
import stat
import subprocess
import sys
import time

import pytest
import quarn_dizoziz as q

LEFT_AS_IS = "key folder is accessible to other users; its mode is left as it is"
RETRYING = "quarn-persist: signer init transient failure, retrying"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_key_folders_the_engine_makes_are_private(tmp_path, monkeypatch):
    # The bootstrap lock lives in QUARN_DATA_DIR too and is taken before the key store runs: the
    # folders it makes must already be private.
    keys = tmp_path / "a" / "b" / "keys"
    monkeypatch.setenv("QUARN_DATA_DIR", str(keys))
    e = q.Engine("sqlite::memory:", "k")
    made = [tmp_path / "a", tmp_path / "a" / "b", keys]
    assert [oct(mode(p)) for p in made] == ["0o700"] * 3
    assert oct(mode(e.keyring_path())) == "0o600"


@pytest.mark.parametrize("linked", [False, True], ids=["folder", "link"])
@pytest.mark.parametrize("before", [0o1777, 0o755, 0o777, 0o750, 0o701, 0o700], ids=lambda m: f"{m:04o}")
def test_an_existing_key_folder_is_left_as_it_is(tmp_path, monkeypatch, engine_log_records, before, linked):
    # A shared temporary folder (sticky, open to all) or the target of a link is not the engine's
    # to change: it keeps its mode and the engine only warns; the key in it is private.
    keys = tmp_path / "keys"
    keys.mkdir()
    os.chmod(keys, before)
    data_dir = keys
    if linked:
        data_dir = tmp_path / "link"
        data_dir.symlink_to(keys)
    monkeypatch.setenv("QUARN_DATA_DIR", str(data_dir))
    e = q.Engine("sqlite::memory:", "k")
    key_file = e.keyring_path()
    e.close()
    assert oct(mode(keys)) == oct(before)
    assert os.path.islink(data_dir) == linked
    assert oct(mode(key_file)) == "0o600"
    warned = [(r.name, r.levelno, r.fields) for r in engine_log_records if r.getMessage().startswith(LEFT_AS_IS)]
    expected = [("quarn_dizoziz.keyring", logging.WARNING, {"path": str(data_dir), "mode": f"{before:04o}"})]
    assert warned == (expected if before & 0o077 else [])


@pytest.mark.parametrize("where", ["itself", "parent"])
def test_a_key_folder_that_is_not_a_folder_fails_at_once(tmp_path, monkeypatch, engine_log_records, where):
    # No retry can turn a file into a folder: the construction fails on the first attempt.
    (tmp_path / "file").write_text("x")
    data_dir = tmp_path / "file" if where == "itself" else tmp_path / "file" / "keys"
    monkeypatch.setenv("QUARN_DATA_DIR", str(data_dir))
    with pytest.raises(RuntimeError) as info:
        q.Engine("sqlite::memory:", "k")
    assert str(info.value) == (
        f"quarn-keyring: Storage failed: Failed to create storage directory: {tmp_path / 'file'}: Not a directory"
    )
    assert not [r for r in engine_log_records if r.getMessage().startswith(RETRYING)]


NOBODY = 65534
root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")


def user_text(uid):
    try:
        return f"uid {uid} ({pwd.getpwuid(uid).pw_name})"
    except KeyError:
        return f"uid {uid}"


def foreign(path):
    me = user_text(os.geteuid()).replace(" (", ", ").rstrip(")")
    return f"{path}: owned by {user_text(NOBODY)}, not by this process's user ({me})"


@pytest.fixture
def shared_folder(tmp_path, monkeypatch):
    """A key folder open to every user with the sticky bit, as a system's temporary folder is."""
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    monkeypatch.setenv("QUARN_DATA_DIR", str(folder))
    return folder


def planted_key(tmp_path, monkeypatch, backend_dsn):
    """A valid P-256 key file of another engine's folder, to be planted as someone else's."""
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "elsewhere"))
    e = q.Engine(backend_dsn, "kd-node")
    made = e.keyring_path()
    e.close()
    q.reset_engine()
    with open(made, "rb") as f:
        return f.read()


def plant(path, content=b"", mode=0o600):
    path.write_bytes(content)
    os.chmod(path, mode)
    os.chown(path, NOBODY, NOBODY)


@root_only
@pytest.mark.parametrize("what", ["key", "lock"])
def test_a_file_another_user_planted_in_a_shared_key_folder_is_refused(
        tmp_path, monkeypatch, engine_log_records, backend_dsn, what):
    # Signing with a key another user wrote lets that user sign as this node; a lock another user
    # made may be held by that user for as long as it likes. Neither is used, and no retry can help.
    key = planted_key(tmp_path, monkeypatch, backend_dsn)
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    monkeypatch.setenv("QUARN_DATA_DIR", str(folder))
    planted = folder / ("kd-node.p256.key" if what == "key" else ".dizoziz-bootstrap.lock")
    plant(planted, key if what == "key" else b"")
    with pytest.raises(RuntimeError) as info:
        q.Engine(backend_dsn, "kd-node")
    expected = {"key": f"quarn-keyring: Storage failed: {foreign(planted)}; refusing to trust it",
                "lock": f"bootstrap lock: {foreign(planted)}; refusing to use it"}
    assert str(info.value) == expected[what]
    assert not [r for r in engine_log_records if r.getMessage().startswith(RETRYING)]
    assert planted.read_bytes() == (key if what == "key" else b"")
    assert os.stat(planted).st_uid == NOBODY
    # The same file made this process's own is the folder's file as the engine would have made it.
    os.chown(planted, os.geteuid(), os.getegid())
    e = q.Engine(backend_dsn, "kd-node")
    assert oct(mode(e.keyring_path())) == "0o600"


@root_only
@pytest.mark.parametrize("which", ["ed25519", "ml-dsa-65"])
def test_a_seed_file_of_another_user_is_refused(tmp_path, monkeypatch, backend_dsn, which):
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "keys"))
    ed, pq = tmp_path / "ed.seed", tmp_path / "pq.seed"
    ed.write_bytes(bytes([7]) * 32)
    pq.write_bytes(bytes([9]) * 32)
    # Reached through a link, the file the link leads to is the one whose owner counts.
    link = tmp_path / "seed-link"
    link.symlink_to(ed if which == "ed25519" else pq)
    os.chown(link.resolve(), NOBODY, NOBODY)
    args = {"local_key_id": "lk", "local_key_path": str(link if which == "ed25519" else ed),
            "local_pqc_key_id": "lpk", "local_pqc_key_path": str(link if which == "ml-dsa-65" else pq)}
    with pytest.raises(RuntimeError) as info:
        q.Engine(backend_dsn, "k", **args)
    expected = {
        "ed25519": f"seed read ({link}): {foreign('x').split(': ', 1)[1]}; refusing to trust it",
        "ml-dsa-65": f"ML-DSA-65 local seed load ({link}): Operation failed: reading ML-DSA-65 seed from {link}: "
                     f"{foreign('x').split(': ', 1)[1]}; refusing to trust it",
    }
    assert str(info.value) == expected[which]
    os.chown(link.resolve(), os.geteuid(), os.getegid())
    assert not q.Engine(backend_dsn, "k", **args).is_closed


HOLDER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def test_a_held_bootstrap_lock_is_waited_for_up_to_its_bound(tmp_path, monkeypatch, backend_dsn):
    # A process that keeps the lock cannot stall the engine's start for longer than the bound; the
    # failure names the lock, its folder and the process that holds it. The open ends within far
    # less than a thousand times its bound (a bound of 20 ms read as 20 s would not).
    folder = tmp_path / "keys"
    folder.mkdir(mode=0o700)
    lock = folder / ".dizoziz-bootstrap.lock"
    lock.touch(mode=0o600)
    monkeypatch.setenv("QUARN_DATA_DIR", str(folder))
    monkeypatch.setenv("QUARN_DIZOZIZ_BOOTSTRAP_LOCK_WAIT_MS", "20")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            q.Engine(backend_dsn, "k")
        assert time.monotonic() - started < 10
        assert str(info.value) == (f"bootstrap lock: {lock}: still held by process {holder.pid} after 20 ms; "
                                   f"another process is setting up its key in {folder}")
        assert not (folder / "k.p256.key").exists()
    finally:
        holder.communicate("")
    # Let go, the lock is the engine's at once.
    assert not q.Engine(backend_dsn, "k").is_closed
