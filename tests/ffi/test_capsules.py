"""The Engine's capsules, read through the public C header by a C extension built for the tests."""
import base64
import gc

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

probe = pytest.importorskip("_quarn_capsule_probe")


@pytest.fixture
def seeds(tmp_path):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    pq = tmp_path / "pq.seed"
    pq.write_bytes(bytes(range(50, 82)))
    return str(ed), str(pq)


def full_engine(seeds, dsn="sqlite::memory:"):
    return q.Engine(dsn, "capsule-key", local_key_id="node", local_key_path=seeds[0], local_pqc_key_id="node-pq",
                    local_pqc_key_path=seeds[1])


def capsule_name(capsule):
    # The repr names the capsule: <capsule object "name" at 0x...>.
    return repr(capsule).split('"')[1]


def test_capsule_names(seeds):
    e = full_engine(seeds)
    assert capsule_name(e.keyring_signer_capsule()) == "quarn_dizoziz::keyring_signer"
    assert capsule_name(e.runtime_handle_capsule()) == "quarn_dizoziz::runtime_handle"
    assert capsule_name(e.executor_capsule()) == "quarn_dizoziz::executor_capsule_v1"
    assert capsule_name(e.local_signer_capsule()) == "quarn_dizoziz::local_signer"


def test_keyring_signer_capsule_designates_the_engines_signers(seeds):
    e = full_engine(seeds)
    info = probe.keyring_signer(e.keyring_signer_capsule())
    assert info["key_id"] == "capsule-key" and info["key_id_capacity_ok"]
    assert info["has_signer"] and info["signer_abi_version"] == 1
    assert info["signer_alias"] == "capsule-key"
    assert base64.b64encode(info["signer_public_key"]).decode() == e.public_key_b64()
    assert info["has_pqc_signer"] and info["pqc_alias"] == "node-pq"
    assert base64.b64encode(info["pqc_public_key"]).decode() == e.local_pqc_public_key_b64()

    capsule = e.keyring_signer_capsule()
    sig = probe.keyring_sign(capsule, b"through the capsule")
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), info["signer_public_key"])
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    public.verify(der, b"through the capsule", ec.ECDSA(hashes.SHA256()))
    assert probe.keyring_sign(capsule, b"m", True) == e.local_pqc_sign(b"m")


def test_without_a_local_identity(tmp_path):
    e = q.Engine("sqlite::memory:", "plain")
    info = probe.keyring_signer(e.keyring_signer_capsule())
    assert info["has_signer"] and not info["has_pqc_signer"]
    with pytest.raises(ValueError) as raised:
        e.local_signer_capsule()
    assert str(raised.value) == "local_signer_unavailable"


def test_a_local_identity_without_pqc_has_no_pqc_signer(seeds):
    e = q.Engine("sqlite::memory:", "k", local_key_id="node", local_key_path=seeds[0])
    assert not probe.keyring_signer(e.keyring_signer_capsule())["has_pqc_signer"]
    assert probe.local_signer(e.local_signer_capsule()) != 0


def test_runtime_handle_and_executor_layouts(seeds):
    e = full_engine(seeds)
    assert probe.runtime_handle(e.runtime_handle_capsule()) == (1, True)
    info = probe.executor(e.executor_capsule())
    assert info == {"abi_version": 1, "reserved0": 0, "record_is_elsewhere": True, "has_data": True,
                    "has_functions": True}


def test_two_calls_give_two_capsules_with_their_own_counts(seeds):
    e = full_engine(seeds)
    a, b = e.local_signer_capsule(), e.local_signer_capsule()
    assert a is not b and probe.local_signer(a) != probe.local_signer(b)
    x, y = e.keyring_signer_capsule(), e.keyring_signer_capsule()
    del x
    gc.collect()
    assert probe.keyring_signer(y)["signer_alias"] == "capsule-key"


def run_tasks(capsule, count, from_thread):
    probe.reset_counts()
    probe.spawn(capsule, count, from_thread)
    return probe.wait_done(count, 600000)


@pytest.mark.parametrize("from_thread", [True, False])
def test_spawned_tasks_run_to_completion_and_are_released(seeds, from_thread):
    e = full_engine(seeds)
    assert run_tasks(e.executor_capsule(), 64, from_thread) == (64, 64)


def test_capsules_outlive_close_reset_and_every_handle(seeds):
    e = full_engine(seeds)
    executor = e.executor_capsule()
    signer = e.keyring_signer_capsule()
    e.close()
    for method in ("keyring_signer_capsule", "runtime_handle_capsule", "executor_capsule", "local_signer_capsule"):
        assert getattr(e, method)() is not None
    assert run_tasks(executor, 8, True) == (8, 8)
    other = e.executor_capsule()
    q.reset_engine()
    del e
    gc.collect()
    assert run_tasks(executor, 8, False) == (8, 8)
    assert probe.keyring_signer(signer)["signer_alias"] == "capsule-key"
    del executor
    gc.collect()
    # The other capsule still holds the runtime.
    assert run_tasks(other, 4, True) == (4, 4)
    del other  # the last count: the runtime shuts down here
    gc.collect()
