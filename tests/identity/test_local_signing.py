"""The local identity from Python: RFC 8032 signatures and the bound hybrid form."""
import base64

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# RFC 8032 section 7.1, tests 1 to 3: (secret key, public key, message, signature).
RFC8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"),
]


@pytest.mark.parametrize("secret,public,message,signature", RFC8032)
def test_rfc8032_vectors_through_local_sign(tmp_path, secret, public, message, signature):
    seed = tmp_path / "seed"
    seed.write_bytes(bytes.fromhex(secret))
    e = q.Engine("sqlite::memory:", "k", local_key_id="v", local_key_path=str(seed))
    assert base64.b64decode(e.local_public_key_b64()).hex() == public
    assert e.local_sign(bytes.fromhex(message)).hex() == signature


@pytest.mark.parametrize("message", [b"", b"attestation bytes", bytes(range(256)) * 9])
def test_bound_hybrid_from_local_sign_and_local_pqc_sign_verifies(seeds, message):
    ed, pq = seeds
    e = q.Engine("sqlite::memory:", "k", local_key_id="v", local_key_path=ed, local_pqc_key_id="vp",
                 local_pqc_key_path=pq)
    classical = e.local_sign(message)
    Ed25519PublicKey.from_public_bytes(base64.b64decode(e.local_public_key_b64())).verify(classical, message)
    bound = e.local_pqc_sign(message + classical)
    assert len(bound) == 3309
    assert e.local_pqc_sign(message + classical) == bound  # deterministic
    b64 = lambda b: base64.b64encode(b).decode()
    out = e.verify_hybrid(message, b64(classical), b64(bound), e.local_public_key_b64(),
                          e.local_pqc_public_key_b64(), "strict")
    assert out["row_age_seconds"] is None
    # The post-quantum half over the message alone is not the bound form.
    with pytest.raises(ValueError):
        e.verify_hybrid(message, b64(classical), b64(e.local_pqc_sign(message)), e.local_public_key_b64(),
                        e.local_pqc_public_key_b64(), "strict")
