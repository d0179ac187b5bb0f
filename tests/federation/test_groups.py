"""Families and communities through the engine, on both backends: registration and lookup in their
JSON forms, roster listings and adds, the membership-removal listings, and the active views that
subtract the removals in effect."""
import json
from datetime import datetime, timedelta, timezone

import pytest

import quarn_dizoziz as q
from delegation_support import unique
from groups_support import GroupNode, family_payload


@pytest.fixture
def node(backend_dsn, tmp_path):
    n = GroupNode(backend_dsn, tmp_path)
    yield n
    n.close()


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def test_family_round_trip_in_its_json_form(node):
    f, m1, m2 = node.key("f"), node.key("m1"), node.key("m2")
    members = [m1, {"key_id": m2, "joined_at": "2026-02-01T01:00:00.250+01:00", "role": "elder"},
               {"key_id": m1, "joined_at": "2026-02-02T00:00:00Z", "role": None}]
    assert node.e.put_family_json(family_payload(f, members)) is None
    text = node.e.lookup_family_json(f)
    stored = json.loads(text)
    assert list(stored) == ["family_key_id", "family_name", "members", "founded_at", "consensus_protocol",
                            "consensus_protocol_entrenched", "dizoziz_row_hash"]
    assert " " not in text.replace("family " + f, "")
    assert stored["members"] == [{"key_id": m1, "joined_at": "2026-02-01T00:00:00Z"},
                                 {"key_id": m2, "joined_at": "2026-02-01T00:00:00.250Z", "role": "elder"},
                                 {"key_id": m1, "joined_at": "2026-02-02T00:00:00Z"}]
    assert stored["founded_at"] == "2026-01-15T10:00:00Z"
    assert stored["consensus_protocol_entrenched"] is False
    assert len(stored["dizoziz_row_hash"]) == 64 and stored["dizoziz_row_hash"] != "supplied"
    assert node.e.lookup_family_json(f.upper()) is None
    assert node.e.lookup_family_json("") is None
    assert [x["family_key_id"] for x in json.loads(node.e.list_families_for_member_json(m1))] == [f]
    assert node.e.list_families_for_member_json(m1.upper()) == "[]"


@pytest.mark.parametrize("change, raised, message", [
    (lambda p: p.pop("dizoziz_row_hash"), ValueError, "family decode: "),
    (lambda p: p.update(consensus_protocol="quorum:3/2"), ValueError, "federation_consensus_protocol_malformed"),
    (lambda p: p.update(consensus_protocol="quorum:1/0"), ValueError, "federation_consensus_protocol_malformed"),
    (lambda p: p.update(consensus_protocol="weighted:"), ValueError, "federation_consensus_protocol_malformed"),
    (lambda p: p.update(consensus_protocol="Majority"), ValueError, "federation_consensus_protocol_malformed"),
    (lambda p: p.update(family_key_id=unique("unregistered")), ValueError, "federation_invalid_argument"),
    (lambda p: p.update(family_name="a\u0000b"), ValueError, "federation_invalid_argument"),
])
def test_put_family_refusals_store_nothing(node, change, raised, message):
    f, m = node.key("f"), node.key("m")
    payload = json.loads(family_payload(f, [m]))
    change(payload)
    with pytest.raises(raised) as info:
        node.e.put_family_json(json.dumps(payload))
    assert str(info.value).startswith(message)
    assert node.e.lookup_family_json(f) is None
    assert node.e.list_families_for_member_json(m) == "[]"


def test_second_registration_fails_and_keeps_the_first(node):
    f, m = node.key("f"), node.key("m")
    node.e.put_family_json(family_payload(f, [m]))
    first = node.e.lookup_family_json(f)
    with pytest.raises(RuntimeError) as info:
        node.e.put_family_json(family_payload(f, [m]))
    assert str(info.value) == "federation_backend"
    assert node.e.lookup_family_json(f) == first


def test_community_roster_add_and_listing(node):
    c, a, b = node.key("c"), node.key("a"), node.key("b")
    node.community(c, [a])
    assert node.e.add_community_member(c, json.dumps({"key_id": b, "joined_at": "2026-03-01T00:00:00Z",
                                                       "role": "mod", "extra": 1})) is True
    assert node.e.add_community_member(c, json.dumps({"key_id": b, "joined_at": "2027-01-01T00:00:00Z"})) is False
    stored = json.loads(node.e.lookup_community_json(c))
    assert list(stored) == ["community_key_id", "community_name", "members", "founded_at", "consensus_protocol",
                            "dizoziz_row_hash"]
    assert stored["members"][-1] == {"key_id": b, "joined_at": "2026-03-01T00:00:00Z", "role": "mod"}
    assert [x["community_key_id"] for x in json.loads(node.e.list_communities_for_member_json(b))] == [c]
    assert node.e.lookup_community_json(unique("none")) is None
    for bad in ('{"key_id": "x"}', '{"key_id": "x", "joined_at": "2026-03-01T00:00:00Z"} x', "[",
                '{"key_id": "x", "key_id": "y", "joined_at": "2026-03-01T00:00:00Z"}'):
        with pytest.raises(ValueError) as info:
            node.e.add_community_member(c, bad)
        assert str(info.value).startswith("CommunityMember decode: ")
    with pytest.raises(ValueError) as info:
        node.e.add_community_member(unique("none"), json.dumps({"key_id": b, "joined_at": "2026-03-01T00:00:00Z"}))
    assert str(info.value) == "federation_invalid_argument"
    assert len(json.loads(node.e.lookup_community_json(c))["members"]) == 2


def test_active_views_subtract_the_removals_in_effect(node):
    f, c = node.key("f"), node.key("c")
    gone, later, stays = node.key("gone"), node.key("later"), node.key("stays")
    node.e.put_family_json(family_payload(f, [gone, later, stays, gone]))
    node.community(c, [gone, later, stays])
    future = iso(datetime.now(timezone.utc) + timedelta(hours=1))
    for kind, group in (("family", f), ("community", c)):
        node.remove(kind, group, gone, "2026-03-01T00:00:00Z", removed_at="2099-01-01T00:00:00Z", reason="left",
                    witnesses=["w1", "w2"])
        node.remove(kind, group, later, future, removed_at="2026-01-01T00:00:00Z")
    for members in (node.e.active_family_members_json(f), node.e.active_community_members_json(c)):
        assert [m["key_id"] for m in json.loads(members)] == [later, stays]
    assert json.loads(node.e.active_family_members_json(f))[0] == {"key_id": later,
                                                                    "joined_at": "2026-02-01T00:00:00Z"}
    assert node.e.list_families_for_member_active_json(gone) == "[]"
    assert node.e.list_communities_for_member_active_json(gone) == "[]"
    assert [x["family_key_id"] for x in json.loads(node.e.list_families_for_member_active_json(later))] == [f]
    assert [x["community_key_id"] for x in json.loads(node.e.list_communities_for_member_active_json(later))] == [c]
    # The plain listings keep the history.
    assert [x["family_key_id"] for x in json.loads(node.e.list_families_for_member_json(gone))] == [f]

    removals = json.loads(node.e.list_family_membership_revocations_for_json(f))
    assert [r["removed_identity_key_id"] for r in removals] == sorted([gone, later])
    first = next(r for r in removals if r["removed_identity_key_id"] == gone)
    assert list(first) == ["family_key_id", "removed_identity_key_id", "removed_at", "effective_at", "reason",
                           "witness_set", "dizoziz_row_hash"]
    assert first["witness_set"] == ["w1", "w2"] and first["reason"] == "left"
    second = next(r for r in removals if r["removed_identity_key_id"] == later)
    assert "reason" not in second and "witness_set" not in second
    community_removals = json.loads(node.e.list_community_membership_revocations_for_json(c))
    assert list(community_removals[0])[0] == "community_key_id"
    assert node.e.list_family_membership_revocations_for_json(unique("none")) == "[]"


@pytest.mark.parametrize("method", ["active_family_members_json", "active_community_members_json"])
def test_active_members_of_an_unknown_group_is_refused(node, method):
    with pytest.raises(ValueError) as info:
        getattr(node.e, method)(unique("none"))
    assert str(info.value) == "federation_invalid_argument"


@pytest.mark.parametrize("method, args", [
    ("put_family_json", (None,)),
    ("lookup_family_json", (1,)),
    ("list_families_for_member_json", (b"k",)),
    ("lookup_community_json", (None,)),
    ("add_community_member", ("c", None)),
    ("list_communities_for_member_json", (None,)),
    ("list_family_membership_revocations_for_json", (None,)),
    ("list_community_membership_revocations_for_json", (None,)),
    ("active_family_members_json", (None,)),
    ("active_community_members_json", (None,)),
    ("list_families_for_member_active_json", (None,)),
    ("list_communities_for_member_active_json", (None,)),
])
def test_argument_types_are_checked_first(node, method, args):
    with pytest.raises(TypeError):
        getattr(node.e, method)(*args)


@pytest.mark.parametrize("method", ["lookup_family_json", "list_families_for_member_json", "lookup_community_json",
                                    "list_communities_for_member_active_json", "active_family_members_json"])
def test_text_holding_nul_is_refused(node, method):
    with pytest.raises(ValueError) as info:
        getattr(node.e, method)("k\u0000x")
    assert str(info.value) == "federation_invalid_argument"


def test_closed_engine_is_reported_first(node):
    node.e.close()
    with pytest.raises(q.EngineClosed):
        node.e.lookup_family_json("f")
    with pytest.raises(q.EngineClosed):
        node.e.active_community_members_json("c")
