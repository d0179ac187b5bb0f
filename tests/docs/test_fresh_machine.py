"""A fresh Debian 12 machine has what scripts/deps.sh installs and nothing else.

This machine may still hold a package an earlier change dropped from the lists, so a green build here
proves nothing about a new user's machine. These tests ask the package database instead: every file
outside the repository that the build reads (the inputs Ninja knows and the headers it recorded for each
object) and every module the tests, scripts, benchmarks and examples import from outside the standard
library must belong to a package on the lists, or to one they pull in (or to the base system every
Debian machine has). The module's own build, what `pip install .` compiles, must need only the build list.
"""
import ast
import functools
import os
import pathlib
import shutil
import subprocess
import sys
import importlib.util

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUARN_BUILD_DIR", ROOT / "build")).resolve()
THIRD_PARTY = ROOT / "third_party"
ON_CI = os.environ.get("CI") == "true"

# Python files whose imports a user's machine must satisfy, and the list that must satisfy them.
TEST_TREES = ("tests", "scripts", "bench", "examples", "fuzz")
MODULE_BUILD_FILES = ("setup.py",)


def _need(condition, why):
    if not condition:
        if ON_CI:
            pytest.fail(why)
        pytest.skip(why)


def _debian():
    _need(shutil.which("dpkg-query") and shutil.which("apt-cache"), "not a Debian system: no package database to ask")


def _build_tree():
    _need((BUILD / "build.ninja").is_file(), f"no build tree at {BUILD}")
    return BUILD


@functools.lru_cache(maxsize=None)
def package_list(name):
    """The packages of one of deps.sh's lists, as the bootstrap sees them."""
    out = subprocess.run(["bash", "-c", f'source "$1"; printf "%s\\n" "${{{name}[@]}}"', "deps", str(ROOT / "scripts" / "deps.sh")],
                         check=True, capture_output=True, text=True).stdout
    return tuple(p for p in out.split() if p)


@functools.lru_cache(maxsize=None)
def base_system():
    """Packages every Debian 12 machine has: the essential ones and those of required priority."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Essential}\t${Priority}\n"],
                         check=True, capture_output=True, text=True).stdout
    base = set()
    for line in out.splitlines():
        name, essential, priority = (line.split("\t") + ["", ""])[:3]
        if essential == "yes" or priority == "required":
            base.add(name)
    return frozenset(base)


@functools.lru_cache(maxsize=None)
def closure(lists):
    """Every installed package that the named lists install or pull in (Depends and Pre-Depends only,
    never Recommends: the bootstrap installs with --no-install-recommends)."""
    packages = [p for name in lists for p in package_list(name)]
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
                         check=True, capture_output=True, text=True).stdout
    found = set(packages)
    for line in out.splitlines():
        if line and not line.startswith(" "):
            found.add(line.strip().strip("<>").split(":")[0])
    return frozenset(found) | base_system()


def _variants(path):
    """The spellings under which dpkg may have recorded a file (merged /usr, symlinked folders)."""
    seen = []
    for p in (os.path.normpath(path), os.path.realpath(path)):
        for q in (p, p[4:] if p.startswith("/usr/") else "/usr" + p):
            if q not in seen:
                seen.append(q)
    return seen


def owners(paths):
    """{path: set of packages owning it} for absolute paths, asking dpkg in batches."""
    result = {p: set() for p in paths}
    pending = {v: p for p in paths for v in _variants(p)}
    names = sorted(pending)
    for i in range(0, len(names), 500):
        chunk = names[i:i + 500]
        out = subprocess.run(["dpkg-query", "-S", *chunk], capture_output=True, text=True).stdout
        for line in out.splitlines():
            pkgs, _, path = line.partition(": ")
            if path in pending and "diversion by" not in pkgs:
                result[pending[path]].update(p.strip().split(":")[0] for p in pkgs.split(","))
    return result


def outside_repository(paths, tree):
    """The system files among a build tree's paths (relative ones are relative to the tree)."""
    system = set()
    for raw in paths:
        raw = raw.strip()
        if not raw:
            continue
        p = pathlib.Path(raw) if raw.startswith("/") else tree / raw
        p = pathlib.Path(os.path.normpath(p))
        if any(p.is_relative_to(base) for base in (ROOT, tree, THIRD_PARTY)):
            continue
        system.add(str(p))
    return system


def ninja(tree, *args):
    return subprocess.run(["ninja", "-C", str(tree), "-t", *args], check=True, capture_output=True, text=True).stdout


def recorded_deps(tree):
    """{output: [header paths]} as Ninja recorded them when it compiled each object."""
    deps, current = {}, None
    for line in ninja(tree, "deps").splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            current = line.split(":")[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def unowned(files, lists):
    allowed = closure(lists)
    bad = []
    for path, pkgs in sorted(owners(sorted(set(files) - READ_ONLY_WHEN_PRESENT)).items()):
        if not pkgs:
            bad.append(f"{path}: belongs to no package")
        elif not pkgs & allowed:
            bad.append(f"{path}: from {', '.join(sorted(pkgs))}, which {' + '.join(lists)} do not install")
    return bad


# Files CMake reads only where another package put them: GTestConfig.cmake includes GMock's targets
# OPTIONAL, and nothing here uses GMock, so a machine without libgmock-dev configures the same.
READ_ONLY_WHEN_PRESENT = {
    "/usr/lib/x86_64-linux-gnu/cmake/GTest/GMockTargets.cmake",
    "/usr/lib/x86_64-linux-gnu/cmake/GTest/GMockTargets-none.cmake",
}

BUILD_LIST = ("quarn_build_packages",)
ALL_LISTS = ("quarn_build_packages", "quarn_test_packages")


def test_every_system_file_the_build_reads_is_installed_by_the_lists():
    _debian()
    tree = _build_tree()
    files = outside_repository(ninja(tree, "inputs").splitlines() + ninja(tree, "inputs", "build.ninja").splitlines(), tree)
    for headers in recorded_deps(tree).values():
        files |= outside_repository(headers, tree)
    assert files, "the build tree names no system file at all: the check reads the wrong tree"
    assert unowned(files, ALL_LISTS) == []


def test_the_module_build_needs_only_the_build_list(tmp_path):
    _debian()
    tree = _build_tree()
    # What the module's objects were compiled from, in the test build (same sources and headers as a
    # pip build's).
    inputs = ninja(tree, "inputs", "quarn_dizoziz").splitlines()
    deps = recorded_deps(tree)
    files = outside_repository(inputs, tree)
    for item in inputs:
        files |= outside_repository(deps.get(item.strip(), []), tree)
    assert any(f.endswith(".h") for f in files), "no system header recorded for the module: the check reads the wrong tree"
    # What CMake reads when it configures as setup.py does (tests and benchmarks off).
    pip_tree = tmp_path / "build-pip"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(pip_tree), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DPython3_EXECUTABLE=/usr/bin/python3", "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=OFF"],
                   check=True, capture_output=True, text=True)
    files |= outside_repository(ninja(pip_tree, "inputs", "build.ninja").splitlines(), pip_tree)
    files |= outside_repository(ninja(pip_tree, "inputs", "quarn_dizoziz").splitlines(), pip_tree)
    files |= {f for f in imported_module_files(MODULE_BUILD_FILES)}
    assert unowned(files, BUILD_LIST) == []


def _imports(path):
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]


def imported_module_files(where):
    """The files of the modules outside the standard library that the Python files under `where`
    import, less the repository's own modules and the extension modules this build makes."""
    files = []
    for entry in where:
        base = ROOT / entry
        files += [base] if base.is_file() else sorted(base.rglob("*.py"))
    local = {p.stem for p in files} | {p.name for entry in where if (ROOT / entry).is_dir()
                                       for p in (ROOT / entry).rglob("*") if p.is_dir()}
    local |= {p.name.split(".")[0] for p in (BUILD / "python").glob("*.so")} if (BUILD / "python").is_dir() else set()
    local.add("quarn_dizoziz")
    names = {n for f in files for n in _imports(f)} - set(sys.stdlib_module_names) - local
    found = set()
    for name in sorted(names):
        spec = importlib.util.find_spec(name)
        origin = spec.origin if spec and spec.origin not in (None, "built-in", "frozen") else None
        if origin is None and spec and spec.submodule_search_locations:
            origin = next(iter(spec.submodule_search_locations))
        assert origin, f"{name} is imported but this interpreter cannot find it"
        found.add(os.path.realpath(origin))
    return found


def test_every_module_the_tests_and_scripts_import_is_installed_by_the_lists():
    _debian()
    assert sys.executable.startswith("/usr/bin/"), f"the tests run on {sys.executable}, not Debian's interpreter"
    files = imported_module_files(TEST_TREES)
    assert any("pytest" in f for f in files), "pytest not among the imported modules: the check reads the wrong files"
    assert unowned(files, ALL_LISTS) == []
