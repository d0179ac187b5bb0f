"""The content classifications column from Python: get_classifications and set_classifications on
both backends, every document read strictly and answered in its one written form."""
import json
import os
import sys

import pytest
import quarn_dizoziz as q

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
from ingest_support import Signer, batch, execute, query  # noqa: E402

LEARNING = {"effectiveness": 1, "false_positive_rate": 0.25, "true_positive_count": 18446744073709551615,
            "false_positive_count": 0, "created_at": "2026-03-01T12:00:00.5+02:00", "created_by": "", "enabled": True}
LEARNING_WRITTEN = ('{"effectiveness":1.0,"false_positive_rate":0.25,"true_positive_count":18446744073709551615,'
                    '"false_positive_count":0,"last_triggered":null,"created_at":"2026-03-01T10:00:00.500Z",'
                    '"created_by":"","enabled":true}')


def match(**members):
    m = {"class": {"kind": "ApiKey"}, "method": "regex", "sensitivity": "high", "action": "scrub_replace",
         "matcher_id": "m-1", "address": {"kind": "batch_component", "index": 2}, "confidence": 0.9}
    m.update(members)
    return m


MATCH_WRITTEN = ('{"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high","action":"scrub_replace",'
                 '"matcher_id":"m-1","address":{"kind":"batch_component","index":2},"span":null,"confidence":0.9,'
                 '"learning":null,"secret_uuid":null}')


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


@pytest.fixture
def pair(signer):
    """A stored trace: its (trace_id, thought_id) owns several rows, none classified yet."""
    t = signer.trace()
    signer.engine.receive_and_dizoziz(batch([t]))
    return t["trace_id"], t["thought_id"]


def table(signer):
    return "trace_events" if signer.dsn.startswith("sqlite://") else "quarnvorn.trace_events"


def stored(signer, pair):
    return [r[0] for r in query(signer.dsn, f"SELECT classifications FROM trace_events WHERE trace_id = "
                                            f"'{pair[0]}' AND thought_id = '{pair[1]}' ORDER BY event_id")]


def test_set_then_get_answers_the_written_form_on_every_row(signer, pair):
    e = signer.engine
    assert e.get_classifications(*pair) == "[]"
    doc = [[match(extra=[1], span=[7, 3]), match(**{"class": {"value": "x", "kind": "Custom"}},
                                                  address={"json_path": "$.a", "kind": "inline_text", "index": 4},
                                                  learning=LEARNING, secret_uuid="s-1")], []]
    assert e.set_classifications(*pair, json.dumps(doc, indent=2)) is None
    written = ('[[' + MATCH_WRITTEN.replace('"span":null', '"span":[7,3]') + ',' +
               MATCH_WRITTEN.replace('{"kind":"ApiKey"}', '{"kind":"Custom","value":"x"}')
               .replace('{"kind":"batch_component","index":2}', '{"kind":"inline_text","json_path":"$.a"}')
               .replace('"learning":null', '"learning":' + LEARNING_WRITTEN)
               .replace('"secret_uuid":null', '"secret_uuid":"s-1"') + '],[]]')
    assert e.get_classifications(*pair) == written
    rows = stored(signer, pair)
    assert len(rows) > 1 and all(r is not None for r in rows)
    # The answer is the writer's text: handing it back stores an equal document.
    e.set_classifications(*pair, written)
    assert e.get_classifications(*pair) == written


ACCEPTED = [
    # (members replaced in the match, a fragment of the written text)
    ({"class": {"kind": "ApiKey", "value": None}}, '"class":{"kind":"ApiKey"}'),
    ({"class": {"kind": {"Password": None}}}, '"class":{"kind":"Password"}'),
    ({"class": ["Custom", ""]}, '"class":{"kind":"Custom","value":""}'),
    ({"class": ["ThoughtContent", None]}, '"class":{"kind":"ThoughtContent"}'),
    ({"sensitivity": {"low": None}}, '"sensitivity":"low"'),
    ({"method": "ner", "action": "reject"}, '"method":"ner","sensitivity":"high","action":"reject"'),
    ({"address": {"kind": "batch_component", "index": 18446744073709551615, "json_path": None}},
     '"address":{"kind":"batch_component","index":18446744073709551615}'),
    ({"address": ["batch_component", 1, "$.x"]}, '"address":{"kind":"batch_component","index":1,"json_path":"$.x"}'),
    ({"address": ["inline_text"]}, '"address":{"kind":"inline_text"}'),
    ({"confidence": 1}, '"confidence":1.0'),
    ({"confidence": 1e-7}, '"confidence":1e-7'),
    ({"confidence": 1e20}, '"confidence":1e+20'),
    ({"confidence": 0.000001}, '"confidence":0.000001'),
    ({"span": None, "learning": None, "secret_uuid": None}, '"span":null,"confidence":0.9,"learning":null'),
    ({"learning": list(LEARNING.values())[:4] + [None] + list(LEARNING.values())[4:]}, LEARNING_WRITTEN),
    ({"learning": dict(LEARNING, last_triggered="2026-03-01T00:00:00Z")}, '"last_triggered":"2026-03-01T00:00:00Z"'),
    ({"matcher_id": "\u00e9\u0001\"\\"}, '"matcher_id":"\u00e9\\u0001\\"\\\\"'),
]


def test_accepted_forms_are_written_in_the_one_form(signer, pair):
    for members, fragment in ACCEPTED:
        signer.engine.set_classifications(*pair, json.dumps([[match(**members)]], ensure_ascii=False))
        assert fragment in signer.engine.get_classifications(*pair), members


def test_a_record_given_as_its_ten_values_reads_as_the_object(signer, pair):
    m = match()
    values = [m[k] for k in ("class", "method", "sensitivity", "action", "matcher_id", "address")] + [None, 0.9,
                                                                                                       None, None]
    signer.engine.set_classifications(*pair, json.dumps([[values]]))
    assert signer.engine.get_classifications(*pair) == "[[" + MATCH_WRITTEN + "]]"


def nested(depth):
    return "[" * depth + "]" * depth


REFUSED = [
    # (the classifications_json text, a fragment of the reader's message)
    ("null", "invalid type: null, expected a sequence"),
    ("{}", "expected a sequence"),
    ('[{"a": 1}]', "expected a sequence"),
    ("[[5]]", "expected struct ContentClassMatch"),
    ("[] []", "trailing characters"),
    ("", "EOF while parsing"),
    (json.dumps([[{k: v for k, v in match().items() if k not in ("class", "confidence")}]]), "missing field `class`"),
    (json.dumps([[{k: v for k, v in match().items() if k != "confidence"}]]), "missing field `confidence`"),
    (json.dumps([[match()]])[:-3] + ', "method": "regex"}]]', "duplicate field `method`"),
    (json.dumps([[match(span=None)]])[:-3] + ', "span": null}]]', "duplicate field `span`"),
    (json.dumps([[list(match().values())[:6] + [None, 0.9, None]]]), "invalid length 9"),
    (json.dumps([[list(match().values())[:6] + [None, 0.9, None, None, None]]]), "trailing characters"),
    (json.dumps([[match(**{"class": {"kind": "apikey"}})]]), "unknown variant `apikey`"),
    (json.dumps([[match(**{"class": {"kind": " ApiKey"}})]]), "`ApiKey`, `BearerToken`"),
    (json.dumps([[match(**{"class": {"kind": "Custom"}})]]), "missing field `value`"),
    (json.dumps([[match(**{"class": {"kind": "Custom", "value": None}})]]), "expected a string"),
    (json.dumps([[match(**{"class": {"kind": "ApiKey", "value": "x"}})]]), "unit variant ContentClass::ApiKey"),
    (json.dumps([[match(**{"class": ["ApiKey"]})]]), "invalid length 1"),
    (json.dumps([[match(**{"class": {"value": "x"}})]]), "missing field `kind`"),
    (json.dumps([[match(sensitivity="High")]]), "unknown variant `High`"),
    (json.dumps([[match(sensitivity={"low": 1})]]), "invalid type"),
    (json.dumps([[match(method="Regex")]]), "unknown variant `Regex`"),
    (json.dumps([[match(address={"kind": "batch_component"})]]), "missing field `index`"),
    (json.dumps([[match(address={"kind": "Inline_text"})]]), "`batch_component` or `inline_text`"),
    (json.dumps([[match(address={"index": 1})]]), "missing field `kind`"),
    (json.dumps([[match(address={"kind": "batch_component", "index": -1})]]), "invalid value"),
    (json.dumps([[match(address={"kind": "batch_component", "index": 1.5})]]), "invalid type"),
    (json.dumps([[match(address=["batch_component"])]]), "invalid length"),
    (json.dumps([[match(address=5)]]), "internally tagged enum MatchAddress"),
    (json.dumps([[match(span=[1])]]), "invalid length"),
    (json.dumps([[match(span=[1, 2, 3])]]), "trailing characters"),
    (json.dumps([[match(span=[-1, 2])]]), "invalid value"),
    (json.dumps([[match(confidence=None)]]), "invalid type: null"),
    (json.dumps([[match(confidence="0.9")]]), "invalid type"),
    (json.dumps([[match(confidence=1e50)]]), "invalid value"),
    (json.dumps([[match(confidence=1e-50)]]), "invalid value"),
    (json.dumps([[match(learning=dict(LEARNING, effectiveness=1e39))]]), "invalid value"),
    (json.dumps([[match(learning=dict(LEARNING, false_positive_rate=-1e-46))]]), "invalid value"),
    (json.dumps([[match(learning={k: v for k, v in LEARNING.items() if k not in ("effectiveness", "enabled")})]]),
     "missing field `effectiveness`"),
    (json.dumps([[match(learning=dict(LEARNING, true_positive_count=3.0))]]), "invalid type"),
    (json.dumps([[match(learning=dict(LEARNING, true_positive_count=18446744073709551616))]]), "invalid value"),
    (json.dumps([[match(learning=dict(LEARNING, enabled=1))]]), "invalid type"),
    (json.dumps([[match(learning=dict(LEARNING, created_at="yesterday"))]]), ""),
    (json.dumps([[match(learning=list(LEARNING.values())[:4] + [None] + list(LEARNING.values())[4:6])]]),
     "invalid length 7"),
    (json.dumps([[match(matcher_id="a\u0000b")]]), "U+0000"),
    (json.dumps([[match(secret_uuid="\u0000")]]), "U+0000"),
    (json.dumps([[match(address={"kind": "inline_text", "json_path": "\u0000"})]]), "U+0000"),
    ("[[" + json.dumps(match(extra=json.loads(nested(125)))) + "]]", "recursion limit exceeded"),
]


def test_refused_texts_raise_value_error_and_write_nothing(signer, pair):
    signer.engine.set_classifications(*pair, "[[]]")
    before = stored(signer, pair)
    for text, fragment in REFUSED:
        with pytest.raises(ValueError) as info:
            signer.engine.set_classifications(*pair, text)
        assert str(info.value).startswith("classifications JSON decode: "), (text, str(info.value))
        assert fragment in str(info.value), (text, str(info.value))
        assert stored(signer, pair) == before, text


def test_pairs_without_rows_or_documents_answer_empty_and_set_creates_nothing(signer, pair):
    e = signer.engine
    assert e.get_classifications("no-trace", pair[1]) == "[]"
    assert e.get_classifications("", "") == "[]"
    assert e.set_classifications("no-trace", pair[1], "[[]]") is None
    assert e.get_classifications("no-trace", pair[1]) == "[]"
    assert query(signer.dsn, "SELECT count(*) FROM trace_events WHERE trace_id = 'no-trace'") == [["0"]]
    e.set_classifications(*pair, "[]")
    assert e.get_classifications(*pair) == "[]"
    assert all(r is not None for r in stored(signer, pair))


def test_the_lowest_event_id_of_the_pair_answers(signer, pair):
    e = signer.engine
    e.set_classifications(*pair, json.dumps([[match(matcher_id="late")]]))
    first = query(signer.dsn, f"SELECT min(event_id) FROM trace_events WHERE trace_id = '{pair[0]}'")[0][0]
    execute(signer.dsn, f"UPDATE {table(signer)} SET classifications = '[[]]' WHERE trace_id = '{pair[0]}' "
                        f"AND event_id <> {first}")
    assert '"matcher_id":"late"' in e.get_classifications(*pair)


def test_a_stored_document_that_does_not_read_fails_the_read(signer, pair):
    step = "TEXT" if signer.dsn.startswith("sqlite://") else "JSONB"
    for stored_text, fragment in [("null", "invalid type: null"), ('{"a": 1}', "expected a sequence"),
                                  ('[[{"class": {"kind": "ApiKey"}}]]', "missing field `method`")]:
        execute(signer.dsn, f"UPDATE {table(signer)} SET classifications = '{stored_text}' "
                            f"WHERE trace_id = '{pair[0]}'")
        with pytest.raises(RuntimeError) as info:
            signer.engine.get_classifications(*pair)
        assert str(info.value).startswith(f"read_classifications: backend: classifications {step} decode: "), \
            str(info.value)
        assert fragment in str(info.value), stored_text


def test_store_failures_are_runtime_errors_naming_the_operation(signer, pair):
    execute(signer.dsn, f"ALTER TABLE {table(signer)} RENAME TO trace_events_away")
    try:
        with pytest.raises(RuntimeError) as info:
            signer.engine.get_classifications(*pair)
        assert str(info.value).startswith("read_classifications: backend: read_classifications: ")
        with pytest.raises(RuntimeError) as info:
            signer.engine.set_classifications(*pair, "[]")
        assert str(info.value).startswith("write_classifications: backend: write_classifications: ")
    finally:
        away = "trace_events_away" if signer.dsn.startswith("sqlite://") else "quarnvorn.trace_events_away"
        execute(signer.dsn, f"ALTER TABLE {away} RENAME TO trace_events")


def test_caller_mistakes_are_refused_before_storage(signer, pair):
    e = signer.engine
    with pytest.raises(TypeError):
        e.get_classifications(pair[0], 5)
    with pytest.raises(TypeError):
        e.set_classifications(pair[0], pair[1])
    for call in (lambda: e.get_classifications("a\0b", pair[1]), lambda: e.set_classifications(pair[0], "a\0", "[]")):
        with pytest.raises(ValueError, match="contains U\\+0000"):
            call()
    e.close()
    with pytest.raises(q.EngineClosed):
        e.set_classifications(pair[0], pair[1], "not json")
    with pytest.raises(q.EngineClosed):
        e.get_classifications(*pair)
