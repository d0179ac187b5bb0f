"""The value cipher and the master keys: direct encrypt / decrypt, rotation, re-encryption with the
key flip, the hardware migration's refusals and decapsulation, each on both backends."""
import base64
import json
import os
import re
import subprocess
import sys
import threading

import pytest
import quarn_dizoziz as q

NO_ACTIVE = "crypto: no active master key. Initialize via rotate_master_key first."
OPEN_FAILED = ("crypto: aes-gcm decrypt: AES-256-GCM decrypt failed: "
               "AES-256-GCM open failed (tag mismatch or malformed ciphertext)")


def logs(e, limit=100):
    return json.loads(e.secrets_get_access_logs(None, limit))


def key_rows(db):
    return db.sql(f"SELECT key_ref, key_kind, activated_at IS NOT NULL, deactivated_at IS NOT NULL, rotated_to "
                  f"FROM {db.table('master_key_meta')} ORDER BY created_at")


def active_refs(db):
    return [r[0] for r in db.sql(f"SELECT key_ref FROM {db.table('master_key_meta')} "
                                 "WHERE activated_at IS NOT NULL AND deactivated_at IS NULL")]


def handle(ref_json):
    return json.loads(ref_json)["value"]["handle"]


# ---- the direct cipher ---------------------------------------------------------------------------

def test_direct_round_trip_and_envelope(keyed):
    empty = keyed.secrets_encrypt("")
    assert len(empty) == 80 and not empty.endswith("=") and len(base64.b64decode(empty)) == 60
    assert keyed.secrets_decrypt(empty) == ""
    a, b = keyed.secrets_encrypt("ünï ✓"), keyed.secrets_encrypt("ünï ✓")
    assert a != b and keyed.secrets_decrypt(a) == keyed.secrets_decrypt(b) == "ünï ✓"
    assert keyed.secrets_test_encryption() is True
    ops = [(r["operation"], r["accessor"], r["purpose"]) for r in logs(keyed)[:2]]
    assert ops == [("decrypt", "direct", "direct decrypt"), ("encrypt", "direct", "direct encrypt")]


def test_altered_envelopes_never_open(keyed):
    raw = bytearray(base64.b64decode(keyed.secrets_encrypt("secret text")))
    for i in (0, 40, 50, len(raw) - 1):
        bad = bytearray(raw)
        bad[i] ^= 1
        with pytest.raises(q.Permanent, match=re.escape(OPEN_FAILED)):
            keyed.secrets_decrypt(base64.b64encode(bytes(bad)).decode())


@pytest.mark.parametrize("text,message", [
    (base64.b64encode(bytes(43)).decode(), "invalid argument: ciphertext too short: 43 bytes"),
    ("QUJD REVG", "invalid argument: base64 decode: Invalid symbol 32, offset 4."),
    ("QUJDRA", "invalid argument: base64 decode: Invalid padding"),
    ("QUJDRB==", "invalid argument: base64 decode: Invalid last symbol 66, offset 5."),
    ("QUJD\nREVG", "invalid argument: base64 decode: Invalid symbol 10, offset 4."),
    ("QUJDRÉ==", "invalid argument: base64 decode: Invalid symbol 195, offset 5."),
    ("QUJDR", "invalid argument: base64 decode: Invalid input length: 5"),
])
def test_bad_envelopes_are_refused_before_the_key(engine, text, message):
    with pytest.raises(q.Permanent) as e:
        engine.secrets_decrypt(text)
    assert str(e.value) == message


def test_no_active_key(engine):
    for call in (lambda: engine.secrets_encrypt("x"), lambda: engine.secrets_test_encryption(),
                 lambda: engine.secrets_decrypt(base64.b64encode(bytes(60)).decode())):
        with pytest.raises(q.Permanent, match=re.escape(NO_ACTIVE)):
            call()
    assert logs(engine) == []


# ---- rotation ----------------------------------------------------------------------------------------

def test_first_rotation_activates_later_ones_stage(engine, fresh_db):
    first = engine.secrets_rotate_master_key(None, "ops")
    assert re.fullmatch(r'\{"kind":"Software","value":\{"handle":"[0-9a-f-]{36}"\}\}', first)
    given = base64.b64encode(bytes(range(32))).decode()
    second = engine.secrets_rotate_master_key(given, "ops")
    third = engine.secrets_rotate_master_key(given, "ops")
    assert len({handle(first), handle(second), handle(third)}) == 3
    assert active_refs(fresh_db) == [handle(first)]
    states = fresh_db.sql(f"SELECT CASE WHEN activated_at IS NULL THEN 'staged' ELSE 'active' END, key_kind, "
                          f"descriptor FROM {fresh_db.table('master_key_meta')} WHERE key_ref = $1", handle(second))
    assert states == [("staged", "software", None)]
    assert [r["operation"] for r in logs(engine)] == ["rotate"] * 3


@pytest.mark.parametrize("b64,message", [
    ("", "invalid argument: new_master must be 32 bytes (got 0)"),
    (base64.b64encode(bytes(31)).decode(), "invalid argument: new_master must be 32 bytes (got 31)"),
    (base64.b64encode(bytes(48)).decode(), "invalid argument: new_master must be 32 bytes (got 48)"),
])
def test_rotation_refuses_keys_of_the_wrong_size(engine, fresh_db, b64, message):
    with pytest.raises(q.Permanent) as e:
        engine.secrets_rotate_master_key(b64, "ops")
    assert str(e.value) == message
    assert key_rows(fresh_db) == [] and logs(engine) == []


@pytest.mark.parametrize("b64,message", [
    ("AAAA AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Invalid symbol ?, offset 4."),
    ("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"),
    ("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "Invalid last symbol ?, offset 42."),
])
def test_rotation_refuses_bad_base64_without_echoing_key_bits(engine, fresh_db, b64, message):
    with pytest.raises(ValueError) as e:
        engine.secrets_rotate_master_key(b64, "ops")
    assert str(e.value) == "new_master base64 decode: " + message
    assert key_rows(fresh_db) == []
    engine.close()
    with pytest.raises(q.EngineClosed):
        engine.secrets_rotate_master_key(b64, "ops")


# ---- re-encryption and the key flip --------------------------------------------------------------------

def test_reencrypt_moves_every_secret_and_flips(keyed, fresh_db):
    for i in range(3):
        keyed.secrets_store_secret(f"k{i}", f"v{i}", "me")
    old = active_refs(fresh_db)[0]
    new = keyed.secrets_rotate_master_key(None, "ops")
    result = json.loads(keyed.secrets_reencrypt_all(new, ""))
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (True, 3, [])
    assert list(result) == ["success", "secrets_reencrypted", "failures", "duration_ms"]
    assert active_refs(fresh_db) == [handle(new)]
    [(rotated_to,)] = fresh_db.sql(f"SELECT rotated_to FROM {fresh_db.table('master_key_meta')} WHERE key_ref = $1", old)
    assert rotated_to == handle(new)
    refs = {r[0] for r in fresh_db.sql(f"SELECT encryption_key_ref FROM {fresh_db.table('secrets')}")}
    assert refs == {handle(new)}
    assert [keyed.secrets_retrieve_secret(f"k{i}", "me") for i in range(3)] == ["v0", "v1", "v2"]
    row = logs(keyed)[3]
    assert (row["operation"], row["accessor"], row["success"], row["error"]) == ("reencrypt", "", True, None)


def test_reencrypt_with_unreadable_rows_keeps_the_old_key(keyed, fresh_db):
    keyed.secrets_store_secret("good", "v", "me")
    keyed.secrets_store_secret("lost", "v", "me")
    fresh_db.sql(f"UPDATE {fresh_db.table('secrets')} SET encryption_key_ref = 'gone' WHERE description = 'lost'")
    old = active_refs(fresh_db)
    new = keyed.secrets_rotate_master_key(None, "ops")
    result = json.loads(keyed.secrets_reencrypt_all(new, "ops"))
    [(lost,)] = fresh_db.sql(f"SELECT secret_uuid FROM {fresh_db.table('secrets')} WHERE description = 'lost'")
    assert (result["success"], result["secrets_reencrypted"], result["failures"]) == (False, 1, [lost])
    assert active_refs(fresh_db) == old
    assert (logs(keyed)[0]["success"], logs(keyed)[0]["error"]) == (False, "1 failures")


@pytest.mark.parametrize("ref,message", [
    ('{"kind":"Software","value":{"handle":"k9"}}',
     "crypto: new master key k9 not loaded \u2014 call rotate_master_key first"),
    ('{"kind":"Hardware","value":{"key_id":"k9","descriptor":"d"}}',
     "crypto: new master key k9 not loaded \u2014 call rotate_master_key first"),
])
def test_reencrypt_refuses_a_key_that_is_not_loaded(keyed, ref, message):
    before = logs(keyed)
    with pytest.raises(q.Permanent) as e:
        keyed.secrets_reencrypt_all(ref, "ops")
    assert str(e.value) == message and logs(keyed) == before


def test_reencrypt_refuses_a_retired_key(keyed, fresh_db):
    first = active_refs(fresh_db)[0]
    new = keyed.secrets_rotate_master_key(None, "ops")
    keyed.secrets_reencrypt_all(new, "ops")
    retired = json.dumps({"kind": "Software", "value": {"handle": first}})
    with pytest.raises(q.Permanent) as e:
        keyed.secrets_reencrypt_all(retired, "ops")
    assert str(e.value) == f"rotation conflict: new master key {first} is retired or unknown"
    assert active_refs(fresh_db) == [handle(new)]


def test_concurrent_reencryptions_end_with_one_active_key(keyed, fresh_db):
    keyed.secrets_store_secret("k", "v", "me")
    staged = [keyed.secrets_rotate_master_key(None, "ops") for _ in range(3)]
    outcomes = []

    def run(ref):
        try:
            outcomes.append(json.loads(keyed.secrets_reencrypt_all(ref, "ops"))["success"])
        except q.Permanent as e:
            assert "rotation conflict: new master key" in str(e)
            outcomes.append("conflict")

    threads = [threading.Thread(target=run, args=(ref,)) for ref in staged]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes.count(True) >= 1
    [active] = active_refs(fresh_db)
    assert active in {handle(r) for r in staged}
    assert keyed.secrets_retrieve_secret("k", "me") == "v" and keyed.secrets_is_healthy() is True


@pytest.mark.parametrize("text,needle", [
    ("", "EOF while parsing"), ("null", "adjacently tagged enum MasterKeyRef"),
    ('{"kind":"software","value":{"handle":"k1"}}', "unknown variant `software`, expected `Software` or `Hardware`"),
    ('{"kind":"Software"}', "missing field `value`"), ('{"value":{"handle":"k"}}', "missing field `kind`"),
    ('{"kind":"Software","value":null}', "struct variant MasterKeyRef::Software"),
    ('{"kind":"Hardware","value":{"key_id":"k2"}}', "missing field `descriptor`"),
    ('{"kind":"Software","value":{"handle":"k1"}} x', "trailing characters"),
    ('["Software",{"handle":"k1"},1]', "trailing characters"), ('["Software"]', "invalid length 1"),
])
def test_bad_master_key_refs_raise_value_error(engine, text, needle):
    with pytest.raises(ValueError) as e:
        engine.secrets_reencrypt_all(text, "ops")
    assert str(e.value).startswith("MasterKeyRef decode: ") and needle in str(e.value)


# ---- a restart: software keys live only in the process -------------------------------------------------

_CHILD = r"""
import sys, quarn_dizoziz as q
e = q.Engine(sys.argv[1], "k")
e.secrets_rotate_master_key(None, "child")
e.secrets_store_secret("persisted", "from the first process", "child")
print(e.secrets_is_healthy())
e.close()
"""


def test_after_a_restart_the_store_recovers_by_forgetting_and_rotating(fresh_db):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", _CHILD, fresh_db.dsn], capture_output=True, text=True, env=env,
                         check=True).stdout
    assert out.strip() == "True"
    e = q.Engine(fresh_db.dsn, "k")
    [old] = active_refs(fresh_db)
    assert e.secrets_is_healthy() is False
    with pytest.raises(q.Permanent, match=re.escape(f"crypto: master key {old} unavailable in-process")):
        e.secrets_retrieve_secret("persisted", "me")
    with pytest.raises(q.Permanent, match="has no in-memory bytes"):
        e.secrets_store_secret("new", "v", "me")
    assert json.loads(e.secrets_get_service_stats())["encryption_enabled"] is False
    # Recovery: forget what can no longer be read (no key needed), rotate, re-encrypt.
    for ref in json.loads(e.secrets_list_stored(10000, "{}")):
        assert e.secrets_forget_secret(ref["uuid"], "ops") is True
    new = e.secrets_rotate_master_key(None, "ops")
    assert json.loads(e.secrets_reencrypt_all(new, "ops"))["success"] is True
    assert active_refs(fresh_db) == [handle(new)] and e.secrets_is_healthy() is True
    e.secrets_store_secret("new", "v", "me")
    assert e.secrets_retrieve_secret("new", "me") == "v"
    e.close()


# ---- the hardware migration ------------------------------------------------------------------------------

def test_hardware_migration_refuses_and_changes_nothing(keyed, fresh_db, monkeypatch, tmp_path):
    before = (key_rows(fresh_db), logs(keyed))
    monkeypatch.setenv("QUARN_DATA_DIR", "")
    with pytest.raises(q.Permanent) as e:
        keyed.secrets_migrate_to_hardware_key("ops")
    assert str(e.value).startswith("hardware key path unavailable: QUARN_DATA_DIR is not set")
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "data"))
    for _ in range(2):
        with pytest.raises(q.Permanent) as e:
            keyed.secrets_migrate_to_hardware_key("ops")
        assert str(e.value) == ("hardware key path unavailable: no hardware-backed secure storage on this platform "
                                "(no TPM / Keystore / Secure Enclave) \u2014 keeping the software master key")
    assert (tmp_path / "data" / "keyring").is_dir()
    (tmp_path / "file").write_text("x")
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "file"))
    with pytest.raises(q.Permanent, match="hardware key path unavailable: secure storage init failed: "):
        keyed.secrets_migrate_to_hardware_key("ops")
    assert (key_rows(fresh_db), logs(keyed)) == before
    with pytest.raises(TypeError):
        keyed.secrets_migrate_to_hardware_key(None)


# ---- decapsulation -------------------------------------------------------------------------------------

def test_decapsulation_always_refuses(engine, fresh_db):
    ok_ctx = '{"action_type":"a","accessor":"b","purpose":"c","thought_id":null,"extra":1}'
    for params in ("null", "3", "[]", '{"x":"{SECRET:1:d}"}'):
        with pytest.raises(q.Permanent) as e:
            engine.secrets_decapsulate("act", params, ok_ctx)
        assert str(e.value) in ("internal: decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration",
                                "internal: v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches "
                                "postgres v0.6.1-\u03b15 stub behavior")
    assert logs(engine) == []


@pytest.mark.parametrize("params,ctx,needle", [
    ("{", "{", "action_params decode: "),
    ("{}", "{}", "DecapsulationContext decode: missing field `action_type`"),
    ("{}", '{"action_type":"a","accessor":"b","purpose":"c","purpose":"d"}', "duplicate field `purpose`"),
    ("{}", '"text"', "struct DecapsulationContext with 5 elements"),
    ("{}", "7", "struct DecapsulationContext with 5 elements"),
])
def test_decapsulation_argument_faults(engine, params, ctx, needle):
    with pytest.raises(ValueError) as e:
        engine.secrets_decapsulate("act", params, ctx)
    assert needle in str(e.value)
    engine.close()
    with pytest.raises(q.EngineClosed):
        engine.secrets_decapsulate("act", params, ctx)


def test_an_active_hardware_row_is_derived_on_demand_and_refused_here(engine, fresh_db, monkeypatch, tmp_path):
    monkeypatch.setenv("QUARN_DATA_DIR", str(tmp_path / "data"))
    at = "'2026-01-01T00:00:00.000000Z'" if fresh_db.sqlite else "NOW()"
    fresh_db.sql(f"INSERT INTO {fresh_db.table('master_key_meta')} (key_ref, key_kind, descriptor, created_at, "
                 f"activated_at) VALUES ('hw', 'hardware', 'd', {at}, {at})")
    assert engine.secrets_is_healthy() is False
    assert json.loads(engine.secrets_get_service_stats())["hardware_key_active"] is False
    with pytest.raises(q.Permanent, match="^hardware key path unavailable: no hardware-backed secure storage"):
        engine.secrets_store_secret("k", "v", "me")
    assert (tmp_path / "data" / "keyring").is_dir()
