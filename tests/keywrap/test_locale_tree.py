"""The locale Merkle tree: leaf hashes, roots and inclusion proofs for 1 to 9 leaves against a
hashlib reference written from RFC 9162."""
import hashlib
import json

import pytest


def leaf(i):
    return {"locale": ["en", "de-DE", "ja"][i % 3], "namespace": "ui", "key": f"greeting.{i}",
            "value": ["Hello", "Grüße \"dich\"", "こんにちは\n", "tab\there"][i % 4], "revision": i * 1000 + 2**52 * (i % 2)}


def jcs(value):
    # For texts and integers below 2^53, sorted keys and minimal separators are the JCS form.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def leaf_hash(value):
    return hashlib.sha256(b"\x00" + jcs(value)).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(hashes):
    if len(hashes) == 1:
        return hashes[0]
    k = split(len(hashes))
    return node(mth(hashes[:k]), mth(hashes[k:]))


def path(m, hashes):
    if len(hashes) == 1:
        return []
    k = split(len(hashes))
    if m < k:
        return path(m, hashes[:k]) + [mth(hashes[k:])]
    return path(m - k, hashes[k:]) + [mth(hashes[:k])]


def proof(leaves, m, **overrides):
    hashes = [leaf_hash(x) for x in leaves]
    p = {"leaf": leaves[m], "leaf_index": m, "tree_size": len(leaves),
         "audit_path_hex": [h.hex() for h in path(m, hashes)], "root_hex": mth(hashes).hex()}
    p.update(overrides)
    return p


@pytest.mark.parametrize("n", range(1, 10))
def test_roots_and_every_proof_match_the_reference(engine, n):
    leaves = [leaf(i) for i in range(n)]
    root = mth([leaf_hash(x) for x in leaves]).hex()
    assert engine.locale_merkle_root_hex(json.dumps(leaves)) == root
    for m in range(n):
        assert engine.locale_leaf_hash_hex(json.dumps(leaves[m])) == leaf_hash(leaves[m]).hex()
        good = proof(leaves, m)
        assert engine.verify_locale_inclusion_json(json.dumps(good), root) is True
        # The positional form of the leaf reads the same.
        positional = dict(good, leaf=[leaves[m][k] for k in ("locale", "namespace", "key", "value", "revision")])
        assert engine.verify_locale_inclusion_json(json.dumps(positional), root) is True


@pytest.mark.parametrize("n", range(1, 10))
def test_proofs_that_do_not_lead_to_the_trusted_root_answer_false(engine, n):
    leaves = [leaf(i) for i in range(n)]
    root = mth([leaf_hash(x) for x in leaves]).hex()
    other = "ab" * 32
    for m in range(n):
        good = proof(leaves, m)
        wrong = [
            (good, other),  # not the trusted root
            (proof(leaves, m, root_hex=other), root),
            (proof(leaves, m, leaf=dict(leaves[m], revision=leaves[m]["revision"] + 1)), root),
            (proof(leaves, m, leaf=dict(leaves[m], value=leaves[m]["value"] + " ")), root),
            (proof(leaves, m, audit_path_hex=good["audit_path_hex"] + ["00" * 32]), root),
        ]
        if good["audit_path_hex"]:
            wrong.append((proof(leaves, m, audit_path_hex=good["audit_path_hex"][:-1]), root))
            flipped = ["%064x" % (int(good["audit_path_hex"][0], 16) ^ 1)] + good["audit_path_hex"][1:]
            wrong.append((proof(leaves, m, audit_path_hex=flipped), root))
        if n > 1:
            wrong.append((proof(leaves, m, leaf_index=(m + 1) % n), root))
        for p, trusted in wrong:
            assert engine.verify_locale_inclusion_json(json.dumps(p), trusted) is False, (m, p)


def test_the_leaf_order_matters(engine):
    leaves = [leaf(i) for i in range(5)]
    assert (engine.locale_merkle_root_hex(json.dumps(leaves))
            != engine.locale_merkle_root_hex(json.dumps(leaves[::-1])))
