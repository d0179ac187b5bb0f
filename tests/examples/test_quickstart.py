"""The examples a new user runs first keep working: each runs as its own process against the
built module and reports every check it makes as passed."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_example(script, tmp_path, env):
    env = dict(env, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(ROOT / "examples" / script)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)


def test_quickstart_shows_every_step_and_every_check_holds(backend_dsn, tmp_path):
    if backend_dsn.startswith("sqlite"):
        done = run_example("quickstart.py", tmp_path, os.environ)
    else:
        done = run_example("quickstart_postgres.py", tmp_path, dict(os.environ, QUARN_PG_DSN=backend_dsn))
    assert done.returncode == 0, done.stderr
    out = done.stdout
    lines = out.splitlines()
    assert [line.split(".")[0] for line in lines if line[:1].isdigit()] == ["1", "2", "3", "4", "5", "6", "7"]
    expectations = [
        "ML-DSA-65 public key 1952 bytes attached", "signatures_verified=3", "sent again: 0 inserted, 9 conflicted",
        "refused: verify_hybrid_failed", "outcome ok", "leaf is the grant's entry: True",
        "equals the signed tree head's root: True", "reaches that root: False", "engine closed: True",
    ]
    for text in expectations:
        assert any(text in line for line in lines), (text, out)


def test_postgres_example_without_a_dsn_says_so(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "QUARN_PG_DSN"}
    done = run_example("quickstart_postgres.py", tmp_path, env)
    assert done.returncode == 2
    assert "QUARN_PG_DSN is not set" in done.stderr
