"""The folders that hold the engine's keys are private to the user that runs it."""
import logging
import os
import stat

import pytest
import quarn_dizoziz as q

TIGHTENED = "key folder was accessible to other users; tightened to 0700"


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


@pytest.mark.parametrize("before", [0o755, 0o777, 0o750, 0o701, 0o700])
def test_an_existing_key_folder_open_to_others_is_tightened(tmp_path, monkeypatch, engine_log_records, before):
    keys = tmp_path / "keys"
    keys.mkdir()
    os.chmod(keys, before)
    monkeypatch.setenv("QUARN_DATA_DIR", str(keys))
    q.Engine("sqlite::memory:", "k").close()
    assert oct(mode(keys)) == "0o700"
    warned = [(r.name, r.levelno, r.fields) for r in engine_log_records if r.getMessage().startswith(TIGHTENED)]
    expected = [("quarn_dizoziz.keyring", logging.WARNING, {"path": str(keys), "mode": f"{before:04o}"})]
    assert warned == (expected if before & 0o077 else [])
