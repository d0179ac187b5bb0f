"""The authority-certificate directory on both backends: the record's reader and writer, the upsert
with its keys and parent reference, the lookups, the role listing and the two updates."""
import json
import threading

import pytest
import quarn_dizoziz as q
from step_failure import break_for, reread_schema, step_name

T0 = "2026-01-02T03:04:05Z"


def cert(wa_id="wa1", **over):
    base = {"wa_id": wa_id, "name": "n", "role": "authority", "pubkey": "pk", "jwt_kid": f"kid-{wa_id}",
            "scopes": ["read"], "created": T0}
    base.update(over)
    return base


def put(e, **kw):
    assert e.wa_cert_upsert(json.dumps(cert(**kw))) is None


def test_upsert_and_lookups_round_trip(db):
    e = db.engine()
    text = json.dumps(cert(created="2026-01-02T05:04:05.5+02:00", oauth_provider="gh", oauth_external_id="42",
                           oauth_links={}, name="n\u00e9\t", auto_minted=True))
    e.wa_cert_upsert(text.replace('"scopes"', '"custom_permissions": {"b": 1, "a": [1.50, 1e3]}, "scopes"'))
    text = e.wa_cert_get("wa1")
    assert text.startswith('{"wa_id":"wa1","name":"n\u00e9\\t","role":"authority","pubkey":"pk","jwt_kid":"kid-wa1"')
    assert '"custom_permissions":{"a":[1.50,1e3],"b":1}' in text  # numbers as read, on both backends
    got = json.loads(text)
    assert got["created"] == "2026-01-02T03:04:05.500Z" and got["oauth_links"] == {}
    assert (got["auto_minted"], got["token_type"], got["active"]) == (True, "standard", True)
    for absent in ("password_hash", "last_login", "parent_wa_id", "adapter_metadata"):
        assert absent not in got
    assert e.wa_cert_get_by_kid("kid-wa1") == text
    assert e.wa_cert_get_by_oauth("gh", "42") == text
    for miss in (lambda: e.wa_cert_get("WA1"), lambda: e.wa_cert_get("kid-wa1"), lambda: e.wa_cert_get_by_kid("wa1"),
                 lambda: e.wa_cert_get_by_oauth("gh", "43"), lambda: e.wa_cert_get(" ")):
        assert miss() is None


def test_a_second_store_keeps_created_and_replaces_the_rest(db):
    e = db.engine()
    put(e, scopes=None, password_hash="h")
    assert e.wa_cert_update_last_login("wa1", "2026-02-01T00:00:00Z") is True
    put(e, created="2030-01-01T00:00:00Z", name="renamed", active=False)
    got = json.loads(e.wa_cert_get("wa1"))
    assert got["created"] == T0 and got["name"] == "renamed" and got["active"] is False
    assert "last_login" not in got and "password_hash" not in got and got["scopes"] == ["read"]
    put(e, scopes=None)
    assert json.loads(e.wa_cert_get("wa1"))["scopes"] is None


def test_key_uniqueness_and_parent_reference(db):
    e = db.engine()
    put(e)
    with pytest.raises(q.Conflict):
        put(e, wa_id="wa2", jwt_kid="kid-wa1")
    with pytest.raises(q.Conflict) as err:
        put(e, wa_id="wa3", parent_wa_id="nobody")
    assert " FK: " in str(err.value)
    put(e, wa_id="wa4", parent_wa_id="wa1")
    assert db.sql(f"SELECT wa_id FROM {db.table('wa_cert')} ORDER BY wa_id") == [("wa1",), ("wa4",)]


def test_role_listing_orders_filters_and_limits(db):
    e = db.engine()
    for wa_id, created, role in [("a", "2026-01-01T00:00:00Z", "observer"), ("b", "2026-01-03T00:00:00Z", "observer"),
                                 ("c", "2026-01-03T00:00:00Z", "observer"), ("d", "2026-01-02T00:00:00Z", "root")]:
        put(e, wa_id=wa_id, created=created, role=role)
    assert e.wa_cert_set_active("a", False) is True
    assert e.wa_cert_set_active("a", False) is True
    assert [c["wa_id"] for c in json.loads(e.wa_cert_list_by_role("observer", 10))] == ["c", "b"]
    assert [c["wa_id"] for c in json.loads(e.wa_cert_list_by_role("observer", 1))] == ["c"]
    assert e.wa_cert_list_by_role("authority", 10) == "[]"
    # Lookups still return a deactivated certificate.
    assert json.loads(e.wa_cert_get("a"))["active"] is False
    with pytest.raises(ValueError, match=r"^unknown role `Root` \(expected root \| authority \| observer\)$"):
        e.wa_cert_list_by_role("Root", 10)
    for limit in (0, 10001):
        with pytest.raises(q.Permanent, match=r"limit must be in \[1, 10000\]"):
            e.wa_cert_list_by_role("root", limit)


def test_an_oauth_identity_has_one_holder(db):
    e = db.engine()
    put(e, wa_id="x", oauth_provider="gh", oauth_external_id="7")
    with pytest.raises(q.Conflict) as err:
        put(e, wa_id="y", oauth_provider="gh", oauth_external_id="7")
    assert str(err.value) == "conflict: upsert_wa_cert: the OAuth identity is already bound to wa_id x"
    assert db.sql(f"SELECT wa_id FROM {db.table('wa_cert')}") == [("x",)]
    # The holder stores itself again; half an identity, or another one, binds nothing.
    put(e, wa_id="x", oauth_provider="gh", oauth_external_id="7", name="again")
    put(e, wa_id="y", oauth_provider="gh")
    put(e, wa_id="z", oauth_external_id="7")
    put(e, wa_id="w", oauth_provider="GH", oauth_external_id="7")
    assert json.loads(e.wa_cert_get_by_oauth("gh", "7"))["name"] == "again"
    # Once the holder moves to another identity, the first one is free.
    put(e, wa_id="x", oauth_provider="gh", oauth_external_id="8")
    put(e, wa_id="y", oauth_provider="gh", oauth_external_id="7")
    assert json.loads(e.wa_cert_get_by_oauth("gh", "7"))["wa_id"] == "y"


def test_an_identity_already_shared_by_stored_rows_reads_as_permanent(db):
    e = db.engine()
    put(e, wa_id="x", oauth_provider="gh", oauth_external_id="7")
    put(e, wa_id="y", oauth_provider="gh", oauth_external_id="8")
    db.sql(f"UPDATE {db.table('wa_cert')} SET oauth_external_id = '7'")
    with pytest.raises(q.Permanent) as err:
        e.wa_cert_get_by_oauth("gh", "7")
    assert str(err.value) == ("internal: get_by_oauth: query returned an unexpected number of rows "
                              "(certificates share the OAuth identity)")


def test_racing_upserts_bind_an_oauth_identity_once(db):
    e = db.engine()
    racers, rounds = 8, 6

    def race(identity, i, barrier, outcomes):
        barrier.wait()
        try:
            put(e, wa_id=f"{identity}-{i}", oauth_provider="gh", oauth_external_id=identity)
            outcomes.append("stored")
        except q.Conflict:
            outcomes.append("conflict")

    # Rounds after the first find the engine's connections open, so the racers overlap.
    for r in range(rounds):
        barrier, outcomes = threading.Barrier(racers), []
        threads = [threading.Thread(target=race, args=(f"id{r}", i, barrier, outcomes)) for i in range(racers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes) == ["conflict"] * (racers - 1) + ["stored"], r
    assert db.sql(f"SELECT count(*) FROM {db.table('wa_cert')}") == [(str(rounds),)]


def test_last_login_reader_and_updates(db):
    e = db.engine()
    put(e)
    assert e.wa_cert_update_last_login("wa1", "2024-03-01T12:00:00.1234567+02:00") is True
    assert json.loads(e.wa_cert_get("wa1"))["last_login"] == "2024-03-01T10:00:00.123456Z"
    if db.kind == "sqlite":
        assert db.sql(f"SELECT last_login FROM {db.table('wa_cert')}") == [("2024-03-01T10:00:00.123456Z",)]
    assert e.wa_cert_update_last_login("nobody", T0) is False
    for text, reason in [("2024-03-01T12:00:00", "premature end of input"), ("2024-03-01T12:00:00Z ", "trailing input"),
                         ("9999-12-31T23:59:59-01:00", "input is out of range")]:
        with pytest.raises(ValueError) as err:
            e.wa_cert_update_last_login("", text)
        assert str(err.value) == f"login_time_iso must be RFC 3339, got `{text}`: {reason}"
    with pytest.raises(TypeError):
        e.wa_cert_set_active("wa1", 1)


@pytest.mark.parametrize("call,message", [
    (lambda e: e.wa_cert_upsert(json.dumps(cert(wa_id="", pubkey=""))), "invalid argument: wa_id required"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(name=""))), "invalid argument: name required"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(pubkey=""))), "invalid argument: pubkey required"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(jwt_kid=""))), "invalid argument: jwt_kid required"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(scopes={"k": "a\0"}))), "invalid argument: certificate contains U+0000"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(wa_id="w" * 3000))), "invalid argument: wa_id is longer than 512 bytes (got 3000)"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(jwt_kid="k" * 3000))), "invalid argument: jwt_kid is longer than 512 bytes (got 3000)"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(oauth_provider="p" * 513, oauth_external_id="7"))),
     "invalid argument: oauth_provider is longer than 512 bytes (got 513)"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(oauth_provider="gh", oauth_external_id="7" * 513))),
     "invalid argument: oauth_external_id is longer than 512 bytes (got 513)"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(parent_wa_id="w" * 513))),
     "invalid argument: parent_wa_id is longer than 512 bytes (got 513)"),
    (lambda e: e.wa_cert_upsert(json.dumps(cert(adapter_id="a" * 513))),
     "invalid argument: adapter_id is longer than 512 bytes (got 513)"),
    (lambda e: e.wa_cert_get(""), "invalid argument: wa_id required"),
    (lambda e: e.wa_cert_get_by_kid(""), "invalid argument: jwt_kid required"),
    (lambda e: e.wa_cert_get_by_oauth("", ""), "invalid argument: oauth_provider required"),
    (lambda e: e.wa_cert_get_by_oauth("gh", ""), "invalid argument: oauth_external_id required"),
    (lambda e: e.wa_cert_set_active("", True), "invalid argument: wa_id required"),
    (lambda e: e.wa_cert_update_last_login("", T0), "invalid argument: wa_id required"),
])
def test_refusals_write_nothing(db, call, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        call(e)
    assert str(err.value) == message
    assert db.sql(f"SELECT count(*) FROM {db.table('wa_cert')}") == [("0",)]


@pytest.mark.parametrize("text,reason", [
    (json.dumps({k: v for k, v in cert().items() if k != "scopes"}), "missing field `scopes`"),
    (json.dumps(cert(role="Root")), "unknown variant `Root`"),
    (json.dumps(cert(role={"Root": None})), "unknown variant `Root`, expected one of `root`, `authority`, `observer`"),
    (json.dumps(cert(role={"root": None, "observer": None})), "expected `}`"),
    (json.dumps(cert(role={"root": "yes"})), "invalid type: string \"yes\", expected unit"),
    (json.dumps(cert(token_type={"bearer": None})), "unknown variant `bearer`"),
    (json.dumps(cert(token_type=["oauth"])), "invalid type: sequence, expected enum WaTokenType"),
    (json.dumps(cert(auto_minted="true")), "invalid type"),
    (json.dumps(cert(created="2026-01-02")), ""),
    (json.dumps(cert(created="9999-12-31T23:59:59-01:00")), "input is out of range"),
    ('{"name": "a", "name": "b"}', "duplicate field `name`"),
    (json.dumps(["w", "n", "root", "pk", "k"] + [None] * 6 + [False] + [None] * 2 + [[]] + [None] * 4 + ["standard"]),
     "invalid length 20, expected struct WaCert with 23 elements"),
])
def test_reader_refusals(db, text, reason):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.wa_cert_upsert(text)
    assert str(err.value).startswith("WaCert decode: ") and reason in str(err.value)


def test_vocabularies_in_their_one_member_object_form(db):
    e = db.engine()
    put(e, role={"observer": None}, token_type={"oauth": None})
    got = json.loads(e.wa_cert_get("wa1"))
    assert (got["role"], got["token_type"]) == ("observer", "oauth")
    assert db.sql(f"SELECT role, token_type FROM {db.table('wa_cert')}") == [("observer", "oauth")]


def test_positional_form_reads_with_defaults(db):
    e = db.engine()
    values = ["w", "n", "root", "pk", "k"] + [None] * 6 + [False] + [None] * 2 + [[]] + [None] * 4 + ["standard", T0]
    assert len(values) == 21
    assert e.wa_cert_upsert(json.dumps(values)) is None
    assert json.loads(e.wa_cert_get("w"))["active"] is True


def test_stored_flags_and_broken_rows(db):
    e = db.engine()
    put(e)
    if db.kind == "sqlite":
        db.sql(f"UPDATE {db.table('wa_cert')} SET active = 2, auto_minted = -1")
        got = json.loads(e.wa_cert_get("wa1"))
        assert got["active"] is True and got["auto_minted"] is True
        db.sql(f"UPDATE {db.table('wa_cert')} SET scopes = 'not json'")
        with pytest.raises(q.Transient, match="^backend: json decode: "):
            e.wa_cert_get("wa1")
    else:
        db.sql(f"ALTER TABLE {db.table('wa_cert')} DROP CONSTRAINT wa_cert_role_check")
        db.sql(f"UPDATE {db.table('wa_cert')} SET role = 'Root'")
        with pytest.raises(q.Transient, match="^backend: decode role: unknown vocabulary `Root`$"):
            e.wa_cert_get_by_kid("kid-wa1")


# The listing is prepared afresh for every call: one that ran before its table was renamed under
# the open engine ("warm") still fails where it is prepared.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
@pytest.mark.parametrize("step", ["prepare", "row"])
def test_role_listing_failure_names_its_step(db, step, warm):
    e = db.engine()
    if warm:
        e.wa_cert_list_by_role("root", 10)
    break_for(db, db.table("wa_cert"), step, renamed=warm)
    if not warm:
        reread_schema(e)
    with pytest.raises(q.Transient) as err:
        e.wa_cert_list_by_role("root", 10)
    assert str(err.value).startswith(f"backend: {step_name(db, 'list_by_role', step)}: "), str(err.value)


# A stored word outside its vocabulary (only a row written past the table's checks holds one) fails
# every read of the row with the column's vocabulary text, alike on both backends.
@pytest.mark.parametrize("column, stored", [("role", "Root"), ("token_type", "Service")])
def test_a_stored_word_outside_its_vocabulary_fails_the_read(db, column, stored):
    e = db.engine()
    put(e)
    db.sql_past_checks("wa_cert", f"wa_cert_{column}_check", f"UPDATE {db.table('wa_cert')} SET {column} = $1",
                       stored)
    for read in (lambda: e.wa_cert_get("wa1"), lambda: e.wa_cert_get_by_kid("kid-wa1")):
        with pytest.raises(q.Transient) as err:
            read()
        assert str(err.value) == f"backend: decode {column}: unknown vocabulary `{stored}`"


# A stored value the binding cannot read fails every read of the row with the column's text around
# the binding's own description: on SQLite a value of another storage class (named by its class,
# position and column) or text that is not UTF-8, on PostgreSQL a NULL (its NOT NULL dropped first).
@pytest.mark.parametrize("column, sqlite_value, sqlite_text", [
    ("active", "'yes'", "Invalid column type Text at index: 22, name: active"),
    ("created", "X'37'", "Invalid column type Blob at index: 20, name: created"),
    ("name", "CAST(X'41FF' AS TEXT)", "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes "
                                      "from index 1"),
])
def test_a_stored_value_the_binding_cannot_read_fails_the_read(db, column, sqlite_value, sqlite_text):
    e = db.engine()
    put(e)
    table = db.table("wa_cert")
    if db.kind == "sqlite":
        db.sql_past_checks("wa_cert", None, f"UPDATE {table} SET {column} = {sqlite_value}")
        expected = f"backend: decode {column}: {sqlite_text}"
    else:
        db.sql(f"ALTER TABLE {table} ALTER COLUMN {column} DROP NOT NULL")
        db.sql(f"UPDATE {table} SET {column} = NULL")
        expected = f"backend: decode {column}: decode column {column}: unexpected NULL"
    for read in (lambda: e.wa_cert_get("wa1"), lambda: e.wa_cert_get_by_kid("kid-wa1")):
        with pytest.raises(q.Transient) as err:
            read()
        assert str(err.value) == expected
