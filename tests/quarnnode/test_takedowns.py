"""Takedown admission against real holds attestations and stored blobs, and the takedown listings,
on both backends: the classification of the legal basis (defaults and an installed configuration),
the withdraws and evictions, the deadline, the holds attestation chosen by the full digest, the
refusals that write nothing, and the plain and paged listings with their filters and cursors."""
import json

import pytest
import quarn_dizoziz as q

from media_support import HOLDS, SHA, Node, Seed, file_takedown, notice, sha, uid

NOW = "2026-03-01T12:00:00+02:00"


HOLDERS = ("holder-a", "holder-b", "holder-c")


def seed(dsn):
    """Rows beside the engine, with the holders registered as federation keys."""
    s = Seed(dsn)
    for holder in HOLDERS:
        s.key(holder)
    return s


@pytest.fixture
def node(fresh_db, tmp_path):
    """An engine with a local identity, registered so its withdraws are stored, and three holder keys."""
    n = Node(fresh_db.dsn, tmp_path)
    n.register(n.me)
    n.seed = seed(fresh_db.dsn)
    n.db = fresh_db
    yield n
    try:
        n.close()
    except q.EngineClosed:
        pass


def admit(n, payload, now=NOW, signer_key_id="k"):
    text = payload if isinstance(payload, str) else json.dumps(payload)
    return json.loads(n.e.quarnnode_process_takedown_admission_json(text, signer_key_id, now))


def withdrawn(n):
    """The ids of the holds attestations the engine has withdrawn."""
    return sorted(a["attestation_envelope"]["references_attestation_id"]
                  for a in json.loads(n.e.list_attestations_by(n.me)) if a["attestation_type"] == "withdraws")


def stored(n):
    table = n.seed.t("federation_blobs")
    expr = "lower(hex(sha256))" if n.seed.sqlite else "encode(sha256, 'hex')"
    return sorted(r[0] for r in n.db.sql(f"SELECT {expr} FROM {table}"))


def two_holders(n, content):
    """Holders a and b of `content` (stored here), b also of another blob; c holds something else."""
    s = n.seed
    s.blob(content)
    s.blob(sha("b's other"))
    holds = {"a": s.hold("holder-a", content), "b": s.hold("holder-b", content)}
    holds["b's other"] = s.hold("holder-b", sha("b's other"))
    s.hold("holder-c", sha("c's own"))
    s.run()
    return holds


REPORT_CASES = [
    # basis, configuration, evicted, deadline, age-gated
    ("dmca_512", None, False, "2026-03-11T10:00:00+00:00", False),
    ("court_order", None, True, None, False),
    ("avmsd_age_inappropriate", None, False, None, True),
    ("community_standards", None, False, "2026-03-31T10:00:00+00:00", False),
    ("dmca_512", {"counter_notice_window_days": 30, "immediate_legal_bases": ["dmca_512"]}, True,
     "2026-03-31T10:00:00+00:00", False),
    ("court_order", {"counter_notice_window_days": 1, "immediate_legal_bases": ["court_order"],
                     "age_gate_legal_bases": ["court_order"]}, False, None, True),
    ("ncmec_csam", {"counter_notice_window_days": 1, "immediate_legal_bases": []}, False, None, False),
]


@pytest.mark.parametrize("basis, config, evicts, deadline, gated", REPORT_CASES,
                         ids=[f"{c[0]}-{'configured' if c[1] else 'default'}" for c in REPORT_CASES])
def test_admission_by_basis(node, basis, config, evicts, deadline, gated):
    content = sha("noticed")
    holds = two_holders(node, content)
    if config:
        node.e.set_multimedia_config_json(json.dumps(config))
    report = admit(node, notice(content, basis))
    assert report == {"age_gate_applied": gated, "holders_evict_failed": 0, "holders_evicted": 2 if evicts else 0,
                      "holders_seen": 2, "scheduled_eviction_at": deadline, "withdraws_emitted": 2,
                      "withdraws_failed": 0}
    if evicts:
        # Eviction removes all each holder holds here and withdraws each of its holds.
        assert stored(node) == []
        assert sorted(set(withdrawn(node))) == sorted(holds.values())
    else:
        assert stored(node) == sorted([content, sha("b's other")])
        assert withdrawn(node) == sorted([holds["a"], holds["b"]])


def test_report_text_and_deadline_precision(node):
    text = node.e.quarnnode_process_takedown_admission_json(json.dumps(notice(sha("none"), "dsa_article_16")), "",
                                                            "2026-01-31T23:59:59.5Z")
    assert text == ('{"age_gate_applied":false,"holders_evict_failed":0,"holders_evicted":0,"holders_seen":0,'
                    '"scheduled_eviction_at":"2026-02-14T23:59:59.500+00:00","withdraws_emitted":0,'
                    '"withdraws_failed":0}')
    # Without holders the deadline and the age gate are still reported.
    assert admit(node, notice(sha("none"), "avmsd_age_inappropriate"))["age_gate_applied"] is True


def test_the_hold_must_name_the_full_digest_first(node):
    content = sha("noticed")
    twin = content[:8] + ("0" * 56 if content[8:] != "0" * 56 else "1" * 56)  # same 32-bit type
    s = node.seed
    s.blob(content)
    s.blob(twin)
    own = s.hold("holder-a", content, asserted="2026-02-01T00:00:00+00:00")
    # Newer, of the same type, but advertising the twin blob: never withdrawn for this notice.
    s.hold("holder-a", twin)
    # Lists the noticed content, but not first: the holder counts as seen and nothing else.
    s.attestation("holder-b", HOLDS + content[:8], {"kind": "holds_bytes", "evidence_refs": [twin, content]})
    # A holds attestation of another type is not this content's: holder-c is no holder.
    s.attestation("holder-c", HOLDS + "00000000", {"kind": "holds_bytes", "evidence_refs": [content]})
    s.run()
    report = admit(node, notice(content, "dmca_512"))
    assert (report["holders_seen"], report["withdraws_emitted"], report["withdraws_failed"]) == (2, 1, 0)
    assert withdrawn(node) == [own]
    # An upper-case hash is decoded and acted on; the signer key id changes nothing.
    report = admit(node, notice(content.upper(), "dmca_512", expires_at="2000-01-02T00:00:00Z"),
                   signer_key_id="unknown")
    assert report["withdraws_emitted"] == 1


def test_an_unreadable_blob_table_ends_the_admission_before_any_withdrawal(node):
    """The holders' listing first asks whether the blob is stored here: when that cannot be read, the
    admission fails on both backends, whatever the holds."""
    content = sha("noticed")
    two_holders(node, content)
    node.db.sql(f"DROP TABLE {node.seed.t('federation_blobs')}" + ("" if node.seed.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    node.e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        admit(node, notice(content, "court_order"))
    step = "list_holders" if node.seed.sqlite else "list_holders local-truth probe"
    assert str(err.value).startswith(f"backend: list_holders for takedown: backend: {step}: "), str(err.value)
    assert withdrawn(node) == []


def test_failed_withdraws_still_evict(fresh_db, tmp_path):
    # Without a post-quantum key the hybrid withdraws cannot be signed: each is counted, and the
    # immediate basis still evicts.
    n = Node(fresh_db.dsn, tmp_path, pqc=False)
    try:
        s = seed(fresh_db.dsn)
        content = sha("noticed")
        s.blob(content)
        s.hold("holder-a", content)
        s.run()
        report = json.loads(n.e.quarnnode_process_takedown_admission_json(
            json.dumps(notice(content, "tvec_terrorist")), "k", NOW))
        assert (report["withdraws_emitted"], report["withdraws_failed"], report["holders_evicted"]) == (0, 1, 1)
        assert report["scheduled_eviction_at"] is None
    finally:
        n.close()


def test_every_withdrawal_of_an_admission_stands_as_a_full_write(node):
    """An immediate basis over three holders of several stored blobs: each hold is withdrawn once (the
    noticed one too, though both the notice and the eviction withdraw it), every withdrawal is
    asserted at the admission's instant and alike in every column but its own, and each stored row
    passes the whole attestation write path again (its signature verifies under the registered key;
    the repeated-reference check makes it a no-op)."""
    content = sha("noticed")
    s = node.seed
    s.blob(content)
    holds = []
    for holder in HOLDERS:
        holds.append(s.hold(holder, content))
        holds += [s.hold(holder, s.blob(sha(f"{holder}-{i}"))) for i in range(3)]
    s.run()
    report = admit(node, notice(content, "court_order"))
    assert report == {"age_gate_applied": False, "holders_evict_failed": 0, "holders_evicted": 3, "holders_seen": 3,
                      "scheduled_eviction_at": None, "withdraws_emitted": 3, "withdraws_failed": 0}
    assert stored(node) == []
    rows = [a for a in json.loads(node.e.list_attestations_by(node.me)) if a["attestation_type"] == "withdraws"]
    assert withdrawn(node) == sorted(holds)
    own = ("attestation_id", "attestation_envelope", "original_content_hash", "scrub_signature_classical",
           "scrub_signature_pqc", "dizoziz_row_hash")
    shared = {json.dumps({k: v for k, v in w.items() if k not in own}, sort_keys=True) for w in rows}
    assert len(shared) == 1
    assert {(w["asserted_at"], w["scrub_timestamp"], w["pqc_completed_at"]) for w in rows} == {
        ("2026-03-01T10:00:00Z",) * 3}
    for w in rows:
        assert w["attestation_envelope"]["references_attestation_type"].startswith(HOLDS)
        node.e.put_attestation(json.dumps({"attestation": w}))
    assert withdrawn(node) == sorted(holds)


def test_withdrawals_take_the_whole_path_until_one_is_stored(fresh_db, tmp_path):
    """A local identity that is no registered key: every withdrawal of the admission and of its
    evictions is refused by the whole write path and counted; the evictions still delete."""
    n = Node(fresh_db.dsn, tmp_path)
    try:
        n.seed = seed(fresh_db.dsn)
        n.db = fresh_db
        content = sha("noticed")
        n.seed.blob(content)
        for holder in HOLDERS[:2]:
            n.seed.hold(holder, content)
            n.seed.hold(holder, n.seed.blob(sha(f"{holder} other")))
        n.seed.run()
        report = admit(n, notice(content, "court_order"))
        assert (report["withdraws_emitted"], report["withdraws_failed"], report["holders_evicted"],
                report["holders_evict_failed"]) == (0, 2, 2, 0)
        assert withdrawn(n) == []
        assert stored(n) == []
        # Registered now: the withdrawals of the next admission are stored.
        n.register(n.me)
        second = sha("second notice")
        n.seed.hold("holder-c", n.seed.blob(second))
        n.seed.hold("holder-c", n.seed.blob(sha("c other")))
        n.seed.run()
        report = admit(n, notice(second, "court_order"))
        assert (report["withdraws_emitted"], report["withdraws_failed"], report["holders_evicted"]) == (1, 0, 1)
        assert len(withdrawn(n)) == 2
    finally:
        n.close()


BAD_ADMISSIONS = [
    ("notice not json", "{", NOW, ValueError, "TakedownNoticePayload decode: "),
    ("notice missing claimant", json.dumps({k: v for k, v in notice().items() if k not in ("claimant_key_id",
                                                                                         "expires_at")}),
     NOW, ValueError, "TakedownNoticePayload decode: missing field `claimant_key_id`"),
    ("notice upper basis", json.dumps(notice(basis="DMCA_512")), NOW, ValueError,
     "TakedownNoticePayload decode: unknown variant `DMCA_512`"),
    ("null evidence", json.dumps(notice(evidence_refs=None)), NOW, ValueError, "TakedownNoticePayload decode: "),
    ("now without offset", json.dumps(notice()), "2026-03-01T12:00:00", ValueError,
     "process_takedown_admission now_iso parse: "),
    ("63 digits", json.dumps(notice("a" * 63)), NOW, q.Permanent,
     "invalid argument: content_sha256 hex decode: Odd number of digits (got " + "a" * 63 + ")"),
    ("62 digits", json.dumps(notice("a" * 62)), NOW, q.Permanent,
     "invalid argument: content_sha256 hex decode: Invalid string length (got " + "a" * 62 + ")"),
    ("g at 5", json.dumps(notice("aaaaag" + "a" * 58)), NOW, q.Permanent,
     "invalid argument: content_sha256 hex decode: Invalid character 'g' at position 5 (got aaaaag" + "a" * 58 + ")"),
]


@pytest.mark.parametrize("case, text, now, error, message", BAD_ADMISSIONS, ids=[c[0] for c in BAD_ADMISSIONS])
def test_refused_admissions_do_nothing(node, case, text, now, error, message):
    content = "a" * 64
    node.seed.blob(content)
    node.seed.hold("holder-a", content)
    node.seed.run()
    with pytest.raises(error) as err:
        node.e.quarnnode_process_takedown_admission_json(text, "k", now)
    assert str(err.value).startswith(message)
    assert withdrawn(node) == []
    assert stored(node) == [content]


LATE_DEADLINES = [
    # configuration, now: the counter-notice deadline (now + window) would lie past the year 9999
    ({"counter_notice_window_days": 4294967295, "immediate_legal_bases": []}, NOW, 4294967295 * 86400),
    (None, "9999-12-30T00:00:00Z", 10 * 86400),
]


@pytest.mark.parametrize("config, now, window", LATE_DEADLINES, ids=["configured window", "late now"])
def test_a_deadline_past_the_year_9999_is_refused_before_any_withdrawal(node, config, now, window):
    content = sha("noticed")
    two_holders(node, content)
    if config:
        node.e.set_multimedia_config_json(json.dumps(config))
    with pytest.raises(q.Permanent) as err:
        admit(node, notice(content, "dmca_512"), now=now)
    assert str(err.value) == (f"invalid argument: takedown admission: the counter-notice deadline (now + {window} s) "
                              "lies past the year 9999")
    assert withdrawn(node) == []
    assert stored(node) == sorted([content, sha("b's other")])
    # The last second that can be written is still a deadline.
    node.e.set_multimedia_config_json(None)
    assert admit(node, notice(content, "dmca_512"), now="9999-12-21T23:59:59Z")["scheduled_eviction_at"] == (
        "9999-12-31T23:59:59+00:00")


def test_without_local_signer_the_inputs_are_read_first(fresh_db, tmp_path):
    n = Node(fresh_db.dsn, tmp_path, pqc=False, local=False)
    try:
        e = n.e
        with pytest.raises(ValueError, match="^TakedownNoticePayload decode: "):
            e.quarnnode_process_takedown_admission_json("[]", "k", NOW)
        with pytest.raises(ValueError, match="^process_takedown_admission now_iso parse: "):
            e.quarnnode_process_takedown_admission_json(json.dumps(notice()), "k", "tomorrow")
        with pytest.raises(ValueError) as err:
            e.quarnnode_process_takedown_admission_json(json.dumps(notice()), "k", NOW)
        assert str(err.value) == (
            "process_takedown_admission requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier "
            "withdraws (QD 5.3.2.4.3.1); none is configured on this engine")
        e.close()
        with pytest.raises(q.EngineClosed):
            e.quarnnode_process_takedown_admission_json("{", "k", NOW)
        with pytest.raises(TypeError):
            e.quarnnode_process_takedown_admission_json("{", None, NOW)
    finally:
        try:
            n.close()
        except q.EngineClosed:
            pass


# ---- listings ------------------------------------------------------------------------------------


def ids(items):
    return [i["contribution_id"] for i in items]


def page(e, content=SHA, filt=None, cursor=None, **kw):
    return json.loads(e.quarnnode_list_takedowns_for_filtered_json(content, filt, cursor, **kw))


@pytest.fixture
def filed(db):
    """Four notices of SHA (two at one instant) and one of another hash, plus a key grant naming SHA."""
    e = db.engine()
    dsn = db.db.dsn
    file_takedown(dsn, 1, notice(claimant_key_id="alice"), "2026-01-01T00:00:00.000000Z")
    file_takedown(dsn, 2, notice(claimant_key_id="bob", expires_at="2026-01-01T00:00:01Z"),
                  "2026-01-02T00:00:00.000000Z")
    file_takedown(dsn, 3, notice(claimant_key_id="alice"), "2026-01-03T00:00:00.000000Z")
    file_takedown(dsn, 4, dict(notice(), claimant_key_id=7), "2026-01-03T00:00:00.000000Z")
    file_takedown(dsn, 5, notice(content=sha("other")), "2026-01-04T00:00:00.000000Z")
    return e


def test_plain_listing(filed):
    e = filed
    items = json.loads(e.quarnnode_list_takedowns_for_json(SHA))
    assert ids(items) == [uid(4), uid(3), uid(2), uid(1)]
    first = items[1]
    assert first["subject"] == {"domain": "media", "language": "en", "subject": "takedown_notice"}
    assert first["signature"] == {"ed25519": "sig", "ml_dsa_65": None, "signed_at": "2026-01-03T00:00:00Z"}
    assert first["witness_set"] is None and first["payload"]["claimant_key_id"] == "alice"
    assert e.quarnnode_list_takedowns_for_json(SHA.upper()) == "[]"
    assert e.quarnnode_list_takedowns_for_json(" " + SHA) == "[]"
    assert e.quarnnode_list_takedowns_for_json(sha("nothing")) == "[]"
    assert page(e, sha("nothing")) == {"items": [], "next_cursor": None}
    assert e.quarnnode_list_takedowns_for_filtered_json(sha("nothing")) == '{"items":[],"next_cursor":null}'


FILTER_CASES = [
    ("none", None, [4, 3, 2, 1]),
    ("empty object", "{}", [4, 3, 2, 1]),
    ("other keys", '{"x": 1}', [4, 3, 2, 1]),
    ("claimant", '{"claimant_key_id": "alice"}', [3, 1]),
    ("claimant case", '{"claimant_key_id": "Alice"}', []),
    ("since inclusive", '{"since": "2026-01-02T00:00:00Z"}', [4, 3, 2]),
    ("until exclusive", '{"until": "2026-01-03T00:00:00+00:00"}', [2, 1]),
    ("window", '{"since": "2026-01-02T01:00:00+01:00", "until": "2026-01-03T00:00:00.000001Z"}', [4, 3, 2]),
    ("empty window", '{"since": "2026-01-03T00:00:00Z", "until": "2026-01-03T00:00:00Z"}', []),
    ("array form", '["alice", null]', [3, 1]),
]


@pytest.mark.parametrize("case, filt, expected", FILTER_CASES, ids=[c[0] for c in FILTER_CASES])
def test_filters(filed, case, filt, expected):
    assert ids(page(filed, filt=filt)["items"]) == [uid(i) for i in expected]


def test_pages_follow_the_cursor(filed):
    e = filed
    seen = []
    cursor = None
    pages = 0
    while True:
        p = page(e, cursor=cursor, limit=1)
        pages += 1
        seen += ids(p["items"])
        if p["next_cursor"] is None:
            break
        assert p["next_cursor"]["version"] == "v1"
        cursor = json.dumps(p["next_cursor"])
    # A full last page carries a cursor; the page after it is empty.
    assert seen == [uid(4), uid(3), uid(2), uid(1)] and pages == 5
    full = page(e, limit=4)
    assert full["next_cursor"] == {"version": "v1", "last_ts": "2026-01-01T00:00:00Z", "last_id": uid(1)}
    assert page(e, cursor=json.dumps(full["next_cursor"])) == {"items": [], "next_cursor": None}
    assert ids(page(e, limit=10000)["items"]) == ids(page(e)["items"])


BAD_PAGES = [
    ("limit 0", {"limit": 0}, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("limit -1", {"limit": -1}, q.Permanent, "invalid argument: limit must be in [1, 10000], got -1"),
    ("limit 10001", {"limit": 10001}, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("cursor v2", {"cursor": '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}'}, q.Permanent,
     "invalid argument: ListCursor version v2 unsupported (expected v1)"),
    ("cursor V1", {"cursor": '{"version":"V1","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}'}, q.Permanent,
     "invalid argument: ListCursor version V1 unsupported (expected v1)"),
    ("filter null", {"filt": "null"}, ValueError, "TakedownFilter JSON decode: "),
    ("filter before limit", {"filt": "[", "limit": 0}, ValueError, "TakedownFilter JSON decode: "),
    ("filter repeated", {"filt": '{"since":null,"since":null}'}, ValueError,
     "TakedownFilter JSON decode: duplicate field `since`"),
    ("cursor empty", {"cursor": ""}, ValueError, "ListCursor JSON decode: "),
    ("claimant nul", {"filt": '{"claimant_key_id":"a\\u0000"}'}, q.Permanent,
     "invalid argument: claimant_key_id contains U+0000"),
]


@pytest.mark.parametrize("case, kw, error, message", BAD_PAGES, ids=[c[0] for c in BAD_PAGES])
def test_bad_pages(filed, case, kw, error, message):
    with pytest.raises(error) as err:
        page(filed, **kw)
    assert str(err.value).startswith(message)


def test_listing_arguments(db):
    e = db.engine()
    with pytest.raises(TypeError):
        e.quarnnode_list_takedowns_for_filtered_json(SHA, limit=None)
    with pytest.raises(TypeError):
        e.quarnnode_list_takedowns_for_json(None)
    with pytest.raises(q.Permanent, match="^invalid argument: content_sha256 contains U\\+0000$"):
        e.quarnnode_list_takedowns_for_json(SHA + "\0")
