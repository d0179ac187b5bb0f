"""The storage budget, the eviction pass, actor eviction and the holder listings through the Engine
methods, on both backends: watermarks and ranking, withdrawals of what is evicted, the holder view
(hash, attester, window, withdrawal), the refusals before any storage work, and the budget under
concurrent writers."""
import base64
import json
import sys
import threading
import uuid
from pathlib import Path

import pytest
import quarn_dizoziz as q

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "federation"))
from delegation_support import Node  # noqa: E402
from holds_seed import HOLDS, Seed, at, sha  # noqa: E402

U64 = 2**64 - 1


@pytest.fixture
def node(fresh_db, tmp_path):
    """An engine whose local identity (`me`) and key-store identity (`me_self`) are registered keys."""
    n = Node(fresh_db.dsn, tmp_path)
    n.register(n.me)
    n.register(n.me_self)
    n.seed = Seed(fresh_db.dsn)
    n.db = fresh_db
    yield n
    try:
        n.close()
    except q.EngineClosed:
        pass


def stored_hashes(n):
    table = n.seed.t("federation_blobs")
    expr = "lower(hex(sha256))" if n.seed.sqlite else "encode(sha256, 'hex')"
    return sorted(r[0] for r in n.db.sql(f"SELECT {expr} FROM {table}"))


def withdraws_of(n, by):
    return [a for a in json.loads(n.e.list_attestations_by(by)) if a["attestation_type"] == "withdraws"]


# ---- budget ---------------------------------------------------------------------------------------


def test_budget_reads_and_sets(node):
    e = node.e
    assert e.cache_budget_bytes() == U64
    assert e.cache_usage_bytes() == 0
    for i, size in enumerate((7, 0, 35)):
        node.seed.blob(sha(f"b{i}"), size=size)
    node.seed.run()
    assert e.cache_usage_bytes() == 42
    assert e.sweep_evictions_once() == 0  # unbounded: nothing evicted
    e.set_storage_budget_bytes(1000)
    assert e.cache_budget_bytes() == 1000
    assert e.sweep_evictions_once() == 0  # under the watermark
    e.set_storage_budget_bytes(budget=U64)
    assert e.cache_budget_bytes() == U64
    assert e.cache_usage_bytes() == 42


@pytest.mark.parametrize("budget, error", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
                                           ("10", TypeError)])
def test_bad_budget_changes_nothing(node, budget, error):
    node.e.set_storage_budget_bytes(77)
    with pytest.raises(error):
        node.e.set_storage_budget_bytes(budget)
    assert node.e.cache_budget_bytes() == 77


def test_methods_after_close(node):
    node.e.close()
    for call in (lambda: node.e.set_storage_budget_bytes(1), node.e.cache_budget_bytes, node.e.cache_usage_bytes,
                 node.e.sweep_evictions_once, lambda: node.e.list_holders_json(sha("x")),
                 lambda: node.e.list_held_by_json("k"), lambda: node.e.evict_actor_json("k", at(0))):
        with pytest.raises(q.EngineClosed):
            call()


# ---- the eviction pass ------------------------------------------------------------------------------


@pytest.mark.parametrize("budget, sizes, evicted", [
    # watermark = trunc(0.92 x budget); the walk stops once the bytes freed reach usage - watermark
    (87, [60, 60, 60], 2),      # watermark 80, 100 to free: two of three
    (10, [5, 4], 0),            # watermark 9 (9.200000000000001), usage 9: nothing
    (10, [5, 5], 1),            # usage 10 > 9: one row
    (0, [1, 0, 2, 3], 4),       # watermark 0: everything, the empty row included
    (1000, [400, 600], 1),      # watermark 920, 80 to free: the lowest-ranked row goes
])
def test_watermark_walks(node, budget, sizes, evicted):
    for i, size in enumerate(sizes):
        node.seed.blob(sha(f"w{i}"), size=size, accessed=at(1000 - i))
    node.seed.run()
    node.e.set_storage_budget_bytes(budget)
    assert node.e.sweep_evictions_once() == evicted
    assert len(stored_hashes(node)) == len(sizes) - evicted


def test_ranking_order_decides_what_goes(node):
    day = 86400
    rows = {
        # name: (access_count, seconds since last access); half-life 30 days
        "half": (0, 30 * day),       # 0.5
        "tenth": (9, 120 * day),     # 10 x 2^-4 = 0.625
        "fresh": (0, 0),             # 1
        "future": (3, -3600),        # 4: a future access counts as now
    }
    for name, (count, age) in rows.items():
        node.seed.blob(sha(name), size=10, count=count, accessed=at(age))
    node.seed.run()
    # usage 40, budget 23 -> watermark 21, 19 to free: the two lowest scores go.
    node.e.set_storage_budget_bytes(23)
    assert node.e.sweep_evictions_once() == 2
    assert stored_hashes(node) == sorted([sha("fresh"), sha("future")])


def test_pass_withdraws_the_local_holds_of_what_it_evicts(node):
    s = node.seed
    evict_me = s.blob(sha("old"), size=50, accessed=at(10 * 86400))
    keep = s.blob(sha("new"), size=50, accessed=at(1))
    hold_old = s.hold(node.me_self, evict_me)
    s.hold(node.me_self, keep)
    other = s.key("someone")
    s.hold(other, evict_me)
    s.run()
    node.e.set_storage_budget_bytes(60)  # watermark 55: one row goes
    assert node.e.sweep_evictions_once() == 1
    assert stored_hashes(node) == [keep]
    [w] = withdraws_of(node, node.me)
    assert w["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": hold_old,
                                         "references_attestation_type": HOLDS + evict_me[:8]}


def test_a_pass_whose_holds_cannot_be_read_deletes_nothing_and_logs_why(node, engine_log_records):
    node.seed.blob(sha("x"), size=10, accessed=at(1))
    node.seed.run()
    node.db.sql(f"DROP TABLE {node.db.table('federation_attestations')}" +
                (" CASCADE" if node.db.kind == "postgres" else ""))
    # A statement on another table makes the engine's connection read the changed schema.
    node.e.incident_correlate("t1", "k")
    node.e.set_storage_budget_bytes(0)
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        node.e.sweep_evictions_once()
    # The text in the sweep's is the failure of the key's listing itself.
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        node.e.list_attestations_by(node.me)
    [listing] = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    assert listing.startswith("backend: list_attestations_by: "), listing
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "blob storage error"]
    assert logged == ["backend: sweeper: list_attestations_by failed: " + listing]
    assert stored_hashes(node) == [sha("x")]


def test_every_withdrawal_of_a_pass_stands_as_a_full_write(node):
    """A pass evicting several held blobs: one withdrawal per hold, none repeated for a hold the local
    key withdrew before, and each stored row passes the whole attestation write path again (its
    signature verifies under the registered key; the repeated-reference check makes it a no-op)."""
    s = node.seed
    blobs = [s.blob(sha(f"held-{i}"), size=10, accessed=at((40 - 10 * i) * 86400)) for i in range(4)]
    holds = [s.hold(node.me_self, b) for b in blobs]
    earlier = s.withdraw(node.me, holds[1])  # the second to go was withdrawn already
    s.run()
    node.e.set_storage_budget_bytes(0)
    assert node.e.sweep_evictions_once() == 4
    assert stored_hashes(node) == []
    rows = withdraws_of(node, node.me)
    assert sorted(w["attestation_envelope"]["references_attestation_id"] for w in rows) == sorted(holds)
    assert [w["attestation_id"] for w in rows if w["attestation_envelope"]["references_attestation_id"] == holds[1]] \
        == [earlier]
    for w in rows:
        if w["attestation_id"] == earlier:
            continue
        assert w["attestation_envelope"]["references_attestation_type"] == HOLDS + blobs[holds.index(
            w["attestation_envelope"]["references_attestation_id"])][:8]
        node.e.put_attestation(json.dumps({"attestation": w}))
    assert len(withdraws_of(node, node.me)) == 4


def test_pass_without_local_signer_still_deletes(fresh_db, tmp_path):
    n = Node(fresh_db.dsn, tmp_path, pqc=False, local=False)
    try:
        s = Seed(fresh_db.dsn)
        s.key(n.me_self)
        for name in ("a", "b"):
            s.hold(n.me_self, s.blob(sha(name), size=10))
        s.run()
        n.e.set_storage_budget_bytes(0)
        assert n.e.sweep_evictions_once() == 2
        assert n.e.cache_usage_bytes() == 0
    finally:
        n.close()


def test_same_prefix_blobs_keep_their_own_holds(node):
    """Two stored blobs whose hashes share the first eight hex digits: evicting one never withdraws the
    hold of the other."""
    s = node.seed
    a = "ab" * 4 + "0" * 56
    b = "ab" * 4 + "1" * 56
    s.blob(a, size=10, accessed=at(10 * 86400))
    s.blob(b, size=10, accessed=at(1))
    hold_a = s.hold(node.me_self, a, asserted=at(200))
    s.hold(node.me_self, b, asserted=at(100))  # the newer hold of the shared dimension
    s.run()
    node.e.set_storage_budget_bytes(12)  # watermark 11: one row goes
    assert node.e.sweep_evictions_once() == 1
    assert stored_hashes(node) == [b]
    [w] = withdraws_of(node, node.me)
    assert w["attestation_envelope"]["references_attestation_id"] == hold_a


def test_pass_survives_extreme_ages(fresh_db, tmp_path):
    """A half-day half-life (proxy mode) with blobs last read two years ago and two years ahead: the
    decay exponent leaves the float range on both sides, and the pass still ranks and evicts."""
    e = q.Engine(fresh_db.dsn, "proxy-node", cache_mode="proxy", max_cache_bytes="1MB")
    try:
        s = Seed(fresh_db.dsn)
        year = 365 * 86400
        s.blob(sha("ancient"), size=10, accessed=at(2 * year))
        s.blob(sha("ahead"), size=10, accessed=at(-2 * year))
        s.run()
        e.set_storage_budget_bytes(0)
        assert e.sweep_evictions_once() == 2
    finally:
        e.close()


def test_unreadable_access_time_fails_the_pass(node):
    if not node.seed.sqlite:
        pytest.skip("PostgreSQL keeps the time typed")
    node.seed.blob(sha("garbled"), size=10, accessed="not a time")
    node.seed.run()
    node.e.set_storage_budget_bytes(0)
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        node.e.sweep_evictions_once()
    assert node.e.cache_usage_bytes() == 10


# ---- actor eviction ---------------------------------------------------------------------------------


def test_evict_actor_counts(node):
    s = node.seed
    me = node.me
    stored_blob = s.blob(sha("s1"))
    s.hold(me, stored_blob)
    s.hold(me, stored_blob)                        # twice: two withdraws, one deletion
    s.hold(me, sha("not stored"))                  # withdrawn, nothing deleted
    s.hold(me, sha("upper"), refs=[sha("upper").upper()])  # upper-case hex is read
    s.blob(sha("upper"))
    s.hold(me, sha("second"), refs=["nope", sha("second")])  # first element unusable: passed over
    s.blob(sha("second"))
    other = s.key("other-actor")
    s.hold(other, stored_blob)
    s.run()
    report = node.e.evict_actor_json(me, "2026-01-01T00:00:00+02:00")
    assert report == '{"blobs_evicted":2,"withdraws_emitted":4,"withdraws_failed":0}'
    assert stored_hashes(node) == [sha("second")]
    withdrawals = withdraws_of(node, me)
    assert len(withdrawals) == 4
    assert {w["asserted_at"] for w in withdrawals} == {"2025-12-31T22:00:00Z"}
    assert node.e.evict_actor_json(unique_key(), "2026-01-01T00:00:00Z") == (
        '{"blobs_evicted":0,"withdraws_emitted":0,"withdraws_failed":0}')


def test_evict_actor_over_many_holds(node):
    """More holds than one write transaction takes, some repeated and some of blobs not stored here:
    each hold withdrawn once, each stored blob deleted once, every count as one by one."""
    s = node.seed
    me = node.me
    blobs = [sha(f"many-{j}") for j in range(130)]
    holds = []
    for i in range(150):  # the first 20 blobs held twice; the last 10 not stored here
        if i < 120:
            s.blob(blobs[i])
        holds.append(s.hold(me, blobs[i % 130]))
        if i % 25 == 24:
            s.run()
    report = json.loads(node.e.evict_actor_json(me, "2026-01-01T00:00:00Z"))
    assert report == {"blobs_evicted": 120, "withdraws_emitted": 150, "withdraws_failed": 0}
    assert stored_hashes(node) == []
    assert sorted(w["attestation_envelope"]["references_attestation_id"] for w in withdraws_of(node, me)) == sorted(holds)
    # A second eviction withdraws nothing again and deletes nothing.
    assert json.loads(node.e.evict_actor_json(me, "2026-01-01T00:00:01Z")) == {
        "blobs_evicted": 0, "withdraws_emitted": 150, "withdraws_failed": 0}
    assert len(withdraws_of(node, me)) == 150


def refuse_withdrawal_of(n, hold_id):
    """A trigger that refuses the withdrawal row of one hold, whichever statement writes it."""
    if n.seed.sqlite:
        sql = ("CREATE TRIGGER refuse_one_withdrawal BEFORE INSERT ON federation_attestations "
               f"WHEN NEW.attestation_type = 'withdraws' AND instr(NEW.attestation_envelope, '{hold_id}') > 0 "
               "BEGIN SELECT RAISE(ABORT, 'withdrawal refused'); END")
    else:
        sql = ("CREATE FUNCTION quarnvorn.refuse_one_withdrawal() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
               f"IF NEW.attestation_type = 'withdraws' AND strpos(NEW.attestation_envelope::text, '{hold_id}') > 0 "
               "THEN RAISE EXCEPTION 'withdrawal refused'; END IF; RETURN NEW; END $f$; "
               "CREATE TRIGGER refuse_one_withdrawal BEFORE INSERT ON quarnvorn.federation_attestations "
               "FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse_one_withdrawal()")
    n.seed.statements.append(sql)
    n.seed.run()


@pytest.mark.parametrize("path", ["evict_actor", "budget pass"])
def test_a_failed_write_batch_is_redone_blob_by_blob(node, path):
    """Withdrawals after the first are written with their deletions in one transaction. When one row
    of it is refused, the transaction stores nothing and every blob is handled alone: the refused
    withdrawal is counted as failed, the others are stored, and every blob is still deleted."""
    s = node.seed
    holder = node.me if path == "evict_actor" else node.me_self
    blobs = [s.blob(sha(f"batch-{i}"), size=10, accessed=at((100 - i) * 86400)) for i in range(12)]
    holds = [s.hold(holder, b) for b in blobs]
    s.run()
    refuse_withdrawal_of(node, holds[6])
    if path == "evict_actor":
        report = json.loads(node.e.evict_actor_json(holder, "2026-01-01T00:00:00Z"))
        assert report == {"blobs_evicted": 12, "withdraws_emitted": 11, "withdraws_failed": 1}
    else:
        node.e.set_storage_budget_bytes(0)
        assert node.e.sweep_evictions_once() == 12
    assert stored_hashes(node) == []
    withdrawn = sorted(w["attestation_envelope"]["references_attestation_id"] for w in withdraws_of(node, node.me))
    assert withdrawn == sorted(holds[:6] + holds[7:])


def unique_key():
    return "nobody-" + uuid.uuid4().hex[:8]


def test_evict_actor_without_pqc_key_counts_failures(fresh_db, tmp_path):
    n = Node(fresh_db.dsn, tmp_path, pqc=False)
    try:
        s = Seed(fresh_db.dsn)
        s.key(n.me)
        s.hold(n.me, s.blob(sha("x")))
        s.run()
        assert n.e.evict_actor_json(n.me, "2026-01-01T00:00:00Z") == (
            '{"blobs_evicted":1,"withdraws_emitted":0,"withdraws_failed":1}')
    finally:
        n.close()


@pytest.mark.parametrize("key, now, local, message", [
    ("k", "yesterday", True, "^evict_actor now_iso parse: "),
    ("k", "yesterday", False, "^evict_actor now_iso parse: "),  # before the signer check
    ("k", "2026-01-01T00:00:00Z", False, r"^evict_actor requires a hybrid \(Ed25519 \+ ML-DSA-65\) LocalSigner"),
    ("k\0x", "2026-01-01T00:00:00Z", True, "^blob_invalid_argument$"),
])
def test_evict_actor_refusals(fresh_db, tmp_path, key, now, local, message):
    n = Node(fresh_db.dsn, tmp_path, pqc=local, local=local)
    try:
        s = Seed(fresh_db.dsn)
        s.key("k")
        s.hold("k", s.blob(sha("kept")))
        s.run()
        with pytest.raises(ValueError, match=message):
            n.e.evict_actor_json(key, now)
        assert n.e.cache_usage_bytes() == 10
        assert withdraws_of(n, n.me) == [] if n.me else True
    finally:
        n.close()


# ---- holder listings --------------------------------------------------------------------------------


def test_list_holders_view(node):
    s = node.seed
    e = node.e
    day = 86400
    local = s.blob(sha("local"))
    k1, k2, k3, k4 = (s.key(f"h{i}-{uuid.uuid4().hex[:6]}") for i in range(4))
    s.hold(k1, local, asserted=at(3 * day))       # old, but the blob is stored here
    k2_hold = s.hold(k2, local)
    s.attestation(k2, "withdraws", {"references_attestation_id": [k2_hold]})  # not a string: no withdrawal
    s.hold(k1, local)                             # k1 again: listed once
    withdrawn = s.hold(k3, local)
    s.withdraw(k3, withdrawn)                     # withdrawn by its own key
    other_withdrawn = s.hold(k4, local)
    s.withdraw(k1, other_withdrawn)               # another key's withdraws does not count
    remote = sha("remote")
    s.hold(k1, remote, asserted=at(day + 5))      # outside the window
    s.hold(k2, remote, asserted=at(day - 60))     # inside
    s.hold(k3, remote, refs=[remote.upper()])     # upper case: not found by hash
    s.hold(k4, remote, refs=["x", remote])        # found at any position
    twin = remote[:8] + "0" * 56                  # shares the dimension: another blob
    s.hold(k1, twin)
    s.run()
    assert sorted(json.loads(e.list_holders_json(local))) == sorted([k1, k2, k4])
    assert sorted(json.loads(e.list_holders_json(remote.upper()))) == sorted([k2, k4])
    assert json.loads(e.list_holders_json(twin)) == [k1]
    assert e.list_holders_json(sha("nothing")) == "[]"


@pytest.mark.parametrize("envelope, withdrawn", [
    (lambda hold: '{"kind":"withdraws","references_attestation_id":"%s"}' % hold, True),
    # The reference is read as the parsed envelope has it: the last of a repeated name.
    (lambda hold: '{"references_attestation_id":"%s","references_attestation_id":"another"}' % hold, False),
    # Escapes are decoded before the texts are compared.
    (lambda hold: r'{"references_attestation_id":"\u%04x%s","note":"caf\u00e9"}' % (ord(hold[0]), hold[1:]), True),
    (lambda hold: '{"references_attestation_id":["%s"]}' % hold, False),
], ids=["plain", "repeated-name", "escaped", "not-a-string"])
def test_list_holders_confirms_each_named_withdrawal(node, envelope, withdrawn):
    """A withdrawal the key's reference look-up names counts only when its envelope, read in full,
    names the hold through a JSON string."""
    s = node.seed
    blob = sha("confirmed")
    keep, gone = (s.key(f"c{i}-{uuid.uuid4().hex[:6]}") for i in range(2))
    s.hold(keep, blob)
    hold = s.hold(gone, blob)
    s.attestation(gone, "withdraws", envelope(hold))
    s.run()
    expected = [keep] if withdrawn else [keep, gone]
    assert sorted(json.loads(node.e.list_holders_json(blob))) == sorted(expected)


def test_list_held_by_view(node):
    s = node.seed
    e = node.e
    day = 86400
    k = s.key("actor-" + uuid.uuid4().hex[:6])
    other = s.key("other-" + uuid.uuid4().hex[:6])
    fresh = s.hold(k, sha("fresh"))
    s.hold(k, sha("fresh"), refs=[sha("fresh").upper()])   # same blob, other case: once
    s.hold(k, sha("old"), asserted=at(day + 5))
    s.hold(k, sha("edge"), asserted=at(day - 60))
    gone = s.hold(k, sha("gone"))
    s.withdraw(k, gone)
    kept = s.hold(k, sha("kept"))
    s.withdraw(other, kept)
    s.hold(k, sha("second"), refs=["x", sha("second")])
    s.hold(k, sha("short"), refs=[sha("short")[:63]])
    s.attestation(k, "HOLDS_BYTES:SHA256:" + sha("case")[:8], {"evidence_refs": [sha("case")]})
    s.attestation(k, "holds_bytesXsha256:" + sha("wild")[:8], {"evidence_refs": [sha("wild")]})
    s.attestation(k, "withdraws", {"references_attestation_id": [fresh]})  # not a string: no withdrawal
    s.run()
    assert sorted(json.loads(e.list_held_by_json(k))) == sorted([sha("fresh"), sha("edge"), sha("kept")])
    assert e.list_held_by_json("nobody") == "[]"
    assert e.list_held_by_json("") == "[]"


@pytest.mark.parametrize("envelope, withdrawn", [
    (lambda hold: '{"kind":"withdraws","references_attestation_id":"%s"}' % hold, True),
    (lambda hold: '{"references_attestation_id":"%s"}' % hold.upper(), False),
    (lambda hold: '{"references_attestation_id":"%s"}' % hold.replace("-", ""), False),
    (lambda hold: '{"references_attestation_id":" %s"}' % hold, False),
    # The reference is read as the parsed envelope has it: the last of a repeated name.
    (lambda hold: '{"references_attestation_id":"another","references_attestation_id":"%s"}' % hold, True),
    (lambda hold: '{"references_attestation_id":"%s","references_attestation_id":"another"}' % hold, False),
    (lambda hold: r'{"references_attestation_id":"\u%04x%s"}' % (ord(hold[0]), hold[1:]), True),
    (lambda hold: '{"references_attestation_id":["%s"]}' % hold, False),
], ids=["plain", "upper-case", "no-hyphens", "padded", "repeated-last", "repeated-first", "escaped", "not-a-string"])
def test_list_held_by_reads_each_withdrawal(node, envelope, withdrawn):
    """A withdrawal of the key retracts a hold when its reference, read as the parsed envelope has
    it, is a JSON string equal to the hold's id as stored."""
    s = node.seed
    k = s.key("w-" + uuid.uuid4().hex[:6])
    s.hold(k, sha("stays"))
    hold = s.hold(k, sha("maybe"))
    s.attestation(k, "withdraws", envelope(hold))
    s.run()
    expected = [sha("stays")] if withdrawn else [sha("stays"), sha("maybe")]
    assert sorted(json.loads(node.e.list_held_by_json(k))) == sorted(expected)


def test_list_held_by_reads_each_envelope_of_a_run(node):
    """Holds of one layout, one after another, each answer by their own envelope: other digits
    where the hash stands, bytes there that are no hex digits, or that change what the text is, and
    envelopes of other layouts in between."""
    s = node.seed
    k = s.key("run-" + uuid.uuid4().hex[:6])
    layout = '{"kind":"holds_bytes","evidence_refs":["%s"]}'
    listed = []
    for i in range(6):
        s.attestation(k, HOLDS + sha(f"run{i}")[:8], layout % sha(f"run{i}"), asserted=at(600 - i))
        listed.append(sha(f"run{i}"))
    texts = [
        layout % ("g" * 64),                                    # no hex digit: names nothing
        layout % (sha("split")[:30] + '","x","' + "c" * 27),    # another first string
        layout % sha("upper").upper(),                          # either case names the hash
        '{"kind":"holds_bytes","evidence_refs":["%s"],"n":1}' % sha("number"),
        layout.replace('"]}', '"] }') % sha("spaced"),
        layout % sha("after"),
    ]
    if s.sqlite:  # PostgreSQL stores no text that is not JSON
        texts.insert(-1, layout.replace('"]}', '"]]') % sha("broken"))
    for i, text in enumerate(texts):
        s.attestation(k, HOLDS + "00000000", text, asserted=at(500 - i))
    listed += [sha("upper"), sha("number"), sha("spaced"), sha("after")]
    s.run()
    assert sorted(json.loads(node.e.list_held_by_json(k))) == sorted(listed)


@pytest.mark.parametrize("hex_text, message", [
    ("", "^sha256 must be 32 bytes \\(64 hex chars\\), got 0 bytes$"),
    ("ab" * 31, "^sha256 must be 32 bytes \\(64 hex chars\\), got 31 bytes$"),
    ("a" * 63, "^sha256 hex decode: "),
    ("a" * 65, "^sha256 hex decode: "),
    ("g" * 64, "^sha256 hex decode: "),
])
def test_list_holders_refuses_bad_hashes(node, hex_text, message):
    with pytest.raises(ValueError, match=message):
        node.e.list_holders_json(hex_text)


def test_list_held_by_refuses_nul(node):
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        node.e.list_held_by_json("k\0x")


# ---- concurrency ------------------------------------------------------------------------------------


def test_budget_changes_writes_and_reopen_never_deadlock(node):
    e = node.e
    dsn = node.dsn
    errors = []

    def budgets():
        try:
            for i in range(40):
                e.set_storage_budget_bytes(i % 3 * 1000 if i % 5 else U64)
                e.cache_budget_bytes()
        except (q.EngineClosed, RuntimeError):
            pass
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def sweeps():
        try:
            for _ in range(20):
                e.sweep_evictions_once()
                e.cache_usage_bytes()
        except (q.EngineClosed, RuntimeError):
            pass
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    def writes():
        try:
            for i in range(30):
                data = f"written {i}".encode()
                e.store_blob_local_json(json.dumps({"sha256": sha(data), "body": {"inline": base64.b64encode(
                    data).decode()}}))
        except (q.EngineClosed, RuntimeError):
            pass
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    for i in range(20):
        node.seed.blob(sha(f"c{i}"), size=100)
    node.seed.run()
    threads = [threading.Thread(target=f) for f in (budgets, budgets, sweeps, sweeps, writes)]
    for t in threads:
        t.start()
    e.close()
    again = q.Engine(dsn, node.signing_key_id)
    again.set_storage_budget_bytes(0)
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    assert errors == []
    assert again.sweep_evictions_once() >= 0
    assert again.cache_usage_bytes() == 0
    again.close()
