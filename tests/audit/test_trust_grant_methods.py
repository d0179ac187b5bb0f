"""The trust-grant projection reads from Python on both backends: get_trust_grant, lookup_trust_grant
and list_trust_grants. Rows are seeded by SQL in the forms the projection writes and in hostile ones."""
import base64
import json
import uuid

import pytest

import quarn_dizoziz as q

HASH = bytes(range(32))
FUTURE = "2999-01-01T00:00:00.000000Z"
PAST = "2001-01-01T00:00:00.000000Z"


def gid(n):
    return f"00000000-0000-4000-8000-{n:012d}"


def seed(db, rows, checks_off=False):
    """rows: dicts with n, grantee, granter, purpose, scope, granted, expires, revoked, tenant, id, hash.
    checks_off lifts the purpose CHECK so that a row outside the vocabulary can be stored."""
    values = []
    for r in rows:
        t = lambda v: "NULL" if v is None else f"'{v}'"
        grant_id = r.get("id", gid(r["n"]))
        revoked = r.get("revoked")
        values.append(
            "({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {})".format(
                t(grant_id), t(r.get("grantee", "k")), t(r.get("granter", f"g{r['n']}")),
                t(r.get("purpose", "technical")), t(r.get("scope", "s")),
                t(r.get("granted", f"2026-01-01T00:00:{r['n']:02d}.000000Z")), t(r.get("expires")),
                t(revoked), t("rk" if revoked else None), r["n"], db.blob(r.get("hash", HASH)),
                t(r.get("tenant", "t"))))
    prefix = ""
    if checks_off:
        prefix = ("PRAGMA ignore_check_constraints = ON;" if db.sqlite else
                  "ALTER TABLE quarnvorn.federation_trust_grants DROP CONSTRAINT federation_trust_grants_purpose_check;")
    db.script(prefix + f"INSERT INTO {db.table('federation_trust_grants')} (grant_id, grantee_key, granter_key, purpose, "
              "scope, granted_at, expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) "
              "VALUES " + ", ".join(values) + ";")


def ids(text):
    return [int(r["grant_id"][-12:]) for r in json.loads(text)]


def test_get_trust_grant_row_json_and_uuid_forms(fresh_db, engine):
    seed(fresh_db, [
        {"n": 1, "granted": "2025-03-01T12:00:00.250000Z"},
        {"n": 2, "granted": "2025-03-01T12:00:00.000001Z", "expires": FUTURE,
         "revoked": "2025-03-02T00:00:00.000000Z"},
    ])
    g = gid(1)
    want = ('{"grant_id":"%s","grantee_key":"k","granter_key":"g1","purpose":"technical","scope":"s",'
            '"granted_at":"2025-03-01T12:00:00.250Z","chain_event_id":1,"chain_event_hash":"%s","tenant_id":"t"}'
            % (g, base64.b64encode(HASH).decode()))
    for form in [g, g.upper(), "{" + g + "}", g.replace("-", ""), "urn:uuid:" + g]:
        assert engine.get_trust_grant(form) == want, form
    second = json.loads(engine.get_trust_grant(grant_id=gid(2)))
    assert list(second)[5:9] == ["granted_at", "expires_at", "revoked_at", "revoked_by"]
    assert second["granted_at"] == "2025-03-01T12:00:00.000001Z"
    assert second["expires_at"] == "2999-01-01T00:00:00Z"
    assert second["revoked_by"] == "rk"
    assert engine.get_trust_grant(gid(3)) is None
    for bad in ["", "nope", g + "0", g[:-1]]:
        with pytest.raises(ValueError, match="^grant_id must be UUID: "):
            engine.get_trust_grant(bad)
    with pytest.raises(TypeError):
        engine.get_trust_grant(None)


def test_get_trust_grant_hostile_rows(fresh_db, engine):
    rows = [{"n": 1, "purpose": "Technical"}, {"n": 2, "hash": HASH[:31]}]
    if fresh_db.sqlite:
        rows += [
            {"n": 3, "granted": "2025-01-02 03:04:05"},
            {"n": 4, "id": "{" + gid(4).upper() + "}"},
            {"n": 5, "granted": "2025-01-02T03:04:05"},
            {"n": 6, "granted": "not a time"},
        ]
    seed(fresh_db, rows, checks_off=True)
    with pytest.raises(RuntimeError, match="^audit_backend$"):
        engine.get_trust_grant(gid(1))
    assert json.loads(engine.get_trust_grant(gid(2)))["chain_event_hash"] == base64.b64encode(HASH[:31]).decode()
    if fresh_db.sqlite:
        assert json.loads(engine.get_trust_grant(gid(3)))["granted_at"] == "2025-01-02T03:04:05Z"
        # The point read binds the canonical text; a row stored in another UUID form is still decoded
        # (and written canonically) where it is reached by other columns.
        listed = json.loads(engine.list_trust_grants('{"granter_key":"g4"}'))
        assert [r["grant_id"] for r in listed] == [gid(4)]
        for n in (5, 6):
            with pytest.raises(RuntimeError, match="^audit_backend$"):
                engine.get_trust_grant(gid(n))


def test_lookup_trust_grant_live_rows(fresh_db, engine):
    seed(fresh_db, [
        {"n": 1, "scope": "s"},
        {"n": 2, "scope": "*"},
        {"n": 3, "scope": "s", "revoked": "2026-01-02T00:00:00.000000Z", "expires": FUTURE},
        {"n": 4, "scope": "s", "expires": PAST},
        {"n": 5, "scope": "s", "expires": FUTURE, "tenant": "other"},
        {"n": 6, "scope": "S"},
        {"n": 7, "scope": "st"},
        {"n": 8, "scope": "s", "purpose": "deferral"},
        {"n": 9, "scope": "", "granted": "2026-01-01T00:00:01.000000Z"},
        {"n": 10, "scope": "s", "granted": "2026-01-01T00:00:01.000000Z"},
    ])
    cases = [
        ("k", "technical", "s", [5, 2, 1, 10]),
        ("k", "technical", "*", [2]),
        ("k", "technical", "S", [6, 2]),
        ("k", "technical", "", [2, 9]),
        ("k", "deferral", "s", [8]),
        ("k", "service", "s", []),
        ("", "technical", "s", []),
    ]
    for grantee, purpose, scope, want in cases:
        assert ids(engine.lookup_trust_grant(grantee, purpose, scope)) == want, (grantee, purpose, scope)
    assert engine.lookup_trust_grant(grantee_key="nobody", purpose="technical", scope="s") == "[]"
    for bad in ["Technical", "", "TECHNICAL", " technical"]:
        with pytest.raises(ValueError, match=r"^unknown TrustPurpose \(expected technical\|deferral\|contribution\|service\)$"):
            engine.lookup_trust_grant("k", bad, "s")
    with pytest.raises(TypeError):
        engine.lookup_trust_grant("k", None, "s")


def test_list_trust_grants_filters(fresh_db, engine):
    seed(fresh_db, [
        {"n": 1, "scope": "alpha/x"},
        {"n": 2, "scope": "Alpha/y", "granter": "h"},
        {"n": 3, "scope": "al_ha", "purpose": "service"},
        {"n": 4, "scope": "al%ha\\z", "grantee": "other"},
        {"n": 5, "scope": "alpha", "revoked": "2026-01-02T00:00:00.000000Z", "expires": FUTURE},
        {"n": 6, "scope": "alpha", "expires": PAST, "tenant": "t2"},
        {"n": 7, "scope": "beta", "expires": PAST, "revoked": "2026-01-02T00:00:00.000000Z"},
        {"n": 8, "scope": "beta", "expires": FUTURE, "granted": "2026-01-01T00:00:01.000000Z"},
        {"n": 9, "scope": "beta", "granted": "2026-01-01T00:00:01.000000Z"},
    ])
    cases = [
        ("{}", [4, 3, 2, 1, 8, 9]),
        ('{"include_revoked":true,"include_expired":true}', [7, 6, 5, 4, 3, 2, 1, 8, 9]),
        ('{"include_revoked":true}', [5, 4, 3, 2, 1, 8, 9]),
        ('{"include_expired":true}', [6, 4, 3, 2, 1, 8, 9]),
        ('{"grantee_key":"other"}', [4]),
        ('{"grantee_key":""}', []),
        ('{"granter_key":"h"}', [2]),
        ('{"purpose":"service"}', [3]),
        ('{"purpose":null,"grantee_key":null}', [4, 3, 2, 1, 8, 9]),
        ('{"scope_prefix":"alpha"}', [1]),
        ('{"scope_prefix":"Alpha"}', [2]),
        ('{"scope_prefix":"al_"}', [3]),
        ('{"scope_prefix":"al%"}', [4]),
        ('{"scope_prefix":"al%ha\\\\"}', [4]),
        ('{"scope_prefix":""}', [4, 3, 2, 1, 8, 9]),
        ('{"scope_prefix":"zzz"}', []),
        ('{"tenant_id":"t2","other":[1,{"a":2}]}', [4, 3, 2, 1, 8, 9]),
        ('["k", null, null, null]', [3, 2, 1, 8, 9]),
        ('[null, null, null, "beta", true, true]', [7, 8, 9]),
        (' {"granter_key":"g1"} ', [1]),
    ]
    for text, want in cases:
        assert ids(engine.list_trust_grants(text)) == want, text
    assert engine.list_trust_grants(filter_json='{"grantee_key":"nobody"}') == "[]"
    # Text holding U+0000 is refused rather than cut short by the database.
    for text in ['{"grantee_key":"k\\u0000x"}', '{"scope_prefix":"\\u0000"}']:
        with pytest.raises(ValueError, match="^audit_invalid_argument$"):
            engine.list_trust_grants(text)


def test_list_trust_grants_writes_each_row_as_the_point_read(fresh_db, engine):
    """The listing's rows are byte for byte the point read's rows, whatever form the times are stored
    in; where the stored text order is not the instant order, the instants decide."""
    rows = [
        {"n": 1, "granted": "2025-03-01T12:00:00.250000Z", "expires": FUTURE,
         "revoked": "2025-03-02T00:00:00.000000Z"},
        # 08:00Z: above row 1 in text order, below it in time.
        {"n": 2, "granted": "2025-03-01T13:00:00.000000+05:00", "grantee": "late-text"},
        # Tied with row 1 in time: the grant id decides; texts that need escapes.
        {"n": 3, "granted": "2025-03-01T12:00:00.250000Z", "scope": 'q"uo\\te/é', "grantee": "ké",
         "hash": bytes(range(31))},
    ]
    if fresh_db.sqlite:
        rows.append({"n": 4, "granted": "2025-03-01 12:30:00"})  # SQLite's own form, read as UTC
    seed(fresh_db, rows)
    everything = '{"include_revoked":true,"include_expired":true}'
    want = [4, 1, 3, 2] if fresh_db.sqlite else [1, 3, 2]
    assert engine.list_trust_grants(everything) == "[" + ",".join(engine.get_trust_grant(gid(n)) for n in want) + "]"
    # Without the row stored with an offset, the text order is the instant order.
    text = engine.list_trust_grants('{"grantee_key":"k","include_revoked":true}')
    assert text == "[" + ",".join(engine.get_trust_grant(gid(n)) for n in want if n in (1, 4)) + "]"
    assert json.loads(engine.list_trust_grants('{"grantee_key":"ké"}'))[0]["scope"] == 'q"uo\\te/é'

    # A row that does not decode fails the listing, whichever way it is written.
    hostile = [{"n": 5, "purpose": "Technical", "granted": "2024-01-01T00:00:00.000000Z"}]
    if fresh_db.sqlite:
        hostile.append({"n": 6, "granted": "not a time", "grantee": "bad-time"})
    seed(fresh_db, hostile, checks_off=True)
    for text in [everything, '{"grantee_key":"bad-time"}'][:len(hostile)]:
        with pytest.raises(RuntimeError, match="^audit_backend$"):
            engine.list_trust_grants(text)


@pytest.mark.parametrize("text, fragment", [
    ('{"grantee_key":"a","grantee_key":"b"}', "duplicate field `grantee_key`"),
    ('{"purpose":"Technical"}', "unknown variant `Technical`"),
    ('{"include_revoked":null}', "invalid type: null"),
    ('{"include_expired":"yes"}', "invalid type"),
    ('{} {}', "trailing characters"),
    ('[]', "invalid length 0, expected struct TrustGrantFilter with 6 elements"),
    ('["k", null, null]', "invalid length 3"),
    ('[null, null, null, null, false, false, 1]', "trailing characters"),
    ('null', "expected struct TrustGrantFilter"),
    ('"x"', "expected struct TrustGrantFilter"),
    ('', "EOF while parsing a value"),
])
def test_list_trust_grants_bad_filters(engine, text, fragment):
    with pytest.raises(ValueError) as info:
        engine.list_trust_grants(text)
    message = str(info.value)
    assert message.startswith("TrustGrantFilter JSON decode: ")
    assert fragment in message
    assert " at line " in message


def test_closed_engine_refuses_before_arguments(engine):
    engine.close()
    for call in [lambda: engine.get_trust_grant("nope"), lambda: engine.lookup_trust_grant("k", "Bad", "s"),
                 lambda: engine.list_trust_grants("not json")]:
        with pytest.raises(q.EngineClosed):
            call()
