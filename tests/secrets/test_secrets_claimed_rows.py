"""A value claimed already answers the row that holds it: the detection call, the agent store and a
second detection read the same reference back, whatever the row holds, and a stored row that does
not decode fails every claim of its value with the same error."""
import json
import re

import pytest
import quarn_dizoziz as q


def detect(e, text):
    return json.loads(e.secrets_process_incoming_text(text, "m", "reader"))


def catalogue(e, *patterns):
    e.secrets_update_filter_config(
        json.dumps({"config_id": "global", "new_config": {"patterns": list(patterns), "version": 1}}), "ops")


def store(e, **fields):
    p = {"secret_uuid": "4a0d2c1e-9b8f-4e3a-8c7d-6b5a4f3e2d1c", "value": "zq-000", "description": "agent",
         "sensitivity": "low", "detected_pattern": "regex:zq"}
    p.update(fields)
    return json.loads(e.secrets_store_detected_secret(json.dumps(p), "agent"))


# Rows as the agent store writes them: every text column with empty, non-ASCII and long values, and
# action lists of every size.
STORED = [
    dict(),
    dict(description=" ", detected_pattern=" ", context_hint=""),
    dict(description="Schlüssel ✓ \U0001F511", context_hint="im Kopf «hier»", detected_pattern="régex:ü"),
    dict(context_hint="h" * 5000, description="d" * 3000),
    dict(auto_decapsulate_for_actions=["tool"]),
    dict(auto_decapsulate_for_actions=["a", "ü", "", "x\"y\\z", "{SECRET:x}"]),
    dict(sensitivity="critical", manual_access_only=True, source_message_id="src-1"),
]


@pytest.mark.parametrize("fields", STORED)
def test_every_claim_of_a_stored_value_reads_its_row_back(keyed, fields):
    first = store(keyed, **fields)
    assert first["outcome"] == "stored"
    ref = first["ref"]
    catalogue(keyed, {"regex": "zq-[0-9]+", "description": "detector"})
    for _ in range(2):
        out = detect(keyed, "a zq-000 b zq-000")
        assert out["refs"] == [ref]
        ph = "{SECRET:" + ref["uuid"] + ":" + ref["description"] + "}"
        assert out["filtered_text"] == f"a {ph} b {ph}"
    assert store(keyed, **fields) == {"outcome": "already_claimed", "ref": ref}
    # A row read after it was opened carries its last access.
    keyed.secrets_recall_secret(ref["uuid"], "p", "me", True)
    [opened] = detect(keyed, "zq-000")["refs"]
    assert opened["last_accessed"] is not None
    assert {k: v for k, v in opened.items() if k != "last_accessed"} == {
        k: v for k, v in ref.items() if k != "last_accessed"}
    assert store(keyed, **fields)["ref"] == opened


# SQLite columns hold any text, so a row written behind the engine's back may not decode: each case
# sets one column of the stored row and expects the error every claim of its value then fails with.
LOOKUP = "backend: try_claim_secret lookup: "
STORE_LOOKUP = "backend: store_detected_secret lookup: "
MALFORMED = [
    ('created_at', "'garbage'",
     'backend: datetime parse: input contains invalid characters (raw=garbage)'),
    ('created_at', "''",
     'backend: datetime parse: input contains invalid characters (raw=)'),
    ('created_at', "'2026-13-40 10:00:00.000'",
     'backend: datetime parse: input is out of range (raw=2026-13-40 10:00:00.000)'),
    ('last_accessed', "'yesterday'",
     'backend: datetime parse: input contains invalid characters (raw=yesterday)'),
    ('last_accessed', "'2026-01-02T03:04:05'",
     'backend: datetime parse: premature end of input (raw=2026-01-02T03:04:05)'),
    ('auto_decapsulate_for_actions', "'{not json'",
     'backend: auto_decapsulate_for_actions JSON decode: invalid type: map, expected a sequence at line 1 column 1 (raw={not json)'),
    ('auto_decapsulate_for_actions', "'[1]'",
     'backend: auto_decapsulate_for_actions JSON decode: invalid type: integer `1`, expected a string at line 1 column 2 (raw=[1])'),
    ('auto_decapsulate_for_actions', '\'["a"] x\'',
     'backend: auto_decapsulate_for_actions JSON decode: trailing characters at line 1 column 7 (raw=["a"] x)'),
    ('description', "CAST(X'C3' AS TEXT)",
     '{lookup}Conversion error from type Text at index: 1, incomplete utf-8 byte sequence from index 0'),
    ('description', "X'41'",
     '{lookup}Invalid column type Blob at index: 1, name: description'),
    ('context_hint', "CAST(X'FF41' AS TEXT)",
     '{lookup}Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 0'),
    ('context_hint', "X'00'",
     '{lookup}Invalid column type Blob at index: 2, name: context_hint'),
    ('last_accessed', "X'31'",
     '{lookup}Invalid column type Blob at index: 7, name: last_accessed'),
    ('created_at', "X'31'",
     '{lookup}Invalid column type Blob at index: 6, name: created_at'),
    ('detected_pattern', "CAST(X'80' AS TEXT)",
     '{lookup}Conversion error from type Text at index: 4, invalid utf-8 sequence of 1 bytes from index 0'),
    # Several faults in one row: the columns are read first, in their order, then decoded.
    ("created_at = 'x', last_accessed", "'y'",
     'backend: datetime parse: input contains invalid characters (raw=y)'),
    ("auto_decapsulate_for_actions = '[', created_at", "'x'",
     'backend: auto_decapsulate_for_actions JSON decode: EOF while parsing a list at line 1 column 1 (raw=[)'),
    ("created_at = 'x', context_hint", "X'00'",
     '{lookup}Invalid column type Blob at index: 2, name: context_hint'),
]


def _pattern(template, lookup):
    """The full-match regex of an expected message, the step's context put in for {lookup}."""
    return "^" + re.escape(template.replace("{lookup}", lookup)) + "$"


@pytest.mark.parametrize("assignment, value, message", MALFORMED)
def test_a_stored_row_that_does_not_decode_fails_every_claim_of_its_value(keyed, fresh_db, assignment, value,
                                                                         message):
    if not fresh_db.sqlite:
        pytest.skip("typed columns hold no malformed text")
    ref = store(keyed)["ref"]
    fresh_db.sql(f"UPDATE quarnvorn_secrets_secrets SET {assignment} = {value}")
    catalogue(keyed, {"regex": "zq-[0-9]+", "description": "detector"})
    errors = []
    for call in (lambda: detect(keyed, "zq-000"), lambda: detect(keyed, "x zq-000 y")):
        with pytest.raises(q.Transient, match=_pattern(message, LOOKUP)) as got:
            call()
        errors.append(str(got.value))
    with pytest.raises(q.Transient, match=_pattern(message, STORE_LOOKUP)) as got:
        store(keyed)
    assert errors[0] == errors[1]
    assert str(got.value) == errors[0].replace(LOOKUP, STORE_LOOKUP)
    # The failed claims wrote nothing; the row is still the only one.
    assert int(fresh_db.sql("SELECT COUNT(*) FROM quarnvorn_secrets_secrets")[0][0]) == 1
    assert ref["uuid"] == fresh_db.sql("SELECT secret_uuid FROM quarnvorn_secrets_secrets")[0][0]
