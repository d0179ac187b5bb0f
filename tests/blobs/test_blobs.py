"""Blob storage through the Engine methods, on both backends: whole blobs with their holder's
signed holds-bytes attestation, local blobs, chunked blobs, reads, range reads and access counts,
and the refusals (kind tokens, nothing stored)."""
import base64
import hashlib
import json
import secrets
import subprocess
import sys
import uuid

import pytest
import quarn_dizoziz as q

CAP = 1048576
MAX_I64 = 2**63 - 1


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def envelope_bytes(address_hex):
    return ('{"evidence_refs":["%s"],"kind":"holds_bytes"}' % address_hex.lower()).encode()


@pytest.fixture
def node(fresh_db, tmp_path):
    """An engine on a fresh database whose local hybrid identity is a registered federation key."""
    (tmp_path / "ed").write_bytes(bytes([7]) * 32)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    e = q.Engine(fresh_db.dsn, "blob-node", local_key_id="lk", local_key_path=str(tmp_path / "ed"),
                 local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
    key_id = e.local_key_id()
    register(e, key_id)
    yield e, key_id, fresh_db
    e.close()


def register(e, key_id):
    """Registers the engine's local hybrid keys as the federation key `key_id`."""
    envelope = {"key_id": key_id, "purpose": "federation"}
    body = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    classical = e.local_sign(body)
    record = {
        "key_id": key_id, "pubkey_ed25519_base64": e.local_public_key_b64(),
        "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(), "algorithm": "hybrid", "identity_type": "agent",
        "identity_ref": "me", "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": envelope,
        "original_content_hash": sha(body), "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)), "scrub_key_id": key_id,
        "scrub_timestamp": "2026-01-01T00:00:00Z", "dizoziz_row_hash": "", "roles": [],
    }
    e.register_federation_key(json.dumps({"record": record}))


def attestation(e, key_id, address_hex, pqc=True, **overrides):
    body = envelope_bytes(address_hex)
    classical = e.local_sign(body)
    a = {
        "attesting_key_id": key_id, "attestation_id": str(uuid.uuid4()), "original_content_hash_hex": sha(body),
        "scrub_signature_classical": b64(classical),
        "scrub_signature_pqc": b64(e.local_pqc_sign(body + classical)) if pqc else None,
        "scrub_key_id": key_id, "scrub_timestamp": "2026-03-01T10:00:00.123456789+02:00",
    }
    a.update(overrides)
    return a


def put_inline(e, key_id, data, **att):
    address = sha(data)
    payload = {"sha256": address, "body": {"inline": b64(data)}, "attestation": attestation(e, key_id, address, **att)}
    e.put_blob_json(json.dumps(payload))
    return address


def access_count(db, address):
    rows = db.sql(f"SELECT access_count FROM {db.table('federation_blobs')} WHERE sha256 = "
                  + ("X'%s'" % address if db.kind == "sqlite" else "'\\x%s'::bytea" % address))
    return int(rows[0][0]) if rows else None


def row_count(db, table):
    return int(db.sql(f"SELECT COUNT(*) FROM {db.table(table)}")[0][0])


def holds_rows(db):
    return db.sql(f"SELECT attestation_type, original_content_hash, dizoziz_row_hash, attestation_id FROM "
                  f"{db.table('federation_attestations')} WHERE attestation_type LIKE 'holds_bytes:%'")


# ---- whole blobs --------------------------------------------------------------------------------


def test_inline_roundtrip_counts_every_read(node):
    e, key_id, db = node
    for data in (b"", b"a", bytes(range(256)) * 10):
        address = put_inline(e, key_id, data)
        assert json.loads(e.get_blob_json(address)) == {"inline": b64(data)}
        assert e.get_blob_json(address.upper()) == '{"inline":"%s"}' % b64(data)
        assert e.has_blob_json(address) is True
        assert access_count(db, address) == 3
    assert e.get_blob_json(sha(b"absent")) is None
    assert e.has_blob_json(sha(b"absent")) is False
    assert row_count(db, "federation_blobs") == 3
    assert len(holds_rows(db)) == 3


def test_holds_bytes_row_is_recomputable(node):
    e, key_id, db = node
    upper_id = str(uuid.uuid4()).upper()
    address = put_inline(e, key_id, b"abc", attestation_id=upper_id)
    [(kind, content_hash, row_hash, stored_id)] = holds_rows(db)
    assert kind == "holds_bytes:sha256:" + address[:8]
    assert stored_id == upper_id.lower()
    assert row_hash
    listed = json.loads(e.list_attestations_by(key_id))
    holds = [r for r in listed if r["attestation_type"].startswith("holds_bytes:")]
    assert holds and holds[0]["original_content_hash"] == sha(envelope_bytes(address))
    assert holds[0]["attestation_envelope"] == {"evidence_refs": [address], "kind": "holds_bytes"}
    assert holds[0]["attestation_id"] == upper_id.lower()


def test_external_blob_keeps_top_level_media_type(node):
    e, key_id, db = node
    address = sha(b"elsewhere")
    for media, expected in ((None, '{"external":{"size_bytes":5,"uri":"s3://b/k"}}'),
                            ("text/plain", '{"external":{"media_type":"text/plain","size_bytes":5,"uri":"s3://b/k"}}')):
        db.sql(f"DELETE FROM {db.table('federation_blobs')}")
        payload = {"sha256": address, "body": {"external": {"uri": "s3://b/k", "size_bytes": 5, "media_type": "x/y"}},
                   "media_type": media, "attestation": attestation(e, key_id, address)}
        e.put_blob_json(json.dumps(payload))
        assert e.get_blob_json(address) == expected
    assert db.sql(f"SELECT storage_kind FROM {db.table('federation_blobs')}") == [("s3",)]


def test_verified_bytes_replace_an_external_reference_only(node):
    e, key_id, db = node
    data = b"the real bytes"
    address = sha(data)
    ext = {"sha256": address, "body": {"external": ["https://x/y", 99]}, "media_type": "m/t"}
    e.put_blob_json(json.dumps(dict(ext, attestation=attestation(e, key_id, address))))
    e.get_blob_json(address)
    put_inline(e, key_id, data)
    assert json.loads(e.get_blob_json(address)) == {"inline": b64(data)}
    assert access_count(db, address) == 2  # the reference's statistics are kept
    assert e.get_blob_range(address, 0, 3) == b"the "
    # An unverified reference never replaces stored bytes; the write still adds its attestation.
    e.put_blob_json(json.dumps(dict(ext, attestation=attestation(e, key_id, address))))
    assert json.loads(e.get_blob_json(address)) == {"inline": b64(data)}
    assert len(holds_rows(db)) == 3


def payload_with(e, key_id, data=b"abc", body=None, **att):
    address = sha(data)
    return {"sha256": address, "body": body or {"inline": b64(data)}, "attestation": attestation(e, key_id, address, **att)}


@pytest.mark.parametrize("case, kind", [
    ("hash mismatch", "blob_hash_mismatch"),
    ("over the cap", "blob_inline_size_exceeded"),
    ("size 2^63", "blob_invalid_argument"),
    ("empty key", "blob_invalid_argument"),
    ("nul in uri", "blob_invalid_argument"),
    ("nul in key", "blob_invalid_argument"),
    ("bad uuid", "blob_invalid_argument"),
    ("odd content hash", "blob_invalid_argument"),
    ("unknown key", "blob_attestation_emission_failed"),
    ("hash not of the envelope", "blob_attestation_emission_failed"),
    ("scrub key is not the holder", "blob_attestation_emission_failed"),
    ("signature over other bytes", "blob_attestation_emission_failed"),
    ("empty signature", "blob_attestation_emission_failed"),
])
def test_put_refusals_store_nothing(node, case, kind):
    e, key_id, db = node
    p = payload_with(e, key_id)
    a = p["attestation"]
    if case == "hash mismatch":
        p["sha256"] = sha(b"other")
        p["attestation"] = attestation(e, key_id, p["sha256"])
    elif case == "over the cap":
        big = b"x" * (CAP + 1)
        p = payload_with(e, key_id, big)
    elif case == "size 2^63":
        p["body"] = {"external": {"uri": "u", "size_bytes": MAX_I64 + 1}}
    elif case == "empty key":
        a["attesting_key_id"] = ""
    elif case == "nul in uri":
        p["body"] = {"external": {"uri": "u\u0000v", "size_bytes": 1}}
    elif case == "nul in key":
        a["scrub_key_id"] = key_id + "\u0000x"
    elif case == "bad uuid":
        a["attestation_id"] = "not-a-uuid"
    elif case == "odd content hash":
        a["original_content_hash_hex"] = "abc"
    elif case == "unknown key":
        a["attesting_key_id"] = a["scrub_key_id"] = "nobody"
    elif case == "hash not of the envelope":
        a["original_content_hash_hex"] = "00" * 32
    elif case == "scrub key is not the holder":
        a["scrub_key_id"] = "nobody"
    elif case == "signature over other bytes":
        a["scrub_signature_classical"] = b64(e.local_sign(b"something else"))
        a["scrub_signature_pqc"] = None
    elif case == "empty signature":
        a["scrub_signature_classical"] = ""
    with pytest.raises(ValueError) as info:
        e.put_blob_json(json.dumps(p))
    assert str(info.value) == kind
    assert row_count(db, "federation_blobs") == 0
    assert holds_rows(db) == []


def test_put_bounds_pass_at_the_limit(node):
    e, key_id, db = node
    put_inline(e, key_id, b"y" * CAP)
    address = sha(b"big external")
    e.put_blob_json(json.dumps({"sha256": address, "body": {"external": {"uri": "u", "size_bytes": MAX_I64}},
                                "attestation": attestation(e, key_id, address, pqc=False)}))
    assert json.loads(e.get_blob_json(address))["external"]["size_bytes"] == MAX_I64


def test_reused_attestation_id_is_refused_whole(node):
    e, key_id, db = node
    first = payload_with(e, key_id, b"one")
    e.put_blob_json(json.dumps(first))
    again = payload_with(e, key_id, b"two", attestation_id=first["attestation"]["attestation_id"])
    with pytest.raises(ValueError, match="^blob_attestation_emission_failed$"):
        e.put_blob_json(json.dumps(again))
    assert e.has_blob_json(sha(b"two")) is False


@pytest.mark.parametrize("payload, message", [
    ('{"sha256":"%s","body":{"inline":"YQ=="}}' % sha(b"a"), "put_blob_json decode: missing field `attestation`"),
    ('{"sha256":"zz","body":{"inline":"Y"},"attestation":{}}', "put_blob_json decode: missing field"),
    ('not json', "put_blob_json decode: "),
    ('{"skipped":' + "[" * 200 + "]" * 200 + "}", "put_blob_json decode: recursion limit exceeded"),
])
def test_put_decode_refusals(node, payload, message):
    e, _, db = node
    with pytest.raises(ValueError) as info:
        e.put_blob_json(payload)
    assert str(info.value).startswith(message)
    assert row_count(db, "federation_blobs") == 0


def test_hash_and_base64_refusals_come_in_order(node):
    e, key_id, db = node
    p = payload_with(e, key_id)
    for address, body, message in (("zz", "Y", "sha256 hex decode: "),
                                    (sha(b"a")[:62], "YQ==", "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
                                    (sha(b"a"), "YQ", "put_blob_json inline base64 decode: "),
                                    (sha(b"a"), "YR==", "put_blob_json inline base64 decode: "),
                                    (sha(b"a"), "Y Q==", "put_blob_json inline base64 decode: ")):
        with pytest.raises(ValueError) as info:
            e.put_blob_json(json.dumps(dict(p, sha256=address, body={"inline": body})))
        assert str(info.value).startswith(message)
    assert row_count(db, "federation_blobs") == 0


def test_local_store_takes_no_attestation(node):
    e, _, db = node
    data = b"local only"
    payload = {"sha256": sha(data).upper(), "body": {"inline": b64(data)}, "media_type": None, "attestation": {"x": 1}}
    e.store_blob_local_json(json.dumps(payload))
    e.store_blob_local_json(json.dumps(payload))
    assert json.loads(e.get_blob_json(sha(data))) == {"inline": b64(data)}
    assert holds_rows(db) == []
    for body, kind in (({"inline": b64(b"other")}, "blob_hash_mismatch"),
                       ({"external": ["u", MAX_I64 + 1]}, "blob_invalid_argument"),
                       ({"external": ["u\u0000", 1]}, "blob_invalid_argument")):
        with pytest.raises(ValueError, match=f"^{kind}$"):
            e.store_blob_local_json(json.dumps({"sha256": sha(b"x"), "body": body}))
    with pytest.raises(ValueError) as info:
        e.store_blob_local_json("{}")
    assert str(info.value).startswith("store_blob_local_json decode: missing field `sha256`")
    assert row_count(db, "federation_blobs") == 1


def test_closed_engine_is_reported_first(node):
    e, _, _ = node
    e.close()
    for call in (lambda: e.put_blob_json("not json"), lambda: e.get_blob_json("zz"),
                 lambda: e.has_blob_json("zz"), lambda: e.get_blob_range("zz", 5, 4)):
        with pytest.raises(q.EngineClosed):
            call()


# ---- range reads and chunked blobs ----------------------------------------------------------------


def manifest_bytes(chunks, total, v=1):
    parts = ",".join('{"sha":"%s","size":%d}' % (s.lower(), n) for s, n in chunks)
    return ('{"chunks":[%s],"total_size":%d,"v":%d}' % (parts, total, v)).encode()


def put_chunks(e, pieces, v=1, bodies=None):
    chunks = [(sha(p), len(p)) for p in pieces]
    payload = {"manifest": {"v": v, "total_size": sum(len(p) for p in pieces),
                            "chunks": [{"sha": s, "size": n} for s, n in chunks]},
               "chunks": bodies if bodies is not None else [{"sha": sha(p), "body": {"inline": b64(p)}} for p in pieces]}
    e.put_blob_chunks_json(json.dumps(payload))
    return sha(manifest_bytes(chunks, sum(len(p) for p in pieces), v))


def test_inline_ranges(node):
    e, _, db = node
    data = b"0123456789"
    e.store_blob_local_json(json.dumps({"sha256": sha(data), "body": {"inline": b64(data)}}))
    for start, end, expected in ((2, 4, b"234"), (7, 100, b"789"), (9, 2**64 - 1, b"9"), (3, 3, b"3"),
                                 (0, 2**64 - 1, data)):
        assert e.get_blob_range(sha(data), start, end) == expected
    with pytest.raises(ValueError, match="^blob_range_not_satisfiable$"):
        e.get_blob_range(sha(data), 10, 20)
    assert access_count(db, sha(data)) == 6
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.get_blob_range(sha(data), 5, 4)
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.get_blob_range(sha(b"absent"), 5, 4)
    assert e.get_blob_range(sha(b"absent"), 0, 1) is None
    assert access_count(db, sha(data)) == 6
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            e.get_blob_range(sha(data), bad, 1)


def test_external_range_answers_the_reference(node):
    e, _, _ = node
    address = sha(b"ext")
    e.store_blob_local_json(json.dumps({"sha256": address, "body": {"external": {"uri": "https://h/x", "size_bytes": 1000}}}))
    answer = e.get_blob_range(address, 100, 5000)
    assert answer == {"external_uri": "https://h/x", "range_start": 100, "range_end_inclusive": 999}
    assert list(answer) == ["external_uri", "range_start", "range_end_inclusive"]


def test_chunked_blob_reads_only_covering_chunks(node):
    e, _, db = node
    address = put_chunks(e, [b"abc", b"", b"defg"])
    text = e.get_blob_json(address)
    assert text == '{"chunk_dag":%s}' % manifest_bytes([(sha(b"abc"), 3), (sha(b""), 0), (sha(b"defg"), 4)], 7).decode()
    assert e.get_blob_range(address, 2, 4) == b"cde"
    assert e.get_blob_range(address, 4, 5) == b"ef"
    assert e.get_blob_range(address, 0, 2**64 - 1) == b"abcdefg"
    assert [access_count(db, sha(p)) for p in (b"abc", b"", b"defg")] == [2, 0, 3]
    assert access_count(db, address) == 4
    assert e.get_blob_range(address, 0, 1) == b"ab"
    assert access_count(db, sha(b"defg")) == 3


def test_chunked_upload_addresses(node):
    e, _, _ = node
    empty = put_chunks(e, [])
    assert empty == sha(b'{"chunks":[],"total_size":0,"v":1}')
    assert e.get_blob_json(empty) == '{"chunk_dag":{"chunks":[],"total_size":0,"v":1}}'
    with pytest.raises(ValueError, match="^blob_range_not_satisfiable$"):
        e.get_blob_range(empty, 0, 0)
    v2 = put_chunks(e, [b"abc"], v=2)
    assert v2 != put_chunks(e, [b"abc"])
    assert json.loads(e.get_blob_json(v2))["chunk_dag"]["v"] == 2
    # Spacing, key order and hex case of the upload do not change the address.
    loose = ('{ "chunks" : [ {"body": {"inline": "%s"}, "sha": "%s"} ], "manifest": {"total_size": 3, '
             '"chunks": [{"size": 3, "sha": "%s"}], "v": 1} }' % (b64(b"abc"), sha(b"abc").upper(), sha(b"abc").upper()))
    e.put_blob_chunks_json(loose)
    assert e.has_blob_json(sha(manifest_bytes([(sha(b"abc"), 3)], 3)))


def test_chunk_walk_faults(node):
    e, _, db = node
    ext_sha = sha(b"remote")
    address = put_chunks(e, [b"abc", b"remote"], bodies=[{"sha": sha(b"abc"), "body": {"inline": b64(b"abc")}},
                                                          {"sha": ext_sha, "body": {"external": ["s3://r", 6]}}])
    assert e.get_blob_range(address, 0, 2) == b"abc"
    with pytest.raises(ValueError, match="^blob_range_spans_external_chunk$"):
        e.get_blob_range(address, 2, 3)
    twice = put_chunks(e, [b"xy", b"xy"])
    assert e.get_blob_range(twice, 0, 3) == b"xyxy"
    assert access_count(db, sha(b"xy")) == 2
    missing = put_chunks(e, [b"gone", b"kept"])
    key = ("X'%s'" % sha(b"gone")) if db.kind == "sqlite" else ("'\\x%s'::bytea" % sha(b"gone"))
    db.sql(f"DELETE FROM {db.table('federation_blobs')} WHERE sha256 = {key}")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        e.get_blob_range(missing, 0, 4)
    assert e.get_blob_range(missing, 4, 7) == b"kept"
    tampered = put_chunks(e, [b"good", b"bad!"])
    key = ("X'%s'" % sha(b"bad!")) if db.kind == "sqlite" else ("'\\x%s'::bytea" % sha(b"bad!"))
    new = "X'62616421'" if db.kind == "sqlite" else "'\\x62616421'::bytea"
    db.sql(f"UPDATE {db.table('federation_blobs')} SET bytes_inline = {new.replace('21', '3f')} WHERE sha256 = {key}")
    with pytest.raises(ValueError, match="^blob_hash_mismatch$"):
        e.get_blob_range(tampered, 5, 5)
    assert e.get_blob_range(tampered, 0, 3) == b"good"


@pytest.mark.parametrize("manifest, chunks, kind", [
    ({"v": 1, "total_size": 4, "chunks": [{"sha": sha(b"abc"), "size": 3}]}, [], "blob_invalid_argument"),
    ({"v": 1, "total_size": 3, "chunks": [{"sha": sha(b"abc"), "size": 3}]}, [], "blob_invalid_argument"),
    ({"v": 1, "total_size": 3, "chunks": [{"sha": sha(b"abc"), "size": 3}]},
     [{"sha": sha(b"abc"), "body": {"inline": b64(b"abd")}}], "blob_hash_mismatch"),
    ({"v": 1, "total_size": 0, "chunks": [{"sha": sha(b"x" * (CAP + 1)), "size": 0}]},
     [{"sha": sha(b"x" * (CAP + 1)), "body": {"inline": b64(b"x" * (CAP + 1))}}], "blob_inline_size_exceeded"),
])
def test_chunked_upload_refusals_store_nothing(node, manifest, chunks, kind):
    e, _, db = node
    with pytest.raises(ValueError, match=f"^{kind}$"):
        e.put_blob_chunks_json(json.dumps({"manifest": manifest, "chunks": chunks}))
    assert row_count(db, "federation_blobs") == 0


def test_chunked_upload_reader_bounds(node):
    e, _, db = node
    entry = {"sha": sha(b""), "size": 4294967296}
    with pytest.raises(ValueError) as info:
        e.put_blob_chunks_json(json.dumps({"manifest": {"v": 1, "total_size": 0, "chunks": [entry]}, "chunks": []}))
    assert str(info.value).startswith("put_blob_chunks_json decode: invalid value: integer `4294967296`")
    with pytest.raises(ValueError, match="^sha256 hex decode: "):
        e.put_blob_chunks_json(json.dumps({"manifest": {"v": 1, "total_size": 0, "chunks": [{"sha": "z", "size": 0}]},
                                           "chunks": []}))
    assert row_count(db, "federation_blobs") == 0


# Another process reading the same blob, each read counted as an access (so each one a write).
OTHER_READER = r"""
import sys
import quarn_dizoziz as q
e = q.Engine(sys.argv[1], "blob-reader-b")
address, n = sys.argv[2], int(sys.argv[3])
print("ready", flush=True)
failures = []
for i in range(n):
    try:
        if i % 3 == 0:
            assert e.get_blob_range(address, 2, 4) == b"234"
        elif i % 3 == 1:
            assert e.has_blob_json(address) is True
        else:
            assert e.get_blob_json(address) is not None
    except Exception as ex:
        failures.append(repr(ex))
print(len(failures), sorted(set(failures)), flush=True)
e.close()
"""


def test_reads_never_fail_because_another_process_reads(fresh_db):
    e = q.Engine(fresh_db.dsn, "blob-reader-a")
    data = b"0123456789"
    address = sha(data)
    e.store_blob_local_json(json.dumps({"sha256": address, "body": {"inline": b64(data)}}))
    theirs = 300
    other = subprocess.Popen([sys.executable, "-c", OTHER_READER, fresh_db.dsn, address, str(theirs)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline() == "ready\n"
        ours = 0
        # Reads (each of them raising on failure) for as long as the other process reads, bounded.
        while other.poll() is None and ours < 20000:
            assert e.get_blob_range(address, 0, 3) == b"0123"
            assert e.has_blob_json(address) is True
            ours += 2
        their_failures = other.stdout.read()
    finally:
        other.wait(timeout=120)
    assert their_failures == "0 []\n"
    assert other.returncode == 0
    # Every read was counted once.
    assert access_count(fresh_db, address) == ours + theirs
    e.close()


# ---- live streams --------------------------------------------------------------------------------


def test_stream_append_and_seal(node):
    e, _, db = node
    pieces = [b"one", b"", b"three", b"one"]
    order = [2, 0, 3, 1]  # positions may arrive in any order
    for seq in order:
        assert e.put_blob_chunk("s", seq, b64(pieces[seq]), 0) == sha(pieces[seq])
    address = e.seal_stream("s")
    chunks = [(sha(p), len(p)) for p in pieces]
    assert address == sha(manifest_bytes(chunks, sum(len(p) for p in pieces)))
    assert e.get_blob_range(address, 0, 2**64 - 1) == b"onethreeone"
    assert e.seal_stream("s") == address  # sealing again changes nothing but the stamps
    stamped = db.sql(f"SELECT COUNT(*) FROM {db.table('federation_stream_chunks')} WHERE sealed_at IS NOT NULL")
    assert stamped == [("4",)]
    e.put_blob_chunk("s", 10, b64(b"late"), 1)
    grown = e.seal_stream("s")
    assert grown != address and e.has_blob_json(address)
    assert e.get_blob_range(grown, 11, 14) == b"late"


@pytest.mark.parametrize("args, exc, message", [
    (("s", 0, "YQ", 0), ValueError, "put_blob_chunk body base64 decode: "),
    (("s", 2**63, "YQ==", 0), ValueError, "blob_invalid_argument"),
    (("s", MAX_I64, "YQ==", 2**63), ValueError, "blob_invalid_argument"),
    (("s\u0000x", 0, "YQ==", 0), ValueError, "blob_invalid_argument"),
    # A stream id over the key-text limit (512 bytes) would break PostgreSQL's index on write.
    (("s" * 3000, 0, "YQ==", 0), ValueError, "blob_invalid_argument"),
    (("\u00e9" * 257, 0, "YQ==", 0), ValueError, "blob_invalid_argument"),
    (("s", 0, b64(b"z" * (CAP + 1)), 0), ValueError, "blob_inline_size_exceeded"),
    (("s", -1, "YQ==", 0), OverflowError, ""),
])
def test_stream_append_refusals(node, args, exc, message):
    e, _, db = node
    with pytest.raises(exc) as info:
        e.put_blob_chunk(*args)
    assert str(info.value).startswith(message)
    assert row_count(db, "federation_stream_chunks") == 0
    assert row_count(db, "federation_blobs") == 0


def test_stream_bounds_and_conflicts(node):
    e, _, db = node
    assert e.put_blob_chunk("", MAX_I64, b64(b"z" * CAP), MAX_I64) == sha(b"z" * CAP)
    longest = secrets.token_hex(256)  # 512 bytes, incompressible
    assert e.put_blob_chunk(longest, 0, b64(b"y"), 0) == sha(b"y")
    assert e.seal_stream(longest)
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_blob_chunk("", MAX_I64, b64(b"other"), 0)
    assert e.has_blob_json(sha(b"other")) is False
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.seal_stream("never appended")


# ---- blobs signed by the engine ----------------------------------------------------------------


def derived_key_id(e):
    """The federation code under which the local signer's rows are published."""
    pub = base64.b64decode(e.local_public_key_b64())
    return "lk-" + base64.b32encode(hashlib.sha256(pub).digest()).decode()[:10].lower()


def test_put_blob_signing_signature_verifies(node):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    e, key_id, db = node
    scrub_key = derived_key_id(e)
    register(e, scrub_key)
    data = b"signed by the node"
    attestation_id = uuid.uuid4()
    assert e.put_blob_signing(sha(data).upper(), b64(data), None, "text/plain", key_id, "2026-05-01T12:00:00.5+01:00",
                              "{%s}" % str(attestation_id).upper()) is None
    assert json.loads(e.get_blob_json(sha(data))) == {"inline": b64(data)}
    listed = [r for r in json.loads(e.list_attestations_by(key_id)) if r["attestation_type"].startswith("holds_bytes:")]
    assert len(listed) == 1
    row = listed[0]
    assert row["attestation_id"] == str(attestation_id)
    assert row["scrub_key_id"] == scrub_key
    signed = envelope_bytes(sha(data))
    assert len(signed) == 107
    assert row["original_content_hash"] == sha(signed)
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(e.local_public_key_b64()))
    public.verify(base64.b64decode(row["scrub_signature_classical"]), signed)  # raises when it does not verify
    address = sha(b"remote")
    e.put_blob_signing(address, None, '["s3://b/k", 6]', None, key_id, "2026-05-01T12:00:00Z", uuid.uuid4().hex)
    assert e.get_blob_json(address) == '{"external":{"size_bytes":6,"uri":"s3://b/k"}}'


@pytest.mark.parametrize("args, message", [
    ((sha(b"a"), "YQ==", "[]", None), "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"),
    ((sha(b"a"), None, None, None), "put_blob_signing: one of body_inline_b64 / external_ref_json required"),
    ((sha(b"a"), "YQ", None, None), "put_blob_signing inline base64 decode: "),
    ((sha(b"a"), None, '["u"]', None), "put_blob_signing external_ref_json decode: invalid length 1"),
    (("zz", "YQ==", None, None), "sha256 hex decode: "),
])
def test_put_blob_signing_refusals(node, args, message):
    e, key_id, db = node
    with pytest.raises(ValueError) as info:
        e.put_blob_signing(*args, key_id, "2026-05-01T12:00:00Z", str(uuid.uuid4()))
    assert str(info.value).startswith(message)
    for now, uid, text in (("yesterday", str(uuid.uuid4()), "put_blob_signing now_iso parse: "),
                           ("2026-05-01T12:00:00Z", "nope", "put_blob_signing attestation_id_uuid parse: ")):
        with pytest.raises(ValueError) as info:
            e.put_blob_signing(sha(b"a"), "YQ==", None, None, key_id, now, uid)
        assert str(info.value).startswith(text)
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        e.put_blob_signing(sha(b"a"), "YQ==", None, None, "", "2026-05-01T12:00:00Z", str(uuid.uuid4()))
    with pytest.raises(TypeError):
        e.put_blob_signing(sha(b"a"), "YQ==", None, None, key_id, "2026-05-01T12:00:00Z")
    assert row_count(db, "federation_blobs") == 0
