"""Only the store layer (src/store) talks to a database connection directly: every other folder goes
through the sessions (src/store/sqlite/session.hpp, src/store/postgres/session.hpp), whose verbs
word a failure once and take statements from the connection's cache. This test reads the sources
and names each line outside src/store that takes a connection's lease, asks a session for its raw
connection or lease, or takes a pooled client by hand.

The store layer knows no feature either: the federation tables' descriptions, records and
per-table decoders live with the federation (src/federation/rows), so no source under src/store
includes a federation header."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"

RAW = re.compile(
    r"(?:\b(?:b|backend|connection|connection_|sqlite)\s*(?:\.|->)\s*lock\(\)"  # a SQLite lease
    r"|(?:\.|->)\s*(?:conn|lease)\(\)\s*(?:\.|->)"  # a session's raw connection or lease
    r"|\bpool_?\s*(?:\.|->)\s*get\(\)"  # a pooled client taken by hand
    r"|(?:\.|->)\s*pool\(\)\s*\.\s*get\()"
)


FEATURE_INCLUDE = re.compile(r'^\s*#\s*include\s*"federation/')


def raw_calls():
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or SRC / "store" in path.parents:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//", 1)[0]
            if RAW.search(code):
                yield f"{path.relative_to(ROOT)}:{number}: {line.strip()}"


def test_no_connection_call_outside_the_store_layer():
    assert list(raw_calls()) == []


def feature_includes():
    for path in sorted((SRC / "store").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if FEATURE_INCLUDE.search(line):
                yield f"{path.relative_to(ROOT)}:{number}: {line.strip()}"


def test_the_store_layer_includes_no_federation_header():
    assert list(feature_includes()) == []


# The engine's backend is chosen in one place: engine::with_dialect, called by engine::with_store
# (src/engine/backend.hpp) and by the federation directory, which holds one object per dialect.
# Every other caller runs a store's member through with_store.
WITH_DIALECT = re.compile(r"\bwith_dialect\s*\(")
WITH_DIALECT_ALLOWED = (SRC / "engine" / "backend.hpp", SRC / "federation" / "directory")


def with_dialect_calls():
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or any(
            path == allowed or allowed in path.parents for allowed in WITH_DIALECT_ALLOWED
        ):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if WITH_DIALECT.search(line.split("//", 1)[0]):
                yield f"{path.relative_to(ROOT)}:{number}: {line.strip()}"


def test_the_backend_is_chosen_only_by_with_store_and_the_directory():
    assert list(with_dialect_calls()) == []


# A storage folder has one shape: store.hpp declares Store<Dialect>, bodies.hpp defines its
# members, and each dialect file (sqlite.cpp, or sqlite_<part>.cpp beside it) specialises the
# statements and instantiates the Store. A folder holding SQL of one dialect is a storage folder.
# The store layer itself, the engine and the federation directory (one object per dialect over
# slots.def, with the federation tables' row decoders it reads through in federation/rows) have
# shapes of their own.
SHAPE_EXEMPT = (
    SRC / "store",
    SRC / "engine",
    SRC / "ffi",
    SRC / "federation" / "directory",
    SRC / "federation" / "rows",
)
SPLIT_NAMES = {"steps.hpp", "internal.hpp", "dialect.hpp", "dialect.cpp"}


def storage_folders():
    candidates = [p.parent for p in SRC.rglob("sqlite*.cpp")]
    candidates += [p for p in SRC.rglob("*") if p.is_dir() and p.name in ("sqlite", "postgres")]
    for folder in sorted(set(candidates)):
        if any(folder == exempt or exempt in folder.parents for exempt in SHAPE_EXEMPT):
            continue
        yield folder


def shape_faults():
    for folder in storage_folders():
        name = folder.relative_to(ROOT)
        if folder.name in ("sqlite", "postgres"):
            yield f"{name}: a folder per dialect"
            continue
        store = folder / "store.hpp"
        if not store.exists() or not re.search(r"class Store\b", store.read_text(encoding="utf-8")):
            yield f"{name}: no Store<Dialect> in store.hpp"
        if not (folder / "bodies.hpp").exists():
            yield f"{name}: no bodies.hpp"
        for dialect in ("Sqlite", "Postgres"):
            files = sorted(folder.glob(f"{dialect.lower()}*.cpp"))
            if not any(f"template class Store<engine::{dialect}Dialect>;" in f.read_text(encoding="utf-8")
                       for f in files):
                yield f"{name}: no {dialect.lower()} file instantiates Store<engine::{dialect}Dialect>"
        for split in sorted(SPLIT_NAMES & {p.name for p in folder.iterdir()}):
            yield f"{name}/{split}: the dialect split under another name"


def test_every_storage_folder_has_the_one_store_shape():
    assert list(shape_faults()) == []
