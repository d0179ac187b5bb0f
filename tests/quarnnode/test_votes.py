"""Votes on both backends: cast, listed back verifiable (the cell's subject included), keyset pages,
filters and refusals, and the vote weight read from the two ledgers."""
import json

import pytest
import quarn_dizoziz as q

from node_support import Signer, vote_signing_bytes
from test_contributions import envelope, put, uid

T0 = "2026-03-01T10:00:00.500Z"


def vote(signer, i=1, contribution=None, sign=True, **over):
    v = {"vote_id": uid(100 + i), "voter_id": signer.id, "contribution_id": contribution,
         "cell": {"domain": "medicine", "language": "en", "subject": "dosage"}, "score": 1, "rationale": None,
         "signature": {"ed25519": "", "ml_dsa_65": None, "signed_at": T0}, "cast_at": T0}
    v.update(over)
    if sign:
        v["signature"]["ed25519"] = signer.sign_bytes(vote_signing_bytes(v))
    return v


def cast(e, v):
    return e.quarnnode_cast_vote(v if isinstance(v, str) else json.dumps(v))


def votes(e, filt=None, cursor=None, limit=100):
    return json.loads(e.quarnnode_list_votes(json.dumps(filt or {}), cursor, limit))


def test_cast_list_verify(db, signer):
    e = db.engine()
    put(e, envelope(signer, 1))
    cast(e, vote(signer, 1, contribution=uid(1).upper(), score={"b": [1, "x"], "a": None}, rationale="because"))
    v2 = vote(signer, 2, score=None, cast_at="2026-03-01T11:00:00+01:00")
    v2.pop("contribution_id")
    v2.pop("rationale")
    # The voter signs the time as the engine writes it: in UTC with "Z".
    v2["signature"]["ed25519"] = signer.sign_bytes(vote_signing_bytes(dict(v2, cast_at="2026-03-01T10:00:00Z")))
    cast(e, v2)
    got = votes(e)
    assert got["next_cursor"] is None
    assert [v["vote_id"] for v in got["items"]] == [uid(101), uid(102)]
    first, second = got["items"]
    assert first["contribution_id"] == uid(1) and second["contribution_id"] is None
    assert first["rationale"] == "because" and first["score"] == {"a": None, "b": [1, "x"]}
    assert second["cast_at"] == "2026-03-01T10:00:00Z"
    for item in got["items"]:
        assert item["cell"]["subject"] == "dosage"
        assert item["signature"] == {"ed25519": item["signature"]["ed25519"], "ml_dsa_65": None,
                                     "signed_at": item["cast_at"]}
    # The second was signed over the ids it was cast with, which the listing shows unchanged.
    signer.verify(second["signature"]["ed25519"], vote_signing_bytes(second))
    rows = db.rows(f"SELECT subject, signing_key_id, dizoziz_row_hash = signature FROM {db.table('votes')}")
    assert sorted(r[0] for r in rows) == ["dosage", "dosage"] and {r[1] for r in rows} == {signer.id}


def test_score_text_is_kept_and_signed(db, signer):
    e = db.engine()
    v = vote(signer, 1, sign=False)
    signed = vote_signing_bytes(v).replace(b'"score":1', b'"score":1.50')
    text = json.dumps(v).replace('"score": 1', '"score": 1.50').replace('"ed25519": ""', '"ed25519": "%s"'
                                                                           % signer.sign_bytes(signed))
    cast(e, text)
    listed = e.quarnnode_list_votes("{}", None, 10)
    assert '"score":1.50' in listed
    signer.verify(json.loads(listed)["items"][0]["signature"]["ed25519"], signed)
    if db.sqlite:
        assert db.rows("SELECT payload FROM quarnnode_votes") == [['{"rationale":null,"score":1.50}']]


def test_conflicts(db, signer):
    e = db.engine()
    cast(e, vote(signer, 1))
    with pytest.raises(q.Conflict, match="^conflict: cast_vote"):
        cast(e, vote(signer, 1, vote_id="{" + uid(101).upper() + "}"))
    # A vote on a contribution that is not stored.
    with pytest.raises(q.Conflict, match="^conflict: cast_vote"):
        cast(e, vote(signer, 2, contribution=uid(5)))
    assert db.count("votes") == 1


def test_pages_and_filters(db, signer):
    e = db.engine()
    other = Signer()
    put(e, envelope(signer, 1))
    for i in range(1, 5):
        cast(e, vote(signer, i, contribution=uid(1) if i % 2 else None))
    cast(e, vote(other, 9, cast_at="2026-03-01T09:00:00Z", cell={"domain": "law", "language": "fr"}))
    seen, cursor = [], None
    while True:
        got = votes(e, cursor=cursor, limit=2)
        seen += [v["vote_id"] for v in got["items"]]
        if got["next_cursor"] is None:
            break
        cursor = json.dumps(got["next_cursor"])
    assert seen == [uid(104), uid(103), uid(102), uid(101), uid(109)]
    ids = lambda f: [v["vote_id"] for v in votes(e, f)["items"]]  # noqa: E731
    assert ids({"contribution_id": "urn:uuid:" + uid(1)}) == [uid(103), uid(101)]
    assert ids({"voter_id": other.id}) == [uid(109)]
    assert ids({"domain": "law", "language": "fr"}) == [uid(109)]
    assert ids([None, None, None, None, True]) == []
    assert ids({"is_canonical": False, "contribution_id": None}) == seen


REFUSALS = [
    ("limit 0", "{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("limit -5", "{}", None, -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ("limit 10001", "{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("version v2", "{}", json.dumps({"version": "v2", "last_ts": T0, "last_id": uid(1)}), 1, q.Permanent,
     "invalid argument: ListCursor version v2 unsupported"),
    ("last_id abc", "{}", json.dumps({"version": "v1", "last_ts": T0, "last_id": "abc"}), 1, q.Permanent,
     "invalid argument: id parse: invalid length: found 3 (id=abc) \u2014 expected UUID"),
    ("contribution abc", '{"contribution_id": "abc"}', None, 1, q.Permanent,
     "invalid argument: id parse: invalid length: found 3 (id=abc) \u2014 expected UUID"),
    ("cursor empty", "{}", "", 1, ValueError, "ListCursor decode: EOF while parsing a value"),
    ("filter four", "[null, null, null, null]", None, 1, ValueError,
     "VotesFilter decode: invalid length 4, expected struct VotesFilter with 5 elements"),
    ("filter empty", "", None, 1, ValueError, "VotesFilter decode: EOF while parsing a value"),
]


@pytest.mark.parametrize("name,filt,cursor,limit,exc,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_listing_refusals(db, name, filt, cursor, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.quarnnode_list_votes(filt, cursor, limit)
    assert str(err.value).startswith(message)


SIGNER = Signer(bytes(range(1, 33)))


def signed(**over):
    return vote(SIGNER, **over)


CAST_REFUSALS = [
    ("empty", "", ValueError, "VoteEnvelope decode: EOF while parsing a value"),
    ("score twice", json.dumps(signed())[:-1] + ', "score": 2}', ValueError, "VoteEnvelope decode: duplicate field `score`"),
    ("no score", json.dumps({k: v for k, v in signed().items() if k != "score"}), ValueError,
     "VoteEnvelope decode: missing field `score`"),
    ("seven elements", json.dumps(list(signed().values())[:7]), ValueError,
     "VoteEnvelope decode: invalid length 7, expected struct VoteEnvelope with 8 elements"),
    ("signature missing", dict(signed(), signature={"ed25519": "", "signed_at": T0}), q.Permanent,
     "signature: ed25519 signature missing"),
    ("pqc half", dict(signed(), signature=dict(signed()["signature"], ml_dsa_65="AAAA")), q.Permanent,
     "signature: PQC signature without pubkey (or vice versa) \u2014 both required"),
    ("url-safe key", signed(voter_id=SIGNER.id.replace("+", "-").replace("/", "_").rstrip("=") + "-"), q.Permanent,
     "signature: base64 decode ed25519_pubkey: "),
    ("bad id before signature", dict(signed(), vote_id="x", rationale="r"), q.Permanent,
     "signature: crypto: ed25519 signature mismatch"),
    ("bad vote id", signed(vote_id="x"), q.Permanent, "invalid argument: id parse: invalid length: found 1 (id=x)"),
    ("empty contribution id", signed(contribution_id=""), q.Permanent,
     "invalid argument: id parse: invalid length: found 0 (id=)"),
    ("nanoseconds", signed(cast_at="2026-03-01T10:00:00.000000001Z"), q.Permanent,
     "invalid argument: cast_at has digits below the microsecond, which storage cannot keep"),
    ("nul in score", signed(score="a\u0000"), q.Permanent, "invalid argument: score contains U+0000"),
]


@pytest.mark.parametrize("name,v,exc,message", CAST_REFUSALS, ids=[c[0] for c in CAST_REFUSALS])
def test_cast_refusals(db, name, v, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        cast(e, v)
    assert str(err.value).startswith(message)
    assert db.count("votes") == 0


# (credits row, expertise row (expertise, active)) -> (credits, expertise_multiplier, active multiplier, weight)
WEIGHTS = [
    ("no rows", None, None, None),
    ("zero credits", 0, None, None),
    ("zero inactive expertise", None, (0, False), None),
    ("active without credits", None, (0, True), (0.0, 1.0, 1.5, 0.0)),
    ("expertise only", None, (0.3, False), (0.0, 2.2, 0.5, 0.0)),
    ("ten active", 10, (0.5, True), (10.0, 3.0, 1.5, 45.0)),
    ("ten, no expertise", 10, None, (10.0, 1.0, 0.5, 5.0)),
    ("negative", -4, (0.25, False), (-4.0, 2.0, 0.5, -4.0)),
    ("full expertise", 2, (1.0, True), (2.0, 5.0, 1.5, 15.0)),
]


@pytest.mark.parametrize("name,credits,expertise,want", WEIGHTS, ids=[c[0] for c in WEIGHTS])
def test_vote_weight(db, name, credits, expertise, want):
    e = db.engine()
    if credits is not None:
        db.script(f"INSERT INTO {db.table('credits_ledger')} (contributor_id, domain, language, subject, balance) "
                  f"VALUES ('c', 'd', 'l', 's', {credits})")
    if expertise is not None:
        active = ("1" if expertise[1] else "0") if db.sqlite else ("TRUE" if expertise[1] else "FALSE")
        db.script(f"INSERT INTO {db.table('expertise_ledger')} (contributor_id, domain, language, expertise, "
                  f"is_active) VALUES ('c', 'd', 'l', {expertise[0]}, {active})")
    got = e.quarnnode_read_vote_weight("c", "d", "l", "s")
    if want is None:
        assert got is None
        return
    assert json.loads(got) == {"contributor_id": "c", "domain": "d", "language": "l", "subject": "s",
                               "credits": want[0], "expertise_multiplier": pytest.approx(want[1]),
                               "active_tier_multiplier": want[2], "weight": want[3]}
    # Another subject sees the same expertise and none of the credits.
    other = e.quarnnode_read_vote_weight("c", "d", "l", "other")
    if expertise is not None and (expertise[0] or expertise[1]):
        assert json.loads(other)["credits"] == 0.0 and json.loads(other)["subject"] == "other"
    assert got.startswith('{"contributor_id":"c","domain":"d","language":"l","subject":"s","credits":')
