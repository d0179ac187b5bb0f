"""The caller's texts that the consensus tables index (a contribution's author and cell, a key grant's
recipient and stream, a vote's voter and cell, an attestation's signer and accused contributor, a
promotion's attester, a ledger's key, a delivery's peer) hold at most 512 bytes of UTF-8, the limit
of every key text the stores index. A longer one is refused as an invalid argument before any work,
alike on both backends: PostgreSQL could not index it, and SQLite would have stored it."""
import base64
import json
import os

import pytest
import quarn_dizoziz as q

from node_support import Signer
from test_contributions import GRANT, SHA, envelope, put, uid
from test_ledgers import credits, expertise
from test_node_attestations import record
from test_node_promotions import promotion
from test_votes import cast, vote

SIGNER = Signer(bytes(range(2, 34)))
TABLES = ["contributions", "votes", "moderation_events", "slashing_attestations", "reconsideration_requests",
          "reconsideration_attestations", "promotion_attestations", "credits_ledger", "expertise_ledger",
          "federation_delivery_attestations"]


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def cell(domain="medicine", language="en", subject="proposal"):
    return {"domain": domain, "language": language, "subject": subject}


def grant(**over):
    return {**GRANT, "content_sha256": SHA, **over}


def attestation(kind, method, **over):
    r = record(kind, SIGNER, uid(900), uid(901) if kind != "moderation" else "accused", **over)
    return lambda e: getattr(e, method)(json.dumps(r))


def delivery(peer_key_id):
    """A delivery attestation whose signature is never checked: the peer's key id is refused first."""
    return {"announcement_id": uid(1), "announcement_canonical_hash_base64": base64.b64encode(bytes(32)).decode(),
            "peer_key_id": peer_key_id, "peer_pubkey_ed25519_base64": SIGNER.id,
            "received_at": "2026-05-27T10:00:00.123Z", "transport_id": "tcp_tls",
            "signature_classical_base64": base64.b64encode(bytes(64)).decode(), "signature_pqc_base64": None}


# (call with the long text, the name of the refused text)
CALLS = [
    (lambda e, t: put(e, envelope(SIGNER, 1, subject=cell(domain=t))), "subject.domain"),
    (lambda e, t: put(e, envelope(SIGNER, 1, subject=cell(language=t))), "subject.language"),
    (lambda e, t: put(e, envelope(SIGNER, 1, author_id=t, sign=False)), "author_id"),
    (lambda e, t: put(e, envelope(SIGNER, 1, subject_kind="key_grant", payload=grant(recipient_key_id=t))),
     "key_grant: recipient_key_id"),
    (lambda e, t: put(e, envelope(SIGNER, 1, subject_kind="key_grant",
                                  payload=grant(content_sha256=None, stream_id=t, stream_epoch=1))),
     "key_grant: stream_id"),
    (lambda e, t: cast(e, vote(SIGNER, 1, cell=cell(domain=t))), "cell.domain"),
    (lambda e, t: cast(e, vote(SIGNER, 1, cell=cell(language=t))), "cell.language"),
    (lambda e, t: cast(e, vote(SIGNER, 1, voter_id=t, sign=False)), "voter_id"),
    (lambda e, t: attestation("moderation", "quarnnode_put_moderation_event", target_contributor=t)(e),
     "target_contributor"),
    (lambda e, t: attestation("moderation", "quarnnode_put_moderation_event", accuser_id=t, sign=False)(e),
     "accuser_id"),
    (lambda e, t: attestation("slashing", "quarnnode_put_slashing_attestation", adjudicator_id=t, sign=False)(e),
     "adjudicator_id"),
    (lambda e, t: attestation("request", "quarnnode_put_reconsideration_request", requester_id=t, sign=False)(e),
     "requester_id"),
    (lambda e, t: attestation("reconsideration", "quarnnode_put_reconsideration_attestation", adjudicator_id=t,
                              sign=False)(e), "adjudicator_id"),
    (lambda e, t: e.quarnnode_put_promotion_attestation(
        json.dumps(promotion(SIGNER, uid(902), [uid(1)], attested_by=t, sign=False))), "attested_by"),
    (lambda e, t: e.quarnnode_update_credits_ledger(json.dumps(credits(contributor_id=t))), "contributor_id"),
    (lambda e, t: e.quarnnode_update_credits_ledger(json.dumps(credits(domain=t))), "domain"),
    (lambda e, t: e.quarnnode_update_credits_ledger(json.dumps(credits(language=t))), "language"),
    (lambda e, t: e.quarnnode_update_credits_ledger(json.dumps(credits(subject=t))), "subject"),
    (lambda e, t: e.quarnnode_update_expertise_ledger(json.dumps(expertise(contributor_id=t))), "contributor_id"),
    (lambda e, t: e.quarnnode_update_expertise_ledger(json.dumps(expertise(domain=t))), "domain"),
    (lambda e, t: e.quarnnode_update_expertise_ledger(json.dumps(expertise(language=t))), "language"),
    (lambda e, t: e.quarnnode_put_delivery_attestation(json.dumps(delivery(t))), "peer_key_id"),
]
CALL_IDS = ["contribution_domain", "contribution_language", "author", "grant_recipient", "grant_stream",
            "vote_domain", "vote_language", "voter", "moderation_target", "accuser", "slashing_adjudicator",
            "requester", "reconsideration_adjudicator", "attester", "credits_contributor", "credits_domain",
            "credits_language", "credits_subject", "expertise_contributor", "expertise_domain", "expertise_language",
            "delivery_peer"]


def stored(db):
    return {t: db.count(t) for t in TABLES}


@pytest.mark.parametrize("call, name", CALLS, ids=CALL_IDS)
@pytest.mark.parametrize("text, size", [(random_text(3000), 3000), (random_text(513), 513),
                                        ("\u00e9" * 257, 514)], ids=["3000", "513", "two_byte_letters"])
def test_a_text_past_the_limit_is_refused_before_any_work(db, call, name, text, size):
    e = db.engine()
    before = stored(db)
    with pytest.raises(q.Permanent) as err:
        call(e, text)
    assert str(err.value) == f"invalid argument: {name} is longer than 512 bytes (got {size})"
    assert stored(db) == before


def test_texts_of_512_bytes_are_stored_and_read_back_alike_on_both_backends(db):
    e = db.engine()
    domain, language, subject = random_text(512), random_text(510) + "\u00e9", random_text(512)
    contributor, recipient, stream = random_text(512), random_text(512), random_text(512)
    assert {len(t.encode()) for t in (domain, language, subject, contributor, recipient, stream)} == {512}
    put(e, envelope(SIGNER, 1, subject=cell(domain, language)))
    put(e, envelope(SIGNER, 2, subject_kind="key_grant", payload=grant(recipient_key_id=recipient)))
    put(e, envelope(SIGNER, 3, subject_kind="key_grant",
                    payload=grant(content_sha256=None, stream_id=stream, stream_epoch=1)))
    cast(e, vote(SIGNER, 1, cell=cell(domain, language, subject)))
    e.quarnnode_update_credits_ledger(json.dumps(credits(contributor_id=contributor, domain=domain,
                                                         language=language, subject=subject)))
    e.quarnnode_update_expertise_ledger(json.dumps(expertise(contributor_id=contributor, domain=domain,
                                                             language=language)))
    listed = json.loads(e.quarnnode_list_contributions(json.dumps({"domain": domain, "language": language}), None,
                                                       10))
    assert [c["contribution_id"] for c in listed["items"]] == [uid(1)]
    votes = json.loads(e.quarnnode_list_votes(json.dumps({"domain": domain, "language": language}), None, 10))
    assert [v["cell"]["subject"] for v in votes["items"]] == [subject]
    assert json.loads(e.quarnnode_get_credits_ledger(contributor, domain, language, subject))["balance"] == 10
    assert json.loads(e.quarnnode_routable_contributors(domain, language)) == [
        {"contributor_id": contributor, "expertise": 0.5}]
    grants = db.rows(f"SELECT key_grant_recipient_key_id, key_grant_stream_id FROM {db.table('contributions')} "
                     f"WHERE key_grant_recipient_key_id IS NOT NULL ORDER BY contribution_id")
    assert grants == [[recipient, None], [GRANT["recipient_key_id"], stream]]
