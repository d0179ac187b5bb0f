"""Secret detection: the filter catalogue, detection over incoming text, and the store of secrets an
agent detected itself, each on both backends."""
import datetime
import json
import os
import re
import threading
import uuid

import pytest
import quarn_dizoziz as q
from shape_check import mismatches

NO_ACTIVE = "crypto: no active master key. Initialize via rotate_master_key first."
RFC3339_MICROS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
REF_KEYS = ["auto_decapsulate_actions", "context_hint", "created_at", "description", "detected_pattern",
            "last_accessed", "sensitivity", "uuid"]


def logs(e):
    return json.loads(e.secrets_get_access_logs(None, 1000))


def instant(text):
    return datetime.datetime.fromisoformat(text)


def count(db, table="secrets"):
    return int(db.sql(f"SELECT COUNT(*) FROM {db.table(table)}")[0][0])


def catalogue(e, *patterns, config_id="global", accessor="ops"):
    return json.loads(e.secrets_update_filter_config(
        json.dumps({"config_id": config_id, "new_config": {"patterns": list(patterns), "version": 1}}), accessor))


def detect(e, text, accessor="me", source="msg-1"):
    return json.loads(e.secrets_process_incoming_text(text, source, accessor))


def payload(**over):
    p = {"secret_uuid": str(uuid.uuid4()), "value": "agent-secret", "description": "found by agent",
         "sensitivity": "critical", "detected_pattern": "regex:vendor_key"}
    p.update(over)
    return p


def store(e, accessor="agent", **over):
    return json.loads(e.secrets_store_detected_secret(json.dumps(payload(**over)), accessor))


def raw_config_value(text):
    """The config_value member of a FilterConfig text, exactly as written."""
    head, tail = '"config_value":', ',"version":'
    return text[text.index(head) + len(head):text.rindex(tail)]


# ---- the catalogue ----------------------------------------------------------------------------------

def test_an_absent_catalogue_reads_as_the_default_and_is_never_written(engine, fresh_db):
    first = json.loads(engine.secrets_get_filter_config())
    second = engine.secrets_get_filter_config()
    assert list(first) == ["config_id", "config_value", "version", "updated_at", "updated_by"]
    assert {k: first[k] for k in ("config_id", "config_value", "version", "updated_by")} == {
        "config_id": "global", "config_value": {}, "version": 0, "updated_by": "default"}
    assert instant(json.loads(second)["updated_at"]) >= instant(first["updated_at"])
    assert count(fresh_db, "filter_config") == 0 and logs(engine) == []


def test_replacements_count_versions_per_config_id(engine, fresh_db):
    first = catalogue(engine, {"regex": "a", "description": "d"}, accessor="alice")
    assert list(first) == ["new_version", "updated_at"] and first["new_version"] == 1
    got = json.loads(engine.secrets_get_filter_config())
    assert (got["version"], got["updated_by"], got["updated_at"]) == (1, "alice", first["updated_at"])
    assert got["config_value"] == {"patterns": [{"regex": "a", "description": "d"}], "version": 1}
    assert catalogue(engine, {"regex": "a", "description": "d"}, accessor="")["new_version"] == 2
    assert catalogue(engine, config_id="other")["new_version"] == 1
    got = json.loads(engine.secrets_get_filter_config())
    assert (got["config_id"], got["version"], got["updated_by"]) == ("global", 2, "")
    if fresh_db.sqlite:
        [(at,)] = fresh_db.sql("SELECT updated_at FROM quarnvorn_secrets_filter_config WHERE config_id = 'global'")
        assert RFC3339_MICROS.match(at)
    assert json.loads(engine.secrets_get_service_stats())["active_filters"] == 2
    assert logs(engine) == []  # neither method writes to the access log


# Whitespace goes, keys come out sorted, a repeated key keeps its last value, number texts stay.
ROUND_TRIPS = [
    ('{ "patterns": [], "version": 1e2, "a": 1.50, "a": [ -0.0, 12345678901234567890123, "\\u00e9\\/" ] }',
     '{"a":[-0.0,12345678901234567890123,"\u00e9/"],"patterns":[],"version":1e2}'),
    ('{"version": 1, "catalog": {"z": 1, "b": {"y": null, "x": true}}}',
     '{"catalog":{"b":{"x":true,"y":null},"z":1},"version":1}'),
    ('"just text"', '"just text"'),
    ('[3, 2, 1]', '[3,2,1]'),
    ('null', 'null'),
    ('-12.5E-3', '-12.5E-3'),
]


@pytest.mark.parametrize("written, read", ROUND_TRIPS)
def test_the_catalogue_reads_back_the_same_bytes_on_both_backends(keyed, written, read):
    keyed.secrets_update_filter_config('{"config_id": "global", "new_config": %s}' % written, "ops")
    assert raw_config_value(keyed.secrets_get_filter_config()) == read
    # A catalogue without patterns finds nothing.
    assert detect(keyed, "text with 1e2") == {"filtered_text": "text with 1e2", "refs": []}


BAD_REQUESTS = [
    ('{"config_id": "global"}', "missing field `new_config`"),
    ('{"config_id": "a", "config_id": "b", "new_config": {}}', "duplicate field `config_id`"),
    ('42', "invalid type: integer `42`, expected struct FilterUpdateRequest"),
    ('{"config_id": "global", "new_config": {}} x', "trailing characters"),
    ('{"config_id": 7, "new_config": {}}', "invalid type: integer `7`, expected a string"),
    ('not json', "expected ident"),
    ('["global"]', "invalid length 1, expected struct FilterUpdateRequest with 2 elements"),
]


@pytest.mark.parametrize("text, reason", BAD_REQUESTS)
def test_a_malformed_request_writes_nothing(engine, fresh_db, text, reason):
    with pytest.raises(ValueError, match="^" + re.escape(f"FilterUpdateRequest decode: {reason}")):
        engine.secrets_update_filter_config(text, "ops")
    assert count(fresh_db, "filter_config") == 0


def test_request_forms_and_extra_keys(engine):
    assert json.loads(engine.secrets_update_filter_config('["global", {"patterns": []}]', "ops"))["new_version"] == 1
    engine.secrets_update_filter_config('{"new_config": {"k": 1}, "extra": [1], "config_id": "global"}', "ops")
    got = json.loads(engine.secrets_get_filter_config())
    assert (got["version"], got["config_value"]) == (2, {"k": 1})


@pytest.mark.parametrize("text, accessor, name", [
    ('{"config_id": "glo\\u0000bal", "new_config": {}}', "ops", "config_id"),
    ('{"config_id": "global", "new_config": {}}', "o\x00ps", "accessor"),
    ('{"config_id": "global", "new_config": {"patterns": [{"regex": "a\\u0000", "description": "d"}]}}', "ops",
     "new_config"),
    ('{"config_id": "global", "new_config": {"k\\u0000": 1}}', "ops", "new_config"),
])
def test_nul_in_the_catalogue_is_refused(engine, fresh_db, text, accessor, name):
    with pytest.raises(q.Permanent, match="^" + re.escape(f"invalid argument: {name} contains U+0000") + "$"):
        engine.secrets_update_filter_config(text, accessor)
    assert count(fresh_db, "filter_config") == 0


def test_a_catalogue_at_the_largest_version_is_left_unchanged(engine, fresh_db):
    catalogue(engine, {"regex": "a", "description": "d"})
    fresh_db.sql(f"UPDATE {fresh_db.table('filter_config')} SET version = 2147483647")
    with pytest.raises(q.Transient, match="^backend: update_filter_config: "):
        catalogue(engine)
    got = json.loads(engine.secrets_get_filter_config())
    assert (got["version"], len(got["config_value"]["patterns"])) == (2147483647, 1)


def test_an_unreadable_stored_catalogue_fails_every_read(engine, fresh_db):
    if not fresh_db.sqlite:
        pytest.skip("a json column refuses text that is not JSON")
    fresh_db.sql("INSERT INTO quarnvorn_secrets_filter_config (config_id, config_value, updated_by, updated_at) "
                 "VALUES ('global', '{not json', 'x', '2026-01-02 03:04:05.500')")
    message = "backend: config_value JSON decode: key must be a string at line 1 column 2 (raw={not json)"
    with pytest.raises(q.Transient, match="^" + re.escape(message) + "$"):
        engine.secrets_get_filter_config()
    with pytest.raises(q.Transient, match="^" + re.escape(message) + "$"):
        engine.secrets_process_incoming_text("t", "m", "a")
    fresh_db.sql("UPDATE quarnvorn_secrets_filter_config SET config_value = '{}'")
    got = json.loads(engine.secrets_get_filter_config())
    assert (got["version"], got["updated_at"]) == (1, "2026-01-02T03:04:05.500Z")


# ---- detection --------------------------------------------------------------------------------------

def test_without_patterns_the_text_comes_back_unchanged(keyed, fresh_db):
    assert detect(keyed, "nothing to see") == {"filtered_text": "nothing to see", "refs": []}
    catalogue(keyed)
    assert detect(keyed, "nothing to see") == {"filtered_text": "nothing to see", "refs": []}
    assert count(fresh_db) == 0 and [r["operation"] for r in logs(keyed)] == ["rotate"]


def test_a_value_found_three_times_is_one_secret(keyed, fresh_db):
    catalogue(keyed, {"pattern_id": "zx", "regex": "ztx_[a-z0-9]{6}", "description": "Zentorix key",
                      "auto_decapsulate_for_actions": ["tool"]})
    raw = keyed.secrets_process_incoming_text("k=ztx_abc123; again ztx_abc123, ztx_abc123.", "m-7", "reader")
    out = json.loads(raw)
    assert raw == json.dumps(out, separators=(",", ":"), ensure_ascii=False)
    [ref] = out["refs"]
    assert list(ref) == REF_KEYS
    assert UUID_TEXT.match(ref["uuid"])
    assert (ref["description"], ref["sensitivity"], ref["detected_pattern"], ref["auto_decapsulate_actions"],
            ref["context_hint"], ref["last_accessed"]) == ("Zentorix key", "high", "manual", ["tool"], None, None)
    ph = f"{{SECRET:{ref['uuid']}:Zentorix key}}"
    assert out["filtered_text"] == f"k={ph}; again {ph}, {ph}."
    assert count(fresh_db) == 1
    row = logs(keyed)[0]
    assert (row["operation"], row["secret_uuid"], row["accessor"], row["purpose"], row["success"], row["error"],
            row["action_type"]) == ("store", ref["uuid"], "reader", "try_claim_secret stored: Zentorix key", True,
                                    None, None)
    # The stored value opens to the plaintext.
    assert json.loads(keyed.secrets_recall_secret(ref["uuid"], "check", "me", True))["value"] == "ztx_abc123"


def test_a_stored_value_is_reused_with_its_own_description(keyed, fresh_db):
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "first"})
    [first] = detect(keyed, "tok-1")["refs"]
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "second", "sensitivity": "low"})
    out = detect(keyed, "again tok-1 and tok-1")
    [again] = out["refs"]
    assert again == first
    assert out["filtered_text"] == f"again {{SECRET:{first['uuid']}:first}} and {{SECRET:{first['uuid']}:first}}"
    assert count(fresh_db) == 1
    assert logs(keyed)[0]["purpose"] == "try_claim_secret already_claimed: second"


def test_every_claim_of_a_call_leaves_its_row_in_claim_order(keyed, fresh_db):
    # Stored and already claimed values mixed in one call: one row per claim, in the order claimed.
    # The values are no hexadecimal text, so the second pattern can never match inside the first's
    # placeholders (their UUIDs are random).
    catalogue(keyed, {"regex": "qq-[0-9]+", "description": "A"}, {"regex": "zz-[0-9]+", "description": "B"})
    [old] = detect(keyed, "zz-9")["refs"]
    before = len(logs(keyed))
    out = detect(keyed, "zz-1 qq-2 zz-9 qq-3 qq-2", accessor="batch")
    refs = out["refs"]
    assert [r["description"] for r in refs] == ["A", "A", "B", "B"] and refs[3] == old
    rows = logs(keyed)[:len(logs(keyed)) - before]
    assert [(r["secret_uuid"], r["accessor"], r["purpose"], r["success"]) for r in reversed(rows)] == [
        (refs[0]["uuid"], "batch", "try_claim_secret stored: A", True),
        (refs[1]["uuid"], "batch", "try_claim_secret stored: A", True),
        (refs[2]["uuid"], "batch", "try_claim_secret stored: B", True),
        (old["uuid"], "batch", "try_claim_secret already_claimed: B", True),
    ]
    assert count(fresh_db) == 4


@pytest.mark.parametrize("claims", [3, 16, 17, 33])
def test_a_call_with_many_claims_logs_every_row_in_claim_order(keyed, fresh_db, claims):
    # Up to 16 rows are written by one statement, more by several in one transaction: both give
    # one row per claim, in the order claimed, the second call's rows after the first's.
    catalogue(keyed, {"regex": "qq-[0-9]+", "description": "Q"})
    text = " ".join(f"qq-{i}" for i in range(claims))
    before = len(logs(keyed))
    first = detect(keyed, text, accessor="many")["refs"]
    again = detect(keyed, text, accessor="again")["refs"]
    assert [r["uuid"] for r in again] == [r["uuid"] for r in first] and len(set(r["uuid"] for r in first)) == claims
    rows = list(reversed(logs(keyed)[:len(logs(keyed)) - before]))
    expected = [(r["uuid"], "many", "try_claim_secret stored: Q") for r in first]
    expected += [(r["uuid"], "again", "try_claim_secret already_claimed: Q") for r in first]
    assert [(r["secret_uuid"], r["accessor"], r["purpose"]) for r in rows] == expected
    assert all(r["success"] and r["error"] is None and r["operation"] == "store" for r in rows)
    assert [r["log_id"] for r in rows] == sorted(r["log_id"] for r in rows)


def test_a_value_is_replaced_also_where_the_pattern_did_not_match_it(keyed):
    catalogue(keyed, {"regex": "key=([a-z]+)", "description": "kv"})
    out = detect(keyed, "key=abc and xkey=abcx")
    assert [r["description"] for r in out["refs"]] == ["kv", "kv"]
    [a, b] = out["refs"]
    assert out["filtered_text"] == f"{{SECRET:{a['uuid']}:kv}} and x{{SECRET:{a['uuid']}:kv}}x"
    # "key=abcx" was matched too, but its text was gone by the time it was replaced.
    assert b["uuid"] != a["uuid"]


# One table of regex semantics: patterns, text, values claimed in order (by index of pattern
# description), and the filtered text with {0}, {1}, ... standing for the placeholders.
SEMANTICS = [
    ("alternation is leftmost-first", [("ab|abc", "alt")], "abc abd", ["alt"], "{0}c {0}d"),
    ("values inside values", [("\\bABCD\\b|\\bBC\\b", "has BC")], "ABCD BC", ["has BC", "has BC"],
     None),
    ("later patterns scan placeholders", [("tok-[0-9]+", "tok"), ("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}", "id")],
     "tok-5", ["tok", "id"], None),
    ("empty matches are skipped", [("x*", "xs")], "abxxc", ["xs"], "ab{0}c"),
    ("a pattern matching only empty text finds nothing", [("q?", "q")], "abc", [], "abc"),
    ("non-ASCII text", [("\u00e9+", "e")], "caf\u00e9\u00e9 \u00e9!", ["e", "e"], "caf{0} {1}!"),
    ("\\d is ASCII", [("\\d+", "digits")], "\u0663\u0664 and 42", ["digits"], "\u0663\u0664 and {0}"),
    ("\\p{L} is Unicode", [("\\p{L}+", "word")], "na\u00efve 12", ["word"], "{0} 12"),
    ("a description with a colon and a brace", [("s3", "a:b}c")], "s3", ["a:b}c"], "{0}"),
]


@pytest.mark.parametrize("patterns, text, claimed, filtered", [c[1:] for c in SEMANTICS],
                         ids=[c[0] for c in SEMANTICS])
def test_regex_semantics(keyed, fresh_db, patterns, text, claimed, filtered):
    catalogue(keyed, *[{"regex": r, "description": d} for r, d in patterns])
    out = detect(keyed, text)
    assert [r["description"] for r in out["refs"]] == claimed
    assert count(fresh_db) == len({r["uuid"] for r in out["refs"]})
    placeholders = [f"{{SECRET:{r['uuid']}:{r['description']}}}" for r in out["refs"]]
    if filtered is not None:
        assert out["filtered_text"] == filtered.format(*placeholders)
    elif claimed == ["has BC", "has BC"]:
        # ABCD first; then BC everywhere it remains, inside the first placeholder's description too.
        outer, inner = out["refs"]
        assert out["filtered_text"] == (
            f"{{SECRET:{outer['uuid']}:has {placeholders[1]}}} {placeholders[1]}")
    else:
        # The second pattern claimed the first placeholder's leading UUID groups.
        first, second = out["refs"]
        prefix = first["uuid"][:18]
        assert json.loads(keyed.secrets_recall_secret(second["uuid"], "p", "me", True))["value"] == prefix
        assert out["filtered_text"] == f"{{SECRET:{placeholders[1]}{first['uuid'][18:]}:tok}}"


@pytest.mark.parametrize("regex", ["a(?=b)", "(a)\\1"])
def test_a_regex_refused_by_the_engine_fails_when_it_is_reached(keyed, fresh_db, regex):
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "first"},
              {"regex": regex, "description": 'second "one"'})
    with pytest.raises(q.Permanent) as e:
        detect(keyed, "tok-1 ab aa")
    assert str(e.value).startswith('internal: filter pattern regex compile (description="second \\"one\\""): ')
    assert len(str(e.value)) > len('internal: filter pattern regex compile (description="second \\"one\\""): ')
    # The first pattern's secret stays stored, with its access-log row.
    assert count(fresh_db) == 1 and logs(keyed)[0]["purpose"] == "try_claim_secret stored: first"


def test_each_call_scans_with_the_catalogue_stored_at_its_start(keyed, fresh_db):
    text = "tok-1 key-2"
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "first"})
    [first] = detect(keyed, text)["refs"]
    catalogue(keyed, {"regex": "key-[0-9]+", "description": "second"})
    out = detect(keyed, text)
    [second] = out["refs"]
    assert out["filtered_text"] == f"tok-1 {{SECRET:{second['uuid']}:second}}"
    # The first catalogue's text written again reads as it did, whatever its version.
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "first"})
    out = detect(keyed, text)
    assert ([r["uuid"] for r in out["refs"]], out["filtered_text"]) == (
        [first["uuid"]], f"{{SECRET:{first['uuid']}:first}} key-2")
    # A catalogue changed behind the engine's back is seen by the next call too.
    fresh_db.sql(f"UPDATE {fresh_db.table('filter_config')} SET config_value = "
                 "'{\"patterns\":[{\"regex\":\"key-[0-9]+\",\"description\":\"second\"}]}'")
    assert [r["uuid"] for r in detect(keyed, text)["refs"]] == [second["uuid"]]
    # A regex that does not compile fails every call that reaches it, not only the first.
    catalogue(keyed, {"regex": "tok-[0-9]+", "description": "first"}, {"regex": "a(?=b)", "description": "bad"})
    for _ in range(2):
        with pytest.raises(q.Permanent, match='^internal: filter pattern regex compile \\(description="bad"\\): '):
            detect(keyed, text)


BAD_PATTERNS = [
    ([["id", "a"]], "invalid length 2, expected struct CatalogPattern with 5 elements"),
    ([{"regex": "a", "description": "d", "sensitivity": "High"}],
     "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"),
    ([{"regex": "a", "description": "d", "auto_decapsulate_for_actions": None}],
     "invalid type: null, expected a sequence"),
    ([{"description": "d"}], "missing field `regex`"),
    ({"regex": "a"}, "invalid type: map, expected a sequence"),
    (None, "invalid type: null, expected a sequence"),
]


@pytest.mark.parametrize("patterns, reason", BAD_PATTERNS)
def test_a_malformed_catalogue_fails_detection_before_any_claim(keyed, fresh_db, patterns, reason):
    keyed.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {"patterns": patterns}}), "o")
    with pytest.raises(q.Permanent, match="^" + re.escape(
            f"internal: filter config patterns decode (config_id=global): {reason}") + "$"):
        detect(keyed, "a d")
    assert count(fresh_db) == 0


def test_positional_patterns_and_their_defaults(keyed):
    catalogue(keyed, ["p1", "one-[0-9]", "one"], [None, "two-[0-9]", "two", "low", ["tool", "x"]])
    out = detect(keyed, "one-1 two-2")
    assert [(r["description"], r["sensitivity"], r["auto_decapsulate_actions"]) for r in out["refs"]] == [
        ("one", "high", []), ("two", "low", ["tool", "x"])]


def test_detection_refusals_write_nothing(engine, fresh_db):
    catalogue(engine, {"regex": "tok", "description": "t"})
    with pytest.raises(q.Permanent, match="^" + re.escape(NO_ACTIVE) + "$"):
        detect(engine, "tok")
    engine.secrets_rotate_master_key(None, "ops")
    with pytest.raises(q.Permanent, match="^" + re.escape("invalid argument: accessor contains U+0000") + "$"):
        detect(engine, "tok", accessor="a\x00b")
    assert count(fresh_db) == 0 and [r["operation"] for r in logs(engine)] == ["rotate"]
    with pytest.raises(TypeError):
        engine.secrets_process_incoming_text("t", None, "a")
    with pytest.raises(TypeError):
        engine.secrets_process_incoming_text("t", "m")
    engine.close()
    with pytest.raises(q.EngineClosed):
        engine.secrets_process_incoming_text("t", "m", "a")
    with pytest.raises(q.EngineClosed):
        engine.secrets_get_filter_config()


def test_a_value_holding_nul_is_sealed(keyed):
    catalogue(keyed, {"regex": "v.v", "description": "nul"})
    [ref] = detect(keyed, "a v\x00v b")["refs"]
    assert json.loads(keyed.secrets_recall_secret(ref["uuid"], "p", "me", True))["value"] == "v\x00v"


# ---- the agent-detected store ---------------------------------------------------------------------

def test_storing_twice_answers_already_claimed(keyed, fresh_db):
    p = payload(secret_uuid=str(uuid.uuid4()).upper())
    raw = keyed.secrets_store_detected_secret(json.dumps(p), "agent")
    first = json.loads(raw)
    assert raw.startswith('{"outcome":"stored","ref":{"auto_decapsulate_actions":[],"context_hint":null,')
    assert list(first["ref"]) == REF_KEYS
    ref = first["ref"]
    assert (ref["uuid"], ref["description"], ref["sensitivity"], ref["detected_pattern"], ref["last_accessed"]) == (
        p["secret_uuid"].lower(), "found by agent", "critical", "regex:vendor_key", None)
    again = json.loads(keyed.secrets_store_detected_secret(json.dumps(p), "agent"))
    assert again == {"outcome": "already_claimed", "ref": ref}
    other = store(keyed, description="other", detected_pattern="other")
    assert other == {"outcome": "already_claimed", "ref": ref}
    assert count(fresh_db) == 1
    rows = [r for r in logs(keyed) if r["operation"] == "store"]
    assert [(r["purpose"], r["secret_uuid"], r["success"], r["accessor"]) for r in rows] == [
        ("store_detected_secret already_claimed: other", ref["uuid"], True, "agent"),
        ("store_detected_secret already_claimed: regex:vendor_key", ref["uuid"], True, "agent"),
        ("store_detected_secret stored: regex:vendor_key", ref["uuid"], True, "agent")]


@pytest.mark.parametrize("form", [str.upper, lambda u: "{" + u + "}", lambda u: "urn:uuid:" + u,
                                  lambda u: u.replace("-", "")])
def test_a_uuid_reused_for_other_content_is_refused(keyed, fresh_db, form):
    u = str(uuid.uuid4())
    store(keyed, secret_uuid=form(u), value="one")
    with pytest.raises(q.Permanent, match="^" + re.escape(
            f"invalid argument: secret_uuid {form(u)} already in use for a different plaintext") + "$"):
        store(keyed, secret_uuid=form(u), value="two")
    assert count(fresh_db) == 1
    row = logs(keyed)[0]
    assert (row["secret_uuid"], row["success"], row["purpose"], row["error"]) == (
        u, False, "store_detected_secret failed: regex:vendor_key",
        f"invalid argument: secret_uuid {form(u)} already in use for a different plaintext")


def test_a_minimal_and_a_full_payload(keyed, fresh_db):
    minimal = store(keyed, value="m")["ref"]
    assert (minimal["context_hint"], minimal["auto_decapsulate_actions"], minimal["last_accessed"]) == (None, [], None)
    full = store(keyed, value="f", context_hint="in args", source_message_id="msg-9",
                 auto_decapsulate_for_actions=["tool", "web"], manual_access_only=True, sensitivity="low")["ref"]
    assert (full["context_hint"], full["auto_decapsulate_actions"], full["sensitivity"]) == (
        "in args", ["tool", "web"], "low")
    rows = dict((r[0], r[1:]) for r in fresh_db.sql(
        f"SELECT secret_uuid, auto_decapsulate_for_actions, manual_access_only, source_message_id "
        f"FROM {fresh_db.table('secrets')}"))
    if fresh_db.sqlite:
        assert rows[minimal["uuid"]] == ("[]", "0", None)
        assert rows[full["uuid"]] == ('["tool","web"]', "1", "msg-9")
    else:
        assert rows[minimal["uuid"]] == ("{}", "f", None)
        assert rows[full["uuid"]] == ("{tool,web}", "t", "msg-9")
    assert json.loads(keyed.secrets_list_stored(10, '{"source_message_id": "msg-9"}'))[0]["uuid"] == full["uuid"]


def test_store_answers_are_what_the_reference_describes(keyed):
    full = store(keyed, value="f", context_hint="in args", auto_decapsulate_for_actions=["tool"])["ref"]
    store(keyed, value="g")
    found = json.loads(keyed.secrets_recall_secret(full["uuid"], "check", "me", True))
    missing = json.loads(keyed.secrets_recall_secret(str(uuid.uuid4()), "check", "me", True))
    assert found["found"] and not missing["found"]
    listed = json.loads(keyed.secrets_list_stored(10, "{}"))
    access = logs(keyed)
    stats = json.loads(keyed.secrets_get_service_stats())
    assert len(listed) == 2 and access and stats["total_secrets"] == 2
    results = [("SecretRecallResult", found), ("SecretRecallResult", missing), ("SecretsServiceStats", stats),
               *(("SecretReference", r) for r in listed), *(("AccessLogEntry", r) for r in access)]
    assert [(name, mismatches(value, name)) for name, value in results] == [(name, []) for name, _ in results]


def test_the_detected_secret_payload_takes_every_member_its_description_names(keyed):
    members = q._json_shapes["DetectedSecret"]["members"]
    assert [m[0] for m in members] == list(payload()) + ["context_hint", "source_message_id",
                                                           "auto_decapsulate_for_actions", "manual_access_only"]
    assert [m[0] for m in members if not m[2]] == list(payload())  # the five it requires
    given = {"context_hint": "hint", "source_message_id": "msg-7", "auto_decapsulate_for_actions": ["tool"],
             "manual_access_only": True}
    for name, value in given.items():
        assert store(keyed, value=name, **{name: value})["outcome"] == "stored"
    # The array form in the described order; a member it does not name is skipped.
    text = json.dumps([payload(value="arr")[m[0]] if m[0] in payload() else given[m[0]] for m in members])
    assert json.loads(keyed.secrets_store_detected_secret(text, "agent"))["outcome"] == "stored"
    assert store(keyed, value="extra", no_such_member=1)["outcome"] == "stored"


VALIDATION = [
    (dict(secret_uuid=""), "secret_uuid required"),
    (dict(secret_uuid="", value=""), "secret_uuid required"),
    (dict(secret_uuid="not-a-uuid", value=""), "secret_uuid is not a valid UUID: invalid character: found `n` at 0"),
    (dict(value=""), "value required"),
    (dict(detected_pattern="", description=""), "detected_pattern required"),
    (dict(description=""), "description required"),
    (dict(description="d\x00"), "description contains U+0000"),
    (dict(context_hint="c\x00"), "context_hint contains U+0000"),
    (dict(auto_decapsulate_for_actions=["ok", "t\x00"]), "auto_decapsulate_for_actions contains U+0000"),
]


@pytest.mark.parametrize("over, message", VALIDATION)
def test_validation_refuses_before_any_work(keyed, fresh_db, over, message):
    before = logs(keyed)
    with pytest.raises(q.Permanent, match="^" + re.escape(f"invalid argument: {message}") + "$"):
        store(keyed, **over)
    assert count(fresh_db) == 0 and logs(keyed) == before


def test_blank_texts_pass_and_nul_in_the_value_is_sealed(keyed):
    ref = store(keyed, description="  ", detected_pattern=" ", value="a\x00b")["ref"]
    assert json.loads(keyed.secrets_recall_secret(ref["uuid"], "p", "me", True))["value"] == "a\x00b"
    with pytest.raises(q.Permanent, match=re.escape("invalid argument: accessor contains U+0000")):
        store(keyed, accessor="a\x00")


SENTINEL = "SENTINEL-41d7-plaintext"

# Test ids are built from these texts: a fixed UUID keeps them the same in every xdist worker.
BAD_PAYLOAD_UUID = "6f1c2b9e-0d44-4c83-9a57-2e8d3f1b7c05"
BAD_PAYLOADS = [
    ('["u", "%s", "d", "low"]' % SENTINEL, "invalid length 4, expected struct DetectedSecret with 9 elements"),
    (json.dumps({k: v for k, v in payload(secret_uuid=BAD_PAYLOAD_UUID, value=SENTINEL).items() if k != "detected_pattern"}),
     "missing field `detected_pattern`"),
    (json.dumps(payload(secret_uuid=BAD_PAYLOAD_UUID, value=SENTINEL, sensitivity="High")), "unknown variant for `sensitivity`"),
    (json.dumps(payload(secret_uuid=BAD_PAYLOAD_UUID, value=12345678)), "invalid type for `value`: number, expected a string"),
    (json.dumps(payload(secret_uuid=BAD_PAYLOAD_UUID, value=SENTINEL, manual_access_only=SENTINEL)), "invalid type for `manual_access_only`"),
    (json.dumps(payload(secret_uuid=BAD_PAYLOAD_UUID, value=SENTINEL)) + " x", "trailing characters"),
    ('{"value": "%s", "value": "%s"}' % (SENTINEL, SENTINEL), "duplicate field `value`"),
    (SENTINEL, "expected value"),
    ('"%s"' % SENTINEL, "invalid type for `payload`: string"),
]


@pytest.mark.parametrize("text, reason", BAD_PAYLOADS)
def test_a_malformed_payload_is_refused_without_its_values(keyed, fresh_db, text, reason):
    with pytest.raises(ValueError) as e:
        keyed.secrets_store_detected_secret(text, "agent")
    assert str(e.value).startswith("DetectedSecret decode: " + reason)
    assert SENTINEL not in str(e.value) and "12345678" not in str(e.value)
    assert count(fresh_db) == 0


def test_without_a_master_key_nothing_is_written(engine, fresh_db):
    with pytest.raises(q.Permanent, match="^" + re.escape(NO_ACTIVE) + "$"):
        store(engine)
    assert count(fresh_db) == 0 and logs(engine) == []


@pytest.mark.parametrize("detection_first", [True, False])
def test_detection_and_the_agent_store_meet_on_one_row(keyed, fresh_db, detection_first):
    catalogue(keyed, {"regex": "shared-[0-9]+", "description": "shared"})
    if detection_first:
        [ref] = detect(keyed, "x shared-42")["refs"]
        answer = store(keyed, value="shared-42")
        assert answer == {"outcome": "already_claimed", "ref": ref} and ref["detected_pattern"] == "manual"
    else:
        ref = store(keyed, value="shared-42")["ref"]
        out = detect(keyed, "x shared-42")
        assert out == {"filtered_text": f"x {{SECRET:{ref['uuid']}:found by agent}}", "refs": [ref]}
    assert count(fresh_db) == 1


# ---- a failed INSERT leaves the same failure row on both backends ---------------------------------

def _block_inserts(db):
    if db.sqlite:
        db.sql("CREATE TRIGGER block_secrets BEFORE INSERT ON quarnvorn_secrets_secrets "
               "BEGIN SELECT RAISE(ABORT, 'blocked by the test'); END")
    else:
        db.sql("CREATE FUNCTION quarnvorn_secrets.block_secrets() RETURNS trigger LANGUAGE plpgsql AS "
               "'BEGIN RAISE EXCEPTION ''blocked by the test''; END'; "
               "CREATE TRIGGER block_secrets BEFORE INSERT ON quarnvorn_secrets.secrets "
               "FOR EACH ROW EXECUTE FUNCTION quarnvorn_secrets.block_secrets()")


@pytest.mark.parametrize("via", ["agent", "detection"])
def test_a_failed_insert_is_logged_alike(keyed, fresh_db, via):
    _block_inserts(fresh_db)
    catalogue(keyed, {"regex": "blk-[0-9]", "description": "blocked"})
    op = "store_detected_secret" if via == "agent" else "try_claim_secret"
    with pytest.raises(q.Transient) as e:
        store(keyed, value="blk-1") if via == "agent" else detect(keyed, "blk-1")
    message = str(e.value)
    assert message.startswith(f"backend: {op} insert: ") and "blocked by the test" in message
    row = logs(keyed)[0]
    purpose = "store_detected_secret failed: regex:vendor_key" if via == "agent" else "blocked"
    assert (row["operation"], row["secret_uuid"], row["success"], row["purpose"], row["error"]) == (
        "store", None, False, purpose, message)
    assert count(fresh_db) == 0


# ---- concurrency ---------------------------------------------------------------------------------------

def test_concurrent_claims_of_one_value_store_one_row(keyed, fresh_db):
    catalogue(keyed, {"regex": "race-[0-9]+", "description": "race"})
    results, errors = [], []
    start = threading.Barrier(6)

    def agent(i):
        start.wait()
        try:
            results.append(store(keyed, value="race-1", secret_uuid=str(uuid.uuid4())))
        except Exception as exc:  # noqa: BLE001 - every failure fails the test below
            errors.append(exc)

    def detector(i):
        start.wait()
        try:
            [ref] = detect(keyed, "x race-1")["refs"]
            results.append({"outcome": None, "ref": ref})
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=agent if i % 2 else detector, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert count(fresh_db) == 1
    assert len({r["ref"]["uuid"] for r in results}) == 1
    stored_logs = [r for r in logs(keyed) if r["operation"] == "store"]
    assert len(stored_logs) == 6
    assert sum(" stored: " in r["purpose"] for r in stored_logs) == 1


def _claim_in_child(dsn, value, go, out_fd):
    code = 0
    try:
        q.reset_engine()
        e = q.Engine(dsn, "k")
        while not os.path.exists(go):
            pass
        answer = e.secrets_store_detected_secret(json.dumps(payload(value=value)), "child")
        os.write(out_fd, (answer + "\n").encode())
    except BaseException as exc:  # noqa: BLE001
        os.write(out_fd, (json.dumps({"error": repr(exc)}) + "\n").encode())
        code = 1
    os._exit(code)


def test_two_processes_claim_one_value_once(keyed, fresh_db, tmp_path):
    if not fresh_db.sqlite:
        pytest.skip("processes share a database file on SQLite; PostgreSQL is raced by threads above")
    # The children inherit this process's master key bytes (they live only in process memory).
    go = str(tmp_path / "go")
    read_fd, write_fd = os.pipe()
    pids = []
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _claim_in_child(fresh_db.dsn, "two-process-value", go, write_fd)
        pids.append(pid)
    os.close(write_fd)
    open(go, "w").close()
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    with os.fdopen(read_fd) as f:
        answers = [json.loads(line) for line in f.read().splitlines()]
    assert codes == [0, 0], answers
    assert sorted(a["outcome"] for a in answers) == ["already_claimed", "stored"]
    assert answers[0]["ref"]["uuid"] == answers[1]["ref"]["uuid"]
    assert count(fresh_db) == 1


# ---- a plaintext never leaks -------------------------------------------------------------------------

def test_a_sentinel_value_never_shows_outside_its_answers(engine, fresh_db, capfd, caplog):
    texts = []

    def attempt(call):
        try:
            texts.append(str(call()))
        except Exception as exc:  # noqa: BLE001 - every refusal's text is checked below
            texts.append(str(exc))

    pattern = {"regex": "SENTINEL-[0-9a-f]{4}-plaintext", "description": "sentinel"}
    attempt(lambda: store(engine, value=SENTINEL))  # no key yet
    engine.secrets_rotate_master_key(None, "ops")
    catalogue(engine, pattern)
    out = detect(engine, f"a {SENTINEL} b")
    texts.append(json.dumps(out))
    attempt(lambda: store(engine, value=SENTINEL))
    attempt(lambda: store(engine, value=SENTINEL, secret_uuid=out["refs"][0]["uuid"]))
    attempt(lambda: store(engine, value="other", secret_uuid=out["refs"][0]["uuid"]))
    for bad in ('["u", "%s"]' % SENTINEL, json.dumps(payload(value=SENTINEL, sensitivity=SENTINEL))):
        attempt(lambda: engine.secrets_store_detected_secret(bad, "a"))
    attempt(lambda: engine.secrets_list_stored(100, "{}"))
    attempt(lambda: engine.secrets_get_access_logs(None, 100))
    captured_out, captured_err = capfd.readouterr()
    raw = fresh_db.sql(f"SELECT * FROM {fresh_db.table('secrets')}") + \
        fresh_db.sql(f"SELECT * FROM {fresh_db.table('access_log')}")
    for text in texts + [captured_out, captured_err, caplog.text, repr(raw)]:
        assert SENTINEL not in text


def test_docstrings(engine):
    assert engine.secrets_get_filter_config.__doc__ == (
        "v0.6.1 \u2014 Read current filter pattern catalog. Returns\nJSON-encoded `FilterConfig`.")
    assert engine.secrets_update_filter_config.__doc__ == (
        "v0.6.1 \u2014 Write a new filter pattern catalog. Returns\nJSON-encoded `FilterUpdateResult`.")
    assert engine.secrets_store_detected_secret.__doc__.startswith(
        "v1.5.24 \u2014 Store an agent-detected secret\nwith a caller-supplied UUID + full metadata bundle.")
    doc = engine.secrets_process_incoming_text.__doc__
    assert "Patterns are JSON shape:" in doc and "`\\d`, `\\w`, `\\s` and `\\b` are ASCII" in doc
    assert max(len(line) for line in doc.splitlines()) <= 66
    assert engine.secrets_process_incoming_text.__text_signature__ == "($self, text, source_message_id, accessor)"


def test_the_documented_catalogue_installed_as_documented_detects_its_key(keyed):
    # The docstring's example catalogue, wrapped in the request shape its next paragraph gives, is a
    # working catalogue: a key of the documented form is found and replaced.
    doc = keyed.secrets_process_incoming_text.__doc__
    example = json.loads(re.search(r"```json\n(.*?)```", doc, re.S).group(1))
    request = re.search(r"`(\{\"config_id\".*?\})`", doc, re.S).group(1)
    keyed.secrets_update_filter_config(request.replace("<the catalog>", json.dumps(example)), "ops")
    key = "ztx_live_" + "A1" * 24
    found = detect(keyed, f"use {key} now")
    assert [r["description"] for r in found["refs"]] == ["Zentorix API key"]
    assert key not in found["filtered_text"]
