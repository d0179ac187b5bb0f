"""Streams through the Engine methods, on both backends: RFC 6962 roots and proofs over stored
chunks (checked against an independent computation), producer-signed tree heads stored and read
back exactly as signed, subscribers' delivery receipts and their listing, and the refusals."""
import base64
import calendar
import hashlib
import json
import struct
from datetime import datetime

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from test_blobs import b64, node, register, row_count  # noqa: F401  (node is a fixture)

MAX_I64 = 2**63 - 1


# ---- RFC 6962, written from the RFC's definitions --------------------------------------------------

def h(data):
    return hashlib.sha256(data).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if not d:
        return bytes(32)  # this system's empty root: 32 zero bytes
    if len(d) == 1:
        return h(b"\x00" + d[0])
    k = split(len(d))
    return h(b"\x01" + mth(d[:k]) + mth(d[k:]))


def path(m, d):
    if len(d) <= 1:
        return []
    k = split(len(d))
    if m < k:
        return path(m, d[:k]) + [[True, list(mth(d[k:]))]]
    return path(m - k, d[k:]) + [[False, list(mth(d[:k]))]]


def subproof(m, d, b):
    n = len(d)
    if m == n:
        return [] if b else [list(mth(d))]
    k = split(n)
    if m <= k:
        return subproof(m, d[:k], b) + [list(mth(d[k:]))]
    return subproof(m - k, d[k:], False) + [list(mth(d[:k]))]


# ---- signed records ---------------------------------------------------------------------------------

def instant(text):
    """(seconds, nanoseconds) of an RFC 3339 UTC text ending in Z."""
    base, _, frac = text[:-1].partition(".")
    seconds = calendar.timegm(datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").timetuple())
    return seconds, int((frac + "000000000")[:9]) if frac else 0


def sth_preimage(log_id, tree_size, root, timestamp):
    seconds, nanos = instant(timestamp)
    raw = log_id.encode()
    return struct.pack("<I", len(raw)) + raw + struct.pack("<Q", tree_size) + root + struct.pack("<qI", seconds, nanos)


def receipt_preimage(stream_id, subscriber, epoch, root, k):
    s, sub = stream_id.encode(), subscriber.encode()
    return (b"quarn-delivery-receipt/v1" + struct.pack("<I", len(sub)) + sub + struct.pack("<I", len(s)) + s
            + struct.pack("<Q", epoch) + root + struct.pack("<Q", k))


def hybrid(e, message, mode="HybridRequired"):
    classical = e.local_sign(message)
    return {
        "crypto_kind": list(b"QRN1"),
        "classical": {"algorithm": "Ed25519", "signature": list(classical),
                      "public_key": list(base64.b64decode(e.local_public_key_b64()))},
        "pqc": {"algorithm": "MlDsa65", "signature": list(e.local_pqc_sign(message + classical)),
                "public_key": list(base64.b64decode(e.local_pqc_public_key_b64()))},
        "mode": mode,
    }


def ed25519_verifies(e, signature, message):
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(e.local_public_key_b64()))
    key.verify(bytes(signature["classical"]["signature"]), message)  # raises when it does not verify
    return True


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sth(e, stream_id, tree_size, root, timestamp="2026-05-01T12:00:00.123456789Z", witnesses=None, mode="HybridRequired",
        log_id=None):
    log_id = log_id if log_id is not None else "stream:" + stream_id
    head = {"log_id": log_id, "tree_size": tree_size, "root_hash": list(root), "timestamp": timestamp,
            "signature": hybrid(e, sth_preimage(log_id, tree_size, root, timestamp), mode)}
    if witnesses is not None:
        head["witness_signatures"] = witnesses
    return head


def receipt(e, stream_id, subscriber, epoch, k, root, mode="HybridRequired"):
    return {"stream_id": stream_id, "subscriber_key_id": subscriber, "epoch": epoch, "k": k, "chunk_root": list(root),
            "signature": hybrid(e, receipt_preimage(stream_id, subscriber, epoch, root, k), mode)}


def append(e, stream_id, bodies, seqs=None):
    seqs = seqs or range(len(bodies))
    return [bytes.fromhex(e.put_blob_chunk(stream_id, s, b64(b), 0)) for s, b in zip(seqs, bodies)]


# ---- tree and proofs ----------------------------------------------------------------------------------

def test_roots_and_proofs_match_rfc6962_for_one_to_eight_leaves(node):
    e, key_id, _ = node
    bodies = [f"chunk {i}".encode() for i in range(8)]
    # Positions with gaps, appended out of order: leaves follow seq order, not arrival.
    seqs = [0, 5, 9, 12, 20, 21, 30, 41]
    order = [3, 0, 7, 1, 6, 2, 5, 4]
    for i in order:
        e.put_blob_chunk("rfc", seqs[i], b64(bodies[i]), 0)
    d = [h(b) for b in bodies]
    for n in range(1, 9):
        root = mth(d[:n])
        for m in range(n):
            proof = json.loads(e.stream_inclusion_proof("rfc", m, n))
            assert proof == {"entry_index": m, "leaf_hash": list(h(b"\x00" + d[m])), "siblings": path(m, d[:n]),
                             "root": list(root)}
        for m in range(1, n + 1):
            proof = json.loads(e.stream_consistency_proof("rfc", m, n))
            assert proof == {"old_tree_size": m, "new_tree_size": n, "proof_hashes": subproof(m, d[:n], True)}
        # The stored chunks reproduce each root: a signed head over the first n is accepted.
        assert e.put_stream_sth(json.dumps(sth(e, "rfc", n, root)), key_id) is None


def test_proof_edges(node):
    e, _, _ = node
    d = append(e, "p", [b"a", b"b", b"c"])
    one = json.loads(e.stream_inclusion_proof("p", 0, 1))
    assert one["siblings"] == [] and one["root"] == one["leaf_hash"] == list(h(b"\x00" + d[0]))
    assert e.stream_inclusion_proof("p", 2, 3) == compact(
        {"entry_index": 2, "leaf_hash": list(h(b"\x00" + d[2])), "siblings": [[False, list(mth(d[:2]))]],
         "root": list(mth(d))})
    for args in [(0, 0), (5, 0), (3, 3), (0, 4), (4, 9)]:
        assert e.stream_inclusion_proof("p", *args) is None
    assert e.stream_inclusion_proof("never", 0, 1) is None
    assert e.stream_consistency_proof("p", 3, 3) == '{"old_tree_size":3,"new_tree_size":3,"proof_hashes":[]}'
    assert e.stream_consistency_proof("p", 1, 4) is None
    assert e.stream_consistency_proof("p", 5, 4) is None  # too few chunks comes first
    for args in [(0, 2), (3, 2), (0, 0), (1, 0)]:
        with pytest.raises(RuntimeError, match="^blob_backend$"):
            e.stream_consistency_proof("p", *args)
    with pytest.raises(OverflowError):
        e.stream_inclusion_proof("p", -1, 1)
    with pytest.raises(OverflowError):
        e.stream_consistency_proof("p", 1, 2**64)


# ---- signed tree heads --------------------------------------------------------------------------------

def sth_rows(db, stream_id):
    sub = ", signed_at_sub_micro_nanos" if db.kind == "postgres" else ""
    return db.sql(f"SELECT tree_size, signed_at{sub} FROM {db.table('federation_stream_sth')} "
                  f"WHERE stream_id = '{stream_id}' ORDER BY tree_size")


@pytest.mark.parametrize("timestamp, stored_sqlite, sub_micro", [
    ("2026-05-01T12:00:00.123456789Z", "2026-05-01T12:00:00.123456789+00:00", "789"),
    ("2026-05-01T12:00:00Z", "2026-05-01T12:00:00+00:00", None),
    ("2026-05-01T12:00:00.500Z", "2026-05-01T12:00:00.500+00:00", None),
    ("2026-05-01T12:00:00.000001Z", "2026-05-01T12:00:00.000001+00:00", None),
    ("2026-05-01T12:00:00.000000001Z", "2026-05-01T12:00:00.000000001+00:00", "1"),
])
def test_head_reads_back_exactly_as_signed(node, timestamp, stored_sqlite, sub_micro):
    e, key_id, db = node
    d = append(e, "s", [b"x", b"y"])
    head = sth(e, "s", 2, mth(d), timestamp)
    assert e.put_stream_sth(json.dumps(head), key_id) is None
    back = e.latest_stream_sth("s")
    assert back == compact(dict(head, witness_signatures=[]))
    got = json.loads(back)
    # The signature covers the head as read back, on either backend.
    message = sth_preimage(got["log_id"], got["tree_size"], bytes(got["root_hash"]), got["timestamp"])
    assert ed25519_verifies(e, got["signature"], message)
    row = sth_rows(db, "s")[0]
    if db.kind == "sqlite":
        assert row == ("2", stored_sqlite)
    else:
        assert row[2] == sub_micro


def test_head_repeats_equivocation_and_latest(node):
    e, key_id, db = node
    d = append(e, "s", [b"a", b"b", b"c"])
    assert e.latest_stream_sth("s") is None and e.latest_stream_sth("") is None
    first = sth(e, "s", 2, mth(d[:2]))
    e.put_stream_sth(json.dumps(first), key_id)
    e.put_stream_sth(json.dumps(first), key_id)
    witness = [{"witness_id": "w", "signature": first["signature"],
                "consistency_proof": {"prior_tree_size": 1, "prior_root_hash": list(mth(d[:1])),
                                      "consistency_path": [list(h(b"\x00" + d[1]))]}}]
    later = sth(e, "s", 2, mth(d[:2]), "2026-06-01T00:00:00Z", witnesses=witness)
    assert e.put_stream_sth(json.dumps(later), key_id) is None  # same root: the first head stays
    assert e.latest_stream_sth("s") == compact(dict(first, witness_signatures=[]))
    # Heads of any size may come in any order; the latest is the largest size.
    e.put_stream_sth(json.dumps(sth(e, "s", 3, mth(d), witnesses=witness)), key_id)
    e.put_stream_sth(json.dumps(sth(e, "s", 1, mth(d[:1]), "2027-01-01T00:00:00Z")), key_id)
    latest = json.loads(e.latest_stream_sth("s"))
    assert latest["tree_size"] == 3 and latest["witness_signatures"] == witness
    assert [r[0] for r in sth_rows(db, "s")] == ["1", "2", "3"]
    # A stored root the chunks no longer reproduce is the equivocation rule's to refuse.
    other = bytes([7]) * 32
    table = db.table("federation_stream_sth")
    if db.kind == "sqlite":
        db.sql(f"UPDATE {table} SET root_hash = X'{other.hex()}' WHERE tree_size = 3")
    else:
        db.sql(f"UPDATE {table} SET root_hash = '\\x{other.hex()}'::bytea WHERE tree_size = 3")
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_stream_sth(json.dumps(sth(e, "s", 3, mth(d))), key_id)


def refused_head(e, case, d):
    root = mth(d)
    heads = {
        "prefix case": sth(e, "s", 2, root, log_id="Stream:s"),
        "empty stream id": sth(e, "", 2, root),
        "over-claim": sth(e, "s", 3, root),
        "over-claim past i64": sth(e, "s", 2**63, root),
        "root mismatch": sth(e, "s", 2, bytes(32)),
        "classical only": sth(e, "s", 2, root, mode="ClassicalOnly"),
        "tampered": dict(sth(e, "s", 2, root), timestamp="2026-05-01T12:00:00.123456788Z"),
        "nul in witness": sth(e, "s", 2, root, witnesses=[{"witness_id": "w\u0000", "signature": sth(e, "s", 2, root)[
            "signature"], "consistency_proof": {"prior_tree_size": 0, "prior_root_hash": [0] * 32,
                                                "consistency_path": []}}]),
    }
    return heads[case]


@pytest.mark.parametrize("case, key", [
    ("prefix case", None), ("empty stream id", None), ("over-claim", None), ("over-claim past i64", None),
    ("root mismatch", None), ("classical only", None), ("tampered", None), ("nul in witness", None),
    (None, "unregistered"), (None, "k\u0000x"),
])
def test_head_refusals_store_nothing(node, case, key):
    e, key_id, db = node
    d = append(e, "s", [b"a", b"b"])
    head = refused_head(e, case, d) if case else sth(e, "s", 2, mth(d))
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_stream_sth(json.dumps(head), key if key is not None else key_id)
    assert row_count(db, "federation_stream_sth") == 0


@pytest.mark.parametrize("mutate", [
    lambda s: s.update(root_hash=[0] * 31),
    lambda s: s.update(root_hash=[0] * 33),
    lambda s: s.update(root_hash=[256] + [0] * 31),
    lambda s: s.update(tree_size=-1),
    lambda s: s.update(tree_size=1.5),
    lambda s: s.update(timestamp="2026-05-01T12:00:00"),
    lambda s: s.pop("signature"),
])
def test_head_parse_refusals(node, mutate):
    e, key_id, db = node
    head = sth(e, "s", 0, bytes(32))
    mutate(head)
    with pytest.raises(ValueError, match="^put_stream_sth: sth_json parse: "):
        e.put_stream_sth(json.dumps(head), key_id)
    with pytest.raises(ValueError, match="^put_stream_sth: sth_json parse: "):
        e.put_stream_sth(json.dumps(sth(e, "s", 0, bytes(32))) + " x", key_id)


def test_empty_tree_head(node):
    e, key_id, _ = node
    assert e.put_stream_sth(json.dumps(sth(e, "nothing:yet", 0, bytes(32))), key_id) is None
    assert json.loads(e.latest_stream_sth("nothing:yet"))["log_id"] == "stream:nothing:yet"


# ---- delivery receipts ----------------------------------------------------------------------------

@pytest.fixture
def published(node):
    """A stream of four chunks with heads published at sizes 2 and 4."""
    e, key_id, db = node
    d = append(e, "s", [b"1", b"2", b"3", b"4"])
    for n in (2, 4):
        e.put_stream_sth(json.dumps(sth(e, "s", n, mth(d[:n]))), key_id)
    return e, key_id, db, mth(d[:2]), mth(d)


def receipt_rows(db):
    return db.sql(f"SELECT subscriber_key_id, epoch, k, received_at FROM "
                  f"{db.table('federation_stream_delivery_receipts')} ORDER BY subscriber_key_id, k")


def test_sth_preimage_vector():
    pre = sth_preimage("stream:s", 5, bytes([0xAB]) * 32, "1970-01-01T00:00:02.000000003Z")
    assert len(pre) == 56 + 8
    assert pre[:12] == b"\x08\x00\x00\x00stream:s" and pre[12:20] == bytes([5, 0, 0, 0, 0, 0, 0, 0])
    assert pre[20:52] == bytes([0xAB]) * 32 and pre[52:] == bytes([2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0])


def test_receipt_preimage_vector():
    pre = receipt_preimage("st", "abc", 0x0102, bytes([0xEE]) * 32, 5)
    assert len(pre) == 86 and pre[:25] == b"quarn-delivery-receipt/v1" and pre[-8:] == bytes([5, 0, 0, 0, 0, 0, 0, 0])
    assert pre[25:32] == b"\x03\x00\x00\x00abc" and pre[32:38] == b"\x02\x00\x00\x00st"


def test_receipts_stored_once_and_listed(published):
    e, key_id, db, root2, root4 = published
    r = receipt(e, "s", key_id, 3, 2, root2)
    assert ed25519_verifies(e, r["signature"], receipt_preimage("s", key_id, 3, root2, 2))
    assert e.put_delivery_receipt(json.dumps(r)) is None
    assert e.put_delivery_receipt(json.dumps(dict(r, extra=1))) is None
    # Same key and root under another epoch: nothing changes.
    assert e.put_delivery_receipt(json.dumps(receipt(e, "s", key_id, 9, 2, root2))) is None
    rows = receipt_rows(db)
    assert len(rows) == 1 and rows[0][1] == "3"
    # Another root for the same key is equivocation, even one the producer published later.
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_delivery_receipt(json.dumps(receipt(e, "s", key_id, 3, 2, root4)))
    assert receipt_rows(db) == rows
    assert e.list_delivery_receipts_for("s", 10) == compact([r])
    # k = 0 passes with any published root of the stream; the gate wants a size >= k.
    e.put_delivery_receipt(json.dumps(receipt(e, "s", key_id, 0, 0, root4)))
    e.put_delivery_receipt(json.dumps(receipt(e, "s", key_id, 0, 4, root4)))
    assert [x["k"] for x in json.loads(e.list_delivery_receipts_for("s", 10))] == [0, 2, 4]


def test_receipts_order_bytewise_and_limit(published):
    e, _, _, root2, _ = published
    subscribers = ["sub-b", "Sub-b", "sub-a", "sub-\u00e9"]
    for s in subscribers:
        register(e, s)
        e.put_delivery_receipt(json.dumps(receipt(e, "s", s, 1, 1, root2)))
    got = [x["subscriber_key_id"] for x in json.loads(e.list_delivery_receipts_for("s", 100))]
    assert got == sorted(subscribers, key=lambda s: s.encode())
    assert [x["subscriber_key_id"] for x in json.loads(e.list_delivery_receipts_for("s", 2))] == got[:2]
    assert e.list_delivery_receipts_for("s", 0) == "[]"
    assert e.list_delivery_receipts_for("", 5) == "[]" and e.list_delivery_receipts_for("none", 5) == "[]"
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.list_delivery_receipts_for("s", -1)
    with pytest.raises(OverflowError):
        e.list_delivery_receipts_for("s", 2**63)


@pytest.mark.parametrize("case", [
    "phantom root", "root of another stream", "root only below k", "classical only", "unknown key",
    "tampered k", "swapped texts", "k past i64", "epoch past i64", "signature fails before the gate", "nul key",
])
def test_receipt_refusals_store_nothing(published, case):
    e, key_id, db, root2, root4 = published
    d = append(e, "other", [b"z"])
    e.put_stream_sth(json.dumps(sth(e, "other", 1, mth(d))), key_id)
    r = {
        "phantom root": lambda: receipt(e, "s", key_id, 0, 1, bytes([9]) * 32),
        "root of another stream": lambda: receipt(e, "s", key_id, 0, 1, mth(d)),
        "root only below k": lambda: receipt(e, "s", key_id, 0, 3, root2),
        "classical only": lambda: receipt(e, "s", key_id, 0, 1, root2, mode="ClassicalOnly"),
        "unknown key": lambda: receipt(e, "s", "nobody", 0, 1, root2),
        "tampered k": lambda: dict(receipt(e, "s", key_id, 0, 1, root2), k=2),
        "swapped texts": lambda: dict(receipt(e, key_id, "s", 0, 1, root2), stream_id="s", subscriber_key_id=key_id),
        "k past i64": lambda: receipt(e, "s", key_id, 0, 2**63, root2),
        "epoch past i64": lambda: receipt(e, "s", key_id, 2**63, 1, root2),
        "signature fails before the gate": lambda: dict(receipt(e, "s", key_id, 0, 1, bytes(32)), epoch=1),
        "nul key": lambda: receipt(e, "s", "k\u0000x", 0, 1, root2),
    }[case]()
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_delivery_receipt(json.dumps(r))
    assert row_count(db, "federation_stream_delivery_receipts") == 0


@pytest.mark.parametrize("mutate", [
    lambda r: r.update(chunk_root="00" * 32),
    lambda r: r.update(chunk_root=base64.b64encode(bytes(32)).decode()),
    lambda r: r.update(chunk_root=[0] * 31),
    lambda r: r.update(chunk_root=[0] * 33),
    lambda r: r.update(k=-1),
    lambda r: r.update(epoch=1.5),
    lambda r: r.pop("signature"),
])
def test_receipt_parse_refusals(published, mutate):
    e, key_id, _, root2, _ = published
    r = receipt(e, "s", key_id, 0, 1, root2)
    mutate(r)
    with pytest.raises(ValueError, match="^put_delivery_receipt: receipt_json parse: "):
        e.put_delivery_receipt(json.dumps(r))


@pytest.mark.parametrize("call", [
    lambda e: e.latest_stream_sth("s\u0000x"),
    lambda e: e.stream_inclusion_proof("s\u0000x", 5, 1),
    lambda e: e.stream_consistency_proof("s\u0000x", 1, 1),
    lambda e: e.list_delivery_receipts_for("s\u0000x", 0),
])
def test_reads_refuse_nul_in_the_stream_id(node, call):
    e, _, _ = node
    append(e, "s", [b"a"])
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        call(e)
