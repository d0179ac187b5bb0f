"""The cohort methods on both backends: the cohort word and the JSON arguments, the uniform view of
groups, roster changes with their events, versions of families and communities, and membership
changes under a strict-majority quorum cosigned with real hybrid signatures."""
import json
import threading
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import quarn_dizoziz as q
from step_failure import refuse, reread_schema
from cohorts_support import T0, CohortNode, Signer, b64decode, new_community, new_family, signatures
from delegation_support import jcs, unique
from groups_support import family_payload


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    s = Signer(tmp_path_factory.mktemp("cohort-signer"))
    yield s
    s.close()


@pytest.fixture
def node(fresh_db, tmp_path, signer):
    n = CohortNode(fresh_db, tmp_path, signer)
    yield n
    n.close()


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def now():
    return datetime.now(timezone.utc)


def member_json(key_id, joined_at=T0, role=None):
    m = {"key_id": key_id, "joined_at": joined_at}
    if role is not None:
        m["role"] = role
    return json.dumps(m)


def spec(effective_at, **extra):
    return json.dumps({"effective_at": effective_at, **extra})


def refused(call, exc=ValueError):
    with pytest.raises(exc) as info:
        call()
    return str(info.value)


# ---- the cohort word and the JSON arguments ---------------------------------------------------------

ALL_METHODS = [
    lambda e, c: e.cohort_active_members_json(c, "g"),
    lambda e, c: e.cohort_active_member_keys_json(c, "g"),
    lambda e, c: e.cohort_lookup_group_json(c, "g"),
    lambda e, c: e.cohort_groups_of_json(c, "g"),
    lambda e, c: e.cohort_add_member(c, "g", "not json"),
    lambda e, c: e.cohort_revoke_member(c, "g", "m", "not json"),
    lambda e, c: e.cohort_swap_member(c, "g", "m", "not json", "not json"),
    lambda e, c: e.cohort_supersede_group(c, "not json", "not json"),
    lambda e, c: e.cohort_group_history(c, "g"),
    lambda e, c: e.cohort_group_at(c, "g", 1),
    lambda e, c: e.cohort_build_membership_change_envelope(c, "g", "not json", False),
    lambda e, c: e.cohort_verify_membership_quorum(c, "g", "not json", "not json"),
    lambda e, c: e.cohort_supersede_group_with_quorum(c, "not json", "not json", "not json"),
]


# The word is shown exactly as passed: the empty word leaves two blanks before the parenthesis.
@pytest.mark.parametrize("word, shown", [("Family", "Family"), ("", ""), ("self ", "self "),
                                         ("communit", "communit"), ('a"b\\', 'a"b\\')])
def test_the_cohort_word_is_read_first_and_exactly(node, word, shown):
    expected = f"unknown cohort {shown} (expected one of: self | family | community)"
    for call in ALL_METHODS:
        assert refused(lambda: call(node.e, word)) == expected


def test_argument_conversion_then_the_guard_then_the_word(node):
    node.e.close()
    assert refused(lambda: node.e.cohort_group_at("family", "g", -1), OverflowError)
    with pytest.raises(q.EngineClosed):
        node.e.cohort_lookup_group_json("Family", "g")


@pytest.mark.parametrize("version, exc, message", [
    (-1, OverflowError, None),
    (2 ** 32, OverflowError, "out of range integral type conversion attempted"),
])
def test_version_outside_unsigned_32_bits(node, version, exc, message):
    text = refused(lambda: node.e.cohort_group_at("family", "g", version), exc)
    if message:
        assert text == message


def test_arguments_by_keyword_and_the_largest_version(node):
    f = node.family([node.member()])
    by_position = node.e.cohort_lookup_group_json("family", f)
    assert node.e.cohort_lookup_group_json(group_key_id=f, cohort="family") == by_position
    assert node.e.cohort_group_at("family", f, 4294967295) is None
    assert refused(lambda: node.e.cohort_build_membership_change_envelope("family", f, "[]", 1), TypeError)


MEMBER_CASES = [
    ('["k"]', "invalid length 1, expected struct RosterMember with 3 elements"),
    (f'["k", "{T0}", null, 4]', "trailing characters"),
    ('{"key_id": "k"}', "missing field `joined_at`"),
    ("{}", "missing field `key_id`"),
    (f'{{"key_id": "k", "key_id": "j", "joined_at": "{T0}"}}', "duplicate field `key_id`"),
    ('{"key_id": "k", "joined_at": "2026-02-01T00:00:00"}', "premature end of input"),
    ('{"key_id": "k", "joined_at": "2026-02-01T00:00:00+24:00"}', "input is out of range"),
    ('{"key_id": "k", "joined_at": 5}', "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"),
    ("7", "invalid type: integer `7`, expected struct RosterMember"),
    ("", "EOF while parsing a value"),
    (f'{{"key_id": "k", "joined_at": "{T0}"}} x', "trailing characters"),
]


@pytest.mark.parametrize("text, reason", MEMBER_CASES)
def test_member_json_refused_before_any_write(node, text, reason):
    f = node.family([node.member()])
    before = node.e.cohort_active_members_json("family", f)
    for prefix, call in [("cohort_add_member member JSON: ", lambda: node.e.cohort_add_member("family", f, text)),
                         ("cohort_swap_member in_member JSON: ",
                          lambda: node.e.cohort_swap_member("family", f, "x", text, "not json either"))]:
        message = refused(call)
        assert message.startswith(prefix + reason + " at line "), message
    assert node.e.cohort_active_members_json("family", f) == before


@pytest.mark.parametrize("text, reason", [
    ('{"effective_at": "2026-02-01T00:00:00Z", "witness_set": null}', "invalid type: null, expected a sequence"),
    ("{}", "missing field `effective_at`"),
    ("[]", "invalid length 0, expected struct RevokeSpec with 3 elements"),
    ('{"effective_at": "2026-02-01T00:00:00Z", "witness_set": [1]}', "invalid type: integer `1`, expected a string"),
])
def test_revoke_spec_refused(node, text, reason):
    m = node.member()
    f = node.family([m])
    for call in [lambda: node.e.cohort_revoke_member("family", f, m.id, text),
                 lambda: node.e.cohort_swap_member("family", f, m.id, member_json("n"), text)]:
        assert refused(call).startswith("revoke_spec_json: " + reason)
    assert json.loads(node.e.cohort_active_members_json("family", f))[0]["key_id"] == m.id


def test_roster_member_reading_and_writing(node):
    f = node.family([node.member()])
    ids = [node.key("x") for _ in range(4)]
    forms = [json.dumps([ids[0], "2026-02-01 01:00:00.25 UTC"]),
             json.dumps({"key_id": ids[1], "joined_at": "2026-02-01t02:00:00.000250+02:00", "role": None}),
             json.dumps({"key_id": ids[2], "joined_at": "2026-02-01T00:00:00z", "role": "elder", "extra": [[{}]]}),
             json.dumps({"key_id": ids[3], "joined_at": "2026-02-01T00:00:00\u22120130"})]
    for text in forms:
        assert node.e.cohort_add_member("family", f, text) is True
    text = node.e.cohort_active_members_json("family", f)
    assert " " not in text
    assert json.loads(text)[1:] == [
        {"key_id": ids[0], "joined_at": "2026-02-01T01:00:00.250Z"},
        {"key_id": ids[1], "joined_at": "2026-02-01T00:00:00.000250Z"},
        {"key_id": ids[2], "joined_at": "2026-02-01T00:00:00Z", "role": "elder"},
        {"key_id": ids[3], "joined_at": "2026-02-01T01:30:00Z"},
    ]


def test_nul_in_a_key_id_is_refused_alike(node):
    m = node.member()
    f = node.family([m])
    for call in [lambda: node.e.cohort_lookup_group_json("family", f + "\u0000x"),
                 lambda: node.e.cohort_add_member("family", f, member_json("k\u0000x")),
                 lambda: node.e.cohort_revoke_member("family", f, m.id + "\u0000", spec(T0)),
                 lambda: node.e.cohort_group_history("family", f + "\u0000"),
                 lambda: node.e.cohort_supersede_group("family", new_family(f, ["a\u0000"], "quorum:1/1"))]:
        assert refused(call) == "federation_invalid_argument"
    assert len(node.history("family", f)) == 1


# ---- the view --------------------------------------------------------------------------------------

def test_lookup_group_in_each_cohort(node):
    m = node.member()
    f = node.family([m])
    c = node.community(node.key("com"), [m.id], "quorum:1/1")
    assert json.loads(node.e.cohort_lookup_group_json("family", f)) == {
        "cohort": "family", "group_key_id": f, "name": "family " + f, "consensus_protocol": "quorum:1/1",
        "founded_at": "2026-01-15T10:00:00Z"}
    assert json.loads(node.e.cohort_lookup_group_json("community", c))["name"] == "c"
    assert node.e.cohort_lookup_group_json("self", m.id) == '{"cohort":"self","group_key_id":"%s"}' % m.id
    assert node.e.cohort_lookup_group_json("self", unique("nokey")) is None
    assert node.e.cohort_lookup_group_json("family", unique("nofamily")) is None
    assert node.e.cohort_groups_of_json("family", unique("stranger")) == "[]"


def test_active_roster_and_groups_of_follow_removals_in_effect(node):
    a, b, c = node.member(), node.member(), node.member()
    f = node.family([a, b, c])
    node.e.cohort_revoke_member("family", f, b.id, spec(iso(now() - timedelta(seconds=1))))
    node.e.cohort_revoke_member("family", f, c.id, spec(iso(now() + timedelta(days=1))))
    assert [m["key_id"] for m in json.loads(node.e.cohort_active_members_json("family", f))] == [a.id, c.id]
    assert json.loads(node.e.cohort_groups_of_json("family", b.id)) == []
    assert [g["group_key_id"] for g in json.loads(node.e.cohort_groups_of_json("family", c.id))] == [f]
    keys = json.loads(node.e.cohort_active_member_keys_json("family", f))
    assert [k["key_id"] for k in keys] == [a.id, c.id]
    assert keys[0]["pubkey_ed25519_base64"] == a.ed_pub


def test_active_member_keys_refuse_a_broken_roster(node):
    a, b = node.member(), node.member()
    f = node.family([a, unique("unregistered"), b])
    assert refused(lambda: node.e.cohort_active_member_keys_json("family", f)) == "federation_invalid_argument"
    assert refused(lambda: node.e.cohort_active_members_json("family", unique("none"))) == \
        "federation_invalid_argument"


def test_self_cohort_members_and_groups_are_live_occurrences(node):
    identity, o1, o2 = node.key("id"), node.key("occ1"), node.key("occ2")
    for occ, device in [(o2, "phone"), (o1, "laptop")]:
        node.e.put_identity_occurrence_json(json.dumps({
            "identity_key_id": identity, "occurrence_key_id": occ, "device_class": device,
            "asserted_at": "2026-01-01T00:00:00Z", "dizoziz_row_hash": ""}))
    members = json.loads(node.e.cohort_active_members_json("self", identity))
    assert members == sorted([{"key_id": o1, "joined_at": "2026-01-01T00:00:00Z", "role": "laptop"},
                              {"key_id": o2, "joined_at": "2026-01-01T00:00:00Z", "role": "phone"}],
                             key=lambda m: m["key_id"].encode())
    assert json.loads(node.e.cohort_groups_of_json("self", o1)) == [{"cohort": "self", "group_key_id": identity}]
    assert node.e.cohort_revoke_member("self", identity, o1, spec(iso(now() - timedelta(seconds=1)))) is None
    assert [m["key_id"] for m in json.loads(node.e.cohort_active_members_json("self", identity))] == [o2]
    # A revoked occurrence no longer speaks for its identity.
    assert node.e.cohort_groups_of_json("self", o1) == "[]"
    assert node.e.cohort_groups_of_json("self", identity) == "[]"


# ---- roster changes --------------------------------------------------------------------------------

def events(node, group):
    return node.sql(f"SELECT event_id, kind, detail FROM {node.table('hard_case_events')} "
                    "WHERE target_key_id = $1 ORDER BY event_id", group)


@pytest.mark.parametrize("cohort", ["family", "community"])
def test_add_revoke_and_swap_with_their_events(node, cohort):
    a, b, d = node.member(), node.member(), node.member()
    g = node.family([a]) if cohort == "family" else node.community(node.key("com"), [a.id], "quorum:1/1")
    assert node.e.cohort_add_member(cohort, g, member_json(b.id, role="guest")) is True
    assert node.e.cohort_add_member(cohort, g, member_json(b.id)) is False
    added = events(node, g)
    assert len(added) == 1 and added[0][0].startswith(f"family_membership_change:{g}:{b.id}:")
    assert added[0][1] == f"{cohort}_membership_change" and json.loads(added[0][2])["change_kind"] == "added"

    effective = iso(now() - timedelta(seconds=5))
    assert node.e.cohort_swap_member(cohort, g, b.id, member_json(d.id), spec(effective, reason="left")) is True
    assert [m["key_id"] for m in json.loads(node.e.cohort_active_members_json(cohort, g))] == [a.id, d.id]
    kinds = sorted(json.loads(e[2])["change_kind"] for e in events(node, g))
    assert kinds == ["added", "added", "removed"]
    # A second revocation of the same key fails, and the swap adds nothing after it.
    assert refused(lambda: node.e.cohort_revoke_member(cohort, g, b.id, spec(effective)), RuntimeError) == \
        "federation_backend"
    e = node.member()
    assert refused(lambda: node.e.cohort_swap_member(cohort, g, b.id, member_json(e.id), spec(effective)),
                   RuntimeError) == "federation_backend"
    assert e.id not in node.e.cohort_active_members_json(cohort, g)
    # A swap whose incoming member is the outgoing one revokes it and answers False.
    assert node.e.cohort_swap_member(cohort, g, d.id, member_json(d.id), spec(effective)) is False


def test_self_cohort_refuses_add_and_swap_before_any_write(node):
    identity, occ = node.key("id"), node.key("occ")
    assert refused(lambda: node.e.cohort_add_member("self", identity, member_json(occ))) == \
        "federation_invalid_argument"
    assert refused(lambda: node.e.cohort_swap_member("self", identity, occ, member_json(occ), spec(T0))) == \
        "federation_invalid_argument"
    assert node.sql(f"SELECT count(*) FROM {node.table('federation_identity_occurrence_revocations')}") == [("0",)]


def test_future_removal_keeps_the_member_until_then(node):
    a, b = node.member(), node.member()
    f = node.family([a, b])
    later = now() + timedelta(days=1)
    node.e.cohort_revoke_member("family", f, b.id, spec(iso(later)))
    assert b.id in node.e.cohort_active_members_json("family", f)
    ids = [row[0] for row in events(node, f)]
    assert ids == [f"family_membership_change:removed:{f}:{b.id}:{int(later.timestamp())}"]
    c = node.community(node.key("com"), [a.id, b.id], "quorum:2/2")
    assert refused(lambda: node.e.cohort_revoke_member("community", c, b.id, spec(iso(later)))) == \
        "federation_invalid_argument"


# ---- versions ---------------------------------------------------------------------------------------

def test_version_chain_of_a_family(node):
    a, b = node.member(), node.member()
    f = node.family([a])
    chain = node.history("family", f)
    assert len(chain) == 1 and chain[0]["version"] == 1 and chain[0]["is_current"] is True
    assert "authorization" not in chain[0] and "superseded_at" not in chain[0]
    first = json.loads(node.e.lookup_family_json(f))

    assert node.e.cohort_supersede_group("family", new_family(f, [a.id, b.id], "quorum:2/2")) == 2
    assert node.e.cohort_supersede_group("family", new_family(f, [b.id], "quorum:1/1"), "") == 3
    assert node.e.cohort_supersede_group("family", new_family(f, [b.id], "quorum:1/1"), "null") == 4
    assert node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1"),
                                         '{ "b" : 1.50, "a" : [1e2, "x"] }') == 5
    chain = node.history("family", f)
    assert [v["version"] for v in chain] == [1, 2, 3, 4, 5]
    assert [v["is_current"] for v in chain] == [False, False, False, False, True]
    assert chain[0]["snapshot"] == first and "authorization" not in chain[0] and "authorization" not in chain[1]
    assert chain[2]["authorization"] is None and "authorization" in chain[2]
    text = node.e.cohort_group_at("family", f, 4)
    assert '"authorization":{"a":[1e2,"x"],"b":1.50}' in text
    assert chain[4]["snapshot"]["members"] == [{"key_id": a.id, "joined_at": T0}]
    assert chain[4]["snapshot"]["dizoziz_row_hash"] != "x"
    assert json.loads(node.e.lookup_family_json(f))["dizoziz_row_hash"] == chain[4]["snapshot"]["dizoziz_row_hash"]
    for v in chain[:4]:
        assert v["superseded_at"].endswith("Z")
    assert json.loads(node.e.cohort_group_at("family", f, 5))["is_current"] is True
    assert json.loads(node.e.cohort_group_at("family", f, 1))["snapshot"] == first
    assert node.e.cohort_group_at("family", f, 0) is None and node.e.cohort_group_at("family", f, 6) is None
    assert node.e.cohort_group_history("family", unique("none")) == "[]"
    assert node.e.cohort_group_at("family", unique("none"), 1) is None


def test_community_versions_keep_the_policy(node):
    a = node.member()
    c = node.community(node.key("com"), [a.id], "quorum:1/1")
    policy = {"z": {"n": 10}, "a": True}
    assert node.e.cohort_supersede_group("community", new_community(c, [a.id], "quorum:1/1", policy)) == 2
    chain = node.history("community", c)
    assert "policy_blob" not in chain[0]["snapshot"]
    assert chain[1]["snapshot"]["policy_blob"] == policy


@pytest.mark.parametrize("cohort, group, authorization, exc, message", [
    ("self", "new", None, ValueError, "cohort_supersede_group: the `self` cohort is not versioned"),
    ("self", "new", "{", ValueError, "authorization_json: EOF while parsing an object"),
    ("family", "new", "  ", ValueError, "authorization_json: EOF while parsing a value"),
    ("family", "community", None, ValueError, "supersede family JSON: missing field `family_key_id`"),
    ("family", "family:quorum:2", None, ValueError, "federation_consensus_protocol_malformed"),
    ("family", "family:", None, ValueError, "federation_consensus_protocol_malformed"),
    ("family", "unknown", None, ValueError, "federation_invalid_argument"),
    ("community", "five", None, ValueError,
     "supersede community JSON: invalid length 6, expected struct Community with 7 elements"),
    ("family", "five", None, ValueError, "supersede family JSON: invalid length 6, expected struct Family with 7"),
    ("community", "deep", None, ValueError, "supersede community JSON: recursion limit exceeded"),
])
def test_supersede_refusals_write_nothing(node, cohort, group, authorization, exc, message):
    a = node.member()
    f = node.family([a])
    texts = {
        "new": new_family(f, [a.id], "quorum:1/1"),
        "community": new_community(f, [a.id], "quorum:1/1"),
        "family:quorum:2": new_family(f, [a.id], "quorum:2"),
        "family:": new_family(f, [a.id], ""),
        "unknown": new_family(unique("nofamily"), [a.id], "quorum:1/1"),
        "five": json.dumps([f, "n", [], T0, "quorum:1/1"]),
        "deep": new_community(f, [a.id], "quorum:1/1").replace('"policy_blob": null', '"policy_blob": ' +
                                                                 "[" * 200 + "]" * 200),
    }
    assert refused(lambda: node.e.cohort_supersede_group(cohort, texts[group], authorization), exc).startswith(message)
    assert len(node.history("family", f)) == 1


def test_self_has_no_versions(node):
    m = node.member()
    for call in [lambda: node.e.cohort_group_history("self", m.id), lambda: node.e.cohort_group_at("self", m.id, 1)]:
        assert refused(call) == "federation_invalid_argument"


def test_the_last_version_is_refused_before_any_write(node):
    a = node.member()
    f = node.family([a])
    node.sql(f"UPDATE {node.table('federation_families')} SET version = 2147483646 WHERE family_key_id = $1", f)
    assert node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1")) == 2147483647
    assert refused(lambda: node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1"))) == \
        "federation_invalid_argument"
    assert [v["version"] for v in node.history("family", f)] == [2147483646, 2147483647]


def test_an_unreadable_history_row_fails_the_listing(node):
    a = node.member()
    f = node.family([a])
    node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1"))
    table = node.table("federation_group_versions")
    node.sql(f"UPDATE {table} SET version = -1 WHERE group_key_id = $1", f)
    assert refused(lambda: node.e.cohort_group_history("family", f), RuntimeError) == "federation_backend"
    assert refused(lambda: node.e.cohort_group_at("family", f, 2), RuntimeError) == "federation_backend"
    if node.db.kind == "sqlite":
        node.sql(f"UPDATE {table} SET version = 1, superseded_at = 'yesterday' WHERE group_key_id = $1", f)
        assert refused(lambda: node.e.cohort_group_history("family", f), RuntimeError) == "federation_backend"


def chain_of_entries(node, cohort, group, versions):
    """The history page as cohort_group_at reads each entry, one by one."""
    return "[" + ",".join(node.e.cohort_group_at(cohort, group, v) for v in versions) + "]"


# Stored texts in other forms than the writers' (raw rows): keys out of order and repeated, white
# space, escapes, numbers, a null authorization; each page entry is the entry the listing reads.
STORED_FORMS = [
    ("writer", None),
    ("spaced", ' { "b" : [ 1 , -0 , 2.50e1 ] , "a" : null } '),
    ("repeated", '{"z":1,"a":{"y":[{"d":1,"c":2}],"x":"\\u00e9\\"\\/"},"z":2}'),
    ("null", "null"),
]


@pytest.mark.parametrize("form, authorization", STORED_FORMS, ids=[f[0] for f in STORED_FORMS])
@pytest.mark.parametrize("cohort", ["family", "community"])
def test_history_page_is_the_listing_entries(node, cohort, form, authorization):
    a, b = node.member(), node.member()
    if cohort == "family":
        g = node.family([a])
        write = lambda ids: new_family(g, ids, "majority")
    else:
        g = node.community(node.key("com"), [a.id], "majority")
        write = lambda ids: new_community(g, ids, "majority", {"z": [1, {"b": 2, "a": "\u00e9"}], "a": 1})
    assert node.e.cohort_supersede_group(cohort, write([a.id, b.id]), '{"b":1,"a":[2]}') == 2
    assert node.e.cohort_supersede_group(cohort, write([b.id])) == 3
    assert node.e.cohort_supersede_group(cohort, write([a.id]), "null") == 4
    table = node.table("federation_group_versions")
    if authorization is not None:
        node.sql(f"UPDATE {table} SET change_authorization = $1 WHERE group_key_id = $2 AND version = 1",
                 authorization, g)
        snapshot = json.dumps(json.loads(node.e.cohort_group_at(cohort, g, 2))["snapshot"], indent=1)
        node.sql(f"UPDATE {table} SET snapshot = $1 WHERE group_key_id = $2 AND version = 2", snapshot, g)
    page = node.e.cohort_group_history(cohort, g)
    assert page == chain_of_entries(node, cohort, g, [1, 2, 3, 4])
    chain = json.loads(page)
    assert ["authorization" in v for v in chain] == [True, False, True, False]
    assert chain[2]["authorization"] is None and chain[3]["is_current"] is True and "superseded_at" not in chain[3]


# A stored text that does not read fails the page as it fails the listing.
@pytest.mark.parametrize("column", ["snapshot", "change_authorization"])
def test_history_page_fails_as_the_listing_does(node, column):
    # Deeper than the reader reads, though the column takes it.
    text = "[" * 200 + "]" * 200
    a = node.member()
    f = node.family([a])
    node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1"), "{}")
    node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1"))
    node.sql(f"UPDATE {node.table('federation_group_versions')} SET {column} = $1 WHERE group_key_id = $2 "
             "AND version = 1", text, f)
    assert refused(lambda: node.e.cohort_group_at("family", f, 3), RuntimeError) == "federation_backend"
    assert refused(lambda: node.e.cohort_group_history("family", f), RuntimeError) == "federation_backend"


# A page read again copies an entry it wrote before only for a row that is still the row it read:
# a row changed since is written afresh, and one that no longer reads fails the page.
CHANGED_ROWS = [
    ("snapshot", "snapshot", 2, ' {"z": 1, "a": [true, null], "z": 2} '),
    ("authorization", "change_authorization", 1, '{"c":[1,{"b":2,"a":3}]}'),
    ("authorization_dropped", "change_authorization", 1, None),
    ("time", "superseded_at", 2, "2020-01-02T03:04:05.5+00:00"),
    ("unreadable", "snapshot", 2, "[" * 200 + "]" * 200),
]


@pytest.mark.parametrize("column, version, text", [c[1:] for c in CHANGED_ROWS], ids=[c[0] for c in CHANGED_ROWS])
def test_history_page_read_again_follows_changed_rows(node, column, version, text):
    a, b = node.member(), node.member()
    f = node.family([a])
    node.e.cohort_supersede_group("family", new_family(f, [a.id, b.id], "majority"), '{"b":1,"a":[2]}')
    node.e.cohort_supersede_group("family", new_family(f, [b.id], "majority"))
    first = node.e.cohort_group_history("family", f)
    assert node.e.cohort_group_history("family", f) == first == chain_of_entries(node, "family", f, [1, 2, 3])
    table = node.table("federation_group_versions")
    if text is None:
        node.sql(f"UPDATE {table} SET {column} = NULL WHERE group_key_id = $1 AND version = {version}", f)
    else:
        node.sql(f"UPDATE {table} SET {column} = $1 WHERE group_key_id = $2 AND version = {version}", text, f)
    if column == "snapshot" and text.startswith("["):
        assert refused(lambda: node.e.cohort_group_history("family", f), RuntimeError) == "federation_backend"
        return
    page = node.e.cohort_group_history("family", f)
    assert page != first
    assert page == chain_of_entries(node, "family", f, [1, 2, 3])
    assert node.e.cohort_group_history("family", f) == page


# A page read again while nothing changed is the page read before; the engine's own write, and a
# change by another process that keeps every byte count, each give the page of the rows as they are.
def test_history_page_read_again_follows_writes_of_any_writer(node):
    a, b = node.member(), node.member()
    f = node.family([a])
    node.e.cohort_supersede_group("family", new_family(f, [a.id, b.id], "majority"), '{"b":1,"a":[2]}')
    first = node.e.cohort_group_history("family", f)
    assert node.e.cohort_group_history("family", f) == first == chain_of_entries(node, "family", f, [1, 2])
    node.e.cohort_supersede_group("family", new_family(f, [b.id], "majority"))
    page = node.e.cohort_group_history("family", f)
    assert page == chain_of_entries(node, "family", f, [1, 2, 3]) and page != first
    assert node.e.cohort_group_history("family", f) == page
    table = node.table("federation_group_versions")
    if node.db.kind == "sqlite":
        node.sql(f"UPDATE {table} SET superseded_at = '2020' || substr(superseded_at, 5) WHERE group_key_id = $1 "
                 "AND version = 2", f)
    else:
        node.sql(f"UPDATE {table} SET superseded_at = superseded_at - interval '6 years' WHERE group_key_id = $1 "
                 "AND version = 2", f)
    moved = node.e.cohort_group_history("family", f)
    assert len(moved) == len(page) and moved != page
    assert moved == chain_of_entries(node, "family", f, [1, 2, 3])
    assert json.loads(moved)[1]["superseded_at"].startswith("2020-")


def test_history_page_read_again_follows_a_changed_live_row(node):
    a = node.member()
    f = node.family([a])
    node.e.cohort_supersede_group("family", new_family(f, [a.id], "majority"))
    first = node.e.cohort_group_history("family", f)
    assert node.e.cohort_group_history("family", f) == first
    node.sql(f"UPDATE {node.table('federation_families')} SET family_name = $1 WHERE family_key_id = $2", "renamed", f)
    page = node.e.cohort_group_history("family", f)
    assert page != first
    assert page == chain_of_entries(node, "family", f, [1, 2])
    assert json.loads(page)[1]["snapshot"]["family_name"] == "renamed"


def test_a_failed_update_leaves_both_tables_unchanged(node):
    a = node.member()
    f = node.family([a])
    table = node.table("federation_families")
    if node.db.kind == "sqlite":
        node.sql(f"CREATE TRIGGER refuse_update BEFORE UPDATE OF version ON {table} "
                 "BEGIN SELECT RAISE(ABORT, 'injected'); END")
    else:
        node.sql("CREATE FUNCTION quarnvorn.refuse_update() RETURNS trigger LANGUAGE plpgsql AS "
                 "$body$ BEGIN RAISE EXCEPTION 'injected'; END $body$")
        node.sql(f"CREATE TRIGGER refuse_update BEFORE UPDATE OF version ON {table} "
                 "FOR EACH ROW EXECUTE FUNCTION quarnvorn.refuse_update()")
    before = node.e.lookup_family_json(f)
    assert refused(lambda: node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1")),
                   RuntimeError) == "federation_backend"
    assert node.e.lookup_family_json(f) == before
    assert node.sql(f"SELECT count(*) FROM {node.table('federation_group_versions')}") == [("0",)]


# Each statement of a supersede and of the listing's live read names its own step in the logged
# error on PostgreSQL; SQLite names the whole supersede, and the whole listing, by one name.
@pytest.mark.parametrize("cohort, damage, sqlite_name, postgres_name", [
    ("family", "no version column", "supersede family", "supersede read prior family"),
    ("community", "no version column", "supersede community", "supersede read prior community"),
    ("family", "history refuses", "supersede family", "insert group version"),
    ("family", "live row refuses", "supersede family", "update family"),
    ("community", "live row refuses", "supersede community", "update community"),
    ("family", "listing", "list_group_versions", "list_group_versions live family"),
    ("community", "listing", "list_group_versions", "list_group_versions live community"),
])
def test_a_failed_statement_names_its_step(node, engine_log_records, cohort, damage, sqlite_name, postgres_name):
    a = node.member()
    if cohort == "family":
        group, text = node.family([a]), lambda g: new_family(g, [a.id], "quorum:1/1")
    else:
        group, text = node.community(node.key("com"), [a.id], "quorum:1/1"), \
            lambda g: new_community(g, [a.id], "quorum:1/1")
    live = node.table("federation_families" if cohort == "family" else "federation_communities")
    if damage in ("no version column", "listing"):
        node.sql(f"ALTER TABLE {live} RENAME COLUMN version TO version_moved")
    else:
        refuse(node.db, live if damage == "live row refuses" else node.table("federation_group_versions"),
               "UPDATE" if damage == "live row refuses" else "INSERT")
    reread_schema(node.e)
    if damage == "listing":
        call = lambda: node.e.cohort_group_history(cohort, group)  # noqa: E731
    else:
        call = lambda: node.e.cohort_supersede_group(cohort, text(group))  # noqa: E731
    assert refused(call, RuntimeError) == "federation_backend"
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    name = sqlite_name if node.db.kind == "sqlite" else postgres_name
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged


# A community removal writes its revocation, its event and its key epoch in one transaction: a
# refused event or epoch rolls all three back. SQLite names every step of it as the revocation's
# insert; PostgreSQL names the event and the epoch on their own.
@pytest.mark.parametrize("refusing, sqlite_name, postgres_name", [
    ("hard_case_events", "insert community_membership_revocation", "record_hard_case"),
    ("federation_community_dek_epoch", "insert community_membership_revocation",
     "community DEK rotation-on-removal"),
])
def test_a_failed_community_removal_names_its_step(node, engine_log_records, refusing, sqlite_name, postgres_name):
    a, b = node.member(), node.member()
    c = node.community(node.key("com"), [a.id, b.id], "quorum:1/1")
    refuse(node.db, node.table(refusing), "INSERT")
    reread_schema(node.e)
    assert refused(lambda: node.e.cohort_revoke_member("community", c, b.id, spec(iso(now()))), RuntimeError) == \
        "federation_backend"
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"]
    name = sqlite_name if node.db.kind == "sqlite" else postgres_name
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged
    assert "injected" in logged[0]
    for table in ("federation_community_membership_revocations", "federation_community_dek_epoch"):
        assert node.sql(f"SELECT count(*) FROM {node.table(table)}") == [("0",)]
    assert [e for e in events(node, c) if json.loads(e[2])["change_kind"] == "removed"] == []


def test_concurrent_supersedes_leave_one_consistent_chain(node):
    a = node.member()
    f = node.family([a])
    results, errors = [], []

    def run():
        try:
            for _ in range(5):
                results.append(node.e.cohort_supersede_group("family", new_family(f, [a.id], "quorum:1/1")))
        except Exception as exc:  # noqa: BLE001 - recorded and asserted below
            errors.append(exc)

    def read():
        # Every listing sees a whole chain: no version missing between the history and the live row.
        try:
            while any(t.is_alive() for t in threads):
                chain = node.history("family", f)
                assert [v["version"] for v in chain] == list(range(1, len(chain) + 1))
                assert [v["is_current"] for v in chain].count(True) == 1
        except Exception as exc:  # noqa: BLE001 - recorded and asserted below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(3)]
    reader = threading.Thread(target=read)
    for t in threads:
        t.start()
    reader.start()
    for t in threads:
        t.join()
    reader.join()
    assert errors == []
    assert sorted(results) == list(range(2, 17))
    assert [v["version"] for v in node.history("family", f)] == list(range(1, 17))


# ---- the membership-change envelope -----------------------------------------------------------------

def test_envelope_binds_the_stored_roster(node):
    a, b, c = node.member(), node.member(), node.member()
    f = node.family([a, b, c])
    node.e.cohort_revoke_member("family", f, c.id, spec(iso(now() - timedelta(seconds=1))))
    text = node.envelope("family", f, ["z", "y", "z"])
    envelope = json.loads(text)
    assert text == jcs(envelope).decode()
    assert envelope == {
        "consensus_protocol": "quorum:2/3", "consensus_protocol_entrenched": False, "family_key_id": f,
        "family_name": "family " + f,
        "members": [{"key_id": "z", "role": "founder"}, {"key_id": "y", "role": "founder"},
                    {"key_id": "z", "role": "founder"}],
        "supersedes": {"prior_consensus_protocol": "quorum:2/3", "prior_member_key_ids": [a.id, b.id, c.id]}}
    assert [json.loads(node.envelope("family", f, ["x"] * n))["consensus_protocol"] for n in range(6)] == \
        ["quorum:1/0", "quorum:1/1", "quorum:2/2", "quorum:2/3", "quorum:3/4", "quorum:3/5"]
    assert json.loads(node.envelope("family", f, [], protocol=""))["consensus_protocol"] == ""
    com = node.community(node.key("com"), [(a.id, "elder")], "quorum:1/1")
    envelope = json.loads(node.envelope("community", com, [a.id], entrenched=True))
    assert envelope["members"] == [{"key_id": a.id, "role": "member"}]
    for cohort, group in [("self", a.id), ("family", unique("none")), ("community", unique("none"))]:
        assert refused(lambda: node.envelope(cohort, group, [])) == "federation_invalid_argument"
    assert refused(lambda: node.e.cohort_build_membership_change_envelope("family", f, '["a", 1]', False)) \
        .startswith("new_member_key_ids_json: invalid type: integer `1`, expected a string")


# ---- the quorum ------------------------------------------------------------------------------------

@pytest.fixture
def trio(node):
    """A family A, B, C under quorum:2/3, a new member D, and the envelope for A, B, D."""
    a, b, c, d = node.member(), node.member(), node.member(), node.member()
    f = node.family([a, b, c])
    envelope = node.envelope("family", f, [a.id, b.id, d.id])
    return node, f, (a, b, c, d), envelope


def test_quorum_cases(trio):
    node, f, (a, b, c, d), env = trio
    value = json.loads(env)
    verify = lambda e, *s: node.e.cohort_verify_membership_quorum("family", f, e, signatures(*s))  # noqa: E731
    assert verify(env, a.cosign(env), b.cosign(env)) is None
    cases = [
        [a.cosign(env)],                                        # one of two needed
        [a.cosign(env), a.cosign(env)],                         # the same member counts once
        [a.cosign(env), d.cosign(env)],                         # a new member does not count
        [a.cosign(env), b.cosign(env, pq=False)],               # no ML-DSA-65 half
        [a.cosign(env), c.cosign(env, member_id=b.id)],         # a signature under another member's id
        [a.cosign(env), b.cosign(env.replace(d.id, c.id))],     # over other bytes
    ]
    for sigs in cases:
        assert refused(lambda: verify(env, *sigs)) == "federation_invalid_argument"
    reordered = dict(value, supersedes=dict(value["supersedes"], prior_member_key_ids=[b.id, a.id, c.id]))
    bad_envelopes = [
        dict(value, members=value["members"] + [value["members"][0]]),                   # repeated id
        dict(value, consensus_protocol="quorum:2/4"),                                      # N != count
        dict(value, consensus_protocol="majority"),
        {k: v for k, v in value.items() if k != "members"},
        {k: v for k, v in value.items() if k != "supersedes"},
        reordered,
        dict(value, family_key_id="other"),
    ]
    for e in bad_envelopes:
        t = jcs(e).decode()
        assert refused(lambda: verify(t, a.cosign(t), b.cosign(t))) == "federation_invalid_argument"
    four = node.envelope("family", f, [a.id, b.id, c.id, d.id], protocol="quorum:2/4")
    assert refused(lambda: verify(four, a.cosign(four), b.cosign(four))) == "federation_invalid_argument"
    four = node.envelope("family", f, [a.id, b.id, c.id, d.id], protocol="quorum:3/4")
    assert verify(four, a.cosign(four), b.cosign(four)) is None
    unregistered = node.envelope("family", f, [a.id, b.id, unique("nokey")])
    assert refused(lambda: verify(unregistered, a.cosign(unregistered), b.cosign(unregistered))) == \
        "federation_invalid_argument"
    assert refused(lambda: node.e.cohort_verify_membership_quorum("self", a.id, env, "[]")) == \
        "federation_invalid_argument"


@pytest.mark.parametrize("envelope, sigs, message", [
    ("{", "[]", "change_envelope_json: EOF while parsing an object"),
    ("{}", '[{"member_id": "a"}]', "signatures_json: missing field `ed25519_signature_base64`"),
    ("{}", '{"member_id": "a"}', "signatures_json: invalid type: map, expected a sequence"),
    ("{}", '[["a", "b", null, 1]]', "signatures_json: trailing characters"),
])
def test_quorum_input_refusals(node, envelope, sigs, message):
    for call in [lambda: node.e.cohort_verify_membership_quorum("family", "g", envelope, sigs),
                 lambda: node.e.cohort_supersede_group_with_quorum("self", "not json", envelope, sigs)]:
        assert refused(call).startswith(message)


def test_self_supersede_with_quorum_is_refused_after_the_json(node):
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum("self", "not json", "{}", "[]")) == \
        "cohort_supersede_group_with_quorum: the `self` cohort is not versioned"


def test_quorum_gated_supersede_records_what_was_submitted(trio):
    node, f, (a, b, c, d), env = trio
    sigs = [a.cosign(env), b.cosign(env), d.cosign(env), c.cosign(env, pq=False)]
    new = new_family(f, [d.id, a.id, b.id], "quorum:2/3")
    assert node.e.cohort_supersede_group_with_quorum("family", new, env, signatures(*sigs)) == 2
    chain = node.history("family", f)
    auth = chain[0]["authorization"]
    assert auth == {"change_envelope": json.loads(env), "quorum_signatures": sigs}
    # The recorded cosignatures verify again over the recorded envelope's canonical bytes.
    recorded = jcs(auth["change_envelope"])
    for s, m in zip(auth["quorum_signatures"][:2], (a, b)):
        Ed25519PublicKey.from_public_bytes(b64decode(m.ed_pub)).verify(
            b64decode(s["ed25519_signature_base64"]), recorded)
    assert [m["key_id"] for m in chain[1]["snapshot"]["members"]] == [d.id, a.id, b.id]
    # The same envelope cannot apply twice: the stored roster is now the new one.
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum("family", new, env, signatures(*sigs))) == \
        "federation_invalid_argument"
    assert len(node.history("family", f)) == 2


@pytest.mark.parametrize("change", ["key", "protocol", "roster"])
def test_envelope_must_describe_the_new_group(trio, change):
    node, f, (a, b, c, d), env = trio
    group, members, protocol = f, [a.id, b.id, d.id], "quorum:2/3"
    if change == "key":
        group = node.family([a])
    elif change == "protocol":
        protocol = "quorum:3/3"
    else:
        members = [a.id, b.id, c.id]
    new = new_family(group, members, protocol)
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum(
        "family", new, env, signatures(a.cosign(env), b.cosign(env)))) == "federation_invalid_argument"
    assert len(node.history("family", f)) == 1


def test_a_protocol_the_group_cannot_hold_writes_nothing(trio):
    node, f, (a, b, c, d), _ = trio
    env = node.envelope("family", f, [a.id, b.id, d.id], protocol="quorum:4/3")
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum(
        "family", new_family(f, [a.id, b.id, d.id], "quorum:4/3"), env,
        signatures(a.cosign(env), b.cosign(env)))) == "federation_consensus_protocol_malformed"
    assert len(node.history("family", f)) == 1


def test_entrenchment_cannot_be_lifted(node):
    a, b = node.member(), node.member()
    f = node.family([a, b], protocol="quorum:2/2", entrenched=True)
    lifted = node.envelope("family", f, [a.id], entrenched=False)
    kept = node.envelope("family", f, [a.id], entrenched=True)
    verify = lambda e: node.e.cohort_verify_membership_quorum(  # noqa: E731
        "family", f, e, signatures(a.cosign(e), b.cosign(e)))
    assert refused(lambda: verify(lifted)) == "federation_invalid_argument"
    assert verify(kept) is None
    com = node.community(node.key("com"), [a.id, b.id], "quorum:2/2")
    env = node.envelope("community", com, [a.id], entrenched=False)
    assert node.e.cohort_verify_membership_quorum("community", com, env,
                                                  signatures(a.cosign(env), b.cosign(env))) is None


def test_a_removal_in_effect_can_be_completed_by_a_new_version(trio):
    """A member whose removal is in effect stays on the stored roster: its key is still pinned, so
    the remaining quorum can supersede it away; its own signature no longer counts."""
    node, f, (a, b, c, d), _ = trio
    node.e.cohort_revoke_member("family", f, c.id, spec(iso(now() - timedelta(seconds=1))))
    env = node.envelope("family", f, [a.id, b.id])
    new = new_family(f, [a.id, b.id], "quorum:2/2")
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum(
        "family", new, env, signatures(a.cosign(env), c.cosign(env)))) == "federation_invalid_argument"
    assert node.e.cohort_supersede_group_with_quorum("family", new, env,
                                                     signatures(a.cosign(env), b.cosign(env))) == 2


def test_a_signer_whose_key_is_not_in_force_does_not_count(node):
    a, b, c = node.member(), node.member(), node.member()
    node.sql(f"UPDATE {node.table('federation_keys')} SET valid_until = '2026-01-02T00:00:00Z' WHERE key_id = $1", b.id)
    f = node.family([a, b, c])
    env = node.envelope("family", f, [a.id, c.id])
    verify = lambda *s: node.e.cohort_verify_membership_quorum("family", f, env, signatures(*s))  # noqa: E731
    assert refused(lambda: verify(a.cosign(env), b.cosign(env))) == "federation_invalid_argument"
    node.revoke_key(c.id)
    assert refused(lambda: verify(a.cosign(env), c.cosign(env))) == "federation_invalid_argument"


def test_an_applied_envelope_is_spent_even_when_the_roster_returns(trio):
    node, f, (a, b, c, d), first = trio
    first_sigs = signatures(a.cosign(first), b.cosign(first))
    assert node.e.cohort_supersede_group_with_quorum("family", new_family(f, [a.id, b.id, d.id], "quorum:2/3"),
                                                     first, first_sigs) == 2
    back = node.envelope("family", f, [a.id, b.id, c.id])
    assert node.e.cohort_supersede_group_with_quorum("family", new_family(f, [a.id, b.id, c.id], "quorum:2/3"),
                                                     back, signatures(a.cosign(back), d.cosign(back))) == 3
    # The roster is A, B, C again, so the first envelope's binding matches once more: refused all the same.
    assert refused(lambda: node.e.cohort_verify_membership_quorum("family", f, first, first_sigs)) == \
        "federation_invalid_argument"
    assert refused(lambda: node.e.cohort_supersede_group_with_quorum(
        "family", new_family(f, [a.id, b.id, d.id], "quorum:2/3"), first, first_sigs)) == "federation_invalid_argument"
    assert len(node.history("family", f)) == 3


def test_an_envelope_bound_to_another_roster_is_a_conflict(trio):
    node, f, (a, b, c, d), env = trio
    node.e.cohort_add_member("family", f, member_json(d.id))
    authorization = json.dumps({"change_envelope": json.loads(env), "quorum_signatures": []})
    assert refused(lambda: node.e.cohort_supersede_group(
        "family", new_family(f, [a.id, b.id, d.id], "quorum:2/3"), authorization)) == "federation_conflict"
    assert len(node.history("family", f)) == 1


def test_a_quorum_gated_supersede_racing_an_ungated_one(trio):
    node, f, (a, b, c, d), env = trio
    gated_new = new_family(f, [a.id, b.id, d.id], "quorum:2/3")
    sigs = signatures(a.cosign(env), b.cosign(env))
    outcomes = {}

    def gated():
        try:
            outcomes["gated"] = node.e.cohort_supersede_group_with_quorum("family", gated_new, env, sigs)
        except ValueError as exc:
            outcomes["gated"] = str(exc)

    def ungated():
        outcomes["ungated"] = node.e.cohort_supersede_group("family", new_family(f, [a.id, c.id], "quorum:2/2"))

    threads = [threading.Thread(target=gated), threading.Thread(target=ungated)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    chain = node.history("family", f)
    assert [v["version"] for v in chain] == list(range(1, len(chain) + 1))
    # Whatever the order, the gated change applied only to the roster its envelope binds.
    for older, newer in zip(chain, chain[1:]):
        auth = older.get("authorization")
        if auth:
            bound = auth["change_envelope"]["supersedes"]["prior_member_key_ids"]
            assert [m["key_id"] for m in older["snapshot"]["members"]] == bound
    assert outcomes["gated"] in (2, 3, "federation_invalid_argument", "federation_conflict")
