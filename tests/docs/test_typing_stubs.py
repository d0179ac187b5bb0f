"""The typing stubs: what the build wrote beside the module is what the method table gives today,
every Engine member is declared with its parameters, and a type checker reads the examples and the
stubs without an error (and does find a wrongly typed call)."""
import importlib.util
import inspect
import os
import pathlib
import subprocess
import sys

import pytest
import quarn_dizoziz as q

ROOT = pathlib.Path(__file__).resolve().parents[2]
GEN_API_DOCS = ROOT / "scripts" / "gen_api_docs.py"
STUBS = pathlib.Path(q.__file__).with_name("quarn_dizoziz.pyi")


def generator():
    spec = importlib.util.spec_from_file_location("gen_api_docs", GEN_API_DOCS)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    return gen


def test_the_stubs_beside_the_module_are_the_method_tables():
    assert STUBS.read_text(encoding="utf-8") == generator().render_stubs(q)


def test_every_engine_member_is_declared_with_its_parameters():
    text = generator().render_stubs(q)
    body = text[text.index("class Engine:"):]
    for name in (n for n in dir(q.Engine) if not n.startswith("_")):
        attr = inspect.getattr_static(q.Engine, name)
        if inspect.isdatadescriptor(attr) and not callable(attr):
            assert f"    @property\n    def {name}(self) -> " in body, name
            continue
        params = [p for p in inspect.signature(getattr(q.Engine, name)).parameters if p != "self"]
        line = next((l for l in body.splitlines() if l.startswith(f"    def {name}(")), None)
        assert line is not None, name
        assert [p.split(":")[0].strip() for p in line[line.index("(self") + 5:line.index(") ->")].split(",")
                if p.strip()] == params, name


def mypy(*paths, cwd):
    if importlib.util.find_spec("mypy") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("mypy (Debian's python3-mypy) is missing")
        pytest.skip("mypy is not installed (Debian's python3-mypy)")
    env = dict(os.environ, MYPYPATH=str(STUBS.parent))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--python-version", "3.11", *map(str, paths)],
                          cwd=cwd, env=env, capture_output=True, text=True)


def test_a_type_checker_reads_the_examples_and_finds_a_wrong_call(tmp_path):
    done = mypy(*sorted((ROOT / "examples").glob("*.py")), cwd=ROOT / "examples")
    assert done.returncode == 0, done.stdout + done.stderr
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import quarn_dizoziz as q\n"
                     "e = q.Engine('sqlite::memory:', 'k')\n"
                     "e.ticket_get(42)\n"
                     "n: int = e.ticket_get('t')\n", encoding="utf-8")
    done = mypy(wrong, cwd=tmp_path)
    assert done.returncode == 1
    assert 'wrong.py:3: error: Argument 1 to "ticket_get" of "Engine" has incompatible type "int"' in done.stdout
    assert "wrong.py:4: error: Incompatible types in assignment" in done.stdout
