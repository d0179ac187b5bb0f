"""Key ids given to Engine methods hold at most 512 bytes of UTF-8, the limit of every key text the
stores index: a longer one is refused by the binding before the method runs, with the same
ValueError on both backends and for reads and writes alike (PostgreSQL could not index it, SQLite
would have stored it)."""
import base64
import inspect
import uuid

import pytest
import quarn_dizoziz as q


@pytest.fixture
def engine(backend_dsn):
    e = q.Engine(backend_dsn, "k")
    yield e
    e.close()


def key_id_params(method):
    """The names of a method's parameters that are key ids."""
    return [p for p in inspect.signature(method).parameters if p == "key_id" or p.endswith("_key_id")]


def engine_methods_with_key_ids():
    return sorted(name for name in dir(q.Engine) if not name.startswith("_") and callable(getattr(q.Engine, name))
                  and getattr(q.Engine, name).__text_signature__ and key_id_params(getattr(q.Engine, name)))


# A value each argument type accepts, so that every argument before the key id converts.
PLACEHOLDERS = {"str": "x", "int": 1, "float": 0.0, "bool": False, "bytes": b"", "Sequence[str]": [], "Any": None}


def placeholder(annotation):
    if annotation.endswith(" | None"):
        return None
    return PLACEHOLDERS[annotation]


def test_every_method_with_a_key_id_refuses_a_longer_one(engine):
    methods = engine_methods_with_key_ids()
    # The federation directory, trace reads, outbound, blobs, cohorts, groups, moderation, peers...
    assert len(methods) > 80
    for name in methods:
        method = getattr(engine, name)
        params = list(inspect.signature(method).parameters)
        annotations = q._typing[f"Engine.{name}"][0]
        for key in key_id_params(method):
            args = {p: placeholder(a) for p, a in zip(params, annotations)}
            args[key] = "k" * 3000
            with pytest.raises(ValueError) as err:
                method(**args)
            assert str(err.value) == f"{key} is longer than 512 bytes (got 3000)", name


# (method, arguments, the key id's name): writes and reads; positional and keyword; optional and
# required key ids.
def long_id(n=3000):
    return "k" * n


CASES = [
    ("register_public_key", lambda k: ((k, base64.b64encode(b"\x01" * 32).decode()), {}), "signature_key_id"),
    ("lookup_public_key", lambda k: ((k,), {}), "key_id"),
    ("attach_key_pqc_signature", lambda k: ((k, "a", "b"), {}), "key_id"),
    ("revocations_for", lambda k: ((k,), {}), "revoked_key_id"),
    ("list_attestations_for", lambda k: ((k,), {}), "target_key_id"),
    ("get_trace_summary", lambda k: (("trace",), {"caller_occurrence_key_id": k}), "caller_occurrence_key_id"),
    ("count_traces", lambda k: (("{}",), {"caller_occurrence_key_id": k}), "caller_occurrence_key_id"),
    ("delete_traces_for_agent", lambda k: (("agent", k), {}), "signature_key_id"),
    ("list_outbound", lambda k: ((), {"destination_key_id": k}), "destination_key_id"),
    ("update_peer_notes", lambda k: ((k, "{}"), {}), "key_id"),
    ("lookup_family_json", lambda k: ((k,), {}), "family_key_id"),
    ("cohort_lookup_group_json", lambda k: (("family", k), {}), "group_key_id"),
]


@pytest.mark.parametrize("method, call, key", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("text, size", [(long_id(), 3000), (long_id(513), 513), ("\u00e9" * 257, 514)],
                         ids=["3000", "513", "two_byte_letters"])
def test_a_key_id_past_the_limit_is_refused_before_the_method_runs(engine, method, call, key, text, size):
    args, kwargs = call(text)
    with pytest.raises(ValueError) as err:
        getattr(engine, method)(*args, **kwargs)
    assert str(err.value) == f"{key} is longer than 512 bytes (got {size})"
    assert err.value.__notes__ == [f"while processing '{key}'"]
    assert engine.lookup_public_key("k" * 512) is None


def test_a_key_id_of_512_bytes_is_kept_alike_on_both_backends(engine):
    key = uuid.uuid4().hex + "k" * 478 + "\u00e9"
    assert len(key.encode()) == 512
    public = base64.b64encode(b"\x01" * 32).decode()
    assert engine.register_public_key(key, public) == {"status": "registered", "key_id": key}
    assert engine.register_public_key(key, public)["status"] == "already_registered"
    with pytest.raises(ValueError, match=r"^signature_key_id is longer than 512 bytes \(got 513\)$"):
        engine.register_public_key(key + "k", public)
