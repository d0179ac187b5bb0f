"""Key trust through the Engine on both backends: federation_grant_trust, federation_revoke_trust,
federation_lookup_trust and federation_list_trusted_keys, over keys registered with put_public_key."""
import datetime as dt
import json
import uuid

import pytest
import quarn_dizoziz as q

from test_lookup_keys import peer_record, unique


@pytest.fixture
def eng(backend_dsn):
    e = q.Engine(backend_dsn, unique("k"))
    yield e
    e.close()


def keys(eng, n):
    out = [unique(f"tk{i}") for i in range(n)]
    for k in out:
        eng.put_public_key(peer_record(k, unique("ref")))
    return out


def grant(eng, key, by, **extra):
    body = {"key": key, "trust_type": "partnered", "trust_relationship": "direct", "trusted_by": by}
    body.update(extra)
    return eng.federation_grant_trust(json.dumps(body))


def at(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def now():
    return dt.datetime.now(dt.timezone.utc)


def test_grant_lookup_and_regrant(eng):
    a, b, c = keys(eng, 3)
    before = now()
    assert grant(eng, a, b) is None
    row = json.loads(eng.federation_lookup_trust(a))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert (row["key"], row["trust_type"], row["trust_relationship"], row["trusted_by"]) == (a, "partnered", "direct", b)
    assert before - dt.timedelta(seconds=5) <= at(row["trusted_at"]) <= now() + dt.timedelta(seconds=5)
    # A re-grant replaces every trust column; an offset expiry is stored as the same instant.
    grant(eng, a, c, trust_type="anonymous", trust_relationship="registry", trust_domains=["d1", "", "d1"],
          expires_at="2999-01-01T02:00:00.5+02:00", trusted_at="1999-01-01T00:00:00Z")
    row = json.loads(eng.federation_lookup_trust(key=a))
    assert row["trust_domains"] == ["d1", "", "d1"]
    assert row["trusted_by"] == c and row["trust_type"] == "anonymous"
    assert at(row["expires_at"]) == dt.datetime(2999, 1, 1, 0, 0, 0, 500000, tzinfo=dt.timezone.utc)
    assert at(row["trusted_at"]).year >= 2026
    # A re-grant without expiry clears it.
    grant(eng, a, c)
    assert "expires_at" not in json.loads(eng.federation_lookup_trust(a))
    # Keys without a grant, unknown keys and the empty text give None.
    for k in [b, unique("nobody"), ""]:
        assert eng.federation_lookup_trust(k) is None
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        eng.federation_lookup_trust(a + "\0x")
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        eng.federation_list_trusted_keys('{"domain":"d\\u0000"}')


def test_grant_refusals(eng):
    a, b = keys(eng, 2)
    bodies = {
        "self": dict(key=a, trusted_by=a),
        "empty_key": dict(key="", trusted_by=b),
        "empty_by": dict(key=a, trusted_by=""),
        "direct_empty_list": dict(key=a, trusted_by=b, trust_domains=[]),
        "registry_none": dict(key=a, trusted_by=b, trust_relationship="registry"),
        "registry_null": dict(key=a, trusted_by=b, trust_relationship="registry", trust_domains=None),
        "registry_empty": dict(key=a, trusted_by=b, trust_relationship="registry", trust_domains=[]),
        "unregistered_key": dict(key=unique("ghost"), trusted_by=b),
        "unregistered_by": dict(key=a, trusted_by=unique("ghost")),
        "nul_key": dict(key=a + "\0x", trusted_by=b),
    }
    for case, body in bodies.items():
        full = {"trust_type": "temporary", "trust_relationship": "direct"}
        full.update(body)
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            eng.federation_grant_trust(json.dumps(full))
        assert eng.federation_lookup_trust(a) is None, case


def test_grant_edge_successes(eng):
    a, b = keys(eng, 2)
    grant(eng, a, b, trust_domains=None)
    assert "trust_domains" not in json.loads(eng.federation_lookup_trust(a))
    grant(eng, a, b, trust_relationship="registry", trust_domains=[""])
    assert json.loads(eng.federation_lookup_trust(a))["trust_domains"] == [""]
    # An expiry in the past is granted, and expired at once.
    grant(eng, a, b, expires_at="2001-01-01T00:00:00Z")
    assert json.loads(eng.federation_lookup_trust(a))["expires_at"] == "2001-01-01T00:00:00Z"
    assert a not in [r["key"] for r in json.loads(eng.federation_list_trusted_keys("{}"))]


@pytest.mark.parametrize("text, fragment", [
    ('{"key":"a","trust_type":"partnered","trust_relationship":"direct"}', "missing field `trusted_by`"),
    ('{"key":"a","key":"b","trust_type":"partnered","trust_relationship":"direct","trusted_by":"b"}',
     "duplicate field `key`"),
    ('{"key":"a","trust_type":"Partnered","trust_relationship":"direct","trusted_by":"b"}', "unknown variant"),
    ('{"key":"a","trust_type":"partnered","trust_relationship":"direct","trusted_by":"b","expires_at":"2026-01-01"}',
     ""),
    ('{"key":"a","trust_type":"partnered","trust_relationship":"direct","trusted_by":"b"} x', "trailing characters"),
    ('[1]', ""),
    ('', "EOF while parsing a value"),
])
def test_grant_decode_errors(eng, text, fragment):
    with pytest.raises(ValueError) as info:
        eng.federation_grant_trust(text)
    assert str(info.value).startswith("TrustGrant JSON decode: ")
    assert fragment in str(info.value)


def test_revoke(eng):
    a, b, c = keys(eng, 3)
    grant(eng, a, b, trust_type="temporary", expires_at="2999-01-01T00:00:00Z")
    before = now()
    assert eng.federation_revoke_trust(a, c) is None
    row = json.loads(eng.federation_lookup_trust(a))
    assert before - dt.timedelta(seconds=5) <= at(row["expires_at"]) <= now() + dt.timedelta(seconds=5)
    assert (row["trusted_by"], row["trust_type"]) == (b, "temporary")
    # Revoking again, a key never granted, or an unknown key changes nothing.
    eng.federation_revoke_trust(key=a, revoked_by=c)
    assert json.loads(eng.federation_lookup_trust(a)) == row
    eng.federation_revoke_trust(b, c)
    assert eng.federation_lookup_trust(b) is None
    eng.federation_revoke_trust(unique("ghost"), c)
    # A grant that already passed keeps its own expiry.
    grant(eng, a, b, expires_at="2001-01-01T00:00:00Z")
    eng.federation_revoke_trust(a, c)
    assert json.loads(eng.federation_lookup_trust(a))["expires_at"] == "2001-01-01T00:00:00Z"
    for key, by in [("", c), (a, ""), ("", ""), (a, unique("ghost")), (a + "\0x", c)]:
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            eng.federation_revoke_trust(key, by)


def listed(eng, filter_json, mine):
    return [r["key"] for r in json.loads(eng.federation_list_trusted_keys(filter_json)) if r["key"] in mine]


def test_list_trusted_keys(eng):
    ks = keys(eng, 6)
    by = ks[5]
    grant(eng, ks[0], by, trust_type="temporary")
    grant(eng, ks[1], by, trust_relationship="registry", trust_domains=["alpha", "beta"])
    grant(eng, ks[2], by, trust_relationship="registry", trust_domains=["alphabet"], trust_type="anonymous")
    grant(eng, ks[3], by, expires_at="2999-01-01T00:00:00Z")
    grant(eng, ks[4], by)
    eng.federation_revoke_trust(ks[4], by)
    mine = set(ks)
    everything = listed(eng, '{"include_expired":true}', mine)
    assert sorted(everything) == sorted(ks[:5])
    live = listed(eng, "{}", mine)
    assert live == [k for k in everything if k != ks[4]]
    # Newest grant first; ties of trusted_at by key_id descending.
    stamps = [(json.loads(eng.federation_lookup_trust(k))["trusted_at"], k) for k in everything]
    assert [k for _, k in sorted(stamps, key=lambda s: (at(s[0]), s[1]), reverse=True)] == everything
    cases = [
        ('{"trust_type":"anonymous"}', [ks[2]]),
        ('{"trust_type":"temporary","trust_relationship":"direct"}', [ks[0]]),
        ('{"trust_relationship":"registry"}', [k for k in live if k in (ks[1], ks[2])]),
        ('{"domain":"alpha"}', [ks[1]]),
        ('{"domain":"alph"}', []),
        ('{"domain":""}', []),
        ('{"domain":null,"trust_type":null,"unknown":[1]}', live),
        ('{"include_expired":false}', live),
        ('{"trust_relationship":"direct","include_expired":true}', [k for k in everything if k in (ks[0], ks[3], ks[4])]),
    ]
    for text, want in cases:
        assert listed(eng, text, mine) == want, text


@pytest.mark.parametrize("text, message", [
    ('{"trust_type":"Temporary"}', "unknown trust_type: Temporary"),
    ('{"trust_type":"x","trust_relationship":"y"}', "unknown trust_type: x"),
    ('{"trust_relationship":"Direct"}', "unknown trust_relationship: Direct"),
])
def test_list_trusted_keys_unknown_words(eng, text, message):
    with pytest.raises(ValueError) as info:
        eng.federation_list_trusted_keys(text)
    assert str(info.value) == message


@pytest.mark.parametrize("text, fragment", [
    ('{"include_expired":null}', "invalid type: null"),
    ('{"domain":1}', "invalid type"),
    ('{"domain":"a","domain":"b"}', "duplicate field `domain`"),
    ('{} {}', "trailing characters"),
    ('null', "invalid type"),
    ('"x"', "invalid type"),
])
def test_list_trusted_keys_decode_errors(eng, text, fragment):
    with pytest.raises(ValueError) as info:
        eng.federation_list_trusted_keys(text)
    assert str(info.value).startswith("TrustFilter JSON decode: ")
    assert fragment in str(info.value)


def test_closed_engine_and_argument_types(eng):
    with pytest.raises(TypeError):
        eng.federation_lookup_trust(None)
    with pytest.raises(TypeError):
        eng.federation_revoke_trust("a")
    eng.close()
    for call in [lambda: eng.federation_grant_trust("not json"), lambda: eng.federation_revoke_trust("", ""),
                 lambda: eng.federation_lookup_trust("a"), lambda: eng.federation_list_trusted_keys("x")]:
        with pytest.raises(q.EngineClosed):
            call()
