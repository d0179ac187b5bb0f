"""Federation-tier attestations through the Engine methods, on both backends: the write with real
hybrid signatures of the engine's local identity, its refusals as kind tokens, and the listing by
attesting key."""
import base64
import hashlib
import json
import logging
import time
import uuid

import pytest
import quarn_dizoziz as q
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from shape_check import mismatches


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def b64(data):
    return base64.b64encode(data).decode()


def jcs(value):
    # RFC 8785 for objects of ASCII strings and integers.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def open_signer(dsn, tmp_path, alias, pq_seed=9, **options):
    """An engine whose local hybrid identity is Ed25519 key `alias` (always the same key) beside the
    ML-DSA-65 key of `pq_seed`."""
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / f"pq{pq_seed}").write_bytes(bytes([pq_seed]) * 32)
    return q.Engine(dsn, unique("k"), local_key_id=alias, local_key_path=str(tmp_path / "ed"),
                    local_pqc_key_id=f"lpk{pq_seed}", local_pqc_key_path=str(tmp_path / f"pq{pq_seed}"), **options)


def register_own_key(e):
    """Registers the engine's local hybrid identity as a federation key; answers its key id."""
    key_id = e.local_key_id()
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = jcs(envelope)
    classical = e.local_sign(body)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": e.local_public_key_b64(),
        "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "me", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    e.register_federation_key(json.dumps({"record": record}))
    return key_id


def register_peer(e):
    """A key whose Ed25519 half is held outside the engine, beside the engine's ML-DSA-65 key so that
    its attestations verify: the engine never completes them with its own key. Answers the key id
    and its Ed25519 signing function."""
    private = Ed25519PrivateKey.generate()
    key_id = unique("peer")
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = jcs(envelope)
    classical = private.sign(body)
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": b64(public),
        "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "peer", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    e.put_public_key(json.dumps({"record": record}))
    return key_id, private.sign


@pytest.fixture
def signer(backend_dsn, tmp_path):
    """An engine whose local hybrid identity is a registered federation key."""
    e = open_signer(backend_dsn, tmp_path, unique("lk"))
    key_id = register_own_key(e)
    yield e, key_id
    e.close()


def signed(e, key_id, envelope, attestation_id=None, sign=None, **overrides):
    """A SignedAttestation by `key_id`, its Ed25519 half made by `sign` (the engine's local key when
    not given), its ML-DSA-65 half by the engine's local key."""
    body = jcs(envelope)
    classical = (sign or e.local_sign)(body)
    a = {
        "attestation_id": attestation_id or str(uuid.uuid4()), "attesting_key_id": key_id, "attested_key_id": key_id,
        "attestation_type": "vouches_for", "weight": None, "asserted_at": "2026-03-01T10:00:00.5Z",
        "expires_at": None, "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(classical), "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)),
        "scrub_key_id": key_id, "scrub_timestamp": "2026-03-01T10:00:00Z", "pqc_completed_at": None,
        "dizoziz_row_hash": "", "withdraws_admission_rule": None, "promoted_at": None,
    }
    a.update(overrides)
    return json.dumps({"attestation": a})


def test_put_then_list_by_attester(signer):
    e, key_id = signer
    upper = str(uuid.uuid4()).upper()
    assert e.put_attestation(signed(e, key_id, {"n": 1}, upper, weight=0.30000000000000004)) is None
    assert e.put_attestation(signed(e, key_id, {"n": 2}, asserted_at="2026-03-02T00:00:00Z")) is None
    rows = json.loads(e.list_attestations_by(key_id))
    assert [r["attestation_envelope"] for r in rows] == [{"n": 2}, {"n": 1}]
    assert rows[1]["attestation_id"] == upper.lower()
    assert rows[1]["weight"] == 0.30000000000000004
    assert rows[1]["scrub_signature_pqc"]
    assert e.list_attestations_by(key_id.upper()) == "[]"
    assert e.list_attestations_by("") == "[]"


@pytest.mark.parametrize("overrides, envelope, kind", [
    ({"attesting_key_id": "nobody", "scrub_key_id": "nobody"}, {"n": 1}, "federation_invalid_argument"),
    ({"attestation_id": "not-a-uuid"}, {"n": 1}, "federation_invalid_argument"),
    ({"cohort_scope": "Self"}, {"n": 1}, "federation_cohort_scope_rejected"),
    ({"attestation_type": "scores"}, {"dimension": "evil:v1"}, "federation_dimension_rejected"),
    ({"attestation_type": "scores"}, {"dimension": "moderation:v1:x"}, "federation_delegated_scope_unauthorized"),
    ({"scrub_signature_pqc": None}, {"n": 1}, "federation_federation_tier_unverified"),
    ({"original_content_hash": "00" * 32}, {"n": 1}, "federation_federation_tier_unverified"),
    ({"attested_key_id": "nobody"}, {"n": 1}, "federation_invalid_argument"),
    ({"attestation_envelope": {"n": "\u0000"}}, {"n": 1}, "federation_invalid_argument"),
])
def test_refusals_raise_their_kind_and_store_nothing(signer, overrides, envelope, kind):
    e, key_id = signer
    with pytest.raises(ValueError) as info:
        e.put_attestation(signed(e, key_id, envelope, **overrides))
    assert str(info.value) == kind
    assert e.list_attestations_by(key_id) == "[]"


def test_reader_refusals(signer):
    e, key_id = signer
    bare = json.loads(signed(e, key_id, {"n": 1}))["attestation"]
    for text in (json.dumps(bare), "[" * 128 + "]" * 128, "{\"attestation\": [1, 2, 3, 4, 5]}", "", "{} x"):
        with pytest.raises(ValueError) as info:
            e.put_attestation(text)
        assert str(info.value).startswith("SignedAttestation JSON decode: ")
    with pytest.raises(TypeError):
        e.put_attestation(b"{}")
    assert e.list_attestations_by(key_id) == "[]"


def test_closed_engine_is_reported_first(signer):
    e, _ = signer
    e.close()
    with pytest.raises(q.EngineClosed):
        e.put_attestation("not json")
    with pytest.raises(q.EngineClosed):
        e.list_attestations_by("k")


def test_attach_refusals(signer):
    e, key_id = signer
    stored = str(uuid.uuid4())
    e.put_attestation(signed(e, key_id, {"n": 1}, stored))
    cases = [
        (str(uuid.uuid4()), "federation_invalid_argument"),  # no such row
        ("not-a-uuid", "federation_invalid_argument"),
        (stored.upper(), "federation_conflict"),  # carries its own post-quantum signature
    ]
    for attestation_id, kind in cases:
        with pytest.raises(ValueError) as info:
            e.attach_attestation_pqc_signature(attestation_id, "AAAA")
        assert str(info.value) == kind
    with pytest.raises(TypeError):
        e.attach_attestation_pqc_signature(stored, None)
    row = json.loads(e.list_attestations_by(key_id))[0]
    assert row["attestation_id"] == stored


def local(key_id, dimension="helpfulness:v1", **extra):
    body = {"attesting_key_id": key_id, "attestation_type": "scores", "attestation_envelope": {"dimension": dimension}}
    body.update(extra)
    return body


def test_local_writes_and_batches(signer):
    e, key_id = signer
    a = e.attestation_insert_local(json.dumps(local(key_id)))
    b = e.attestation_insert_local(json.dumps(local(key_id)))
    assert a != b and str(uuid.UUID(a)) == a
    c = e.attestation_upsert_local(json.dumps(local(key_id, weight=1, expires_at="2026-05-01T02:00:00+02:00")))
    assert c not in (a, b)
    # Positional form with the optional tail left out.
    d = e.attestation_insert_local(json.dumps([key_id, None, "scores", None, None, {"dimension": "clarity:v1"}]))
    ids = json.loads(e.attestation_upsert_local_many(json.dumps([local(key_id, "x:v1"), local(key_id, "x:v1")])))
    assert len(ids) == 2 and ids[0] != ids[1]
    assert e.attestation_insert_local_many("[]") == "[]"
    # Local rows are not issued federation statements.
    assert e.list_attestations_by(key_id) == "[]"
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local_many(json.dumps([local(key_id, "y:v1"), local(key_id, "y:v1", cohort_scope="family"),
                                                    local(key_id, "z:v1")]))
    assert str(info.value) == "federation_invalid_argument"
    assert len({a, b, c, d}) == 4


@pytest.mark.parametrize("text, prefix", [
    ("{}", "LocalAttestationInput JSON decode: missing field `attesting_key_id`"),
    ('{"attesting_key_id":"k","attestation_envelope":{}}', "LocalAttestationInput JSON decode: missing field `attestation_type`"),
    ('["k"]', "LocalAttestationInput JSON decode: invalid length"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":{},"weight":"1"}',
     "LocalAttestationInput JSON decode: invalid type"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":{},"subject_key_ids":null}',
     "LocalAttestationInput JSON decode: invalid type"),
    ('{"attesting_key_id":"k","attestation_type":"t","attestation_envelope":' + "[" * 128 + "]" * 128 + "}",
     "LocalAttestationInput JSON decode: recursion limit exceeded"),
])
def test_local_reader_refusals(signer, text, prefix):
    e, _ = signer
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local(text)
    assert str(info.value).startswith(prefix)


def test_local_refusals_store_nothing(signer):
    e, key_id = signer
    for body in (local(key_id, cohort_scope="family"), {**local(key_id), "attestation_envelope": {"d": 1}},
                 local(key_id, attested_key_id="nobody"), local("nobody")):
        with pytest.raises(ValueError) as info:
            e.attestation_upsert_local(json.dumps(body))
        assert str(info.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local_many("[1, 2, 3, 4, 5, 6, 7, 8, 9]")
    assert str(info.value).startswith("Vec<LocalAttestationInput> JSON decode: ")


@pytest.mark.parametrize("write", ["attestation_upsert_local", "attestation_insert_local"])
def test_a_local_row_naming_an_unregistered_key_logs_the_key_text(signer, engine_log_records, write):
    e, key_id = signer
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        getattr(e, write)(json.dumps(local(key_id, attested_key_id="nobody")))
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    assert len(logged) == 1 and logged[0].startswith(
        "invalid argument: FK constraint violated on local attestation insert (attesting/attested/scrub key must "
        "exist in federation_keys): "), logged


def test_promote_answers(signer):
    e, key_id = signer
    stored = str(uuid.uuid4())
    e.put_attestation(signed(e, key_id, {"n": 1}, stored))
    assert e.attestation_promote(stored) is False  # already federation-tier
    assert e.attestation_promote(stored.upper()) is False
    # A local row attested by a key other than this engine's own key id is never signed.
    local_id = e.attestation_insert_local(json.dumps(local(key_id)))
    for attestation_id in (local_id, str(uuid.uuid4()), "not-a-uuid"):
        with pytest.raises(ValueError) as info:
            e.attestation_promote(attestation_id)
        assert str(info.value) == "federation_invalid_argument"
    assert e.list_attestations_by(key_id) != "[]"
    assert [r["attestation_id"] for r in json.loads(e.list_attestations_by(key_id))] == [stored]


# ---- scoped, keyset-paged listings ----------------------------------------------------------------

def ids_of(page):
    return [r["attestation_id"] for r in page["items"]]


def walk(call, limit):
    """Every page of a listing; answers the pages."""
    pages, cursor = [], None
    while True:
        page = json.loads(call(cursor, limit))
        pages.append(page)
        if page["next_cursor"] is None:
            return pages
        cursor = json.dumps(page["next_cursor"])


def put_rows(e, key_id, rows, sign=None):
    """rows: (attestation_id, asserted_at, extra overrides). Envelopes differ so hashes do."""
    for n, (attestation_id, asserted_at, extra) in enumerate(rows):
        envelope = extra.pop("envelope", {"n": n})
        e.put_attestation(signed(e, key_id, envelope, attestation_id, sign=sign, asserted_at=asserted_at, **extra))


@pytest.fixture
def tied(signer):
    """Five federation-tier rows about the engine's key, three of them at one instant."""
    e, key_id = signer
    ids = sorted(str(uuid.uuid4()) for _ in range(5))
    rows = [
        (ids[0], "2026-03-01T10:00:00Z", {}),
        (ids[1], "2026-03-02T10:00:00.5Z", {}),
        (ids[2], "2026-03-02T10:00:00.5Z", {}),
        (ids[3], "2026-03-02T10:00:00.5Z", {}),
        (ids[4], "2026-03-03T00:00:00Z", {}),
    ]
    put_rows(e, key_id, rows)
    newest_first = [ids[4], ids[3], ids[2], ids[1], ids[0]]
    return e, key_id, newest_first


LISTINGS = {
    "filtered": lambda e, key_id: (lambda cursor, limit: e.list_attestations(
        json.dumps({"attesting_key_id": key_id}), cursor, limit, None)),
    "subject": lambda e, key_id: (lambda cursor, limit: e.list_attestations_for(key_id, cursor, limit)),
}


@pytest.mark.parametrize("listing", sorted(LISTINGS))
@pytest.mark.parametrize("limit", [1, 2, 3, 5, 10000])
def test_pages_walk_ties_without_repeats_or_gaps(tied, listing, limit):
    e, key_id, newest_first = tied
    pages = walk(LISTINGS[listing](e, key_id), limit)
    assert [i for p in pages for i in ids_of(p)] == newest_first
    for page in pages[:-1]:
        assert len(page["items"]) == limit
        last = page["items"][-1]
        assert page["next_cursor"] == {"version": "v1", "last_asserted_at": last["asserted_at"],
                                       "last_attestation_id": last["attestation_id"]}
    # A full last page is followed by one empty page.
    assert pages[-1]["next_cursor"] is None
    assert (pages[-1]["items"] == []) == (len(newest_first) % limit == 0)


def test_cursor_round_trip_forms(tied):
    e, key_id, newest_first = tied
    first = json.loads(e.list_attestations_for(key_id, None, 2))
    cursor = first["next_cursor"]
    assert list(first) == ["items", "next_cursor"]
    assert list(cursor) == ["version", "last_asserted_at", "last_attestation_id"]
    assert cursor["last_asserted_at"] == "2026-03-02T10:00:00.500Z"
    expected = newest_first[2:4]
    # Another offset naming the same instant, an upper-case id, an extra member: the same position.
    same = [cursor,
            {**cursor, "last_asserted_at": "2026-03-02T12:00:00.5+02:00"},
            {**cursor, "last_attestation_id": cursor["last_attestation_id"].upper()},
            {**cursor, "extra": [1, {"x": None}]}]
    for c in same:
        page = json.loads(e.list_attestations_for(key_id, json.dumps(c), 2))
        assert ids_of(page) == expected
        filtered = e.list_attestations(json.dumps({"attesting_key_id": key_id}), json.dumps(c), 2, None)
        assert ids_of(json.loads(filtered)) == expected
    # The page text is compact and writes its own cursor from the last row.
    text = e.list_attestations_for(key_id, None, 1)
    assert ", " not in text and text.startswith('{"items":[{') and text.endswith("}}")
    assert json.loads(e.list_attestations_for(key_id, None, 100, None))["next_cursor"] is None
    assert e.list_attestations_for("nobody") == '{"items":[],"next_cursor":null}'


@pytest.mark.parametrize("listing", sorted(LISTINGS))
def test_pages_are_what_the_reference_describes(tied, listing):
    e, key_id, _ = tied
    fetch = LISTINGS[listing](e, key_id)
    full = json.loads(fetch(None, 2))
    last = json.loads(fetch(json.dumps(full["next_cursor"]), 10))
    assert full["next_cursor"] is not None and last["next_cursor"] is None and last["items"]
    assert [mismatches(page, "AttestationListPage") for page in (full, last)] == [[], []]
    assert [m[0] for m in q._json_shapes["AttestationCursor"]["members"]] == list(full["next_cursor"])


GOOD_CURSOR = {"version": "v1", "last_asserted_at": "2026-03-01T00:00:00Z", "last_attestation_id": "x"}


@pytest.mark.parametrize("filter_json, cursor_json, limit, error, message", [
    ('{"dimension_prefixes": null}', None, 10, ValueError, "AttestationFilter JSON decode: invalid type"),
    ('{"dimension_prefixes": ["a", 1]}', None, 10, ValueError, "AttestationFilter JSON decode: invalid type"),
    ('{"attesting_key_id": "a", "attesting_key_id": "b"}', None, 10, ValueError,
     "AttestationFilter JSON decode: duplicate field `attesting_key_id`"),
    ('{"confidence_floor": "1"}', None, 10, ValueError, "AttestationFilter JSON decode: invalid type"),
    ('{"valid_at": "yesterday"}', None, 10, ValueError, "AttestationFilter JSON decode: "),
    ("{} x", None, 10, ValueError, "AttestationFilter JSON decode: trailing characters"),
    ("null", None, 10, ValueError, "AttestationFilter JSON decode: invalid type"),
    ("{}", "null", 10, ValueError, "AttestationCursor JSON decode: invalid type"),
    ("{}", json.dumps({k: v for k, v in GOOD_CURSOR.items() if k != "version"}), 10, ValueError,
     "AttestationCursor JSON decode: missing field `version`"),
    ("{}", json.dumps({k: v for k, v in GOOD_CURSOR.items() if k != "last_attestation_id"}), 10, ValueError,
     "AttestationCursor JSON decode: missing field `last_attestation_id`"),
    ("{}", '{"version": "v1", "version": "v1"}', 10, ValueError, "AttestationCursor JSON decode: duplicate field `version`"),
    ("{}", json.dumps({**GOOD_CURSOR, "last_asserted_at": 5}), 10, ValueError, "AttestationCursor JSON decode: invalid type"),
    ("{}", json.dumps(list(GOOD_CURSOR.values())), 10, ValueError, "AttestationCursor JSON decode: invalid type"),
    ("{}", json.dumps(GOOD_CURSOR) + " {}", 10, ValueError, "AttestationCursor JSON decode: trailing characters"),
    # Read without complaint, refused by the listing.
    ("{}", json.dumps({**GOOD_CURSOR, "version": "v2"}), 10, ValueError, "read_invalid_cursor"),
    ("{}", None, 0, ValueError, "read_invalid_argument"),
    ("{}", None, -1, ValueError, "read_invalid_argument"),
    ("{}", None, 10001, ValueError, "read_invalid_argument"),
    ('{"dimension_prefixes": ["a\\u0000"]}', None, 10, ValueError, "read_invalid_argument"),
    ("{}", json.dumps({**GOOD_CURSOR, "last_attestation_id": "x\u0000"}), 10, ValueError, "read_invalid_argument"),
])
def test_listing_refusals(signer, filter_json, cursor_json, limit, error, message):
    e, _ = signer
    with pytest.raises(error) as info:
        e.list_attestations(filter_json, cursor_json, limit, None)
    assert str(info.value).startswith(message)
    if filter_json == "{}":
        # The subject listing reads cursors and limits alike.
        with pytest.raises(error) as info:
            e.list_attestations_for("k", cursor_json, limit)
        assert str(info.value).startswith(message)


def test_listing_arguments(signer):
    e, key_id = signer
    for limit in (1, 10000):
        assert json.loads(e.list_attestations("{}", None, limit, None))["items"] is not None
    with pytest.raises(TypeError):
        e.list_attestations("{}", None, None, None)  # limit is required and not nullable
    with pytest.raises(TypeError):
        e.list_attestations("{}", None, 10)  # every argument is required
    with pytest.raises(TypeError):
        e.list_attestations_for(key_id, None, None)
    with pytest.raises(TypeError):
        e.list_attestations_for(None)
    assert e.list_attestations(filter_json="{}", cursor_json=None, limit=5, caller_occurrence_key_id=None)
    assert e.list_attestations_for(target_key_id=key_id, limit=5, caller_occurrence_key_id=None)
    with pytest.raises(ValueError) as info:
        e.list_attestations("{}", None, 10, "k\u0000x")
    assert str(info.value) == "read_invalid_argument"
    e.close()
    with pytest.raises(q.EngineClosed):
        e.list_attestations("not json", "not json", 0, None)
    with pytest.raises(q.EngineClosed):
        e.list_attestations_for(key_id, "not json")


def test_default_limit_is_100(signer):
    e, key_id = signer
    ids = [e.attestation_insert_local(json.dumps(local(key_id, f"d{n}:v1"))) for n in range(101)]
    page = json.loads(e.list_attestations_for(key_id, caller_occurrence_key_id=key_id))
    assert len(page["items"]) == 100 and page["next_cursor"] is not None
    rest = json.loads(e.list_attestations_for(key_id, json.dumps(page["next_cursor"]), caller_occurrence_key_id=key_id))
    assert sorted(ids_of(page) + ids_of(rest)) == sorted(ids)


def test_scope_and_subject_rules(signer):
    e, key_id = signer
    other = unique("other")
    public, private = str(uuid.uuid4()), str(uuid.uuid4())
    put_rows(e, key_id, [(public, "2026-03-01T00:00:00Z", {}),
                         (private, "2026-03-02T00:00:00Z", {"cohort_scope": "self"}),
                         (str(uuid.uuid4()), "2026-03-03T00:00:00Z",
                          {"attested_key_id": key_id, "subject_key_ids": [other]})])
    local_id = e.attestation_insert_local(json.dumps(local(key_id)))
    # Unauthenticated: broad scopes only, in both listings.
    anonymous = json.loads(e.list_attestations_for(key_id))
    assert public in ids_of(anonymous) and private not in ids_of(anonymous) and local_id not in ids_of(anonymous)
    by_filter = json.loads(e.list_attestations(json.dumps({"attested_key_id": key_id}), None, 100, None))
    assert ids_of(by_filter) == ids_of(anonymous)
    # The subject itself also sees its "self" rows, local tier included.
    own = json.loads(e.list_attestations_for(key_id, None, 100, key_id))
    assert {public, private, local_id} <= set(ids_of(own))
    assert next(r for r in own["items"] if r["attestation_id"] == local_id)["tier"] == "local"
    # Only attested_key_id makes a row one about a key; the filter can still find it by subject.
    assert json.loads(e.list_attestations_for(other))["items"] == []
    about_other = json.loads(e.list_attestations(json.dumps({"subject_key_id": other}), None, 10, None))
    assert len(about_other["items"]) == 1 and about_other["items"][0]["subject_key_ids"] == [other]
    assert json.loads(e.list_attestations_for(key_id.upper()))["items"] == []
    assert json.loads(e.list_attestations_for(""))["items"] == []


def test_filter_conditions(signer):
    # The rows are a peer's: the engine completes none of them under the test.
    e, _ = signer
    key_id, sign = register_peer(e)
    rows = {
        "plain": ("2026-03-01T00:00:00Z", {"attestation_type": "scores", "envelope": {"dimension": "a_b:v1"},
                                            "weight": 0.5, "expires_at": "2026-03-05T00:00:00Z"}),
        "wild": ("2026-03-02T00:00:00Z", {"attestation_type": "scores", "envelope": {"dimension": "axb:v1"}}),
        "pct": ("2026-03-03T00:00:00Z", {"attestation_type": "scores", "envelope": {"dimension": "50%\\x:v1"},
                                          "weight": -1.0}),
        "done": ("2026-03-04T00:00:00Z", {"pqc_completed_at": "2026-03-04T00:00:01Z", "weight": 0.30000000000000004}),
    }
    ids = {name: str(uuid.uuid4()) for name in rows}
    put_rows(e, key_id, [(ids[n], at, dict(extra)) for n, (at, extra) in rows.items()], sign)

    def names(filter_extra):
        page = json.loads(e.list_attestations(json.dumps({"attesting_key_id": key_id, **filter_extra}), None, 100, None))
        by_id = {v: k for k, v in ids.items()}
        return [by_id[i] for i in ids_of(page)]

    cases = [
        ({}, ["done", "pct", "wild", "plain"]),
        ({"unknown_member": {"x": [1]}, "dimension_prefixes": []}, ["done", "pct", "wild", "plain"]),
        ({"dimension_prefixes": ["a_b"]}, ["plain"]),  # "_" is literal
        ({"dimension_prefixes": ["A_B"]}, []),  # case-sensitive on both backends
        ({"dimension_prefixes": ["50%\\"]}, ["pct"]),
        ({"dimension_prefixes": ["%"]}, []),
        ({"dimension_prefixes": ["ax", "a_"]}, ["wild", "plain"]),
        ({"dimension_prefixes": [""]}, ["pct", "wild", "plain"]),  # rows with a dimension text
        # Any number of prefixes is one condition: more than a statement may bind, and many alike.
        ({"dimension_prefixes": [f"zz{n}" for n in range(40000)] + ["ax"]}, ["wild"]),
        ({"dimension_prefixes": ["a_b"] * 2000}, ["plain"]),
        ({"attestation_type": "scores"}, ["pct", "wild", "plain"]),
        ({"attestation_type": "Scores"}, []),
        ({"confidence_floor": 0}, ["done", "plain"]),  # a null weight never passes
        ({"confidence_floor": -5}, ["done", "pct", "plain"]),
        ({"confidence_floor": 0.30000000000000004}, ["done", "plain"]),
        ({"confidence_floor": 0.31}, ["plain"]),
        ({"valid_at": "2026-03-01T00:00:00Z"}, ["plain"]),  # equal to asserted_at: included
        ({"valid_at": "2026-03-05T02:00:00+02:00"}, ["done", "pct", "wild"]),  # equal to expires_at: excluded
        ({"valid_at": "2026-02-28T23:59:59.999999Z"}, []),
        ({"pqc_completed": True}, ["done"]),
        ({"pqc_completed": False}, ["pct", "wild", "plain"]),
        ({"pqc_completed": None, "attested_key_id": key_id}, ["done", "pct", "wild", "plain"]),
        ({"attested_key_id": "nobody"}, []),
    ]
    for filter_extra, expected in cases:
        assert names(filter_extra) == expected, filter_extra


# ---- positional local input ---------------------------------------------------------------------

def test_local_input_positional_forms(signer):
    e, key_id = signer
    envelope = {"dimension": "pos:v1"}
    seven = e.attestation_insert_local(json.dumps([key_id, key_id, "scores", 0.25, "2027-01-01T00:00:00Z", envelope,
                                                   ["s1", "s2"]]))
    eight = e.attestation_insert_local(json.dumps([key_id, None, "scores", 2, None, envelope, [], "self"]))
    rows = {r["attestation_id"]: r for r in
            json.loads(e.list_attestations_for(key_id, None, 100, key_id))["items"]}
    assert rows[seven]["subject_key_ids"] == ["s1", "s2"] and rows[seven]["weight"] == 0.25
    assert rows[seven]["expires_at"] == "2027-01-01T00:00:00Z" and rows[seven]["cohort_scope"] == "self"
    assert rows[eight]["weight"] == 2.0 and rows[eight]["attested_key_id"] == key_id
    # The eighth element is the cohort scope, which the local tier holds to "self".
    with pytest.raises(ValueError) as info:
        e.attestation_insert_local(json.dumps([key_id, None, "scores", None, None, envelope, [], "family"]))
    assert str(info.value) == "federation_invalid_argument"
    refusals = [
        ([key_id], "invalid length 2, expected struct LocalAttestationInput with 8 elements"),
        ([key_id, None, "scores"], "invalid length 5, expected struct LocalAttestationInput with 8 elements"),
        ([key_id, None, "scores", None, None], "invalid length 5, expected struct LocalAttestationInput with 8 elements"),
        ([], "invalid length 0, expected struct LocalAttestationInput with 8 elements"),
        ([key_id, None, "scores", None, None, envelope, [], "self", 9], "trailing characters"),
        ([key_id, None, "scores", None, None, envelope, None], "invalid type"),
        ([key_id, None, "scores", None, None, envelope, [], None], "invalid type"),
    ]
    for body, detail in refusals:
        with pytest.raises(ValueError) as info:
            e.attestation_insert_local(json.dumps(body))
        assert str(info.value).startswith("LocalAttestationInput JSON decode: " + detail), body


# ---- post-quantum completion in the background -------------------------------------------------

COLD_PATH_ATTACH_FAILED = "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"


def wait_for(condition, what):
    """Polls until `condition()` holds, within a bound that only a fault reaches; meanwhile the
    engine's background work runs and its log records reach this process."""
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def stored_row(e, key_id, attestation_id):
    return next(r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_id"] == attestation_id)


def test_an_attestation_of_the_engines_own_keys_is_completed_in_the_background(signer, engine_log_records):
    e, key_id = signer
    aid = str(uuid.uuid4())
    text = signed(e, key_id, {"n": 1}, aid.upper())
    assert e.put_attestation(text) is None
    wait_for(lambda: stored_row(e, key_id, aid).get("pqc_completed_at"), "the row is completed")
    row = stored_row(e, key_id, aid)
    # The signature the attestation came with stays: the completion is the engine's own signature.
    assert row["scrub_signature_pqc"] == json.loads(text)["attestation"]["scrub_signature_pqc"]
    page = json.loads(e.list_attestations(json.dumps({"attesting_key_id": key_id, "pqc_completed": False}),
                                          None, 10, None))
    assert page["items"] == []
    # Complete once: a later completion by a caller is a conflict and changes nothing.
    with pytest.raises(ValueError) as info:
        e.attach_attestation_pqc_signature(aid, row["scrub_signature_pqc"])
    assert str(info.value) == "federation_conflict"
    assert stored_row(e, key_id, aid) == row
    assert not [r for r in engine_log_records if r.levelno >= logging.WARNING and "cold-path" in r.event_message]


def test_a_completion_the_store_refuses_is_logged_and_leaves_the_row_pending(backend_dsn, tmp_path,
                                                                              engine_log_records):
    # Signed by the engine's Ed25519 key and another ML-DSA-65 key that the key row names, then
    # stored by the engine with its own ML-DSA-65 key: the completion's signature is not the one
    # the row carries, which is never replaced.
    alias = unique("lk")
    first = open_signer(backend_dsn, tmp_path, alias, pq_seed=9)
    key_id = register_own_key(first)
    aid = str(uuid.uuid4())
    text = signed(first, key_id, {"n": 1}, aid)
    first.close()
    q.reset_engine()
    e = open_signer(backend_dsn, tmp_path, alias, pq_seed=8)
    try:
        e.put_attestation(text)

        def warned():
            return [r for r in engine_log_records if r.event_message == COLD_PATH_ATTACH_FAILED]

        wait_for(warned, "the refused completion is logged")
        [record] = warned()
        assert record.levelno == logging.WARNING
        assert record.fields == {"attestation_id": aid,
                                 "error": "conflicts with existing row: federation_attestations row "
                                          f"{aid} is already PQC-complete"}
        row = stored_row(e, key_id, aid)
        assert "pqc_completed_at" not in row
        assert row["scrub_signature_pqc"] == json.loads(text)["attestation"]["scrub_signature_pqc"]
    finally:
        e.close()
