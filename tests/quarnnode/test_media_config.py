"""The media-sharing configuration through the Engine methods, on both backends: installed, read
back normalised and cleared; refusals that leave the slot as it was; one slot per engine, shared by
every handle and gone with the engine."""
import json

import pytest
import quarn_dizoziz as q

CONFIG = '{"counter_notice_window_days":14,"immediate_legal_bases":["court_order","ncmec_csam"],' \
         '"age_gate_legal_bases":[]}'


def test_set_read_back_and_clear(db):
    e = db.engine()
    assert e.get_multimedia_config_json() is None
    assert e.set_multimedia_config_json(
        '{"immediate_legal_bases": ["ncmec_csam", "court_order", "ncmec_csam"], "counter_notice_window_days": 14,'
        ' "other": {"x": 1}}') is None
    assert e.get_multimedia_config_json() == CONFIG
    # The positional form, with the optional third member left out.
    e.set_multimedia_config_json('[7, ["tvec_terrorist"]]')
    assert e.get_multimedia_config_json() == (
        '{"counter_notice_window_days":7,"immediate_legal_bases":["tvec_terrorist"],"age_gate_legal_bases":[]}')
    e.set_multimedia_config_json(json.dumps({"counter_notice_window_days": 4294967295, "immediate_legal_bases": [],
                                             "age_gate_legal_bases": ["osa_illegal_content", "court_order"]}))
    assert json.loads(e.get_multimedia_config_json()) == {
        "counter_notice_window_days": 4294967295, "immediate_legal_bases": [],
        "age_gate_legal_bases": ["court_order", "osa_illegal_content"]}
    e.set_multimedia_config_json(config_json=None)
    assert e.get_multimedia_config_json() is None
    e.set_multimedia_config_json(None)  # clearing an empty slot
    assert e.get_multimedia_config_json() is None
    e.set_multimedia_config_json('{"counter_notice_window_days":0,"immediate_legal_bases":[]}')
    assert e.get_multimedia_config_json().startswith('{"counter_notice_window_days":0,')


DECODE_CASES = [
    ("empty", ""),
    ("blank", "  \n\t"),
    ("null", "null"),
    ("only immediate", '{"immediate_legal_bases":[]}'),
    ("empty object", "{}"),
    ("window -1", '{"counter_notice_window_days":-1,"immediate_legal_bases":[]}'),
    ("window 2^32", '{"counter_notice_window_days":4294967296,"immediate_legal_bases":[]}'),
    ("window 14.5", '{"counter_notice_window_days":14.5,"immediate_legal_bases":[]}'),
    ("repeated", '{"counter_notice_window_days":1,"counter_notice_window_days":2,"immediate_legal_bases":[]}'),
    ("list of numbers", '{"counter_notice_window_days":1,"immediate_legal_bases":[1]}'),
    ("one element array", "[1]"),
    ("four element array", '[1, [], [], []]'),
    ("trailing text", '{"counter_notice_window_days":1,"immediate_legal_bases":[]} x'),
]


@pytest.mark.parametrize("case, text", DECODE_CASES, ids=[c[0] for c in DECODE_CASES])
def test_unreadable_configurations_leave_the_slot(db, case, text):
    e = db.engine()
    e.set_multimedia_config_json(CONFIG)
    with pytest.raises(ValueError) as err:
        e.set_multimedia_config_json(text)
    assert str(err.value).startswith("MultimediaConfig decode: ")
    assert e.get_multimedia_config_json() == CONFIG


def test_missing_members_are_named_in_declaration_order(db):
    e = db.engine()
    for text in ("{}", '{"immediate_legal_bases":[]}'):
        with pytest.raises(ValueError, match="missing field `counter_notice_window_days`"):
            e.set_multimedia_config_json(text)
    with pytest.raises(ValueError, match="missing field `immediate_legal_bases`"):
        e.set_multimedia_config_json('{"counter_notice_window_days":3}')
    with pytest.raises(ValueError, match="duplicate field `immediate_legal_bases`"):
        e.set_multimedia_config_json('{"immediate_legal_bases":[],"immediate_legal_bases":[]}')


UNKNOWN_CASES = [
    ("upper case", '{"counter_notice_window_days":1,"immediate_legal_bases":["DMCA_512"]}',
     '"DMCA_512" in immediate_legal_bases'),
    ("both lists", '{"counter_notice_window_days":1,"immediate_legal_bases":["x"],"age_gate_legal_bases":["y"]}',
     '"x" in immediate_legal_bases'),
    ("age gate only", '{"counter_notice_window_days":1,"immediate_legal_bases":["court_order"],'
                      '"age_gate_legal_bases":["y\\"z"]}', '"y\\"z" in age_gate_legal_bases'),
    ("nul", '{"counter_notice_window_days":1,"immediate_legal_bases":["a\\u0000"]}',
     '"a\\0" in immediate_legal_bases'),
]


@pytest.mark.parametrize("case, text, tail", UNKNOWN_CASES, ids=[c[0] for c in UNKNOWN_CASES])
def test_unknown_bases_are_permanent(db, case, text, tail):
    e = db.engine()
    e.set_multimedia_config_json(CONFIG)
    with pytest.raises(q.Permanent) as err:
        e.set_multimedia_config_json(text)
    assert str(err.value) == "invalid argument: MultimediaConfigWire: unknown LegalBasis variant " + tail
    assert e.get_multimedia_config_json() == CONFIG


def test_argument_and_engine_state_come_first(db):
    e = db.engine()
    with pytest.raises(TypeError):
        e.set_multimedia_config_json(14)
    with pytest.raises(TypeError):
        e.set_multimedia_config_json()
    e.close()
    with pytest.raises(TypeError):
        e.set_multimedia_config_json(14)
    with pytest.raises(q.EngineClosed):
        e.set_multimedia_config_json("not json")
    with pytest.raises(q.EngineClosed):
        e.get_multimedia_config_json()


def test_one_slot_per_engine_shared_by_its_handles(db):
    first = db.engine()
    second = db.engine()
    first.set_multimedia_config_json(CONFIG)
    assert second.get_multimedia_config_json() == CONFIG
    second.set_multimedia_config_json(None)
    assert first.get_multimedia_config_json() is None
    second.set_multimedia_config_json(CONFIG)
    first.close()
    # A new engine starts without a configuration.
    assert db.engine().get_multimedia_config_json() is None
