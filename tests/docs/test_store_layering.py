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
