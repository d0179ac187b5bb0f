"""Delegation ceremonies and the views over grants, on both backends: grants and owner binding under
the node-agency gate, withdrawal and its target checks, the delegation graph, scoped reachability,
the owner-binding queries and the inbound list. Walks count only live grants and unrevoked keys."""
import json
import uuid

import pytest

from delegation_support import NEEDS_SIGNER, Node, unique


@pytest.fixture
def node(backend_dsn, tmp_path):
    n = Node(backend_dsn, tmp_path)
    n.register(n.me, "user")
    yield n
    n.close()


def graph(node, key, depth):
    return json.loads(node.e.delegates_to_graph(key, depth))


def only(node, key_id, attestation_id):
    rows = [r for r in node.by(key_id) if r["attestation_id"] == attestation_id]
    assert len(rows) == 1
    return rows[0]


# ---- grants and owner binding --------------------------------------------------------------------

def test_grant_stores_the_envelope_as_given(node):
    d = node.key("d")
    scopes = ["read", "infra:relay", "read"]
    gid = node.e.grant_delegation(d, scopes, True)
    row = only(node, node.me, gid)
    assert row["attested_key_id"] == d and row["attestation_type"] == "delegates_to"
    assert row["attestation_envelope"] == {"delegate_key_id": d, "dimension": "self:delegates_to:v1",
                                           "kind": "delegates_to", "scope": scopes, "sub_delegation": True}
    assert "expires_at" not in row and row["scrub_signature_pqc"]
    bid = node.e.owner_bind(d, ("infra:relay",))
    assert only(node, node.me, bid)["attestation_envelope"]["sub_delegation"] is False
    empty = node.e.grant_delegation(d, [], False)
    assert only(node, node.me, empty)["attestation_envelope"]["scope"] == []
    again = node.e.grant_delegation(d, scopes, True)
    assert again != gid
    assert [r["attestation_id"] for r in json.loads(node.e.delegations_to_json(d))][0] == again


@pytest.mark.parametrize("identity_type, scopes, admitted", [
    ("node", ["infra:a"], True),
    ("node", ["infra:"], True),
    (" node ,node,, ", ["infra:a", "infra:b"], True),
    ("node", ["infra:a", "read"], False),
    ("node", [], False),
    ("node", ["infra"], False),
    ("node", ["Infra:a"], False),
    ("node", [" infra:a"], False),
    ("Node", ["read"], True),
    ("agent", ["read"], True),
    ("node, agent", ["read"], True),
])
def test_node_agency_gate(node, identity_type, scopes, admitted):
    d = node.key("n", identity_type)
    for call in (lambda: node.e.owner_bind(d, scopes), lambda: node.e.grant_delegation(d, scopes, True)):
        if admitted:
            assert call()
        else:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == "federation_node_agency_forbidden"
    assert len(json.loads(node.e.delegations_to_json(d))) == (2 if admitted else 0)


def test_ceremony_refusals(node):
    with pytest.raises(ValueError) as info:
        node.e.grant_delegation(unique("nobody"), ["read"], False)
    assert str(info.value) == "federation_invalid_argument"
    d = node.key("d")
    for bad in ("read", {"read"}, (s for s in ["read"]), ["read", 1]):
        with pytest.raises(TypeError):
            node.e.grant_delegation(d, bad, False)
        with pytest.raises(TypeError):
            node.e.owner_bind(d, bad)
    with pytest.raises(TypeError):
        node.e.grant_delegation(d, ["read"])
    assert node.e.delegations_to_json(d) == "[]"
    assert node.by(node.me) == []


@pytest.mark.parametrize("local, pqc", [(False, False), (True, False)])
def test_ceremonies_need_a_hybrid_local_signer(backend_dsn, tmp_path, local, pqc):
    n = Node(backend_dsn, tmp_path, local=local, pqc=pqc)
    try:
        calls = [lambda: n.e.grant_delegation("d", ["read"], True), lambda: n.e.owner_bind("d", ["infra:a"]),
                 lambda: n.e.revoke_delegation(str(uuid.uuid4()), "d")]
        # A local identity without its ML-DSA-65 half is refused before anything is signed.
        for call in calls:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == NEEDS_SIGNER
        if local:
            assert n.by(n.me) == []
    finally:
        n.close()


# ---- withdrawal ------------------------------------------------------------------------------

def test_withdrawal_of_own_grant(node):
    d = node.key("d")
    gid = node.e.grant_delegation(d, ["read"], False)
    wid = node.e.revoke_delegation(gid.upper(), d)
    row = only(node, node.me, wid)
    assert row["attestation_type"] == "withdraws" and row["attested_key_id"] == d
    assert row["withdraws_admission_rule"] == 1
    assert row["attestation_envelope"] == {"kind": "withdraws", "references_attestation_id": gid,
                                           "references_attestation_type": "delegates_to"}
    # A repeated withdrawal stores nothing and names the stored one.
    assert node.e.revoke_delegation(gid, d) == wid
    assert [r["attestation_type"] for r in node.by(node.me)].count("withdraws") == 1
    edges = graph(node, node.me, 1)["edges"]
    assert edges[0]["withdrawn_by"] == {"key_id": node.me, "withdrawn_at": row["asserted_at"], "kind": "withdraws"}
    # A later grant to the same delegate counts as withdrawn too.
    node.e.grant_delegation(d, ["read"], False)
    assert all("withdrawn_by" in e for e in graph(node, node.me, 1)["edges"])
    assert not node.e.reachable_under_scope(node.me, d, "read", 1)
    assert node.e.is_owner_bound_json(d) == "false"
    assert len(json.loads(node.e.delegations_to_json(d))) == 2  # the inbound list keeps retracted grants


def test_withdrawal_target_checks(node):
    d, e_key, other = node.key("d"), node.key("e"), node.key("other")
    gid = node.e.grant_delegation(d, ["read"], False)
    foreign = node.grant(other, d, ["read"])
    vouch = node.put(node.me, d, "vouches_for", {"n": 1})
    for target, delegate in [(gid, e_key), ("not-a-uuid", d), ("", d), (foreign, d), (vouch, d)]:
        with pytest.raises(ValueError) as info:
            node.e.revoke_delegation(target, delegate)
        assert str(info.value) == "federation_invalid_argument"
    assert [r for r in node.by(node.me) if r["attestation_type"] == "withdraws"] == []
    # An id that names nothing is withdrawn all the same: it voids the engine's grants to that delegate.
    wid = node.e.revoke_delegation(str(uuid.uuid4()), d)
    assert "withdraws_admission_rule" not in only(node, node.me, wid)
    assert not node.e.reachable_under_scope(node.me, d, "read", 1)
    with pytest.raises(ValueError) as info:
        node.e.revoke_delegation(str(uuid.uuid4()), unique("nobody"))
    assert str(info.value) == "federation_invalid_argument"


# ---- the graph -----------------------------------------------------------------------------------

def test_graph_walk(node):
    a, b, c = node.key("a"), node.key("b"), node.key("c")
    node.grant(a, b, ["s"], asserted_at="2026-03-01T00:00:00Z")
    node.grant(a, b, ["t"], asserted_at="2026-03-02T00:00:00Z")
    node.grant(b, a, ["s"])  # a cycle
    node.grant(b, c, ["s"])
    node.grant(c, c, ["s"])  # a self-grant
    node.grant(c, b, ["s"])  # b met again, deeper
    g = graph(node, a, 16)
    assert g["root_key"] == a and g["max_depth"] == 16
    pairs = [(e["from_key"], e["to_key"], e["depth"]) for e in g["edges"]]
    first_depth = sorted([(b, a, 2), (b, c, 2)])
    assert pairs == [(a, b, 1), (a, b, 1)] + first_depth + sorted([(c, b, 3), (c, c, 3)])
    assert [e["scope"] for e in g["edges"][:2]] == ["t", "s"]  # newest first within a tie
    assert all("withdrawn_by" not in e and e["evidence_refs"] == [] for e in g["edges"])
    assert graph(node, a, 0) == {"root_key": a, "max_depth": 0, "edges": []}
    assert [e["depth"] for e in graph(node, a, 1)["edges"]] == [1, 1]
    assert graph(node, a, 10**6)["max_depth"] == 16
    assert graph(node, unique("nobody"), 5)["edges"] == []
    with pytest.raises(ValueError) as info:
        node.e.delegates_to_graph("", 0)
    assert str(info.value) == "federation_invalid_argument"
    for bad in (-1, 2**64, 1.5, "3"):
        with pytest.raises((OverflowError, TypeError)):
            node.e.delegates_to_graph(a, bad)


@pytest.mark.parametrize("envelope, scope, refs", [
    ({"scope": ["x", 1, "y"]}, "x,y", []),
    ({"scope": [], "dimension": "dim"}, "dim", []),
    ({"scope": "", "dimension": "dim"}, "", []),
    ({"scope": 7}, "", []),
    ({"scope": "x", "evidence_refs": ["r1", 2, "r2"]}, "x", ["r1", "r2"]),
    ({"scope": "x", "evidence_refs": "r1"}, "x", []),
])
def test_graph_edge_fields(node, envelope, scope, refs):
    a, b = node.key("a"), node.key("b")
    node.put(a, b, "delegates_to", {"delegate_key_id": b, **envelope})
    node.put(a, b, "delegates_to:v2", {"delegate_key_id": b, "scope": "x"})
    node.put(a, b, "Delegates_To", {"delegate_key_id": b, "scope": "x"})
    edges = graph(node, a, 3)["edges"]
    assert [(e["scope"], e["evidence_refs"]) for e in edges] == [(scope, refs)]


def test_graph_annotations_by_the_issuer_only(node):
    a, b, c = node.key("a"), node.key("b"), node.key("c")
    node.grant(a, b, ["s"], asserted_at="2026-03-05T00:00:00Z")
    node.put(a, b, "recants", {"n": 1}, asserted_at="2026-03-01T00:00:00Z")
    node.put(a, b, "withdraws", {"n": 2}, asserted_at="2026-03-03T00:00:00Z")
    node.put(c, b, "withdraws", {"n": 3}, asserted_at="2026-03-04T00:00:00Z")
    (edge,) = graph(node, a, 1)["edges"]
    assert edge["withdrawn_by"] == {"key_id": a, "withdrawn_at": "2026-03-03T00:00:00Z", "kind": "withdraws"}
    assert list(edge) == ["from_key", "to_key", "scope", "granted_at", "evidence_refs", "withdrawn_by", "depth"]


# ---- scoped reachability -------------------------------------------------------------------------

def test_reachability(node):
    a, b, c, d = node.key("a"), node.key("b"), node.key("c"), node.key("d")
    node.grant(a, b, ["s", "t"])
    node.grant(b, c, ["s"])
    node.grant(c, d, ["s", "t"], sub_delegation=None)  # widens: not followed
    cases = [(a, b, "s", 1, True), (a, b, "t", 1, True), (a, b, "S", 1, False), (a, c, "s", 1, False),
             (a, c, "s", 2, True), (a, c, "t", 2, False), (a, d, "s", 16, False), (a, a, "s", 16, False),
             (a, b, "s", 0, False), (a, a, "s", 0, False), (c, d, "t", 1, True), ("", "", "", 3, False)]
    for issuer, target, scope, depth, want in cases:
        assert node.e.reachable_under_scope(issuer, target, scope, depth) is want, (issuer, target, scope, depth)
    with pytest.raises(OverflowError):
        node.e.reachable_under_scope(a, b, "s", -1)
    # Retraction by the issuer cuts; expiry cuts; revocation of a key on the path cuts.
    node.put(a, b, "recants", {"n": 1}, asserted_at="2025-01-01T00:00:00Z")
    assert not node.e.reachable_under_scope(a, b, "s", 1)
    x, y, z = node.key("x"), node.key("y"), node.key("z")
    node.grant(x, y, ["s"], asserted_at="2025-06-01T00:00:00Z", expires_at="2026-01-01T00:00:00Z")
    assert not node.e.reachable_under_scope(x, y, "s", 1)
    node.grant(x, z, ["s"])
    node.grant(z, y, ["s"])
    assert node.e.reachable_under_scope(x, y, "s", 2)
    node.revoke_key(z)
    assert not node.e.reachable_under_scope(x, y, "s", 2)
    assert not node.e.reachable_under_scope(x, z, "s", 1)


def test_sixteen_deep_chain_and_cycles(node):
    keys = [node.key(f"k{i}") for i in range(18)]
    for i in range(17):
        node.grant(keys[i], keys[i + 1], ["s"])
    node.grant(keys[17], keys[0], ["s"])
    assert node.e.reachable_under_scope(keys[0], keys[16], "s", 100)
    assert not node.e.reachable_under_scope(keys[0], keys[17], "s", 100)
    assert node.e.reachable_under_scope(keys[2], keys[0], "s", 16)  # around the cycle: 16 grants
    assert not node.e.reachable_under_scope(keys[1], keys[0], "s", 16)  # 17 grants
    assert len(graph(node, keys[0], 100)["edges"]) == 16


# ---- owner binding and the inbound list ----------------------------------------------------------

def test_owner_binding_queries(node):
    agent = node.key("agent")
    user2 = node.key("user2", "agent, user")
    assert node.e.is_owner_bound_json(agent) == "false"
    node.e.owner_bind(agent, ["infra:relay"])
    node.grant(user2, agent, ["x"], sub_delegation=None)
    node.grant(user2, agent, ["y"], sub_delegation=None)
    assert node.e.is_owner_bound_json(agent) == "true"
    assert json.loads(node.e.owner_bindings_of_json(agent)) == sorted([node.me, user2])
    assert json.loads(node.e.owner_binding_chain_json(agent)) == [min(node.me, user2), agent]
    assert json.loads(node.e.owner_binding_chain_json(user2)) == [user2]
    assert json.loads(node.e.owner_bindings_of_json(user2)) == [user2]
    for nothing in (unique("nobody"), ""):
        assert (node.e.is_owner_bound_json(nothing), node.e.owner_bindings_of_json(nothing),
                node.e.owner_binding_chain_json(nothing)) == ("false", "[]", "[]")
    # An expired grant and a non-user granter do not count; a revoked granter drops out.
    late, plain = node.key("late"), node.key("plain")
    node.grant(user2, late, ["x"], asserted_at="2025-06-01T00:00:00Z", expires_at="2026-01-01T00:00:00Z")
    node.grant(plain, late, ["x"])
    assert node.e.is_owner_bound_json(late) == "false"
    node.revoke_key(user2)
    assert json.loads(node.e.owner_bindings_of_json(agent)) == [node.me]
    assert node.e.owner_bindings_of_json(user2) == "[]"


def test_inbound_delegations(node):
    d, a = node.key("d"), node.key("a")
    older = node.grant(a, d, ["s"], asserted_at="2025-03-01T00:00:00Z", expires_at="2025-03-02T00:00:00Z")
    newer = node.e.grant_delegation(d, ["s"], False)
    node.put(a, d, "withdraws", {"n": 1})
    node.put(a, d, "vouches_for", {"n": 1})
    node.put(d, a, "delegates_to", {"scope": "s"})
    rows = json.loads(node.e.delegations_to_json(d))
    assert [r["attestation_id"] for r in rows] == [newer, older]
    assert all("tier" not in r for r in rows)
    assert node.e.delegations_to_json(unique("nobody")) == "[]" and node.e.delegations_to_json("") == "[]"
