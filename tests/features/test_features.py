"""The trace features column from Python: get_features and set_features on both backends."""
import json
import os
import sys
import threading

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, execute, query  # noqa: E402

EMPTY = ('{"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":[],"component_blobs":{},'
         '"cost_estimate":0,"total_tokens":0,"model_class":{"kind":"Unknown"}}')
EMPTY_WRITTEN = (
    '{"declared":{"agent_role":null,"agent_template":null,"deployment_domain":null,"deployment_type":null,'
    '"deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":null,'
    '"snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,'
    '"action_result":null},"observation_weights":{"memory_count":null,"context_tokens":null,'
    '"conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},"models_used":[],'
    '"component_blobs":{},"cost_estimate":0.0,"total_tokens":0,"model_class":{"kind":"Unknown"}}')


def record(**members):
    r = json.loads(EMPTY)
    r.update(members)
    return r


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


@pytest.fixture
def pair(signer):
    """A stored trace: its (trace_id, thought_id) owns several rows, each holding ingest's features."""
    t = signer.trace()
    signer.engine.receive_and_dizoziz(batch([t]))
    return t["trace_id"], t["thought_id"]


def stored_features(signer, pair):
    return [r[0] for r in query(signer.dsn, f"SELECT extracted_features FROM trace_events WHERE trace_id = "
                                            f"'{pair[0]}' AND thought_id = '{pair[1]}' ORDER BY event_id")]


def test_ingest_features_read_back_and_hand_over_unchanged(signer, pair):
    e = signer.engine
    text = e.get_features(*pair)
    got = json.loads(text)
    assert list(got) == ["declared", "step_timestamps", "observation_weights", "models_used", "component_blobs",
                         "cost_estimate", "total_tokens", "model_class"]
    assert got["declared"]["agent_role"] == "assistant"
    if not signer.dsn.startswith("sqlite://"):
        # Ingest writes the text copy from the same parameter as the jsonb.
        rows = query(signer.dsn, f"SELECT extracted_features_text IS NOT NULL AND "
                                 f"extracted_features_text::jsonb = extracted_features FROM trace_events "
                                 f"WHERE trace_id = '{pair[0]}'")
        assert rows and all(r == ["true"] for r in rows)
    # The answer is the writer's text: handing it back stores an equal record, read back as the same text.
    e.set_features(*pair, text)
    assert e.get_features(*pair) == text


def test_set_features_rewrites_every_row_of_the_pair_and_answers_the_writer_text(signer, pair):
    e = signer.engine
    assert len(stored_features(signer, pair)) > 1
    given = json.dumps(record(extra={"x": [1, 2]}, declared={"agent_role": "r", "unknown": 5}), indent=2)
    e.set_features(pair[0], pair[1], given)
    assert e.get_features(*pair) == EMPTY_WRITTEN.replace('"agent_role":null', '"agent_role":"r"')
    rows = stored_features(signer, pair)
    assert len(set(rows)) == 1 and json.loads(rows[0])["declared"]["agent_role"] == "r"


def test_pairs_without_rows_or_features_answer_none_and_set_creates_nothing(signer, pair):
    e = signer.engine
    assert e.get_features("no-trace", pair[1]) is None
    assert e.set_features("no-trace", pair[1], EMPTY) is None
    assert e.get_features("no-trace", pair[1]) is None
    assert query(signer.dsn, "SELECT count(*) FROM trace_events WHERE trace_id = 'no-trace'") == [["0"]]
    execute(signer.dsn, f"UPDATE {table(signer)} SET extracted_features = NULL WHERE trace_id = '{pair[0]}'")
    assert e.get_features(*pair) is None


def table(signer):
    return "trace_events" if signer.dsn.startswith("sqlite://") else "quarnvorn.trace_events"


def test_component_blob_numbers_come_back_as_written(signer, pair):
    e = signer.engine
    given = ('{"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":["b","a","b"],'
             '"component_blobs":{"z":{"b":1E2,"a":[1.50,-0,1e-7]},"a":null,"m":1E2},"cost_estimate":1,'
             '"total_tokens":18446744073709551615,"model_class":{"value":"gpt","kind":"Named"}}')
    e.set_features(*pair, given)
    got = e.get_features(*pair)
    assert '"component_blobs":{"a":null,"m":1E2,"z":{"a":[1.50,0,1e-7],"b":1E2}}' in got
    assert '"models_used":["b","a","b"]' in got and '"cost_estimate":1.0' in got
    assert got.endswith('"total_tokens":18446744073709551615,"model_class":{"kind":"Named","value":"gpt"}}')
    if not signer.dsn.startswith("sqlite://"):
        # The jsonb re-renders the numbers; rows written before the text copy existed still read from it.
        assert query(signer.dsn, f"SELECT extracted_features->'component_blobs'->>'m' FROM trace_events "
                                 f"WHERE trace_id = '{pair[0]}' LIMIT 1") == [["100"]]
        execute(signer.dsn, f"UPDATE quarnvorn.trace_events SET extracted_features_text = NULL "
                            f"WHERE trace_id = '{pair[0]}'")
        assert '"m":100' in e.get_features(*pair)


ACCEPTED = [
    # (members replaced in the empty record, a fragment of the written text)
    ({"cost_estimate": 1e16}, '"cost_estimate":1e+16'),
    ({"cost_estimate": 0.00001}, '"cost_estimate":0.00001'),
    ({"cost_estimate": 0.000001}, '"cost_estimate":1e-6'),
    ({"step_timestamps": {"snapshot": "2026-03-01T12:00:00.12+02:00"}}, '"snapshot":"2026-03-01T10:00:00.120Z"'),
    ({"step_timestamps": {"idma": "2026-03-01 10:00:00.1234 utc"}}, '"idma":"2026-03-01T10:00:00.123400Z"'),
    ({"step_timestamps": {"idma": "2026-03-01T10:00:07Z"}}, '"idma":"2026-03-01T10:00:07Z"'),
    ({"observation_weights": {"memory_count": 4294967295}}, '"memory_count":4294967295'),
    ({"model_class": {"kind": "Unknown", "value": None}}, '"model_class":{"kind":"Unknown"}'),
    ({"model_class": {"kind": {"Named": None}, "value": "m", "other": 1}}, '"model_class":{"kind":"Named","value":"m"}'),
    ({"model_class": ["Named", "m"]}, '"model_class":{"kind":"Named","value":"m"}'),
    ({"declared": [None, "tmpl"]}, '"agent_template":"tmpl"'),
    ({"component_blobs": {"k": "\u00e9\u0001\"\\"}}, '"component_blobs":{"k":"\u00e9\\u0001\\"\\\\"}'),
]


@pytest.mark.parametrize("members, fragment", ACCEPTED)
def test_accepted_forms_are_written_in_the_one_form(signer, pair, members, fragment):
    signer.engine.set_features(*pair, json.dumps(record(**members), ensure_ascii=False))
    assert fragment in signer.engine.get_features(*pair)


def test_the_array_form_of_the_record_is_accepted(signer, pair):
    values = list(json.loads(EMPTY).values())
    signer.engine.set_features(*pair, json.dumps(values))
    assert signer.engine.get_features(*pair) == EMPTY_WRITTEN


def nested(depth):
    return "[" * depth + "]" * depth


REFUSED = [
    # (the features_json text, a fragment of the reader's message)
    (EMPTY.replace('"component_blobs":{},', ""), "missing field `component_blobs`"),
    (EMPTY.replace('"declared":{}', '"declared":null'), "invalid type: null"),
    (EMPTY.replace('"models_used":[]', '"models_used":[],"models_used":[]'), "duplicate field `models_used`"),
    (EMPTY.replace('"models_used":[]', '"models_used":[null]'), "invalid type: null"),
    (EMPTY.replace('{"kind":"Unknown"}', '{"kind":"named","value":"x"}'), "unknown variant `named`"),
    (EMPTY.replace('{"kind":"Unknown"}', '{"kind":"Named"}'), "missing field `value`"),
    (EMPTY.replace('{"kind":"Unknown"}', '{"kind":"Unknown","value":"x"}'), "invalid type"),
    (EMPTY.replace('{"kind":"Unknown"}', '{"value":null}'), "missing field `kind`"),
    (EMPTY.replace('"total_tokens":0', '"total_tokens":18446744073709551616'), ""),
    (EMPTY.replace('"total_tokens":0', '"total_tokens":-1'), ""),
    (EMPTY.replace('"total_tokens":0', '"total_tokens":5.0'), ""),
    (EMPTY.replace('"observation_weights":{}', '"observation_weights":{"memory_count":4294967296}'), ""),
    (EMPTY.replace('"step_timestamps":{}', '"step_timestamps":{"idma":5}'), "invalid type"),
    (EMPTY.replace('"step_timestamps":{}', '"step_timestamps":{"idma":"yesterday"}'), ""),
    (EMPTY.replace('"cost_estimate":0', '"cost_estimate":1e400'), "invalid value"),
    (EMPTY.replace('"cost_estimate":0', '"cost_estimate":null'), "invalid type: null"),
    (EMPTY.replace('"models_used":[]', '"models_used":["a\\u0000b"]'), "U+0000"),
    (EMPTY.replace('"component_blobs":{}', '"component_blobs":{"k\\u0000":1}'), "U+0000"),
    (EMPTY.replace('"component_blobs":{}', '"component_blobs":{"k":' + nested(126) + "}"), "recursion"),
    (EMPTY + " {}", "trailing characters"),
    ("[{}, {}]", "invalid length"),
    ("null", "invalid type: null, expected struct Features"),
    ("", ""),
]


@pytest.mark.parametrize("text, fragment", REFUSED)
def test_refused_texts_raise_value_error_and_write_nothing(signer, pair, text, fragment):
    before = stored_features(signer, pair)
    with pytest.raises(ValueError) as info:
        signer.engine.set_features(*pair, text)
    assert str(info.value).startswith("Features JSON decode: ")
    assert fragment in str(info.value)
    assert stored_features(signer, pair) == before


def test_nesting_of_127_levels_is_accepted(signer, pair):
    # The record's own object is the first level, component_blobs the second, its value the third.
    text = EMPTY.replace('"component_blobs":{}', '"component_blobs":{"k":' + nested(125) + "}")
    signer.engine.set_features(*pair, text)
    assert nested(125) in signer.engine.get_features(*pair)


def test_a_stored_text_that_is_no_record_fails_the_read(signer, pair):
    sqlite = signer.dsn.startswith("sqlite://")
    column = "extracted_features" if sqlite else "extracted_features_text"
    execute(signer.dsn, f"UPDATE {table(signer)} SET {column} = '{{\"declared\":{{}}}}' WHERE trace_id = '{pair[0]}'")
    with pytest.raises(RuntimeError) as info:
        signer.engine.get_features(*pair)
    step = "extracted_features TEXT decode: " if sqlite else "extracted_features JSONB decode: "
    assert str(info.value).startswith("read_features: backend: " + step)
    assert "missing field `step_timestamps`" in str(info.value)


def test_store_failures_are_runtime_errors_naming_the_operation(signer, pair):
    execute(signer.dsn, f"ALTER TABLE {table(signer)} RENAME TO trace_events_away")
    try:
        with pytest.raises(RuntimeError) as info:
            signer.engine.get_features(*pair)
        assert str(info.value).startswith("read_features: backend: read_features: ")
        with pytest.raises(RuntimeError) as info:
            signer.engine.set_features(*pair, EMPTY)
        assert str(info.value).startswith("write_features: backend: write_features: ")
    finally:
        away = "trace_events_away" if signer.dsn.startswith("sqlite://") else "quarnvorn.trace_events_away"
        execute(signer.dsn, f"ALTER TABLE {away} RENAME TO trace_events")


def test_caller_mistakes_are_refused_before_storage(signer, pair):
    e = signer.engine
    with pytest.raises(TypeError):
        e.get_features(pair[0], 5)
    with pytest.raises(TypeError):
        e.set_features(pair[0], pair[1])
    for call in (lambda: e.get_features("a\0b", pair[1]), lambda: e.set_features(pair[0], "a\0b", EMPTY)):
        with pytest.raises(ValueError, match="contains U\\+0000"):
            call()
    e.close()
    with pytest.raises(q.EngineClosed):
        e.set_features(pair[0], pair[1], "not json")
    with pytest.raises(q.EngineClosed):
        e.get_features(*pair)


def test_the_lowest_event_id_of_the_pair_answers(signer, pair):
    e = signer.engine
    e.set_features(*pair, json.dumps(record(declared={"agent_role": "later"})))
    first = query(signer.dsn, f"SELECT min(event_id) FROM trace_events WHERE trace_id = '{pair[0]}'")[0][0]
    # Written last, the first row's record lies after the others' in the table. On PostgreSQL the
    # change of an indexed column (its ts) puts it after them in every index as well, as an update
    # that finds no room in its page does; SQLite's indexes keep rows of one key in event_id order.
    sqlite = signer.dsn.startswith("sqlite://")
    column = "extracted_features" if sqlite else "extracted_features_text"
    moved = "" if sqlite else ", ts = ts + interval '1 microsecond'"
    first_text = json.dumps(record(declared={"agent_role": "first"}))
    execute(signer.dsn, f"UPDATE {table(signer)} SET {column} = '{first_text}'{moved} WHERE event_id = {first}")
    assert json.loads(e.get_features(*pair))["declared"]["agent_role"] == "first"


def stored_texts(signer, pair, column):
    """Every row's stored text of the column; on PostgreSQL also the jsonb's rendering."""
    texts = [column] if signer.dsn.startswith("sqlite://") else [column + "::text"]
    if column == "extracted_features" and not signer.dsn.startswith("sqlite://"):
        texts.append("extracted_features_text")
    return [t for c in texts for (t,) in query(signer.dsn, f"SELECT {c} FROM trace_events WHERE trace_id = "
                                                           f"'{pair[0]}' AND thought_id = '{pair[1]}'")]


def write_stored_nanoseconds(signer, pair, column, cut, full):
    """Puts `full` where the stored texts of the pair hold `cut`, as a writer keeping nanoseconds would."""
    sets = [f"{column} = replace({column}, '{cut}', '{full}')"]
    if not signer.dsn.startswith("sqlite://"):
        sets = [f"{column} = replace({column}::text, '{cut}', '{full}')::jsonb"]
        if column == "extracted_features":
            sets.append(f"extracted_features_text = replace(extracted_features_text, '{cut}', '{full}')")
    execute(signer.dsn, f"UPDATE {table(signer)} SET {', '.join(sets)} WHERE trace_id = '{pair[0]}'")


LEARNING = {"effectiveness": 1, "false_positive_rate": 0.25, "true_positive_count": 1, "false_positive_count": 0,
            "last_triggered": "2026-03-01T12:00:00.000000999+02:00", "created_at": "2026-03-01T10:00:01.123456789Z",
            "created_by": "", "enabled": True}


def classified(matcher_id, learning=None):
    return [[{"class": {"kind": "ApiKey"}, "method": "regex", "sensitivity": "high", "action": "scrub_replace",
              "matcher_id": matcher_id, "address": {"kind": "batch_component", "index": 0}, "confidence": 0.5,
              "learning": learning}]]


TIMED = [
    # (setter, getter, column, the value given, the answer's cut times)
    ("set_features", "get_features", "extracted_features",
     record(step_timestamps={"idma": "2026-03-01T10:00:01.123456789Z",
                             "snapshot": "2026-03-01T12:00:00.000000999+02:00"}),
     ['"snapshot":"2026-03-01T10:00:00Z"', '"idma":"2026-03-01T10:00:01.123456Z"']),
    ("set_classifications", "get_classifications", "classifications", classified("m", LEARNING),
     ['"last_triggered":"2026-03-01T10:00:00Z"', '"created_at":"2026-03-01T10:00:01.123456Z"']),
]


@pytest.mark.parametrize("setter, getter, column, value, cut", TIMED)
def test_times_are_cut_to_whole_microseconds_where_stored_and_answered(signer, pair, setter, getter, column, value,
                                                                        cut):
    e = signer.engine
    getattr(e, setter)(*pair, json.dumps(value))
    answer = getattr(e, getter)(*pair)
    assert [c for c in cut if c not in answer] == [], answer
    stored = stored_texts(signer, pair, column)
    assert stored and [s for s in stored if "123456789" in s or "000000999" in s] == []
    # A row that holds nanoseconds, written by another writer, answers them cut as well.
    write_stored_nanoseconds(signer, pair, column, "10:00:01.123456Z", "10:00:01.123456789Z")
    assert all("123456789" in s for s in stored_texts(signer, pair, column))
    assert getattr(e, getter)(*pair) == answer


WRITERS = [
    # (setter, getter, column, the value writer i gives)
    ("set_features", "get_features", "extracted_features", lambda i: record(declared={"agent_role": f"w{i}"})),
    ("set_classifications", "get_classifications", "classifications", lambda i: classified(f"w{i}")),
]


@pytest.mark.parametrize("setter, getter, column, value", WRITERS)
def test_concurrent_writers_of_one_pair_all_succeed_and_one_value_stands(signer, pair, setter, getter, column,
                                                                         value):
    e = signer.engine
    failures = []

    def write(i):
        text = json.dumps(value(i))
        for _ in range(50):
            try:
                getattr(e, setter)(*pair, text)
            except Exception as exc:  # noqa: BLE001 - every failure is collected and checked below
                failures.append(exc)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [str(f) for f in failures] == []
    answer = getattr(e, getter)(*pair)
    assert len([i for i in range(8) if f'"w{i}"' in answer]) == 1, answer
    rows = [r for (r,) in query(signer.dsn, f"SELECT {column} FROM trace_events WHERE trace_id = '{pair[0]}' "
                                            f"AND thought_id = '{pair[1]}'")]
    assert len(rows) > 1 and len(set(rows)) == 1
