"""The trust topology query through the Engine method, on both backends: the filter's reader, the
refusals, and a topology over attestation rows written behind the engine's back."""
import json
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q

from shape_check import mismatches
from test_lookup_rooting import Ed25519PrivateKey, record, unique

_SQLITE_RUNNER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
con.execute(sys.argv[2])
con.commit()
con.close()
"""


def run_sql(dsn, sqlite_sql, pg_sql):
    """One statement in another process: the engine keeps its own SQLite and its own sessions."""
    if dsn.startswith("sqlite://"):
        subprocess.run([sys.executable, "-c", _SQLITE_RUNNER, dsn[len("sqlite://"):], sqlite_sql], check=True)
    else:
        subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", pg_sql], check=True,
                       capture_output=True)


def put_attestation(dsn, by, about, kind, weight, asserted, envelope):
    cols = ("(attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "dizoziz_row_hash) ")
    def values(content_hash):
        return (f"VALUES ('{uuid.uuid4()}', '{by}', '{about}', '{kind}', {weight}, '{asserted}', '{envelope}', "
                f"{content_hash}, 'sig', '{by}', '{asserted}', 'h')")
    run_sql(dsn, "INSERT INTO federation_attestations " + cols + values("X'00'"),
            "INSERT INTO quarnvorn.federation_attestations " + cols + values("'\\x00'"))


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


def test_topology_over_stored_attestations(eng, backend_dsn):
    a, b = unique("a"), unique("b")
    for key_id, kind in ((a, "steward"), (b, "agent")):
        private = Ed25519PrivateKey.generate()
        eng.put_public_key(record(key_id, private, key_id, private.sign, kind))
    put_attestation(backend_dsn, a, b, "scores", "0.5", "2026-02-01T00:00:00Z", '{"dimension":"x"}')
    put_attestation(backend_dsn, a, b, "scores", "NULL", "2026-01-01T00:00:00.250Z", '{"dimension":"x"}')
    edge = {"from_key": b, "to_key": a, "purpose": "x", "scope": "x", "weight": 1.5, "edge_type": "direct",
            "granted_at": "2026-01-01T00:00:00.250Z"}
    nodes = sorted([{"key_id": a, "identity_type": "steward", "identity_ref": "ref-" + a},
                    {"key_id": b, "identity_type": "agent", "identity_ref": "ref-" + b}], key=lambda n: n["key_id"])
    text = eng.federation_directory_query(json.dumps({"granter_key": a}))
    assert text == json.dumps({"nodes": nodes, "edges": [edge]}, separators=(",", ":"))
    assert eng.federation_directory_query(json.dumps([None, b])) == text
    # A dimensionless withdrawal retracts the pair in every dimension, also in a purpose view.
    put_attestation(backend_dsn, a, b, "withdraws", "NULL", "2025-12-01T00:00:00Z", "{}")
    assert eng.federation_directory_query(json.dumps({"granter_key": a, "purpose": "x"})) == '{"nodes":[],"edges":[]}'
    revoked = json.loads(eng.federation_directory_query(
        json.dumps({"grantee_key": b, "purpose": "x", "include_revoked": True})))
    assert revoked["edges"] == [dict(edge, edge_type="adversarial", revoked_at="2025-12-01T00:00:00Z")]
    # Both answers are what the method reference describes.
    assert [mismatches(json.loads(t), "TrustTopology") for t in (text, json.dumps(revoked))] == [[], []]


@pytest.mark.parametrize("filter_json, exc, message", [
    ("{}", ValueError, "federation_invalid_argument"),
    ('{"granter_key":null,"grantee_key":null,"purpose":"x"}', ValueError, "federation_invalid_argument"),
    ('{"granter_key":"a","include_revoked":"true"}', ValueError, "FederationDirectoryFilter decode: "),
    ('{"granter_key":"a","granter_key":"b"}', ValueError, "FederationDirectoryFilter decode: "),
    ('{"granter_key":"a","include_revoked":null}', ValueError, "FederationDirectoryFilter decode: "),
    ('{"granter_key":"a"} []', ValueError, "FederationDirectoryFilter decode: "),
    ("", ValueError, "FederationDirectoryFilter decode: "),
    ('{"granter_key":"a\\u0000b"}', ValueError, "federation_invalid_argument"),
])
def test_refusals(eng, filter_json, exc, message):
    with pytest.raises(exc) as info:
        eng.federation_directory_query(filter_json)
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


def test_unknown_key_and_frame(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    empty = '{"nodes":[],"edges":[]}'
    assert e.federation_directory_query('{"grantee_key":"","other":1}') == empty
    assert e.federation_directory_query(filter_json='{"granter_key":"nobody"}') == empty
    with pytest.raises(TypeError):
        e.federation_directory_query(None)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.federation_directory_query("not even json")
