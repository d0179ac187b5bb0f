"""Roster admissions of families and communities under contention, on both backends: concurrent
admissions to one group all land or are refused as a conflict, and an admission's roster change and
its "added" hard case are written together or not at all."""
import json
import threading

import pytest

from cohorts_support import T0, CohortNode, Signer
from delegation_support import unique


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    s = Signer(tmp_path_factory.mktemp("roster-signer"))
    yield s
    s.close()


@pytest.fixture
def node(fresh_db, tmp_path, signer):
    n = CohortNode(fresh_db, tmp_path, signer)
    yield n
    n.close()


def member_json(key_id):
    return json.dumps({"key_id": key_id, "joined_at": T0})


def group_of(node, cohort, founders):
    if cohort == "family":
        return node.family(founders)
    return node.community(node.key("com"), [m.id for m in founders], "quorum:1/1")


def roster(node, cohort, group):
    lookup = node.e.lookup_family_json if cohort == "family" else node.e.lookup_community_json
    return [m["key_id"] for m in json.loads(lookup(group))["members"]]


def added_events(node, group):
    rows = node.sql(f"SELECT subject_key_id, detail FROM {node.table('hard_case_events')} WHERE target_key_id = $1",
                    group)
    return sorted(subject for subject, detail in rows if json.loads(detail)["change_kind"] == "added")


@pytest.mark.parametrize("cohort", ["family", "community"])
def test_concurrent_admissions_to_one_group_all_land(node, cohort):
    founder = node.member()
    group = group_of(node, cohort, [founder])
    threads_n, per_thread = 8, 5
    newcomers = [[unique(f"m{t}x{i}") for i in range(per_thread)] for t in range(threads_n)]
    answers, failures = [], []
    lock = threading.Lock()
    start = threading.Barrier(threads_n)

    def admit(keys):
        start.wait()
        for key in keys:
            try:
                result = node.e.cohort_add_member(cohort, group, member_json(key))
                with lock:
                    answers.append((key, result))
            except Exception as exc:  # noqa: BLE001 - every refusal is checked below
                with lock:
                    failures.append((key, type(exc).__name__, str(exc)))

    threads = [threading.Thread(target=admit, args=(keys,)) for keys in newcomers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # A refusal is only ever the conflict kind, after the call's own retries.
    assert {(kind, text) for _, kind, text in failures} <= {("ValueError", "federation_conflict")}
    assert all(result is True for _, result in answers)
    landed = sorted(key for key, _ in answers)
    # The roster holds the founder and exactly the admissions that answered True, each once, and
    # each of them has its event; a refused admission left neither.
    stored = roster(node, cohort, group)
    assert stored[0] == founder.id
    assert sorted(stored[1:]) == landed
    assert added_events(node, group) == landed
    assert len(landed) + len(failures) == threads_n * per_thread


def refuse_inserts_sql(node, table):
    if node.db.kind == "sqlite":
        return [f"CREATE TRIGGER refuse_event BEFORE INSERT ON {table} BEGIN SELECT RAISE(ABORT, 'injected'); END"]
    return ["CREATE FUNCTION quarnvorn.refuse_event() RETURNS trigger LANGUAGE plpgsql AS "
            "$body$ BEGIN RAISE EXCEPTION 'injected'; END $body$",
            f"CREATE TRIGGER refuse_event BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION "
            "quarnvorn.refuse_event()"]


def drop_trigger_sql(node, table):
    if node.db.kind == "sqlite":
        return ["DROP TRIGGER refuse_event"]
    return [f"DROP TRIGGER refuse_event ON {table}", "DROP FUNCTION quarnvorn.refuse_event()"]


@pytest.mark.parametrize("cohort", ["family", "community"])
def test_a_failed_event_write_leaves_the_roster_unchanged(node, cohort):
    founder = node.member()
    group = group_of(node, cohort, [founder])
    newcomer = unique("new")
    events = node.table("hard_case_events")
    for statement in refuse_inserts_sql(node, events):
        node.sql(statement)
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        node.e.cohort_add_member(cohort, group, member_json(newcomer))
    assert roster(node, cohort, group) == [founder.id]
    assert added_events(node, group) == []

    # Once the event can be written, the same admission lands with its event.
    for statement in drop_trigger_sql(node, events):
        node.sql(statement)
    assert node.e.cohort_add_member(cohort, group, member_json(newcomer)) is True
    assert roster(node, cohort, group) == [founder.id, newcomer]
    assert added_events(node, group) == [newcomer]


@pytest.mark.parametrize("cohort", ["family", "community"])
def test_a_roster_that_keeps_changing_is_a_conflict(node, cohort):
    founder = node.member()
    group = group_of(node, cohort, [founder])
    table = node.table("federation_families" if cohort == "family" else "federation_communities")
    # A trigger that skips every roster write stands for other writers that change the row each
    # time it is read: each attempt's guarded update changes nothing.
    if node.db.kind == "sqlite":
        node.sql(f"CREATE TRIGGER skip BEFORE UPDATE OF members ON {table} BEGIN SELECT RAISE(IGNORE); END")
    else:
        node.sql("CREATE FUNCTION quarnvorn.skip() RETURNS trigger LANGUAGE plpgsql AS "
                 "$body$ BEGIN RETURN NULL; END $body$")
        node.sql(f"CREATE TRIGGER skip BEFORE UPDATE OF members ON {table} FOR EACH ROW "
                 "EXECUTE FUNCTION quarnvorn.skip()")
    with pytest.raises(ValueError, match="^federation_conflict$"):
        node.e.cohort_add_member(cohort, group, member_json(unique("late")))
    assert roster(node, cohort, group) == [founder.id]
    assert added_events(node, group) == []
