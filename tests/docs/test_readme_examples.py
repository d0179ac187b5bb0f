"""The README's code runs as it is written there: the program of "Signing a trace batch" ingests its
signed trace (on the SQLite file it names, and on PostgreSQL with the connection string put in its
place), and the block of "This engine's key" registers the key that the delegation and moderation
ceremonies sign as, so that they are admitted."""
import ast
import json
import os
import pathlib
import re
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q

from test_readme_truth import section

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The connection string of the signing program, the one text the PostgreSQL run replaces.
SQLITE_DSN = 'f"sqlite:///{folder}/records.db"'


def python_block(title, level):
    """The one fenced python block under the README's heading, as its text."""
    text = "\n".join(section(title, level))
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
    assert len(blocks) == 1, f'"{title}" needs exactly one python block'
    return blocks[0]


def printed_summary():
    """The BatchSummary line the README says the signing program prints."""
    lines = section("Signing a trace batch")
    shown = [line.strip() for line in lines if line.startswith("    {'envelopes_processed'")]
    assert len(shown) == 1
    return shown[0]


def test_the_signing_program_ingests_its_signed_trace(backend_dsn):
    code = python_block("Signing a trace batch", 2)
    assert code.count(SQLITE_DSN) == 1
    if backend_dsn.startswith("postgres"):
        code = code.replace(SQLITE_DSN, repr(backend_dsn))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(q.__file__))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.strip() == printed_summary()
    assert ast.literal_eval(done.stdout)["signatures_verified"] == 1


@pytest.fixture
def local_identity(tmp_path):
    """An engine's four local identity arguments, over two fresh seed files."""
    def make(local_key_id):
        paths = []
        for kind in ("ed25519", "mldsa65"):
            path = tmp_path / f"{uuid.uuid4().hex}.{kind}.seed"
            path.write_bytes(os.urandom(32))
            paths.append(str(path))
        return {"local_key_id": local_key_id, "local_key_path": paths[0], "local_pqc_key_id": "records-pq",
                "local_pqc_key_path": paths[1]}
    return make


CEREMONIES = [
    ("grant_delegation", lambda e, delegate: e.grant_delegation(delegate, ["read"], True)),
    ("owner_bind", lambda e, delegate: e.owner_bind(delegate, ["infra:relay"])),
    ("add_moderator", lambda e, delegate: e.add_moderator("community-1", delegate, "moderate")),
]


# The slug of the local key id as the README words it: plain, with capitals and blanks, non-ASCII
# letters and punctuation at both ends, and nothing left at all ({u}: a text of this run's own).
@pytest.mark.parametrize("name, slug", [
    ("records-{u}", "records-{u}"),
    ("Records Node {u}", "records-node-{u}"),
    ("--N\u00f6de_\u00dcnit {u}!!", "n-de-nit-{u}"),
    ("***", "id"),
])
def test_this_engines_key_as_the_readme_registers_it(backend_dsn, local_identity, engine_log_records, name, slug):
    u = uuid.uuid4().hex[:8]
    engine = q.Engine(backend_dsn, "records", **local_identity(name.format(u=u)))
    try:
        delegate = engine.register_self_federation_key("agent", "delegate")
        # Registered under its local key id alone, the identity's emissions are refused.
        for method, call in CEREMONIES:
            with pytest.raises(ValueError) as info:
                call(engine, delegate)
            assert info.value.args == ("federation_invalid_argument",), method
        refusals = [r.getMessage() for r in engine_log_records if "federation_invalid_argument" in r.getMessage()]

        namespace = {"engine": engine}
        exec(python_block("This engine's key", 3), namespace)
        engine_key = namespace["engine_key"]
        assert re.fullmatch(re.escape(slug.format(u=u)) + "-[a-z2-7]{10}", engine_key)
        assert len(refusals) == len(CEREMONIES)
        assert all(f"attesting_key_id {engine_key} does not exist in federation_keys" in m for m in refusals)

        ids = [call(engine, delegate) for _, call in CEREMONIES]
        rows = {r["attestation_id"]: r for r in json.loads(engine.list_attestations_by(engine_key))}
        assert sorted(rows) == sorted(ids)
        assert all(r["attesting_key_id"] == engine_key and r["attested_key_id"] == delegate and
                   r["attestation_type"] == "delegates_to" for r in rows.values())
    finally:
        engine.close()


# What the method reference says beside the methods and the trace's shape, so that a batch can be
# signed from it alone: which keys ingest reads, what each signature covers, what debug_canonicalize
# gives, and the key the ceremonies sign as.
@pytest.mark.parametrize("name, words", [
    ("register_public_key", ["does not read this table", "`register_federation_key`",
                             "`register_self_federation_key`", "verify_unknown_key"]),
    ("receive_and_dizoziz", ["federation keys", "`register_federation_key`", "`register_self_federation_key`",
                             "`register_public_key`", "followed by the 64 bytes", "verify_hybrid_required"]),
    ("debug_canonicalize", ["`TraceCanonicalForms`", "\"2.7.0\" signed bytes", "\"2.7.legacy\"",
                            "whatever the trace's own `trace_schema_version`", "verify_hybrid_failed"]),
    ("CompleteTrace", ["followed by the 64 bytes", "RFC 8785", "`canonicalize_envelope`",
                       "`canonicalize_envelope_for_signing`", "also a trace without the member"]),
    ("grant_delegation", ["this engine's key", "`register_federation_key`", "attesting_key_id \u2026 does not exist"]),
    ("owner_bind", ["this engine's key"]),
    ("add_moderator", ["this engine's key"]),
])
def test_the_reference_says_how_to_sign(name, words):
    note = q._json_shapes[name]["note"] if name in q._json_shapes else q._method_notes[name]
    for w in words:
        assert w in note, (name, w)
