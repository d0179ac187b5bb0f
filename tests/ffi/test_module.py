"""The module's import surface: names, order, classes, exception hierarchy, text signatures."""
import asyncio

import pytest
import quarn_dizoziz as q

EXPECTED_ALL = [
    "Engine", "ScoringFactorStream", "ReconsiderDosGuard", "__version__", "SUPPORTED_SCHEMA_VERSIONS",
    "VornQueryError", "DizozizError", "NotFound", "Conflict", "Transient", "Permanent",
    "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork", "reset_engine",
]


def test_all_lists_the_surface_in_order():
    assert q.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(q, name)


def test_constants():
    assert q.__version__ == "9.10.0"
    assert q.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    # A fresh list: changing it changes nothing else.
    q.SUPPORTED_SCHEMA_VERSIONS.append("x")
    q.SUPPORTED_SCHEMA_VERSIONS.pop()
    # The CMake build type, for benchmarks to name; not part of the import surface.
    assert isinstance(q.__build_type__, str) and q.__build_type__
    assert "__build_type__" not in q.__all__


@pytest.mark.parametrize("name,base", [
    ("VornQueryError", Exception), ("DizozizError", Exception),
    ("NotFound", q.DizozizError), ("Conflict", q.DizozizError), ("Transient", q.DizozizError),
    ("Permanent", q.DizozizError), ("EngineConfigMismatch", q.DizozizError),
    ("EngineClosed", q.DizozizError), ("EngineUsedAcrossFork", q.DizozizError),
])
def test_exception_classes(name, base):
    cls = getattr(q, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "quarn_dizoziz"
    assert cls.__name__ == name
    assert cls.__doc__ is None


def test_panic_class_is_not_a_dizoziz_error():
    assert not issubclass(q.VornQueryError, q.DizozizError)


def test_text_signatures():
    assert q.Engine.__text_signature__ == (
        "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, local_pqc_key_id=None, "
        "local_pqc_key_path=None, pqc_sweep_on_init=True, replication_sweeper_enabled=True, cache_mode=None, "
        "max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)")
    assert q.reset_engine.__text_signature__ == "()"
    assert q.ReconsiderDosGuard.__text_signature__ == "()"
    assert q.Engine.close.__text_signature__ == "($self, force=False)"
    assert "process-singleton" in q.Engine.__doc__.lower()


def test_aux_classes():
    with pytest.raises(TypeError):
        q.ScoringFactorStream()
    with pytest.raises(TypeError, match=r"^ReconsiderDosGuard\.__new__\(\) takes 0 positional arguments but 1 was given$"):
        q.ReconsiderDosGuard(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        q.ReconsiderDosGuard(x=1)
    assert repr(q.ReconsiderDosGuard()) == "ReconsiderDosGuard()"


# One method of each feature's table: each reaches the Engine through its own registration.
@pytest.mark.parametrize("name", [
    "current_sth", "audit_record_entry", "audit_list_entries", "grant_trust", "get_trust_grant", "get_blob_json",
    "put_stream_sth", "close", "put_attestation", "cohort_active_members_json", "emit_attestation",
    "quarnnode_put_goal_json", "put_family_json", "put_public_key", "federation_grant_trust",
    "lookup_keys_for_identity", "moderators_of_json", "put_organization", "add_peer_record_json", "put_revocation",
    "put_fountain_content", "quarngraph_upsert_node", "local_identity_aggregate", "receive_and_dizoziz",
    "wrap_dek_for_recipient_b64", "enqueue_outbound", "quarnnode_get_credits_ledger", "quarnnode_put_contribution",
    "set_multimedia_config_json", "count_traces", "set_storage_budget_bytes", "secrets_encrypt",
    "secrets_get_filter_config", "secrets_is_healthy", "local_key_id", "task_upsert", "thought_upsert",
    "canonicalize_envelope_for_signing",
])
def test_every_feature_registers_its_methods(name):
    assert callable(getattr(q.Engine, name))
    assert getattr(q.Engine, name).__text_signature__.startswith("($self")


def test_engine_getters_are_registered():
    for name in ("is_closed", "consumer_count", "subscription_count"):
        assert isinstance(q.Engine.__dict__[name], type(q.Engine.is_closed))


def test_engine_method_order_is_the_registration_order():
    # The type lists its methods in one order on every import: features by name, each in its table's
    # order (the order of static initialisation across objects decides nothing).
    methods = [n for n, v in q.Engine.__dict__.items() if callable(v) and not n.startswith("__")]
    assert methods.index("current_sth") < methods.index("audit_record_entry") < methods.index("task_upsert")
    assert methods.index("task_upsert") < methods.index("task_try_claim_shared") < methods.index("thought_upsert")
