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
