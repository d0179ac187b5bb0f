"""The corpus reads over stored trace rows, on both backends: the task listing, the LLM-call listing,
the cost rollup and the corpus shape, with their paging, scope and argument checks."""
import json
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.dirname(__file__))
from corpus_support import Corpus, engine, raises  # noqa: E402
from shape_check import mismatches, sample  # noqa: E402
from step_failure import break_for, reread_schema  # noqa: E402

WINDOW = {"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T11:00:00Z"}
EMPTY_WINDOW = {"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T10:00:00Z"}


def z(t):
    return f"2026-03-01T{t}Z"


def walk(fetch, limit):
    """Every page of a listing: (items in order, number of pages); a full page always has a cursor."""
    items, cursor, pages = [], None, 0
    while True:
        page = json.loads(fetch(cursor, limit))
        pages += 1
        items += page["items"]
        if page["next_cursor"] is None:
            assert len(page["items"]) < limit
            return items, pages
        assert len(page["items"]) == limit
        cursor = json.dumps(page["next_cursor"])


@pytest.fixture
def tasks_corpus(fresh_db):
    e = engine(fresh_db)
    c = Corpus(fresh_db)
    c.event("t1", task="qa_en_1", at="10:00:05", payload={"task_description": "q1", "thought_depth": 2})
    c.event("t1", task="qa_en_1", at="10:00:06", event_type="DMA_RESULTS", payload={"task_description": "no"})
    c.event("t2", task="discord_7", at="10:00:05", payload={"thought_depth": 1})
    c.event("t3", task="discord_7", at="10:00:08")
    c.event("t4", task="discord_7", at="10:00:07", agent="a2", name="bob", payload={"thought_depth": 1})
    c.event("t9", task="discord_7", at="10:00:04", scope="self", target="someone")
    c.event("t5", task="zz_other", at="10:00:01", payload={"thought_depth": "deep"})
    c.event("t6", task="wakeup_1", at="10:00:09")
    c.event("t7", at="10:00:10")
    c.event("t8", task="wakeup_1", at="10:00:11")
    c.event("t8", task="zz_other", at="10:00:12")
    c.event("hidden", task="secret_task", at="10:00:30", scope="self", target="someone")
    c.flush()
    yield e
    e.close()


def test_task_pages_meet_every_task_once_in_order(tasks_corpus):
    e = tasks_corpus
    fetch = lambda cursor, limit: e.list_tasks("{}", cursor, limit, None)  # noqa: E731
    expected = ["wakeup_1", "qa_en_1", "discord_7", "zz_other"]
    for limit, pages in [(1, 5), (2, 3), (3, 2), (4, 2), (5, 1), (10000, 1)]:
        items, n = walk(fetch, limit)
        assert [i["task_id"] for i in items] == expected, limit
        assert n == pages, limit
    items = {i["task_id"]: i for i in json.loads(fetch(None, 10))["items"]}
    assert [items[t]["task_class"] for t in expected] == ["wakeup_ritual", "qa_eval", "discord", "other"]
    qa = items["qa_en_1"]
    assert (qa["initial_observation"], qa["earliest_at"], qa["latest_at"]) == ("q1", z("10:00:05"), z("10:00:06"))
    assert items["discord_7"]["initial_observation"] is None
    # By thought depth (none last), then start; the self-scoped trace t9 is not the reader's.
    assert [t["trace_id"] for t in items["discord_7"]["traces"]] == ["t2", "t4", "t3"]
    # t8 has rows of two listed tasks: it is filed once, under the greater id.
    assert [t["trace_id"] for t in items["zz_other"]["traces"]] == ["t5", "t8"]
    assert [t["trace_id"] for t in items["wakeup_1"]["traces"]] == ["t6"]
    assert items["wakeup_1"]["latest_at"] == z("10:00:11")
    first = json.loads(fetch(None, 1))
    assert first["next_cursor"] == {"version": "v1", "last_earliest_at": z("10:00:09"), "last_task_id": "wakeup_1"}


def test_task_filters_select_rows_before_grouping(tasks_corpus):
    e = tasks_corpus
    page = json.loads(e.list_tasks(json.dumps({"agent_name": "bob"}), None, 10, None))
    assert [i["task_id"] for i in page["items"]] == ["discord_7"]
    item = page["items"][0]
    # The times come from bob's rows only; the traces are all of the task's that the reader may see.
    assert (item["earliest_at"], item["latest_at"]) == (z("10:00:07"), z("10:00:07"))
    assert [t["trace_id"] for t in item["traces"]] == ["t2", "t4", "t3"]
    window = {"since": z("10:00:05"), "until": z("10:00:09")}
    page = json.loads(e.list_tasks(json.dumps({"time_window": window}), None, 10, None))
    assert [(i["task_id"], i["earliest_at"]) for i in page["items"]] == [("qa_en_1", z("10:00:05")),
                                                                         ("discord_7", z("10:00:05"))]
    assert e.list_tasks(json.dumps({"time_window": EMPTY_WINDOW}), None, 10, None) == '{"items":[],"next_cursor":null}'
    assert e.list_tasks(json.dumps({"agent_id_hash": "nobody"}), None, 1, None) == '{"items":[],"next_cursor":null}'


CLASS_IDS = ["qa_x", "qa-eval", "QA_1", "discord_wakeup", "real_user_discord_1", "real_user_cli_wakeup", "Wakeup",
             "x", "qa"]


@pytest.mark.parametrize("task_class, selected", [
    ("qa_eval", {"qa_x", "qa-eval"}),
    ("discord", {"discord_wakeup"}),
    ("real_user_discord", {"real_user_discord_1"}),
    ("real_user_cli", {"real_user_cli_wakeup"}),
    ("real_user_api", set()),
    ("wakeup_ritual", {"discord_wakeup", "real_user_cli_wakeup"}),
    ("other", {"QA_1", "Wakeup", "x", "qa"}),
    (None, set(CLASS_IDS)),
])
def test_task_class_filter_is_case_sensitive_on_both_backends(fresh_db, task_class, selected):
    e = engine(fresh_db)
    c = Corpus(fresh_db)
    for i, task in enumerate(CLASS_IDS):
        c.event(f"c{i}", task=task, at=f"10:00:{i:02d}")
    c.flush()
    page = json.loads(e.list_tasks(json.dumps({"task_class": task_class}), None, 100, None))
    assert {i["task_id"] for i in page["items"]} == selected
    classes = {i["task_id"]: i["task_class"] for i in page["items"]}
    expected = {"qa_x": "qa_eval", "qa-eval": "qa_eval", "QA_1": "other", "discord_wakeup": "wakeup_ritual",
                "real_user_discord_1": "real_user_discord", "real_user_cli_wakeup": "real_user_cli",
                "Wakeup": "other", "x": "other", "qa": "other"}
    assert classes == {k: expected[k] for k in selected}
    e.close()


@pytest.fixture
def calls_corpus(fresh_db):
    e = engine(fresh_db)
    c = Corpus(fresh_db)
    c.event("t1", at="10:00:00", name="alpha", domain="d1")
    c.event("t1", at="10:00:01", event_type="DMA_RESULTS", name="beta", domain="d1")
    c.event("t2", agent="a2", at="10:00:00", domain=None)
    c.event("t3", agent=None, at="10:00:00", domain="d3")
    c.event("t4", agent="a4", at="10:00:00", scope="self", target="someone")
    c.flush()
    c.call("t1", at="10:00:05", attempt=0, model="m1", prompt=10, completion=5, cost=0.5)
    c.call("t1", parent_type="DMA_RESULTS", at="10:00:05", attempt=1, model="m1", prompt=1, completion=1, cost=0.25,
           status="timeout")
    c.call("t1", parent_type="DMA_RESULTS", at="10:00:05", attempt=2, model="<unknown>", prompt=None,
           completion=None, cost=None)
    c.call("t2", parent_agent="a2", at="10:00:03", model=None, prompt=2, completion=2, cost=None)
    c.call("t3", parent_agent=None, at="10:00:02", model="m2", prompt=3, completion=3, cost=1.0)
    c.call("t4", parent_agent="a4", at="10:00:06", model="m1")  # its event is not the reader's
    c.call("t1", parent=False, at="10:00:07", model="m9")  # no parent: belongs to no scope
    c.flush()
    yield e, fresh_db
    e.close()


def test_llm_call_pages_follow_the_parent_events_scope(calls_corpus):
    e, db = calls_corpus
    fetch = lambda cursor, limit: e.list_llm_calls("{}", cursor, limit, None)  # noqa: E731
    for limit in (1, 2, 3, 5, 6):
        items, _ = walk(fetch, limit)
        assert [(i["trace_id"], i["attempt_index"], i["ts"]) for i in items] == [
            ("t1", 2, z("10:00:05")), ("t1", 1, z("10:00:05")), ("t1", 0, z("10:00:05")),
            ("t2", 0, z("10:00:03")), ("t3", 0, z("10:00:02"))], limit
    first = json.loads(fetch(None, 1))
    assert first["next_cursor"] == {"version": "v1", "last_ts": z("10:00:05"), "last_trace_id": "t1",
                                    "last_attempt_index": 2}
    dma = db.sql(f"SELECT event_id FROM {db.table('trace_events')} WHERE event_type = 'DMA_RESULTS'")[0][0]
    assert first["items"][0]["parent_event_id"] == int(dma)
    assert list(first["items"][0]) == [
        "trace_id", "thought_id", "task_id", "parent_event_id", "parent_event_type", "parent_attempt_index",
        "attempt_index", "ts", "duration_ms", "handler_name", "service_name", "model", "base_url", "response_model",
        "prompt_tokens", "completion_tokens", "prompt_bytes", "completion_bytes", "cost_usd", "status",
        "error_class", "attempt_count", "retry_count", "prompt_hash", "prompt", "response_text"]
    cases = [({"agent_name": "beta"}, [2, 1]), ({"agent_id_hash": "a2"}, [0]), ({"model": "m1"}, [1, 0]),
             ({"status": "timeout"}, [1]), ({"deployment_domain": "d3"}, [0]), ({"trace_id": "t4"}, []),
             ({"time_window": {"since": z("10:00:03"), "until": z("10:00:05")}}, [0]),
             ({"time_window": EMPTY_WINDOW}, [])]
    for flt, attempts in cases:
        page = json.loads(e.list_llm_calls(json.dumps(flt), None, 10, None))
        assert [i["attempt_index"] for i in page["items"]] == attempts, flt
    # A cursor between two calls of one (ts, trace) resumes with the lower attempt index.
    cursor = {"version": "v1", "last_ts": z("10:00:05"), "last_trace_id": "t1", "last_attempt_index": 1}
    page = json.loads(e.list_llm_calls("{}", json.dumps(cursor), 1, None))
    assert [i["attempt_index"] for i in page["items"]] == [0]


def test_cost_rollup_groups_by_model_agent_and_domain(calls_corpus):
    e, _ = calls_corpus
    out = json.loads(e.aggregate_llm_costs("{}"))
    assert list(out) == ["time_window", "by_model", "by_agent", "by_domain", "totals"]
    assert out["time_window"] is None
    assert out["by_model"] == {
        "m1": {"model": "m1", "call_count": 2, "prompt_tokens": 11, "completion_tokens": 6, "cost_usd": 0.75,
               "error_count": 1},
        "<unknown>": {"model": "<unknown>", "call_count": 2, "prompt_tokens": 2, "completion_tokens": 2,
                      "cost_usd": 0.0, "error_count": 0},
        "m2": {"model": "m2", "call_count": 1, "prompt_tokens": 3, "completion_tokens": 3, "cost_usd": 1.0,
               "error_count": 0}}
    # The event without an agent id hash counts everywhere but by agent.
    assert out["by_agent"] == {
        "a1": {"agent_id_hash": "a1", "agent_name": "beta", "call_count": 3, "prompt_tokens": 11,
               "completion_tokens": 6, "cost_usd": 0.75},
        "a2": {"agent_id_hash": "a2", "agent_name": None, "call_count": 1, "prompt_tokens": 2,
               "completion_tokens": 2, "cost_usd": 0.0}}
    assert out["by_domain"] == {
        "d1": {"deployment_domain": "d1", "call_count": 3, "cost_usd": 0.75},
        "<unknown>": {"deployment_domain": "<unknown>", "call_count": 1, "cost_usd": 0.0},
        "d3": {"deployment_domain": "d3", "call_count": 1, "cost_usd": 1.0}}
    assert out["totals"] == {"call_count": 5, "prompt_tokens": 16, "completion_tokens": 11, "cost_usd": 1.75,
                             "error_count": 1}
    for flt, totals in [({"status": "ok"}, (4, 0)), ({"model": "<unknown>"}, (1, 0)), ({"model": "none"}, (0, 0)),
                        ({"time_window": EMPTY_WINDOW}, (0, 0))]:
        out = json.loads(e.aggregate_llm_costs(json.dumps(flt), None))
        assert (out["totals"]["call_count"], out["totals"]["error_count"]) == totals, flt
    out = json.loads(e.aggregate_llm_costs(json.dumps({"time_window": EMPTY_WINDOW})))
    assert out == {"time_window": {"since": z("10:00:00"), "until": z("10:00:00")}, "by_model": {}, "by_agent": {},
                   "by_domain": {}, "totals": {"call_count": 0, "prompt_tokens": 0, "completion_tokens": 0,
                                               "cost_usd": 0.0, "error_count": 0}}


def test_results_and_filters_are_what_the_reference_describes(calls_corpus):
    e, _ = calls_corpus
    full = json.loads(e.list_llm_calls("{}", None, 2, None))
    last = json.loads(e.list_llm_calls("{}", json.dumps(full["next_cursor"]), 10, None))
    assert full["next_cursor"] is not None and last["next_cursor"] is None and last["items"]
    costs = [json.loads(e.aggregate_llm_costs(json.dumps(flt))) for flt in ({}, {"time_window": WINDOW})]
    assert costs[0]["time_window"] is None and costs[1]["by_model"] and costs[1]["by_agent"]
    shapes = [json.loads(e.corpus_shape(json.dumps({"time_window": WINDOW}), None))]
    assert shapes[0]["total_traces"] and shapes[0]["by_agent_name"] and shapes[0]["by_primary_model"]
    results = [("LlmCallListPage", full), ("LlmCallListPage", last), *(("LlmCostAggregate", c) for c in costs),
               *(("CorpusShape", s) for s in shapes)]
    assert [(name, mismatches(value, name)) for name, value in results] == [(name, []) for name, _ in results]
    assert [m[0] for m in q._json_shapes["LlmCallCursor"]["members"]] == list(full["next_cursor"])
    # Each filter reads every member its description names, in the object and the array form, and
    # skips a member it does not name.
    for name, call in [("LlmCallFilter", lambda f: e.list_llm_calls(f, None, 10, None)),
                       ("LlmCallFilter", lambda f: e.aggregate_llm_costs(f)),
                       ("CorpusShapeFilter", lambda f: e.corpus_shape(f, None))]:
        members = q._json_shapes[name]["members"]
        required = {m[0]: sample(m[1]) for m in members if not m[2]}
        for member, words, may_be_absent, nullable in members:
            for value in (sample(words), None) if nullable else (sample(words),):
                json.loads(call(json.dumps({**required, member: value})))
                json.loads(call(json.dumps([value if m[0] == member else required.get(m[0]) for m in members])))
        assert call(json.dumps({**required, "no_such_member": 1})) == call(json.dumps(required)), name
        with pytest.raises(ValueError, match="invalid length"):
            call(json.dumps([required.get(m[0]) for m in members][:-1]))


SHAPE_TASKS = ["discord_wakeup_1", "qa_wakeup_en_1", "real_user_web_wakeup", None, "qa-en-12", "QA_en_1", "qa_en_12",
               "qa-eval-en-12", "qa_eval_en_3", "qa_en", "qa_en_+5", "qa-evaluation_1"]


def test_corpus_shape_counts_traces(fresh_db):
    e = engine(fresh_db)
    c = Corpus(fresh_db)
    for i, task in enumerate(SHAPE_TASKS):
        c.event(f"s{i}", task=task, at=f"10:00:{i:02d}", name="n1" if i < 2 else None,
                template="v1" if i < 3 else None, region="eu" if i == 0 else None)
    c.event("s0", task="discord_wakeup_1", at="10:30:00", name="n2")  # a trace counts once, by its greatest values
    c.event("s0", task="discord_wakeup_1", at="11:30:00", name="n9")  # outside the window
    c.event("s9", at="10:00:40", event_type="DMA_RESULTS", scope="self", target="someone")
    c.flush()
    for model in ("m_b", "m_b", "m_a", "m_a"):
        c.call("s6", model=model)  # a tie goes to the model that sorts first
    c.call("s9", model="m_c")
    for _ in range(2):
        c.call("s9", parent_type="DMA_RESULTS", model="m_z")  # their parent is not the reader's
    c.flush()
    shape = json.loads(e.corpus_shape(json.dumps({"time_window": WINDOW}), None))
    assert list(shape) == ["window", "total_traces", "by_task_class", "by_qa_language", "by_qa_question_num",
                           "by_agent_name", "by_agent_version", "by_primary_model", "by_deployment_region",
                           "stationarity_z_score"]
    assert shape["window"] == WINDOW and shape["total_traces"] == 12
    assert shape["by_task_class"] == {"qa_eval": 7, "discord": 1, "wakeup_ritual": 2, "other": 2}
    assert shape["by_qa_language"] == {"wakeup": 1, "en": 4, "eval": 1}
    assert shape["by_qa_question_num"] == {"12": 2, "5": 1}
    assert shape["by_agent_name"] == {"n2": 1, "n1": 1}
    assert shape["by_agent_version"] == {"v1": 3}
    assert shape["by_deployment_region"] == {"eu": 1}
    assert shape["by_primary_model"] == {"m_a": 1, "m_c": 1}
    assert shape["stationarity_z_score"] is None
    empty = json.loads(e.corpus_shape(json.dumps({"time_window": EMPTY_WINDOW, "agent_name": ""}), None))
    assert (empty["total_traces"], empty["by_task_class"], empty["by_primary_model"]) == (0, {}, {})
    e.close()


# (method, arguments, exception, message or prefix ending ": ")
CURSOR = {"version": "v1", "last_ts": "2026-03-01T10:00:00Z", "last_trace_id": "t", "last_attempt_index": 0}
TCURSOR = {"version": "v1", "last_earliest_at": "2026-03-01T10:00:00Z", "last_task_id": "t"}


def with_(d, **kw):
    return json.dumps(dict(d, **kw))


BAD_INPUT = [
    ("list_tasks", ("null", None, 10, None), ValueError, "TaskFilter JSON decode: "),
    ("list_tasks", ('{"task_class":"qa-eval"}', None, 10, None), ValueError, "TaskFilter JSON decode: "),
    ("list_tasks", ('{"time_window":{"since":"2026-03-01","until":"2026-03-02T00:00:00Z"}}', None, 10, None),
     ValueError, "TaskFilter JSON decode: "),
    ("list_tasks", ("{}", '{"version":"v1","last_earliest_at":"2026-03-01T10:00:00Z"}', 10, None), ValueError,
     "TaskCursor JSON decode: "),
    ("list_tasks", ("null", '{"version":"v1"}', 10, None), ValueError, "TaskFilter JSON decode: "),
    ("list_tasks", ("{}", None, 0, None), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", None, -1, None), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", None, 10001, None), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", with_(TCURSOR, version="v2"), 0, None), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", with_(TCURSOR, version="v2"), 10, None), ValueError, "read_invalid_cursor"),
    ("list_tasks", ("{}", with_(TCURSOR, version="V1"), 10, None), ValueError, "read_invalid_cursor"),
    ("list_tasks", ("{}", with_(TCURSOR, version=""), 10, None), ValueError, "read_invalid_cursor"),
    ("list_tasks", ('{"agent_name":"a\\u0000b"}', None, 10, None), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", None, 10, "k\x00x"), ValueError, "read_invalid_argument"),
    ("list_tasks", ("{}", None, "10", None), TypeError, None),
    ("list_llm_calls", ("null", None, 10, None), ValueError, "LlmCallFilter JSON decode: "),
    ("list_llm_calls", ('{"status":"error"}', None, 10, None), ValueError, "LlmCallFilter JSON decode: "),
    ("list_llm_calls", ('{"model":"a","model":"b"}', None, 10, None), ValueError,
     "LlmCallFilter JSON decode: duplicate field `model` at line 1 column *"),
    ("list_llm_calls", ("{}", json.dumps({k: v for k, v in CURSOR.items() if k != "last_attempt_index"}), 10, None),
     ValueError, "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", with_(CURSOR, last_attempt_index=-1), 10, None), ValueError,
     "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", "null", 10, None), ValueError, "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", with_(CURSOR, last_attempt_index=3000000000), 10, None), ValueError,
     "read_invalid_cursor"),
    ("list_llm_calls", ("{}", with_(CURSOR, version="v2"), 10, None), ValueError, "read_invalid_cursor"),
    ("list_llm_calls", ("{}", with_(CURSOR, version="V1"), 10, None), ValueError, "read_invalid_cursor"),
    ("list_llm_calls", ("{}", None, 10001, None), ValueError, "read_invalid_argument"),
    ("list_llm_calls", ("{}", None, -1, None), ValueError, "read_invalid_argument"),
    ("aggregate_llm_costs", ("null",), ValueError, "LlmCallFilter JSON decode: "),
    ("aggregate_llm_costs", ('{"time_window":{"since":"2026-02-30T00:00:00Z","until":"2026-03-02T00:00:00Z"}}',),
     ValueError, "LlmCallFilter JSON decode: "),
    ("aggregate_llm_costs", ('{"trace_id":"a\\u0000"}',), ValueError, "read_invalid_argument"),
    ("corpus_shape", ("{}", None), ValueError, "CorpusShapeFilter JSON decode: missing field `time_window` at line*"),
    ("corpus_shape", ('{"time_window":{}}', None), ValueError, "CorpusShapeFilter JSON decode: "),
    ("corpus_shape", ("[]", None), ValueError, "CorpusShapeFilter JSON decode: "),
    ("corpus_shape", ('{"time_window":' + json.dumps(WINDOW) + "}",), TypeError, None),
]


@pytest.mark.parametrize("method, args, exc, message", BAD_INPUT)
def test_bad_arguments_fail_alike_before_any_storage_work(fresh_db, method, args, exc, message):
    e = engine(fresh_db)
    if message is None:
        with pytest.raises(exc):
            getattr(e, method)(*args)
    else:
        raises(exc, message, getattr(e, method), *args)
    e.close()


@pytest.mark.parametrize("method, cursor, name", [("list_tasks", TCURSOR, "TaskCursor"),
                                                   ("list_llm_calls", CURSOR, "LlmCallCursor")])
def test_a_cursor_of_another_version_is_logged_in_the_backends_words(fresh_db, engine_log_records, method, cursor,
                                                                     name):
    e = engine(fresh_db)
    raises(ValueError, "read_invalid_cursor", getattr(e, method), "{}", with_(cursor, version="v2"), 10, None)
    words = {"sqlite": "unsupported; v1 only", "postgres": "unsupported; v0.5.5 ships v1"}[fresh_db.kind]
    logged = [r.fields for r in engine_log_records if r.event_message == "read error"]
    assert [f["kind"] for f in logged] == ["read_invalid_cursor"]
    assert logged[0]["error"].endswith(f"{name} version v2 {words}"), logged[0]["error"]
    e.close()


def test_an_unreadable_stored_time_fails_the_page_instead_of_reading_as_now(fresh_db):
    e = engine(fresh_db)
    insert = (f"INSERT INTO {fresh_db.table('trace_events')} (trace_id, thought_id, task_id, event_type, ts, "
              "agent_id_hash, trace_level, payload, schema_version) VALUES ('t', 'th', 'task', 'THOUGHT_START', "
              "'not a time', 'a', 'detailed', '{}', 'v')")
    if fresh_db.kind == "postgres":
        # A timestamptz column holds only times: the row cannot be stored at all.
        with pytest.raises(Exception):
            fresh_db.sql(insert)
    else:
        fresh_db.sql(insert)
        Corpus(fresh_db).list_tasks_again(["task"])
        raises(RuntimeError, "read_backend", e.list_tasks, "{}", None, 10, None)
    e.close()


# A failed statement names its step in the logged error: on SQLite its prepare or its rows (the
# rollups' totals statements name every step after the prepare by the statement alone), on
# PostgreSQL the statement. Every statement of these reads is prepared afresh for every call: one
# that ran before its table was renamed under the open engine ("warm") still fails at its prepare.
@pytest.mark.parametrize("table, step, call, sqlite_name, postgres_name", [
    ("trace_events", "prepare", lambda e: e.list_tasks("{}", None, 10, None), "list_tasks page prepare",
     "list_tasks page"),
    ("trace_llm_calls", "prepare", lambda e: e.list_llm_calls("{}", None, 10, None), "list_llm_calls prepare",
     "list_llm_calls"),
    ("trace_llm_calls", "row", lambda e: e.list_llm_calls("{}", None, 10, None), "list_llm_calls row",
     "list_llm_calls"),
    ("trace_llm_calls", "prepare", lambda e: e.aggregate_llm_costs("{}"), "agg_llm_costs by_model prepare",
     "agg_llm_costs by_model"),
    ("trace_llm_calls", "row", lambda e: e.aggregate_llm_costs("{}"), "agg_llm_costs by_model row",
     "agg_llm_costs by_model"),
    ("trace_events", "prepare", lambda e: e.corpus_shape(json.dumps({"time_window": WINDOW}), None),
     "corpus_shape totals prepare", "corpus_shape totals"),
    ("trace_llm_calls", "prepare", lambda e: e.corpus_shape(json.dumps({"time_window": WINDOW}), None),
     "corpus_shape model prepare", "corpus_shape model"),
])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_failed_statement_names_its_step(fresh_db, engine_log_records, table, step, call, sqlite_name,
                                           postgres_name, warm):
    e = engine(fresh_db)
    if warm:
        call(e)
    break_for(fresh_db, fresh_db.table(table), step, renamed=warm)
    if not warm:
        reread_schema(e)
    raises(RuntimeError, "read_backend", call, e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == "read error"]
    name = sqlite_name if fresh_db.kind == "sqlite" else postgres_name
    assert len(logged) == 1 and logged[0].startswith(f"backend: {name}: "), logged
    e.close()
