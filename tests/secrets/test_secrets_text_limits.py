"""The caller's texts that the secrets tables index (the access log's accessor, a detected secret's
pattern and source message) hold at most 512 bytes of UTF-8, the limit of every key text the stores
index. A longer one is refused as an invalid argument before any work, alike on both backends:
PostgreSQL could not index it, and the access log's writer, whose failure is not reported, would
have left the access unrecorded there alone."""
import base64
import json
import os
import uuid

import pytest
import quarn_dizoziz as q


def logs(e):
    return json.loads(e.secrets_get_access_logs(None, 100))


def catalogue(e):
    """The filter catalogue's version and value (a catalogue never written reads as the default)."""
    c = json.loads(e.secrets_get_filter_config())
    return c["version"], c["config_value"]


def listed(e):
    return json.loads(e.secrets_list_stored(100, "{}"))


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def detected(accessor="agent", **over):
    p = {"secret_uuid": str(uuid.uuid4()), "value": "agent-secret", "description": "found by agent",
         "sensitivity": "critical", "detected_pattern": "regex:vendor_key"}
    p.update(over)
    return lambda e: e.secrets_store_detected_secret(json.dumps(p), accessor)


SOFTWARE_REF = json.dumps({"kind": "Software", "value": {"handle": "no-such-key"}})

# (call with the long text, the name of the refused text)
CALLS = [
    (lambda e, t: e.secrets_store_secret("k", "v", t), "accessor"),
    (lambda e, t: e.secrets_retrieve_secret("k", t), "accessor"),
    (lambda e, t: e.secrets_recall_secret(str(uuid.uuid4()), "p", t, False), "accessor"),
    (lambda e, t: e.secrets_forget_secret(str(uuid.uuid4()), t), "accessor"),
    (lambda e, t: e.secrets_rotate_master_key(None, t), "accessor"),
    (lambda e, t: e.secrets_reencrypt_all(SOFTWARE_REF, t), "accessor"),
    (lambda e, t: e.secrets_migrate_to_hardware_key(t), "accessor"),
    (lambda e, t: e.secrets_update_filter_config('{"config_id": "global", "new_config": {}}', t), "accessor"),
    (lambda e, t: e.secrets_process_incoming_text("no secret here", "m1", t), "accessor"),
    (lambda e, t: detected(accessor=t)(e), "accessor"),
    (lambda e, t: detected(detected_pattern=t)(e), "detected_pattern"),
    (lambda e, t: detected(source_message_id=t)(e), "source_message_id"),
]
CALL_IDS = ["store", "retrieve", "recall", "forget", "rotate", "reencrypt", "migrate", "filter_config",
            "process_incoming_text", "store_detected", "detected_pattern", "source_message_id"]


@pytest.mark.parametrize("call, name", CALLS, ids=CALL_IDS)
@pytest.mark.parametrize("text, size", [(random_text(3000), 3000), (random_text(513), 513),
                                        ("\u00e9" * 257, 514)], ids=["3000", "513", "two_byte_letters"])
def test_a_text_past_the_limit_is_refused_before_any_work(keyed, call, name, text, size):
    before_logs, before_config = logs(keyed), catalogue(keyed)
    with pytest.raises(q.Permanent) as err:
        call(keyed, text)
    assert str(err.value) == f"invalid argument: {name} is longer than 512 bytes (got {size})"
    assert logs(keyed) == before_logs and listed(keyed) == []
    assert catalogue(keyed) == before_config


def test_texts_of_512_bytes_are_stored_and_logged_alike_on_both_backends(keyed):
    accessor = random_text(512)
    pattern, message = random_text(512), random_text(510) + "\u00e9"
    assert len(accessor.encode()) == len(pattern.encode()) == len(message.encode()) == 512
    keyed.secrets_store_secret("k", "v", accessor)
    assert keyed.secrets_retrieve_secret("k", accessor) == "v"
    assert json.loads(detected(accessor=accessor, detected_pattern=pattern, source_message_id=message)(keyed))[
        "outcome"] == "stored"
    mine = [(r["operation"], r["success"]) for r in logs(keyed) if r["accessor"] == accessor]
    assert sorted(mine) == [("retrieve", True), ("store", True), ("store", True)]
    by_message = json.loads(keyed.secrets_list_stored(10, json.dumps({"source_message_id": message})))
    assert [r["detected_pattern"] for r in by_message] == [pattern]
