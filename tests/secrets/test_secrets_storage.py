"""The secrets storage: store, retrieve, recall, forget, the listing, the access log, the statistics
and the liveness probe, each on both backends."""
import json
import re
import uuid

import pytest
import quarn_dizoziz as q

NO_ACTIVE = "crypto: no active master key. Initialize via rotate_master_key first."
RFC3339_MICROS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def logs(e, secret_uuid=None, limit=100):
    return json.loads(e.secrets_get_access_logs(secret_uuid, limit))


def listed(e, limit=100, flt="{}"):
    return json.loads(e.secrets_list_stored(limit, flt))


def stored_uuid(e, key):
    [ref] = [r for r in listed(e) if r["description"] == key]
    return ref["uuid"]


def recall(e, u, decrypt=True, purpose="why", accessor="me"):
    return json.loads(e.secrets_recall_secret(u, purpose, accessor, decrypt))


# ---- probe and statistics ----------------------------------------------------------------------

def test_probe_and_stats_follow_the_master_key(engine):
    assert engine.secrets_is_healthy() is False
    assert json.loads(engine.secrets_get_service_stats()) == {
        "total_secrets": 0, "active_filters": 0, "filter_matches_today": 0, "last_filter_update": None,
        "encryption_enabled": False, "hardware_key_active": False, "last_rotation": None, "rotation_count": 0}
    engine.secrets_rotate_master_key(None, "ops")
    assert engine.secrets_is_healthy() is True
    engine.secrets_store_secret("k", "v", "me")
    stats = json.loads(engine.secrets_get_service_stats())
    assert (stats["total_secrets"], stats["filter_matches_today"], stats["encryption_enabled"]) == (1, 1, True)
    # Neither the probe nor the statistics write to the access log.
    assert [r["operation"] for r in logs(engine)] == ["store", "rotate"]


def test_stats_read_retired_keys_and_filters(keyed, fresh_db):
    staged = json.loads(keyed.secrets_rotate_master_key(None, "ops"))
    keyed.secrets_reencrypt_all(json.dumps(staged), "ops")
    # The time is given: the test's own SQLite may predate the "subsec" modifier of the column default.
    fresh_db.sql(f"INSERT INTO {fresh_db.table('filter_config')} (config_id, config_value, updated_by, updated_at) "
                 "VALUES ('global', '{\"patterns\":[]}', 'me', '2026-01-02 03:04:05.500'), "
                 "('empty', '{}', 'me', '2026-01-01 00:00:00.000')")
    stats = json.loads(keyed.secrets_get_service_stats())
    assert (stats["rotation_count"], stats["active_filters"]) == (1, 1)
    assert stats["last_rotation"].endswith("Z") and stats["last_filter_update"] == "2026-01-02T03:04:05.500Z"


def test_arguments_are_checked_before_the_engine(engine):
    with pytest.raises(TypeError):
        engine.secrets_is_healthy(1)
    with pytest.raises(TypeError):
        engine.secrets_get_access_logs(None)
    with pytest.raises(TypeError):
        engine.secrets_recall_secret(str(uuid.uuid4()), "p", "a", 1)
    with pytest.raises(OverflowError):
        engine.secrets_list_stored(-1, "not json")
    engine.close()
    with pytest.raises(TypeError) as e:
        engine.secrets_store_secret(1, "v", "a")
    assert "key" in str(e.value.__notes__)
    with pytest.raises(q.EngineClosed):
        engine.secrets_store_secret("k", "v", "a")


# ---- store and retrieve ----------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["plain", "", "ünïcödé ✓", "nul\x00inside"])
def test_store_then_retrieve_round_trips(keyed, fresh_db, value):
    assert keyed.secrets_store_secret("api", value, "me") is None
    assert keyed.secrets_retrieve_secret("api", "me") == value
    [(enc, level, pattern, count, accessed)] = fresh_db.sql(
        f"SELECT encrypted_value, sensitivity_level, detected_pattern, access_count, last_accessed "
        f"FROM {fresh_db.table('secrets')}")
    enc = enc[2:] if enc.startswith("\\x") else enc
    assert len(bytes.fromhex(enc)) == len(value.encode()) + 16
    assert (level, pattern, int(count)) == ("medium", "manual", 1)
    if fresh_db.sqlite:
        assert RFC3339_MICROS.match(accessed)
    [retrieve, store, _rotate] = logs(keyed)
    assert (store["operation"], store["purpose"], store["success"], store["error"]) == ("store", "manual-keyed: api", True, None)
    assert (retrieve["operation"], retrieve["purpose"], retrieve["secret_uuid"]) == ("retrieve", "api", store["secret_uuid"])


def test_the_newer_of_two_rows_under_one_key_wins(keyed):
    for v in ("first", "second", "third"):
        keyed.secrets_store_secret("dup", v, "me")
    assert keyed.secrets_retrieve_secret("dup", "me") == "third"
    assert len(listed(keyed)) == 3


def test_an_unknown_key_answers_none_and_is_logged(keyed):
    assert keyed.secrets_retrieve_secret("nothing", "me") is None
    row = logs(keyed)[0]
    assert (row["operation"], row["secret_uuid"], row["purpose"], row["success"]) == ("retrieve", None, "nothing", True)


def test_without_an_active_key_nothing_is_stored(engine):
    with pytest.raises(q.Permanent, match=re.escape(NO_ACTIVE)):
        engine.secrets_store_secret("k", "v", "me")
    assert logs(engine) == [] and listed(engine) == []


# ---- recall ----------------------------------------------------------------------------------------

def test_recall_answers_in_every_uuid_form(keyed):
    keyed.secrets_store_secret("k", "the value", "me")
    u = stored_uuid(keyed, "k")
    forms = [u, u.upper(), "{" + u + "}", "urn:uuid:" + u, u.replace("-", "")]
    for form in forms:
        assert recall(keyed, form) == {"found": True, "value": "the value", "error": None}
    assert keyed.secrets_recall_secret(u, "p", "a", False) == '{"found":true,"value":null,"error":null}'
    assert all(r["secret_uuid"] == u for r in logs(keyed, u) if r["operation"] == "recall")
    [ref] = listed(keyed)
    assert ref["last_accessed"] is not None


def test_recall_of_an_unknown_uuid_is_not_found(keyed):
    u = str(uuid.uuid4())
    assert recall(keyed, u) == {"found": False, "value": None, "error": None}
    assert (logs(keyed)[0]["operation"], logs(keyed)[0]["success"]) == ("recall", True)


def test_a_failed_opening_is_answered_and_logged_as_a_failure(keyed, fresh_db):
    keyed.secrets_store_secret("k", "v", "me")
    u = stored_uuid(keyed, "k")
    tampered = "X'" + "00" * 17 + "'" if fresh_db.sqlite else "'\\x" + "00" * 17 + "'::bytea"
    fresh_db.sql(f"UPDATE {fresh_db.table('secrets')} SET encrypted_value = {tampered}")
    answer = recall(keyed, u)
    assert answer["found"] is True and answer["value"] is None
    assert answer["error"] == ("crypto: aes-gcm decrypt: AES-256-GCM decrypt failed: "
                               "AES-256-GCM open failed (tag mismatch or malformed ciphertext)")
    row = logs(keyed)[0]
    assert (row["operation"], row["success"], row["error"]) == ("recall", False, answer["error"])
    with pytest.raises(q.Permanent, match="crypto: aes-gcm decrypt"):
        keyed.secrets_retrieve_secret("k", "me")


# ---- forget ----------------------------------------------------------------------------------------

def test_forget_is_audited_and_needs_no_key(engine, fresh_db):
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("k", "v", "me")
    u = stored_uuid(engine, "k")
    fresh_db.sql(f"UPDATE {fresh_db.table('master_key_meta')} SET deactivated_at = created_at")
    assert engine.secrets_forget_secret(u.upper(), "me") is True
    assert engine.secrets_forget_secret(u, "me") is False
    rows = [r for r in logs(engine, u)]
    assert [(r["operation"], r["success"], r["error"]) for r in rows] == [
        ("forget", False, None), ("forget", True, None), ("store", True, None)]
    assert recall(engine, u, decrypt=False)["found"] is False


# ---- listing ---------------------------------------------------------------------------------------

def test_listing_shows_metadata_only(keyed):
    keyed.secrets_store_secret("k", "hidden-value", "me")
    text = keyed.secrets_list_stored(5, "{}")
    assert "hidden-value" not in text
    [ref] = json.loads(text)
    assert list(ref) == ["uuid", "description", "context_hint", "sensitivity", "detected_pattern",
                         "auto_decapsulate_actions", "created_at", "last_accessed"]
    assert (ref["description"], ref["context_hint"], ref["sensitivity"], ref["detected_pattern"],
            ref["auto_decapsulate_actions"], ref["last_accessed"]) == ("k", None, "medium", "manual", [], None)
    assert keyed.secrets_list_stored(0, "{}") == "[]"


@pytest.mark.parametrize("flt,count", [
    ('{"sensitivity":"medium"}', 2), ('{"sensitivity":"low"}', 0), ('{"pattern":"manual"}', 2),
    ('{"pattern":"Manual"}', 0), ('{"source_message_id":"m"}', 0), ('{"unknown":1}', 2), ('{"pattern":null}', 2),
    ("[null,null,null,null,null]", 2), ('{"created_after":"2000-01-01T00:00:00Z"}', 2),
    ('{"created_before":"2000-01-01 00:00:00+02:00"}', 0),
    ('{"created_after":"2999-01-01T00:00:00Z","created_before":"2000-01-01T00:00:00Z"}', 0),
])
def test_listing_filters(keyed, flt, count):
    keyed.secrets_store_secret("a", "1", "me")
    keyed.secrets_store_secret("b", "2", "me")
    assert len(listed(keyed, 100, flt)) == count


def test_listing_bounds_are_instants(keyed, fresh_db):
    keyed.secrets_store_secret("a", "1", "me")
    [ref] = listed(keyed)
    created = ref["created_at"]
    assert len(listed(keyed, 10, json.dumps({"created_after": created}))) == 1
    assert len(listed(keyed, 10, json.dumps({"created_before": created}))) == 0


def test_listing_ties_come_newest_first(keyed, fresh_db):
    for k in ("a", "b", "c"):
        keyed.secrets_store_secret(k, "v", "me")
    fresh_db.sql(f"UPDATE {fresh_db.table('secrets')} SET created_at = "
                 + ("'2026-01-01 00:00:00.000'" if fresh_db.sqlite else "'2026-01-01T00:00:00Z'"))
    order = [r["description"] for r in listed(keyed)]
    assert sorted(order) == ["a", "b", "c"]
    assert order == [r["description"] for r in listed(keyed)]
    if fresh_db.sqlite:
        assert order == ["c", "b", "a"]
        assert keyed.secrets_retrieve_secret("c", "me") == "v"


@pytest.mark.parametrize("flt,needle", [
    ("", "EOF while parsing"), ("null", "invalid type"), ("3", "invalid type"), ('"x"', "invalid type"),
    ('{"sensitivity":"Medium"}', "unknown variant"), ('{"sensitivity":" low"}', "unknown variant"),
    ("[null,null]", "struct SecretsListFilter with 5 elements"), ("[null,null,null,null,null,null]", "trailing"),
    ('{"pattern":"a","pattern":"b"}', "duplicate field `pattern`"), ('{"created_after":"yesterday"}', ""),
    ("{} x", "trailing"),
])
def test_bad_filters_raise_value_error(engine, flt, needle):
    with pytest.raises(ValueError) as e:
        engine.secrets_list_stored(10, flt)
    assert str(e.value).startswith("SecretsListFilter JSON decode: ") and needle in str(e.value)


# ---- the access log --------------------------------------------------------------------------------

def test_access_log_listing(keyed):
    keyed.secrets_store_secret("a", "1", "me")
    keyed.secrets_store_secret("b", "2", "me")
    u = stored_uuid(keyed, "a")
    everything = logs(keyed, None, 2**64 - 1)
    assert [r["log_id"] for r in everything] == sorted((r["log_id"] for r in everything), reverse=True)
    assert everything[-1]["operation"] == "rotate" and everything[-1]["secret_uuid"] is None
    assert list(everything[0]) == ["log_id", "secret_uuid", "accessor", "operation", "action_type", "purpose",
                                   "success", "error", "trace_id", "thought_id", "created_at"]
    for form in (u, u.upper(), "{" + u + "}", "urn:uuid:" + u):
        assert [r["secret_uuid"] for r in logs(keyed, form)] == [u]
    assert logs(keyed, None, 0) == [] and len(logs(keyed, None, 1)) == 1
    assert logs(keyed, str(uuid.uuid4())) == []


def test_an_unknown_operation_text_fails_the_listing(keyed, fresh_db):
    if fresh_db.sqlite:
        pytest.skip("the SQLite table's CHECK constraint cannot be lifted")
    fresh_db.sql(f"ALTER TABLE {fresh_db.table('access_log')} DROP CONSTRAINT access_log_operation_check")
    fresh_db.sql(f"INSERT INTO {fresh_db.table('access_log')} (accessor, operation, success) VALUES ('x', 'Store', true)")
    with pytest.raises(q.Transient, match=re.escape("backend: unknown access_log.operation: Store")):
        logs(keyed)


# ---- refusals before any storage work ----------------------------------------------------------------

UUID_FAULTS = [
    ("", "invalid length: found 0"),
    ("a" * 46, "invalid length: found 46"),
    ("zz345678-1234-1234-1234-123456789012", "invalid character: found `z` at 0"),
    ("1234567812341234123412345678901", "invalid length: found 31"),
    ("12345678-1234-1234-1234123456789012", "invalid group count: expected 5, found 4"),
    ("1234567-81234-1234-1234-123456789012", "invalid group length in group 0: expected 8, found 7"),
]


@pytest.mark.parametrize("text,fault", UUID_FAULTS)
def test_uuid_faults_are_refused_alike(keyed, text, fault):
    calls = [lambda: keyed.secrets_recall_secret(text, "p", "a", True),
             lambda: keyed.secrets_forget_secret(text, "a"),
             lambda: keyed.secrets_get_access_logs(text, 10)]
    before = logs(keyed)
    for call in calls:
        with pytest.raises(q.Permanent) as e:
            call()
        assert str(e.value) == f"invalid argument: uuid parse: {fault}"
    assert logs(keyed) == before


@pytest.mark.parametrize("call,name", [
    (lambda e: e.secrets_store_secret("k\x00x", "v", "a"), "key"),
    (lambda e: e.secrets_store_secret("k", "v", "a\x00"), "accessor"),
    (lambda e: e.secrets_retrieve_secret("k\x00", "a"), "key"),
    (lambda e: e.secrets_recall_secret(str(uuid.uuid4()), "p\x00", "a", False), "purpose"),
    (lambda e: e.secrets_forget_secret(str(uuid.uuid4()) + "\x00", "a"), "uuid"),
    (lambda e: e.secrets_list_stored(5, '{"pattern":"a\\u0000"}'), "pattern"),
    (lambda e: e.secrets_rotate_master_key(None, "a\x00"), "accessor"),
])
def test_nul_in_text_is_refused(keyed, call, name):
    before = logs(keyed)
    with pytest.raises(q.Permanent, match=re.escape(f"invalid argument: {name} contains U+0000")):
        call(keyed)
    assert logs(keyed) == before and len(listed(keyed)) == 0


# ---- a plaintext never leaks ---------------------------------------------------------------------------

SENTINEL = "SENTINEL-7c1e-plaintext"


def test_a_sentinel_value_never_shows_outside_its_answers(engine, fresh_db, capfd, caplog):
    texts = []

    def attempt(call):
        try:
            texts.append(str(call()))
        except Exception as e:  # every refusal's text is checked below
            texts.append(str(e))

    attempt(lambda: engine.secrets_store_secret("k", SENTINEL, "me"))  # no key yet
    attempt(lambda: engine.secrets_encrypt(SENTINEL))
    engine.secrets_rotate_master_key(None, "ops")
    engine.secrets_store_secret("k", SENTINEL, "me")
    u = stored_uuid(engine, "k")
    assert engine.secrets_retrieve_secret("k", "me") == SENTINEL
    assert recall(engine, u)["value"] == SENTINEL
    envelope = engine.secrets_encrypt(SENTINEL)
    assert engine.secrets_decrypt(envelope) == SENTINEL
    texts.append(envelope)
    attempt(lambda: engine.secrets_list_stored(100, "{}"))
    attempt(lambda: engine.secrets_get_access_logs(None, 100))
    attempt(lambda: engine.secrets_get_service_stats())
    attempt(lambda: engine.secrets_reencrypt_all(engine.secrets_rotate_master_key(None, "ops"), "ops"))
    attempt(lambda: engine.secrets_decrypt(envelope))  # the key changed: refused
    attempt(lambda: engine.secrets_decapsulate("a", json.dumps({"v": SENTINEL}), "{}"))
    out, err = capfd.readouterr()
    raw = fresh_db.sql(f"SELECT * FROM {fresh_db.table('secrets')}") + \
        fresh_db.sql(f"SELECT * FROM {fresh_db.table('access_log')}")
    for text in texts + [out, err, caplog.text, repr(raw)]:
        assert SENTINEL not in text
