"""Fixtures of the key-wrapping tests."""
import pytest
import quarn_dizoziz as q
from keywrap_support import derive_x25519_secret, vec, x25519_public


@pytest.fixture
def keys():
    """The fixed recipient and ephemeral keys of the pinned vectors."""
    sk_r = derive_x25519_secret(vec("ikmR"))
    sk_e = derive_x25519_secret(vec("ikmE"))
    return {"sk_r": sk_r, "pk_r": x25519_public(sk_r), "sk_e": sk_e, "ct_x": x25519_public(sk_e),
            "ek": vec("ml_kem_ek"), "seed": vec("ml_kem_seed"), "dek": vec("dek")}


@pytest.fixture
def engine(tmp_path):
    """An engine with a local hybrid identity (the manifest tests sign with it)."""
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    e = q.Engine("sqlite:///" + str(tmp_path / "kw.db"), "keywrap", local_key_id="lk",
                 local_key_path=str(tmp_path / "ed"), local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
    yield e
    e.close()
