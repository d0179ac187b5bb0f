"""Goals through the Engine on both backends: quarnnode_put_goal_json, quarnnode_get_goal_json,
quarnnode_list_goals_json and quarnnode_retire_goal_json, over declarer keys registered with
put_public_key, in a fresh database per test."""
import hashlib
import json
import threading

import pytest
import quarn_dizoziz as q

from shape_check import mismatches
from test_lookup_keys import peer_record, unique

FED_INVALID = "^federation_invalid_argument$"
FED_CONFLICT = "^federation_conflict$"


def uid(i):
    return f"00000000-0000-4000-8000-{i:012d}"


@pytest.fixture
def eng(fresh_db):
    e = q.Engine(fresh_db.dsn, "k")
    yield e
    e.close()


def key(eng):
    k = unique("gk")
    eng.put_public_key(peer_record(k, unique("ref")))
    return k


def goal(i, by, **over):
    g = {"goal_id": uid(i), "declared_by_key_id": by, "declared_at": "2026-03-01T10:00:00Z", "goal_text": f"goal {i}",
         "scope": {"kind": "federation"}, "meta_goal_alignment": {"dimension": "wonder", "rationale": "why"}}
    g.update(over)
    return g


def put(eng, g):
    return eng.quarnnode_put_goal_json(g if isinstance(g, str) else json.dumps(g))


def get(eng, goal_id):
    text = eng.quarnnode_get_goal_json(goal_id)
    if text is None:
        return None
    assert mismatches(json.loads(text), "Goal") == []  # what the method reference describes
    return json.loads(text)


def listed(eng, filt="{}"):
    goals = json.loads(eng.quarnnode_list_goals_json(filt if isinstance(filt, str) else json.dumps(filt)))
    assert [mismatches(g, "Goal") for g in goals] == [[] for _ in goals]
    return goals


def count(db):
    return int(db.sql(f"SELECT COUNT(*) FROM {db.table('goals')}")[0][0])


def test_declare_once_and_read_back(eng, fresh_db):
    k = key(eng)
    g = goal(1, k, declared_at="2026-03-01T12:00:00.5+02:00", goal_text="\t Hello \n\n  World \r",
             scope={"cohort_id": "c1", "kind": "cohort"},
             meta_goal_alignment={"dimension": "justice", "rationale": "r", "deliberation_ref": None})
    assert put(eng, g) is None
    text = eng.quarnnode_get_goal_json(uid(1))
    expected = {"goal_id": uid(1), "declared_by_key_id": k, "declared_at": "2026-03-01T10:00:00.500Z",
                "goal_text": "\t Hello \n\n  World \r", "scope": {"kind": "cohort", "cohort_id": "c1"},
                "meta_goal_alignment": {"dimension": "justice", "rationale": "r"}}
    assert text == json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
    # The same goal in other spellings declares again without a change.
    for same in [dict(reversed(list(g.items()))), dict(g, extra=[1, {"x": None}], retired_at=None),
                 dict(g, goal_id=uid(1).upper()), dict(g, goal_id="{" + uid(1) + "}"),
                 dict(g, goal_id=uid(1).replace("-", "")), dict(g, declared_at="2026-03-01T10:00:00.500Z"),
                 [g["goal_id"], k, g["declared_at"], g["goal_text"], ["cohort", "c1"], ["justice", "r"]]]:
        assert put(eng, same) is None
    assert count(fresh_db) == 1
    # The table keeps the collapsed text beside the text, and the hash of the canonical form.
    canonical_text, row_hash = fresh_db.sql(
        f"SELECT goal_text_canonical, dizoziz_row_hash FROM {fresh_db.table('goals')}")[0]
    assert canonical_text == "Hello World"
    assert row_hash == hashlib.sha256(json.dumps(expected, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    # Any other content under the id is a conflict, whitespace of the text included.
    for other in [dict(g, goal_text="\tHello World"), dict(g, retired_at="2026-04-01T00:00:00Z"),
                  dict(g, scope={"kind": "federation"}),
                  dict(g, meta_goal_alignment={"dimension": "justice", "rationale": "r",
                                               "deliberation_ref": {"artifact_type": "a", "artifact_id": "b"}})]:
        with pytest.raises(ValueError, match=FED_CONFLICT):
            put(eng, other)
    assert count(fresh_db) == 1
    # Lookups: every UUID spelling finds it; an absent id is None; a malformed one raises.
    for spelling in [uid(1).upper(), "{" + uid(1) + "}", "urn:uuid:" + uid(1), uid(1).replace("-", "")]:
        assert eng.quarnnode_get_goal_json(goal_id=spelling) == text
    assert eng.quarnnode_get_goal_json(uid(2)) is None
    with pytest.raises(ValueError, match="^goal_id is not a valid UUID: invalid length: found 3$"):
        eng.quarnnode_get_goal_json("abc")
    with pytest.raises(TypeError):
        eng.quarnnode_get_goal_json(b"abc")


def test_times_are_kept_to_the_microsecond(eng):
    k = key(eng)
    g = goal(1, k, declared_at="2026-03-01T10:00:00.123456789Z", retired_at="2026-03-02T10:00:00.000000001Z")
    put(eng, g)
    back = eng.quarnnode_get_goal_json(uid(1))
    assert json.loads(back)["declared_at"] == "2026-03-01T10:00:00.123456Z"
    assert json.loads(back)["retired_at"] == "2026-03-02T10:00:00Z"
    # What was read back declares again without a conflict, as does the first text.
    assert put(eng, back) is None
    assert put(eng, g) is None


FULL = {"declared_at": "2026-03-01T10:00:00Z", "goal_text": "keep it open",
        "scope": {"kind": "cohort", "cohort_id": "c1"},
        "meta_goal_alignment": {"dimension": "plurality", "rationale": "many voices",
                                "deliberation_ref": {"artifact_type": "vote", "artifact_id": "v-1"}}}
PLAIN = {"scope": {"kind": "federation"}, "meta_goal_alignment": {"dimension": "wonder", "rationale": "why"}}


def aligned(g, **over):
    return dict(g, meta_goal_alignment=dict(g["meta_goal_alignment"], **over))


def referred(g, **over):
    return aligned(g, deliberation_ref=dict(g["meta_goal_alignment"]["deliberation_ref"], **over))


# A stored goal (every optional member set, or none) declared again with one member changed.
ONE_MEMBER_CHANGES = {
    "full-declarer": (FULL, lambda g, other: dict(g, declared_by_key_id=other)),
    "full-declared_at_one_microsecond": (FULL, lambda g, _: dict(g, declared_at="2026-03-01T10:00:00.000001Z")),
    "full-declared_at_one_second": (FULL, lambda g, _: dict(g, declared_at="2026-03-01T10:00:01Z")),
    "full-goal_text": (FULL, lambda g, _: dict(g, goal_text="keep it shut")),
    "full-goal_text_trailing_space": (FULL, lambda g, _: dict(g, goal_text="keep it open ")),
    "full-scope_kind": (FULL, lambda g, _: dict(g, scope={"kind": "federation"})),
    "full-cohort_id": (FULL, lambda g, _: dict(g, scope={"kind": "cohort", "cohort_id": "c2"})),
    "full-dimension": (FULL, lambda g, _: aligned(g, dimension="justice")),
    "full-rationale": (FULL, lambda g, _: aligned(g, rationale="many voice")),
    "full-artifact_type": (FULL, lambda g, _: referred(g, artifact_type="poll")),
    "full-artifact_id": (FULL, lambda g, _: referred(g, artifact_id="v-2")),
    "full-artifact_members_swapped": (FULL, lambda g, _: referred(g, artifact_type="v-1", artifact_id="vote")),
    "full-no_deliberation": (FULL, lambda g, _: aligned(g, deliberation_ref=None)),
    "full-retired": (FULL, lambda g, _: dict(g, retired_at="2026-04-01T00:00:00Z")),
    "plain-single_declarer": (PLAIN, lambda g, _: dict(g, scope={"kind": "single_declarer"})),
    "plain-cohort": (PLAIN, lambda g, _: dict(g, scope={"kind": "cohort", "cohort_id": ""})),
    "plain-deliberation": (PLAIN, lambda g, _: aligned(g, deliberation_ref={"artifact_type": "", "artifact_id": ""})),
    "plain-empty_rationale": (PLAIN, lambda g, _: aligned(g, rationale="")),
}


@pytest.mark.parametrize("case", sorted(ONE_MEMBER_CHANGES))
def test_a_change_of_any_one_member_conflicts(eng, fresh_db, case):
    base, change = ONE_MEMBER_CHANGES[case]
    k, other = key(eng), key(eng)
    g = goal(1, k, **base)
    assert put(eng, g) is None
    with pytest.raises(ValueError, match=FED_CONFLICT):
        put(eng, change(g, other))
    # The goal as declared, and as read back, still declares again without a change.
    assert put(eng, g) is None
    back = eng.quarnnode_get_goal_json(uid(1))
    assert put(eng, back) is None
    assert json.loads(back) == json.loads(json.dumps(g))
    assert count(fresh_db) == 1


REFUSALS = {
    "no_alignment": (lambda g: {m: v for m, v in g.items() if m != "meta_goal_alignment"}, ValueError,
                     "^Goal JSON decode: missing field `meta_goal_alignment` at line 1 column"),
    "capital_dimension": (lambda g: dict(g, meta_goal_alignment={"dimension": "Justice", "rationale": "r"}),
                          ValueError, "^Goal JSON decode: unknown variant `Justice`, expected one of `sustainability`"),
    "cohort_without_id": (lambda g: dict(g, scope={"kind": "cohort"}), ValueError,
                          "^Goal JSON decode: missing field `cohort_id`"),
    "unknown_scope": (lambda g: dict(g, scope={"kind": "world"}), ValueError, "^Goal JSON decode: unknown variant `world`"),
    "bad_id": (lambda g: dict(g, goal_id="g-1"), ValueError, "^Goal JSON decode: invalid length: found 3"),
    "no_offset": (lambda g: dict(g, declared_at="2026-03-01T10:00:00"), ValueError, "^Goal JSON decode: "),
    "twice": (lambda g: json.dumps(g)[:-1] + ',"goal_text":"again"}', ValueError,
              "^Goal JSON decode: duplicate field `goal_text`"),
    "nul_text": (lambda g: dict(g, goal_text="a\0b"), ValueError, FED_INVALID),
    "nul_rationale": (lambda g: dict(g, meta_goal_alignment={"dimension": "wonder", "rationale": "\0"}), ValueError,
                      FED_INVALID),
    "nul_cohort": (lambda g: dict(g, scope={"kind": "cohort", "cohort_id": "c\0"}), ValueError, FED_INVALID),
    "nul_declarer": (lambda g: dict(g, declared_by_key_id=g["declared_by_key_id"] + "\0x"), ValueError, FED_INVALID),
    "unregistered_declarer": (lambda g: dict(g, declared_by_key_id=unique("ghost")), ValueError, FED_INVALID),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_store_nothing(eng, fresh_db, case):
    change, error, message = REFUSALS[case]
    with pytest.raises(error, match=message):
        put(eng, change(goal(1, key(eng))))
    assert count(fresh_db) == 0
    assert eng.quarnnode_get_goal_json(uid(1)) is None


def test_listing_filters_and_order(eng):
    a, b = key(eng), key(eng)
    put(eng, goal(5, a, declared_at="2026-03-01T10:00:00.5Z"))
    put(eng, goal(4, a, declared_at="2026-03-01T10:00:00Z", meta_goal_alignment={"dimension": "justice",
                                                                                 "rationale": ""}))
    put(eng, goal(3, b, declared_at="2026-03-01T10:00:00Z", scope={"kind": "cohort", "cohort_id": "c"}))
    put(eng, goal(2, b, declared_at="2026-02-01T10:00:00+01:00", scope={"kind": "cohort", "cohort_id": ""}))
    put(eng, goal(1, a, declared_at="2026-01-01T00:00:00Z", retired_at="2026-01-02T00:00:00Z"))
    ids = lambda filt: [g["goal_id"] for g in listed(eng, filt)]  # noqa: E731
    live = [uid(2), uid(3), uid(4), uid(5)]
    cases = [
        ("{}", live), ("[]", live), ({"include_retired": True}, [uid(1)] + live),
        ([None, None, None, None, True], [uid(1)] + live),
        ({"declared_by_key_id": a}, [uid(4), uid(5)]), ({"declared_by_key_id": ""}, []),
        ({"m1_dimension": "justice"}, [uid(4)]), ({"scope_kind": "cohort"}, [uid(2), uid(3)]),
        ({"scope_kind": "global"}, []), ({"cohort_id": ""}, [uid(2)]), ({"cohort_id": "c", "scope_kind": "cohort"}, [uid(3)]),
        ({"declared_by_key_id": a, "include_retired": True, "limit": 1}, [uid(1), uid(4), uid(5)]),
        ({"declared_by_key_id": None, "m1_dimension": None}, live),
    ]
    for filt, want in cases:
        assert ids(filt) == want, filt
    assert eng.quarnnode_list_goals_json("{}").startswith('[{"goal_id":"' + uid(2) + '","declared_by_key_id"')
    assert listed(eng, {"declared_by_key_id": a, "include_retired": True})[0]["retired_at"] == "2026-01-02T00:00:00Z"
    for bad, message in [('{"m1_dimension":"Justice"}', "^unknown m1_dimension: Justice$"),
                         ('{"m1_dimension":""}', "^unknown m1_dimension: $"),
                         ('{"include_retired":null}', "^GoalsFilter JSON decode: invalid type: null"),
                         ("null", "^GoalsFilter JSON decode: "), ('{"scope_kind":"a","scope_kind":"b"}',
                                                                   "^GoalsFilter JSON decode: duplicate field"),
                         ("[null,null,null,null,false,1]", "^GoalsFilter JSON decode: ")]:
        with pytest.raises(ValueError, match=message):
            eng.quarnnode_list_goals_json(bad)
    with pytest.raises(ValueError, match=FED_INVALID):
        eng.quarnnode_list_goals_json('{"scope_kind":"cohort\\u0000"}')


def test_empty_store_lists_nothing(eng):
    assert eng.quarnnode_list_goals_json("{}") == "[]"


def test_retirement(eng):
    k = key(eng)
    g = goal(1, k)
    put(eng, g)
    assert eng.quarnnode_retire_goal_json(uid(1).upper(), "2026-04-01T12:00:00+02:00") is None
    assert listed(eng) == []
    assert listed(eng, {"include_retired": True})[0]["retired_at"] == "2026-04-01T10:00:00Z"
    # A second retirement keeps the first instant; one before the declaration is taken as it is.
    assert eng.quarnnode_retire_goal_json(goal_id=uid(1), retired_at_rfc3339="2020-01-01T00:00:00Z") is None
    assert get(eng, uid(1))["retired_at"] == "2026-04-01T10:00:00Z"
    # The goal as first declared still declares without a change; with its retirement it conflicts.
    assert put(eng, g) is None
    with pytest.raises(ValueError, match=FED_CONFLICT):
        put(eng, dict(g, retired_at="2026-04-01T10:00:00Z"))
    # A goal declared retired is stored retired, and retiring it changes nothing.
    put(eng, goal(2, k, retired_at="2026-05-01T00:00:00Z"))
    eng.quarnnode_retire_goal_json(uid(2), "2027-01-01T00:00:00Z")
    assert get(eng, uid(2))["retired_at"] == "2026-05-01T00:00:00Z"
    with pytest.raises(ValueError, match=FED_INVALID):
        eng.quarnnode_retire_goal_json(uid(3), "2026-04-01T00:00:00Z")
    assert get(eng, uid(3)) is None
    with pytest.raises(ValueError, match="^goal_id is not a valid UUID: "):
        eng.quarnnode_retire_goal_json("x", "not a time")
    with pytest.raises(ValueError, match="^retired_at is not valid RFC3339: "):
        eng.quarnnode_retire_goal_json(uid(1), "2026-04-01T00:00:00")
    with pytest.raises(TypeError):
        eng.quarnnode_retire_goal_json(uid(1), 5)


@pytest.mark.parametrize("same", [True, False], ids=["same", "different"])
def test_racing_declarations_end_in_success_or_conflict(eng, fresh_db, same):
    k = key(eng)
    outcomes = []
    lock = threading.Lock()

    def declare(i):
        g = goal(1, k) if same else goal(1, k, goal_text=f"text {i}")
        try:
            put(eng, g)
            result = "ok"
        except ValueError as e:
            result = str(e)
        except Exception as e:  # a backend failure would land here
            result = f"{type(e).__name__}: {e}"
        with lock:
            outcomes.append(result)

    threads = [threading.Thread(target=declare, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert count(fresh_db) == 1
    if same:
        assert outcomes == ["ok"] * 8
    else:
        assert sorted(set(outcomes)) == ["federation_conflict", "ok"]
        assert outcomes.count("ok") == 1


def test_stored_rows_that_do_not_read_fail_the_read(eng, fresh_db):
    k = key(eng)
    put(eng, goal(1, k))
    table = fresh_db.table("goals")
    # A deliberation reference of the wrong form fails the lookup and the listing whole.
    fresh_db.sql(f"UPDATE {table} SET meta_deliberation = '{{\"artifact_type\":1,\"artifact_id\":\"a\"}}'")
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        eng.quarnnode_get_goal_json(uid(1))
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        eng.quarnnode_list_goals_json("{}")
    if fresh_db.kind == "sqlite":
        # An unreadable stored time is a failure, never the current time.
        fresh_db.sql(f"UPDATE {table} SET meta_deliberation = NULL, declared_at = 'soon'")
        with pytest.raises(RuntimeError, match="^federation_backend$"):
            eng.quarnnode_get_goal_json(uid(1))
