"""Community moderation through the engine, on both backends: the moderator and duty-holder reads,
the moderation admission of `scores` rows on moderation and reconsideration dimensions, and the
appointment, removal and filing ceremonies round-tripping through the readers."""
import hashlib
import json

import pytest

import quarn_dizoziz as q
from delegation_support import NEEDS_SIGNER, unique
from groups_support import GroupNode

CONTENT = hashlib.sha256(b"reported content").hexdigest()


@pytest.fixture
def node(backend_dsn, tmp_path):
    n = GroupNode(backend_dsn, tmp_path)
    n.register(n.me, "user")
    yield n
    n.close()


def moderators(node, community, duty="moderate"):
    return json.loads(node.e.moderators_of_json(community, duty))


def named(node, key, community, duty="moderate"):
    return json.loads(node.e.is_named_moderator_json(key, community, duty))


def scores(node, by, dimension, community=None, subjects=(), about=None):
    envelope = {"dimension": dimension, "kind": "scores"}
    if community is not None:
        envelope["community_id"] = community
    return node.put_scores(by, about or by, envelope, list(subjects))


def test_moderators_and_duty_holders_follow_live_grants(node):
    root, svc = node.key("root", "user"), node.key("svc", "service")
    chain = [node.key(f"k{i}", "user") for i in range(6)]
    c = node.community(node.key("c"), [(root, "founder"), (svc, "founder"), (node.key("m"), "member")],
                       "founder_only")
    prev = root
    for k in chain:
        node.grant(prev, k, ["moderate"])
        prev = k
    narrow = node.key("narrow", "user")
    node.grant(root, narrow, ["moderate", "review"], sub_delegation=False)
    node.grant(narrow, node.key("dead-end", "user"), ["moderate"])
    expired = node.key("expired", "user")
    node.grant(root, expired, ["moderate"], expires_at="2026-01-02T00:00:00Z")
    cut = node.key("cut", "user")
    node.grant(root, cut, ["moderate"])
    node.put(root, cut, "withdraws", {"kind": "withdraws"})
    node.grant(svc, node.key("via-svc", "user"), ["moderate"])

    expected = sorted([root, narrow] + chain[:5])
    assert moderators(node, c) == expected
    assert node.e.moderators_of_json(c, "moderate") == json.dumps(expected, separators=(",", ":"))
    assert moderators(node, c, "review") == sorted([root, narrow])
    assert moderators(node, c, "takedown") == [root]
    for key in [root, svc, narrow, expired, cut] + chain:
        assert named(node, key, c) == (key in expected), key
    assert node.e.duty_holders_for_community_json(c, "anything") == json.dumps([root], separators=(",", ":"))
    unknown = unique("nowhere")
    assert moderators(node, unknown) == [] and named(node, root, unknown) is False
    assert node.e.duty_holders_for_community_json("", "moderate") == "[]"


def test_duty_holders_for_content(node):
    root, s1, s2 = node.key("root", "user"), node.key("s1"), node.key("s2")
    c = node.community(node.key("c"), [root])
    node.put_scores(s1, s1, {"dimension": "quality:v1", "evidence_refs": [CONTENT]}, [s1, s2])
    both = json.loads(node.e.duty_holders_for_content_json(CONTENT, c, "review"))
    assert both == sorted({root, s1, s2})
    assert json.loads(node.e.duty_holders_for_content_json(CONTENT, "", "moderate")) == sorted([s1, s2])
    for bad in (CONTENT.upper(), CONTENT[:63], CONTENT + "0", ""):
        assert json.loads(node.e.duty_holders_for_content_json(bad, c, "moderate")) == [root]
        assert node.e.duty_holders_for_content_json(bad, "", "moderate") == "[]"


@pytest.mark.parametrize("dimension, grant_scope, admitted", [
    ("moderation:spam:v1", None, False),           # neither subject nor holder
    ("moderation:spam:v1", ["moderate"], True),    # a holder's direct delegate
    ("reconsideration:spam:v1", ["moderate"], False),
    ("reconsideration:spam:v1", ["review"], True),
    (" moderation:spam:v1", None, False),          # the prefix is read on the trimmed dimension
    ("Moderation:spam:v1", None, True),            # no moderation dimension: no duty asked
    ("moderationspam:v1", None, True),
])
def test_moderation_rows_are_admitted_by_duty(node, dimension, grant_scope, admitted):
    root, signer = node.key("root", "user"), node.key("signer", "user")
    c = node.community(node.key("c"), [root])
    if grant_scope:
        node.grant(root, signer, grant_scope)
    if admitted:
        scores(node, signer, dimension, community=c)
    else:
        with pytest.raises(ValueError) as info:
            scores(node, signer, dimension, community=c)
        assert str(info.value) == "federation_delegated_scope_unauthorized"
    stored = [r for r in node.by(signer) if r["attestation_type"] == "scores"]
    assert len(stored) == (1 if admitted else 0)


def test_a_subject_signer_and_a_root_are_admitted_as_themselves(node):
    root, subject, other = node.key("root", "user"), node.key("subject"), node.key("other")
    c = node.community(node.key("c"), [root])
    scores(node, subject, "moderation:spam:v1", subjects=[subject])
    scores(node, root, "reconsideration:x:v1", community=c)
    with pytest.raises(ValueError):
        scores(node, other, "moderation:spam:v1", community=1)  # a number names no community
    removed = node.key("removed", "user")
    c2 = node.community(node.key("c2"), [(removed, "founder")], "founder_only")
    node.remove("community", c2, removed, "2026-01-02T00:00:00Z")
    with pytest.raises(ValueError):
        scores(node, removed, "moderation:spam:v1", community=c2)  # a removed founder is no root


def test_ceremonies_round_trip_through_the_readers(node):
    root = node.key("root", "user")
    c = node.community(node.key("c"), [(root, "founder")], "founder_only")
    node.grant(root, node.me, ["moderate"])  # the engine's key is the root's delegate
    moderator = node.key("moderator", "user")
    appointed = node.e.add_moderator(c, moderator, "moderate")
    takedown = node.e.add_moderator(unique("ignored"), moderator, "takedown")
    row = next(r for r in node.by(node.me) if r["attestation_id"] == appointed)
    assert row["attestation_envelope"] == {"delegate_key_id": moderator, "dimension": "self:delegates_to:v1",
                                           "kind": "delegates_to", "scope": ["moderate"], "sub_delegation": True}
    assert row["scrub_signature_pqc"]
    assert moderators(node, c) == sorted([root, node.me, moderator])
    assert named(node, moderator, c, "takedown") is False  # the engine's key holds only "moderate"

    filed = node.e.file_moderation(CONTENT, c, "takedown", "spam")
    filing = next(r for r in node.by(node.me) if r["attestation_id"] == filed)
    assert filing["attestation_type"] == "scores" and filing["scrub_signature_pqc"]
    assert filing["attestation_envelope"] == {"community_id": c, "confidence": 0.9, "content_sha256": CONTENT,
                                              "dimension": "moderation:spam:v1", "kind": "scores", "score": 1.0}
    with pytest.raises(ValueError) as info:
        node.e.file_moderation(CONTENT, c, "moderate", "self_harm")
    assert str(info.value) == "federation_dimension_rejected"
    with pytest.raises(ValueError) as info:
        node.e.file_moderation(CONTENT, unique("unknown"), "moderate", "spam")
    assert str(info.value) == "federation_delegated_scope_unauthorized"

    removed = node.e.remove_moderator("", appointed, moderator, "")
    assert next(r for r in node.by(node.me) if r["attestation_id"] == removed)["attestation_type"] == "withdraws"
    assert moderator not in moderators(node, c) and moderator not in moderators(node, c, "takedown")
    assert takedown
    assert node.e.remove_moderator(c, appointed, moderator, "moderate") == removed


def test_ceremonies_refuse_an_engine_without_its_post_quantum_half(backend_dsn, tmp_path):
    n = GroupNode(backend_dsn, tmp_path, pqc=False)
    try:
        calls = [lambda: n.e.add_moderator("c", "m", "moderate"),
                 lambda: n.e.remove_moderator("c", "00000000-0000-4000-8000-000000000000", "m", "moderate"),
                 lambda: n.e.file_moderation(CONTENT, "c", "moderate", "spam")]
        for call in calls:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == NEEDS_SIGNER
        assert n.by(n.me) == []
    finally:
        n.close()


@pytest.mark.parametrize("method, args", [
    ("moderators_of_json", ("c", None)),
    ("is_named_moderator_json", ("k", "c", None)),
    ("duty_holders_for_content_json", (CONTENT, "c", None)),
    ("duty_holders_for_community_json", ("c", None)),
    ("add_moderator", ("c", "m", None)),
    ("remove_moderator", ("c", "t", "m", None)),
    ("file_moderation", (CONTENT, "c", None, "spam")),
])
def test_duty_none_is_a_type_error_before_any_work(node, method, args):
    with pytest.raises(TypeError):
        getattr(node.e, method)(*args)
    assert [r for r in node.by(node.me) if r["attestation_type"] != "delegates_to"] == []


def test_closed_engine_is_reported_first(node):
    node.e.close()
    with pytest.raises(q.EngineClosed):
        node.e.moderators_of_json("c", "moderate")
    with pytest.raises(q.EngineClosed):
        node.e.is_named_moderator_json("k", "c", "moderate")
