"""The folders the engine makes for its keys are private to the user that runs it; folders it finds are left
as they are, and a signer failure that cannot heal is reported at once."""
import logging
import os
import stat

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
