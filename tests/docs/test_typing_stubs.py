"""The typing stubs: what the build wrote beside the module is what the method table gives today,
every Engine member is declared with its parameters, and a type checker reads the examples and the
stubs without an error (and does find a wrongly typed call)."""
import ast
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


def stub_tree():
    return ast.parse(generator().render_stubs(q))


def stub_class(tree, name):
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def decorators(node):
    return [d.id for d in node.decorator_list if isinstance(d, ast.Name)]


def test_every_engine_member_is_declared_with_its_parameters():
    body = {n.name: n for n in stub_class(stub_tree(), "Engine").body if isinstance(n, ast.FunctionDef)}
    for name in (n for n in dir(q.Engine) if not n.startswith("_")):
        assert name in body, name
        attr = inspect.getattr_static(q.Engine, name)
        declared = [a.arg for a in body[name].args.args]
        if inspect.isdatadescriptor(attr) and not callable(attr):
            assert decorators(body[name]) == ["property"] and declared == ["self"], name
            continue
        params = [p for p in inspect.signature(getattr(q.Engine, name)).parameters if p != "self"]
        # A static method at run time is one in the stub: called on the class, with no self.
        if isinstance(attr, staticmethod):
            assert decorators(body[name]) == ["staticmethod"] and declared == params, name
        else:
            assert decorators(body[name]) == [] and declared == ["self", *params], name


def test_the_static_methods_are_static_in_the_stub():
    static = sorted(n for n, a in vars(q.Engine).items() if isinstance(a, staticmethod))
    assert {"verify_coord_check_observed_region", "verify_coord_compare_for_merge",
            "verify_coord_constants_json"} <= set(static)
    body = stub_class(stub_tree(), "Engine").body
    assert sorted(n.name for n in body if isinstance(n, ast.FunctionDef) and "staticmethod" in decorators(n)) == static


def runtime_doc(obj):
    return inspect.cleandoc(getattr(obj, "__doc__", None) or "").strip() or None


def test_every_documented_name_carries_its_docstring_in_the_stub():
    """What an editor shows on hover is the runtime docstring, word for word."""
    tree = stub_tree()
    checked = 0
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and hasattr(q, node.name):
            obj = getattr(q, node.name)
            assert ast.get_docstring(node) == runtime_doc(obj), node.name
            checked += 1
            if isinstance(node, ast.ClassDef) and isinstance(obj, type) and not issubclass(obj, BaseException):
                for member in (m for m in node.body if isinstance(m, ast.FunctionDef) and m.name in vars(obj)):
                    if member.name.startswith("__"):
                        continue  # type slots: their texts are the interpreter's
                    attr = vars(obj)[member.name]
                    want = runtime_doc(attr if inspect.isdatadescriptor(attr) and not callable(attr)
                                       else getattr(obj, member.name))
                    assert ast.get_docstring(member) == want, f"{node.name}.{member.name}"
                    checked += 1
    engine = stub_class(tree, "Engine")
    assert ast.get_docstring(engine) == runtime_doc(q.Engine) and runtime_doc(q.Engine)
    assert checked > len([n for n in dir(q.Engine) if not n.startswith("_")])


def test_a_dict_result_with_fixed_keys_is_a_typed_dict():
    tree = stub_tree()
    shapes = q._typed_dicts
    assert "BatchSummary" in shapes
    for name, keys in shapes.items():
        cls = stub_class(tree, name)
        assert [ast.unparse(b) for b in cls.bases] == ["TypedDict"], name
        assert [(s.target.id, ast.unparse(s.annotation)) for s in cls.body if isinstance(s, ast.AnnAssign)] == \
            [tuple(k) for k in keys], name
    assert [k for k, _ in shapes["BatchSummary"]] == [
        "envelopes_processed", "trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted",
        "scrubbed_fields", "signatures_verified"]
    method = next(n for n in stub_class(tree, "Engine").body
                  if isinstance(n, ast.FunctionDef) and n.name == "receive_and_dizoziz")
    assert ast.unparse(method.returns) == "BatchSummary"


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
    right = tmp_path / "right.py"
    right.write_text("import quarn_dizoziz as q\n"
                     "text: str = q.Engine.verify_coord_constants_json()\n"
                     "rank: int = q.Engine.verify_coord_compare_for_merge('a', 'b')\n"
                     "def counts(e: q.Engine) -> int:\n"
                     "    out = e.receive_and_dizoziz(b'{}')\n"
                     "    return out['envelopes_processed'] + out['signatures_verified']\n", encoding="utf-8")
    done = mypy("--strict", right, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import quarn_dizoziz as q\n"
                     "e = q.Engine('sqlite::memory:', 'k')\n"
                     "e.ticket_get(42)\n"
                     "n: int = e.ticket_get('t')\n"
                     "e.receive_and_dizoziz(b'{}')['envelopes']\n", encoding="utf-8")
    done = mypy(wrong, cwd=tmp_path)
    assert done.returncode == 1
    assert 'wrong.py:3: error: Argument 1 to "ticket_get" of "Engine" has incompatible type "int"' in done.stdout
    assert "wrong.py:4: error: Incompatible types in assignment" in done.stdout
    assert 'wrong.py:5: error: TypedDict "BatchSummary" has no key "envelopes"' in done.stdout
