"""The service-token revocation list on both backends: the first record of a digest wins, the check,
the listing, and the refusals."""
import json

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name


def rev(token_hash="h1", **over):
    base = {"token_hash": token_hash, "revoked_at": "2026-01-02T05:04:05.1234567+02:00", "revoked_by": "admin",
            "reason": "leaked"}
    base.update(over)
    return json.dumps(base)


def test_record_check_and_list(db):
    e = db.engine()
    assert e.service_token_revocation_check("h1") is None
    assert e.service_token_revocation_list() == "[]"
    assert e.service_token_revocation_record(rev()) is None
    assert e.service_token_revocation_record(rev(reason="again", revoked_by="other")) is None
    assert e.service_token_revocation_check("h1") == (
        '{"token_hash":"h1","revoked_at":"2026-01-02T03:04:05.123456Z","revoked_by":"admin","reason":"leaked"}')
    e.service_token_revocation_record(rev("a0"))
    e.service_token_revocation_record(json.dumps(["Z9", "2026-01-01T00:00:00Z", " ", " "]))
    assert [r["token_hash"] for r in json.loads(e.service_token_revocation_list())] == ["Z9", "a0", "h1"]
    assert e.service_token_revocation_check("H1") is None


@pytest.mark.parametrize("text,exc,message", [
    (rev(""), q.Permanent, "invalid argument: token_hash required"),
    (rev(revoked_by=""), q.Permanent, "invalid argument: revoked_by required"),
    (rev(reason=""), q.Permanent, "invalid argument: reason required"),
    (rev("a\0"), q.Permanent, "invalid argument: token_hash contains U+0000"),
    (rev("h" * 3000), q.Permanent, "invalid argument: token_hash is longer than 512 bytes (got 3000)"),
    (rev(revoked_at=None), ValueError, "RevokedServiceToken decode: "),
    (json.dumps(["h", "2026-01-01T00:00:00Z", "x"]), ValueError, "RevokedServiceToken decode: invalid length 3"),
    ('{"token_hash": "h"}', ValueError, "RevokedServiceToken decode: missing field `revoked_at`"),
])
def test_refusals_write_nothing(db, text, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.service_token_revocation_record(text)
    assert str(err.value).startswith(message)
    assert e.service_token_revocation_list() == "[]"
    with pytest.raises(q.Permanent, match="^invalid argument: token_hash required$"):
        e.service_token_revocation_check("")


@pytest.mark.parametrize("step", ["prepare", "row"])
def test_listing_failure_names_its_step(db, step):
    e = db.engine()
    break_for(db, db.table("revoked_service_tokens"), step)
    reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.service_token_revocation_list()
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_revocations', step)}: "), str(err.value)
