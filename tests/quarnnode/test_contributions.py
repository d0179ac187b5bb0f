"""Contributions on both backends: the signed envelope stored once and listed back verifiable, the
payload rules of their subject kinds, keyset pages, the filters, the refusals (none of which writes
anything) and the routable contributors of the expertise ledger."""
import json

import pytest
import quarn_dizoziz as q

from node_support import Signer, canonical, contribution_signing_bytes

T0 = "2026-01-02T03:04:05.123456Z"
SHA = "ab" * 32


def uid(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def envelope(signer, i=1, subject_kind="proposal", payload=None, submitted_at=T0, witness_set=None, sign=True,
             **over):
    env = {"contribution_id": uid(i), "contribution_type": "proposal", "author_id": signer.id,
           "subject": {"domain": "medicine", "language": "en", "subject": subject_kind},
           "payload": {} if payload is None else payload, "witness_set": witness_set,
           "signature": {"ed25519": "", "ml_dsa_65": None, "signed_at": submitted_at}, "submitted_at": submitted_at}
    env.update(over)
    if sign:
        env["signature"]["ed25519"] = signer.sign_bytes(contribution_signing_bytes(env))
    return env


def put(e, env):
    return e.quarnnode_put_contribution(env if isinstance(env, str) else json.dumps(env))


def page(e, filt=None, cursor=None, limit=100):
    return json.loads(e.quarnnode_list_contributions(json.dumps(filt or {}), cursor, limit))


def witness_set(signer):
    witness = {"witness_id": "w1", "jurisdiction": "EU", "operator": "op", "software_stack": "s", "cell_expertise": 0.8,
               "signature": {"ed25519": signer.sign_bytes(b"w"), "ml_dsa_65": None,
                             "signed_at": "2026-01-02T03:04:05.123456789Z"}}
    return {"witnesses": [witness, dict(witness, witness_id="w2", cell_expertise=1.0)],
            "diversity_proof": {"jurisdictions": ["EU"], "operators_distinct": 1, "software_stacks_distinct": 1,
                                "cell_expertise_floor_met": True}}


def test_worked_example_signs_the_rewritten_bytes(db, signer):
    # The author signs the system's form: members sorted, the time in UTC with "Z", the payload's
    # numbers as submitted and its text escaped to ASCII.
    e = db.engine()
    expected = ('{"author_id":"%s","contribution_id":"c-1","contribution_type":"proposal","payload":{"a":"\\u00e9",'
                '"b":1.50},"subject":{"domain":"medicine","language":"en","subject":null},'
                '"submitted_at":"2024-05-01T12:00:00.120Z","witness_set":null}' % signer.id).encode()
    text = ('{"submitted_at":"2024-05-01T14:00:00.120+02:00","payload":{"b":1.50,"a":"\u00e9"},"contribution_id":'
            '"c-1","contribution_type":"proposal","author_id":"%s","subject":{"domain":"medicine","language":"en"},'
            '"signature":{"ed25519":"%s","signed_at":"2024-05-01T12:00:00Z"}}' % (signer.id, signer.sign_bytes(expected)))
    # The signature holds, so the next check (the id) is the one that refuses.
    with pytest.raises(q.Permanent) as err:
        put(e, text)
    assert str(err.value).startswith("invalid argument: id parse: ")
    assert str(err.value).endswith("(id=c-1) \u2014 expected UUID")
    good = text.replace('"c-1"', '"%s"' % uid(1)).replace(
        signer.sign_bytes(expected), signer.sign_bytes(expected.replace(b'"c-1"', b'"%s"' % uid(1).encode())))
    with pytest.raises(q.Permanent, match="subject.subject \\(subject_kind\\) required for contributions"):
        put(e, good)
    assert db.count("contributions") == 0


def test_put_list_verify_on_both_backends(db, signer):
    e = db.engine()
    payload = {"text": "caf\u00e9 \U0001F600 \"q\"", "n": 3, "list": [1, {"z": None, "a": True}]}
    envs = [envelope(signer, 1, payload=payload, witness_set=witness_set(signer)),
            envelope(signer, 2, subject_kind="", payload=None, submitted_at="2026-01-02T03:04:06Z")]
    envs[1]["payload"] = None
    envs[1]["signature"]["ed25519"] = signer.sign_bytes(contribution_signing_bytes(envs[1]))
    for env in envs:
        assert put(e, env) is None
    got = page(e)
    assert got["next_cursor"] is None
    assert [i["contribution_id"] for i in got["items"]] == [uid(2), uid(1)]
    for item in got["items"]:
        assert item["signature"]["ml_dsa_65"] is None
        assert item["signature"]["signed_at"] == item["submitted_at"]
        signer.verify(item["signature"]["ed25519"], contribution_signing_bytes(item))
    assert got["items"][1]["witness_set"]["witnesses"][0]["signature"]["signed_at"] == "2026-01-02T03:04:05.123456789Z"
    assert got["items"][0]["subject"]["subject"] == "" and got["items"][0]["payload"] is None
    row = db.rows(f"SELECT dizoziz_row_hash = signature, signing_key_id, signature_verified FROM "
                  f"{db.table('contributions')} WHERE author_id = '{signer.id}' ORDER BY submitted_at")
    assert [r[1] for r in row] == [signer.id, signer.id]
    assert {r[0] for r in row} <= {"1", "t"} and {r[2] for r in row} <= {"1", "t"}


def test_payload_number_text_is_kept_and_signed(db, signer):
    e = db.engine()
    env = envelope(signer, 1, sign=False)
    text = json.dumps(env).replace('"payload": {}', '"payload": {"n": 1.50, "m": 1E2}')
    signed = contribution_signing_bytes(env).replace(b'"payload":{}', b'"payload":{"m":1E2,"n":1.50}')
    put(e, text.replace('"ed25519": ""', '"ed25519": "%s"' % signer.sign_bytes(signed)))
    listed = e.quarnnode_list_contributions("{}", None, 10)
    assert '"payload":{"m":1E2,"n":1.50}' in listed
    item = json.loads(listed)["items"][0]
    signer.verify(item["signature"]["ed25519"], signed)


@pytest.mark.parametrize("form", ["upper", "braces", "urn", "plain"])
def test_uuid_forms_store_one_id(db, signer, form):
    e = db.engine()
    u = uid(7)
    text = {"upper": u.upper(), "braces": "{" + u + "}", "urn": "urn:uuid:" + u, "plain": u.replace("-", "")}[form]
    put(e, envelope(signer, 7, contribution_id=text))
    assert [i["contribution_id"] for i in page(e)["items"]] == [u]
    with pytest.raises(q.Conflict, match="^conflict: put_contribution"):
        put(e, envelope(signer, 7))
    assert db.count("contributions") == 1


def test_pages_across_equal_timestamps_neither_skip_nor_repeat(db, signer):
    e = db.engine()
    for i in range(1, 6):
        put(e, envelope(signer, i))
    put(e, envelope(signer, 9, submitted_at="2026-01-02T03:04:05.123455Z"))
    seen, cursor = [], None
    while True:
        got = page(e, cursor=cursor, limit=2)
        seen += [i["contribution_id"] for i in got["items"]]
        if got["next_cursor"] is None:
            break
        assert got["next_cursor"]["version"] == "v1" and got["next_cursor"]["last_ts"] == T0 or seen[-1] == uid(9)
        cursor = json.dumps(got["next_cursor"])
    assert seen == [uid(i) for i in (5, 4, 3, 2, 1, 9)]
    # A cursor naming the last id in another spelling continues at the same place.
    upper = json.dumps({"version": "v1", "last_ts": T0, "last_id": "{" + uid(3).upper() + "}"})
    assert [i["contribution_id"] for i in page(e, cursor=upper)["items"]] == [uid(2), uid(1), uid(9)]


ANNOUNCEMENT = {"priority": "advisory", "kind": "policy_update", "title": "t", "body": "b",
                "authority_class": "root_wa", "expires_at": "2027-01-01T00:00:00Z"}


def test_filters_select_by_column_and_announcement(db, signer):
    e = db.engine()
    other = Signer()
    put(e, envelope(signer, 1, subject_kind="federation_announcement", payload=ANNOUNCEMENT))
    put(e, envelope(signer, 2, subject_kind="federation_announcement",
                    payload=dict(ANNOUNCEMENT, kind={"custom": "x"}, priority="urgent")))
    put(e, envelope(signer, 3, subject_kind="federation_announcement",
                    payload=dict(ANNOUNCEMENT, priority="tovrel_carrier", authority_class="humanity_tovrel",
                                 kind="tovrel_carrier")))
    put(e, envelope(other, 4, contribution_type="wa_candidacy", payload={"kind": "policy_update"}))
    ids = lambda f: [i["contribution_id"] for i in page(e, f)["items"]]  # noqa: E731
    assert ids({"author_id": other.id}) == [uid(4)]
    assert ids({"contribution_type": "wa_candidacy"}) == [uid(4)]
    assert ids({"kind": "policy_update"}) == [uid(4), uid(1)]
    assert ids({"kind": {"custom": "x"}}) == [uid(2)]
    assert ids({"priority": "urgent"}) == [uid(2)]
    assert ids({"authority_class": "humanity_tovrel"}) == [uid(3)]
    assert ids({"priority": "advisory", "kind": "policy_update"}) == [uid(1)]
    assert ids({"is_canonical": False, "subject_kind": "federation_announcement", "domain": "medicine",
                "language": "en"}) == [uid(3), uid(2), uid(1)]
    assert ids({"is_canonical": True}) == []
    assert ids([None, None, None, None, None, None, None, None, {"custom": "x"}]) == [uid(2)]


GRANT = {"recipient_key_id": "r", "wrapped_dek_base64": "", "wrap_algorithm": "x25519_mlkem768_aes256_gcm_hkdf_sha256",
         "rizuror_version": 1, "key_validity_window": {"not_before": "2026-01-01T00:00:00Z",
                                                        "not_after": "2026-01-01T00:00:00.000000001Z"},
         "scope": "stream_epoch", "scope_id": "s"}


def test_key_grants_fill_their_columns(db, signer):
    e = db.engine()
    put(e, envelope(signer, 1, subject_kind="key_grant", payload=dict(GRANT, content_sha256=SHA, note=1)))
    put(e, envelope(signer, 2, subject_kind="key_grant",
                    payload=dict(GRANT, content_sha256=None, stream_id="st", stream_epoch=9223372036854775807)))
    rows = db.rows(f"SELECT media_content_sha256, key_grant_recipient_key_id, key_grant_stream_id, "
                   f"key_grant_stream_epoch FROM {db.table('contributions')} ORDER BY contribution_id")
    assert rows == [[SHA, "r", None, None], [None, "r", "st", "9223372036854775807"]]
    over = "invalid argument: key_grant: stream_epoch exceeds i64 \u2014 key_grant_stream_epoch is BIGINT"
    with pytest.raises(q.Permanent) as err:
        put(e, envelope(signer, 3, subject_kind="key_grant",
                        payload=dict(GRANT, stream_id="st", stream_epoch=9223372036854775808)))
    assert str(err.value) == over
    # A payload of another subject kind is not examined.
    put(e, envelope(signer, 4, subject_kind="Key_grant", payload="not a grant"))
    assert db.count("contributions") == 3


def test_routable_contributors(db):
    e = db.engine()
    t = db.table("expertise_ledger")
    active = "1" if db.sqlite else "TRUE"
    inactive = "0" if db.sqlite else "FALSE"
    db.script(f"INSERT INTO {t} (contributor_id, domain, language, expertise, is_active) VALUES "
              f"('b', 'd', 'l', 0.4, {active}), ('a\"\\\n', 'd', 'l', 0.4, {active}), ('c', 'd', 'l', 1, {active}), "
              f"('z', 'd', 'l', 1, {inactive}), ('y', 'd', 'l', 0, {active}), ('c', 'D', 'l', 0.9, {active})")
    assert e.quarnnode_routable_contributors("d", "l") == (
        '[{"contributor_id":"c","expertise":1.0},{"contributor_id":"a\\"\\\\\\n","expertise":0.4},'
        '{"contributor_id":"b","expertise":0.4}]')
    assert e.quarnnode_routable_contributors("d", " l") == "[]"


def test_takedown_notice_without_the_duty_is_refused(db, signer):
    # Nobody holds the takedown duty over this content in an empty directory.
    e = db.engine()
    notice = {"content_sha256": SHA, "claimant_key_id": "c", "legal_basis": "court_order", "jurisdiction": "EU",
              "good_faith_statement": "g", "claim_text": "t", "asserted_at": "2026-01-01T00:00:00Z",
              "expires_at": "2027-01-01T00:00:00Z", "community_id": "c1"}
    with pytest.raises(q.Permanent) as err:
        put(e, envelope(signer, 1, subject_kind="takedown_notice", payload=notice))
    assert str(err.value) == (
        f"delegated-duty emission not admitted: signer {signer.id} holds neither the takedown duty as-self over "
        "takedown_notice nor a live takedown-scoped delegates_to chain from an owner-bound duty-holder (ZOL \u00a711.10)")
    assert db.count("contributions") == 0


def test_unreadable_stored_witness_set_is_a_backend_failure(db, signer):
    e = db.engine()
    put(e, envelope(signer, 1, witness_set=witness_set(signer)))
    db.script(f"UPDATE {db.table('contributions')} SET witness_set = '{{\"witnesses\": 1}}'")
    with pytest.raises(q.Transient) as err:
        page(e)
    assert str(err.value).startswith("backend: witness_set decode: invalid type: integer `1`")
