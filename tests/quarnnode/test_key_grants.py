"""Key grants on both backends: the listings by recipient, by content and recipient, by stream epoch
and the filtered pages; the retirement of the local identity's grants by signed supersessions (only
that identity may retire, each grant is superseded once, refusals write nothing), also under
concurrent callers on a pool of two PostgreSQL clients."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
import quarn_dizoziz as q

from media_support import (SHA, Node, envelope, execute, file_takedown, grant, local_signer, notice, put, sha,
                           uid)
from node_support import Signer, contribution_signing_bytes
from shape_check import mismatches

NOT_LOCAL = "not authorized: retire_key_grants: actor_key_id is not this engine's local identity"


def ids(items):
    return [i["contribution_id"] for i in items]


def listed(text):
    return ids(json.loads(text))


@pytest.fixture
def grants(db, signer):
    """Grants of `signer` to r (content SHA, another content, a stream epoch, two at one instant) and
    to r2, and a takedown notice of SHA."""
    e = db.engine()
    put(e, envelope(signer, 1, grant("r"), submitted_at="2026-01-01T00:00:00Z"))
    put(e, envelope(signer, 2, grant("r", content=sha("other")), submitted_at="2026-01-02T00:00:00Z"))
    put(e, envelope(signer, 3, grant("r", stream="st", epoch=0), submitted_at="2026-01-03T00:00:00Z"))
    put(e, envelope(signer, 4, grant("r2"), submitted_at="2026-01-04T00:00:00Z"))
    put(e, envelope(signer, 5, grant("r", key_validity_window={"not_before": "2000-01-01T00:00:00Z",
                                                              "not_after": "2000-01-02T00:00:00Z"}),
                    submitted_at="2026-01-05T00:00:00Z"))
    put(e, envelope(signer, 6, grant("r"), submitted_at="2026-01-05T00:00:00Z", contribution_type="wa_candidacy"))
    file_takedown(db.db.dsn, 7, notice(), "2026-01-06T00:00:00.000000Z")
    return e


def test_recipient_and_content_listings(grants):
    e = grants
    assert listed(e.quarnnode_list_key_grants_for_json("r")) == [uid(6), uid(5), uid(3), uid(2), uid(1)]
    assert listed(e.quarnnode_list_key_grants_for_content_json(SHA, "r")) == [uid(6), uid(5), uid(1)]
    assert listed(e.quarnnode_list_key_grants_for_content_json(content_sha256=sha("other"),
                                                               recipient_key_id="r")) == [uid(2)]
    item = json.loads(e.quarnnode_list_key_grants_for_json("r2"))[0]
    assert item["subject"] == {"domain": "media", "language": "en", "subject": "key_grant"}
    assert item["signature"]["ml_dsa_65"] is None and item["signature"]["signed_at"] == "2026-01-04T00:00:00Z"
    assert item["payload"] == grant("r2") and item["witness_set"] is None
    for args in [("R",), ("",), (" r",)]:
        assert e.quarnnode_list_key_grants_for_json(*args) == "[]"
    for args in [(SHA.upper(), "r"), ("r", SHA), ("", "r"), (SHA, "")]:
        assert e.quarnnode_list_key_grants_for_content_json(*args) == "[]"
    with pytest.raises(q.Permanent, match="^invalid argument: recipient_key_id contains U\\+0000$"):
        e.quarnnode_list_key_grants_for_json("r\0")
    with pytest.raises(TypeError):
        e.quarnnode_list_key_grants_for_content_json(SHA)


def test_stream_epoch_listing(db, signer):
    e = db.engine()
    put(e, envelope(signer, 1, grant("r1", stream="st", epoch=0), submitted_at="2026-01-01T00:00:00Z"))
    put(e, envelope(signer, 2, grant("r2", stream="st", epoch=0), submitted_at="2026-01-01T00:00:00Z"))
    put(e, envelope(signer, 3, grant("r1", stream="st", epoch=1), submitted_at="2026-01-02T00:00:00Z"))
    put(e, envelope(signer, 4, grant("r1", stream="ST", epoch=0), submitted_at="2026-01-03T00:00:00Z"))
    put(e, envelope(signer, 5, grant("r1", stream="st", epoch=2**63 - 1), submitted_at="2026-01-03T00:00:00Z"))
    put(e, envelope(signer, 6, grant("r1"), submitted_at="2026-01-04T00:00:00Z"))
    assert listed(e.quarnnode_list_key_grants_for_stream_epoch_json("st", 0)) == [uid(2), uid(1)]
    assert listed(e.quarnnode_list_key_grants_for_stream_epoch_json(stream_id="st", epoch=1)) == [uid(3)]
    assert listed(e.quarnnode_list_key_grants_for_stream_epoch_json("st", 2**63 - 1)) == [uid(5)]
    assert e.quarnnode_list_key_grants_for_stream_epoch_json("st", 7) == "[]"
    assert e.quarnnode_list_key_grants_for_stream_epoch_json("", 0) == "[]"
    with pytest.raises(q.Permanent) as err:
        e.quarnnode_list_key_grants_for_stream_epoch_json("st", 2**63)
    assert str(err.value) == "invalid argument: list_key_grants_for_stream_epoch: epoch exceeds i64"
    for epoch in (-1, 2**64):
        with pytest.raises(OverflowError):
            e.quarnnode_list_key_grants_for_stream_epoch_json("st", epoch)


def page(e, recipient="r", filt=None, cursor=None, **kw):
    return json.loads(e.quarnnode_list_key_grants_for_filtered_json(recipient, filt, cursor, **kw))


FILTER_CASES = [
    ("none", None, [6, 5, 3, 2, 1]),
    ("other keys", '{"x": 1}', [6, 5, 3, 2, 1]),
    ("content", json.dumps({"content_sha256": SHA}), [6, 5, 1]),
    ("content upper", json.dumps({"content_sha256": SHA.upper()}), []),
    ("since inclusive", '{"since": "2026-01-03T00:00:00Z"}', [6, 5, 3]),
    ("until exclusive", '{"until": "2026-01-03T00:00:00Z"}', [2, 1]),
    ("content and window", json.dumps({"content_sha256": SHA, "until": "2026-01-05T00:00:00Z"}), [1]),
    ("inverted window", '{"since": "2026-01-04T00:00:00Z", "until": "2026-01-02T00:00:00Z"}', []),
    ("array form", json.dumps([None, SHA, "2026-01-02T00:00:00Z"]), [6, 5]),
]


@pytest.mark.parametrize("case, filt, expected", FILTER_CASES, ids=[c[0] for c in FILTER_CASES])
def test_filtered_pages(grants, case, filt, expected):
    assert ids(page(grants, filt=filt)["items"]) == [uid(i) for i in expected]


def test_publisher_filter_and_pages(grants, signer):
    e = grants
    assert ids(page(e, filt=json.dumps({"publisher_key_id": signer.id}))["items"]) == [uid(i) for i in (6, 5, 3, 2, 1)]
    assert page(e, filt=json.dumps({"publisher_key_id": signer.id.lower()}))["items"] == []
    # The two grants at one instant come higher id first, one per page; the full last page has a
    # cursor and the page after it is empty.
    first = page(e, filt=json.dumps({"content_sha256": SHA}), limit=1)
    assert ids(first["items"]) == [uid(6)]
    assert first["next_cursor"] == {"version": "v1", "last_ts": "2026-01-05T00:00:00Z", "last_id": uid(6)}
    second = page(e, filt=json.dumps({"content_sha256": SHA}), cursor=json.dumps(first["next_cursor"]), limit=2)
    assert ids(second["items"]) == [uid(5), uid(1)] and second["next_cursor"]["last_id"] == uid(1)
    assert page(e, cursor=json.dumps(second["next_cursor"]), limit=2) == {"items": [], "next_cursor": None}
    assert len(page(e, limit=10000)["items"]) == 5
    assert page(e, recipient="nobody") == {"items": [], "next_cursor": None}


def cursor(last_ts, last_id):
    return json.dumps({"version": "v1", "last_ts": last_ts, "last_id": last_id})


# Pages whose bounds fall between stored microseconds, or outside the storable years, list what the
# walk over every grant lists.
EDGE_PAGES = [
    ("since below the microsecond", '{"since": "2026-01-02T23:59:59.9999995Z"}', None, 10, [6, 5, 3]),
    ("until below the microsecond", '{"until": "2026-01-02T00:00:00.0000001Z"}', None, 10, [2, 1]),
    ("cursor at a stored time", None, cursor("2026-01-05T00:00:00Z", uid(6)), 10, [5, 3, 2, 1]),
    ("cursor between microseconds", None, cursor("2026-01-05T00:00:00.0000001Z", "0"), 10, [6, 5, 3, 2, 1]),
    ("cursor id past every id", None, cursor("2026-01-05T00:00:00Z", "zzz"), 10, [6, 5, 3, 2, 1]),
    ("cursor id empty", None, cursor("2026-01-05T00:00:00Z", ""), 10, [3, 2, 1]),
    ("cursor past the year 9999", None, cursor("9999-12-31T23:59:59.9999999Z", "a"), 10, [6, 5, 3, 2, 1]),
    ("since in the year 0", '{"since": "0000-01-01T00:00:00Z"}', None, 2, [6, 5]),
    ("until in the year 0", '{"until": "0000-06-01T00:00:00Z"}', None, 2, []),
    ("publisher and cursor", None, cursor("2026-01-03T00:00:00Z", uid(3)), 1, [2]),
]


@pytest.mark.parametrize("case, filt, cur, limit, expected", EDGE_PAGES, ids=[c[0] for c in EDGE_PAGES])
def test_page_bounds_between_stored_times(grants, signer, case, filt, cur, limit, expected):
    if case == "publisher and cursor":
        filt = json.dumps({"publisher_key_id": signer.id})
    got = page(grants, filt=filt, cursor=cur, limit=limit)
    assert ids(got["items"]) == [uid(i) for i in expected]
    assert (got["next_cursor"] is not None) == (len(expected) == limit)


def test_pages_walk_the_recipients_grants_in_order(db):
    """Many grants of three publishers to two recipients, several at one instant: the pages of each
    filter, followed cursor to cursor, list exactly the recipient's full listing as filtered."""
    e = db.engine()
    publishers = [Signer(bytes([40 + i]) * 32) for i in range(3)]
    for i in range(36):
        at = f"2026-02-0{1 + i % 4}T00:00:0{i % 3}Z"
        put(e, envelope(publishers[i % 3], 100 + i, grant("r" if i % 5 else "r2"), submitted_at=at))
    for recipient in ("r", "r2"):
        full = json.loads(e.quarnnode_list_key_grants_for_json(recipient))
        for publisher in [None] + publishers:
            filt = json.dumps({"publisher_key_id": publisher.id}) if publisher else None
            expected = [g["contribution_id"] for g in full if not publisher or g["author_id"] == publisher.id]
            walked, cur = [], None
            while True:
                got = page(e, recipient=recipient, filt=filt, cursor=cur, limit=4)
                walked += ids(got["items"])
                if got["next_cursor"] is None:
                    break
                cur = json.dumps(got["next_cursor"])
            assert walked == expected


BAD_PAGES = [
    ("limit 0", {"limit": 0}, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("limit 10001", {"limit": 10001}, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("cursor v2", {"cursor": '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}'}, q.Permanent,
     "invalid argument: ListCursor version v2 unsupported (expected v1)"),
    ("filter empty text", {"filt": ""}, ValueError, "KeyGrantFilter JSON decode: "),
    ("filter null", {"filt": "null"}, ValueError, "KeyGrantFilter JSON decode: "),
    ("filter before limit", {"filt": "7", "limit": 0}, ValueError, "KeyGrantFilter JSON decode: "),
    ("cursor empty text", {"cursor": ""}, ValueError, "ListCursor JSON decode: "),
    ("publisher nul", {"filt": '{"publisher_key_id":"\\u0000"}'}, q.Permanent,
     "invalid argument: publisher_key_id contains U+0000"),
]


@pytest.mark.parametrize("case, kw, error, message", BAD_PAGES, ids=[c[0] for c in BAD_PAGES])
def test_bad_pages(grants, case, kw, error, message):
    with pytest.raises(error) as err:
        page(grants, **kw)
    assert str(err.value).startswith(message)


# ---- retirement -------------------------------------------------------------------------------------


@pytest.fixture
def node(fresh_db, tmp_path):
    n = Node(fresh_db.dsn, tmp_path)
    n.db = fresh_db
    yield n
    try:
        n.close()
    except q.EngineClosed:
        pass


def retire(n, actor, now="2026-05-01T10:00:00Z"):
    report = json.loads(n.e.quarnnode_retire_key_grants_json(actor, now))
    assert mismatches(report, "RetireKeyGrantsReport") == []  # what the method reference describes
    return report


def key_grant_rows(n):
    table = "quarnnode_contributions" if n.db.kind == "sqlite" else "quarnnode.contributions"
    return int(n.db.sql(f"SELECT COUNT(*) FROM {table} WHERE subject_kind = 'key_grant'")[0][0])


def supersessions(n, recipient):
    return [i for i in json.loads(n.e.quarnnode_list_key_grants_for_json(recipient))
            if i["payload"].get("wrapped_dek_base64") == ""]


def test_only_the_local_identity_may_retire(node, signer):
    me = local_signer()
    put(node.e, envelope(me, 1, grant("r")))
    put(node.e, envelope(signer, 2, grant("r")))
    for actor in (signer.id, node.signing_key_id, node.me_self, "", me.id.lower()):
        with pytest.raises(q.Permanent) as err:
            retire(node, actor)
        assert str(err.value) == NOT_LOCAL
    with pytest.raises(ValueError, match="^retire_key_grants now_iso parse: "):
        retire(node, me.id, now="2026-05-01T10:00:00")
    with pytest.raises(ValueError, match="^retire_key_grants now_iso parse: "):
        retire(node, signer.id, now="2026-05-01")
    assert key_grant_rows(node) == 2


def test_an_engine_without_local_identity_retires_nothing(fresh_db, tmp_path):
    n = Node(fresh_db.dsn, tmp_path, pqc=False, local=False)
    try:
        with pytest.raises(q.Permanent) as err:
            n.e.quarnnode_retire_key_grants_json(n.signing_key_id, "2026-05-01T10:00:00Z")
        assert str(err.value) == NOT_LOCAL
        n.e.close()
        with pytest.raises(q.EngineClosed):
            n.e.quarnnode_retire_key_grants_json(n.signing_key_id, "not a time")
    finally:
        try:
            n.close()
        except q.EngineClosed:
            pass


def test_supersessions_carry_their_priors(node, signer):
    me = local_signer()
    e = node.e
    assert me.id == e.local_public_key_b64()
    put(e, envelope(me, 1, grant("r", rotation_chain=["a", "b"], extra={"kept": False}),
                    submitted_at="2026-01-01T00:00:00Z"))
    put(e, envelope(me, 2, grant("r", stream="st", epoch=0, rizuror_version=4294967295),
                    submitted_at="2026-01-02T00:00:00Z", contribution_type="deferral_request"))
    put(e, envelope(me, 3, grant("r"), submitted_at="2026-01-03T00:00:00Z"))
    put(e, envelope(signer, 4, grant("r"), submitted_at="2026-01-04T00:00:00Z"))  # another author's
    put(e, envelope(me, 5, {"a": 1}, subject_kind="proposal"))                      # not a key grant
    # A stored grant that no longer reads as one: counted as failed, the others still retire.
    table = "quarnnode_contributions" if node.db.kind == "sqlite" else "quarnnode.contributions"
    column = "payload" if node.db.kind == "sqlite" else "payload_text"
    execute(node.dsn, f"UPDATE {table} SET {column} = '{{\"recipient_key_id\":\"r\"}}' "
                      f"WHERE contribution_id = '{uid(3)}'")
    # Half a second before midnight UTC, written with an offset.
    report = retire(node, e.local_key_id(), now="2026-01-31T22:59:59.5-01:00")
    assert report == {"grants_seen": 3, "supersedes_emitted": 2, "supersedes_failed": 1}
    by_prior = {s["payload"]["rotation_chain"][-1]: s for s in supersessions(node, "r")}
    assert sorted(by_prior) == [uid(1), uid(2)]
    first, second = by_prior[uid(1)], by_prior[uid(2)]
    assert first["payload"] == {
        "recipient_key_id": "r", "content_sha256": SHA, "wrapped_dek_base64": "",
        "wrap_algorithm": "x25519_mlkem768_aes256_gcm_hkdf_sha256", "rizuror_version": 3,
        "key_validity_window": {"not_after": "2026-02-01T00:00:00.500Z", "not_before": "2026-01-31T23:59:59.500Z"},
        "scope": "single_content", "scope_id": "s", "rotation_chain": ["a", "b", uid(1)]}
    newest = list(json.loads(e.quarnnode_list_key_grants_for_json("r"))[0]["payload"])
    assert newest == sorted(newest)  # a payload's members come in byte order
    assert second["payload"]["stream_epoch"] == 0 and "content_sha256" not in second["payload"]
    assert second["payload"]["rotation_chain"] == [uid(2)] and second["payload"]["rizuror_version"] == 4294967295
    for s in (first, second):
        assert s["author_id"] == me.id and s["contribution_type"] == "proposal"
        assert s["subject"] == {"domain": "media", "language": "en", "subject": "key_grant"}
        assert s["submitted_at"] == "2026-01-31T23:59:59.500Z"
        me.verify(s["signature"]["ed25519"], contribution_signing_bytes(s))
    # Listed beside their priors, by content and by stream epoch.
    assert len(json.loads(e.quarnnode_list_key_grants_for_content_json(SHA, "r"))) == 4
    assert len(json.loads(e.quarnnode_list_key_grants_for_stream_epoch_json("st", 0))) == 2


def test_retiring_twice_supersedes_each_grant_once(node):
    me = local_signer()
    e = node.e
    for i in range(1, 5):
        put(e, envelope(me, i, grant(f"r{i % 2}"), submitted_at=f"2026-01-0{i}T00:00:00Z"))
    # By the public key, and with a time below the microsecond (cut before it is signed and stored).
    assert retire(node, me.id, now="2026-05-01T10:00:00.123456789Z") == {
        "grants_seen": 4, "supersedes_emitted": 4, "supersedes_failed": 0}
    assert retire(node, e.local_key_id()) == {"grants_seen": 0, "supersedes_emitted": 0, "supersedes_failed": 0}
    assert key_grant_rows(node) == 8
    chains = []
    for recipient in ("r0", "r1"):
        for s in supersessions(node, recipient):
            assert s["submitted_at"] == "2026-05-01T10:00:00.123456Z"
            me.verify(s["signature"]["ed25519"], contribution_signing_bytes(s))
            chains.append(s["payload"]["rotation_chain"])
    assert sorted(chains) == [[uid(i)] for i in range(1, 5)]
    # A grant filed after the retirement is retired by the next call, alone.
    put(e, envelope(me, 9, grant("r0")))
    assert retire(node, me.id) == {"grants_seen": 1, "supersedes_emitted": 1, "supersedes_failed": 0}


CONCURRENT = textwrap.dedent("""
    import json, os, sys, threading
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one processor: a pool of two clients
    import quarn_dizoziz as q
    dsn, key_path, grants = sys.argv[1], sys.argv[2], int(sys.argv[3])
    e = q.Engine(dsn, "pool-node-" + os.urandom(4).hex(), local_key_id="Pool Node", local_key_path=key_path)
    me = e.local_public_key_b64()
    reports, errors = [], []

    def retire():
        try:
            reports.append(json.loads(e.quarnnode_retire_key_grants_json(me, "2026-05-01T10:00:00Z")))
            e.quarnnode_list_key_grants_for_json("r")
        except Exception as exc:  # noqa: BLE001
            errors.append(repr(exc))

    threads = [threading.Thread(target=retire) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    last = json.loads(e.quarnnode_retire_key_grants_json(me, "2026-05-02T10:00:00Z"))
    print(json.dumps({"errors": errors, "reports": reports, "last": last}))
""")


def test_concurrent_retirements_finish(fresh_db, tmp_path):
    key_path = tmp_path / "ed"
    key_path.write_bytes(bytes([7]) * 32)
    me = local_signer()
    e = q.Engine(fresh_db.dsn, "grants-node", local_key_id="Pool Node", local_key_path=str(key_path))
    for i in range(1, 7):
        put(e, envelope(me, i, grant("r"), submitted_at=f"2026-01-0{i}T00:00:00Z"))
    e.close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", CONCURRENT, fresh_db.dsn, str(key_path), "6"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["errors"] == []
    assert len(out["reports"]) == 4
    for r in out["reports"]:
        assert r["grants_seen"] == r["supersedes_emitted"] + r["supersedes_failed"]
    # Whatever the interleaving, every grant ends superseded: nothing is left to retire.
    assert out["last"] == {"grants_seen": 0, "supersedes_emitted": 0, "supersedes_failed": 0}


def test_a_listing_of_a_dropped_table_names_its_prepare(node):
    # SQLite names the listing's prepare (the connection reads the changed schema at the statement
    # on another table before it), PostgreSQL the listing's statement.
    me = local_signer()
    node.db.sql("DROP TABLE quarnnode_contributions" if node.db.kind == "sqlite" else
                "DROP TABLE quarnnode.contributions CASCADE")
    node.e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        retire(node, me.id)
    step = "retire_key_grants list prepare" if node.db.kind == "sqlite" else "retire_key_grants list"
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
