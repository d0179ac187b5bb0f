"""debug_canonicalize: both canonical shapes of every trace of a batch body, nothing verified or stored."""
import base64
import hashlib
import json

import pytest
import quarn_dizoziz as q
from ingest_support import assert_names
from ingest_support import PROFILE, batch, component, default_components, python_canonical, signed_value

KEYS = ["trace_id", "signature_key_id", "signature", "canonical_9field_sha256", "canonical_9field_b64",
        "canonical_9field_bytes_len", "canonical_2field_sha256", "canonical_2field_b64", "canonical_2field_bytes_len"]


def trace(trace_id, version):
    t = {"trace_id": trace_id, "thought_id": "th", "agent_id_hash": "a", "started_at": "2026-03-01T10:00:00Z",
         "completed_at": "2026-03-01T10:00:01Z", "trace_level": "full_traces", "trace_schema_version": version,
         "components": default_components() + [component("SNAPSHOT_AND_CONTEXT", {"attempt_index": 0, "e": "",
                                                                                  "n": None, "caf\u00e9": [150]})],
         "signature": "c2ln", "signature_key_id": "k-" + trace_id}
    if version in ("2.7.9", "3.0.0"):
        t["deployment_profile"] = dict(PROFILE)
    return t


@pytest.fixture
def engine():
    e = q.Engine("sqlite::memory:", "k")
    yield e
    e.close()


def test_both_shapes_of_every_trace_in_body_order(engine):
    traces = [trace("t1", "2.7.9"), trace("t2", "2.7.legacy")]
    out = engine.debug_canonicalize(batch(traces, level="generic"))
    assert [d["trace_id"] for d in out] == ["t1", "t2"]
    # The method reference describes each dict as this shape, member for member.
    assert [m[0] for m in q._json_shapes["TraceCanonicalForms"]["members"]] == KEYS
    assert q._method_shapes["debug_canonicalize"]["result"] == "array of `TraceCanonicalForms`"
    for t, d in zip(traces, out):
        assert list(d) == KEYS
        assert d["signature_key_id"] == t["signature_key_id"] and d["signature"] == "c2ln"
        nine = base64.b64decode(d["canonical_9field_b64"])
        two = base64.b64decode(d["canonical_2field_b64"])
        # Whatever the trace's own version, the nine-member shape has no profile and no component hashes.
        assert nine == python_canonical(signed_value({**t, "trace_schema_version": "2.7.0"}
                                                     ) | {"trace_schema_version": t["trace_schema_version"]})
        assert two == python_canonical(signed_value({**t, "trace_schema_version": "2.7.legacy"}))
        assert set(json.loads(two)) == {"components", "trace_level"}
        assert d["canonical_9field_bytes_len"] == len(nine) and d["canonical_2field_bytes_len"] == len(two)
        assert d["canonical_9field_sha256"] == hashlib.sha256(nine).hexdigest()
        assert d["canonical_2field_sha256"] == hashlib.sha256(two).hexdigest()


def test_refusals(engine):
    with pytest.raises(ValueError):
        engine.debug_canonicalize(b"{")
    with pytest.raises(TypeError) as info:
        engine.debug_canonicalize("{}")
    assert_names(info, "body")
    engine.close()
    with pytest.raises(q.EngineClosed):
        engine.debug_canonicalize(batch([trace("t1", "2.7.0")]))
