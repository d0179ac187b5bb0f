"""Fountain content through the Engine methods, on both backends: admission with its gate, the read
with its state rule, the holdings list, tier eviction and the hard delete."""
import copy
import json
import re

import pytest
import quarn_dizoziz as q


def test_admit_then_read_full(producer):
    manifest, symbols = producer.unit("c1", n=4, k=2, m=2)
    assert producer.put(manifest, symbols) is None
    text = producer.e.get_fountain_content("c1", "k")
    got = json.loads(text)
    assert list(got) == ["manifest", "min_viable_symbols", "n_source", "present", "state", "symbols"]
    assert list(got["manifest"]) == sorted(manifest)
    assert got["manifest"] == manifest
    assert (got["state"], got["present"], got["n_source"], got["min_viable_symbols"]) == ("full", 6, 4, 2)
    assert [s["symbol_id"] for s in got["symbols"]] == list(range(6))
    assert list(got["symbols"][0]) == ["content_id", "retention_priority", "symbol_bytes", "symbol_id"]
    assert got["symbols"] == symbols
    assert producer.e.get_fountain_content("c1", "other") is None
    assert producer.e.get_fountain_content("nothing", "k") is None


@pytest.mark.parametrize("held, state, present", [(14, "full", 14), (10, "full", 10), (9, "partial", 9),
                                                  (6, "partial", 6), (5, "envelope_only", 0)])
def test_state_thresholds(producer, held, state, present):
    manifest, symbols = producer.unit("c", n=10, k=4, m=6, size=4)
    producer.put(manifest, symbols[:held])
    got = producer.get("c")
    assert (got["state"], got["present"]) == (state, present)
    if state == "envelope_only":
        assert "symbols" not in got
    else:
        assert [s["symbol_id"] for s in got["symbols"]] == list(range(held))


def test_empty_symbol_list_and_zero_thresholds(producer):
    producer.put(*producer.unit("a", n=0, k=2, m=0)[:1], [])
    assert producer.get("a")["state"] == "full" and producer.get("a")["symbols"] == []
    manifest, _ = producer.unit("b", n=4, k=2, m=0)
    producer.put(manifest, [])
    assert (producer.get("b")["state"], producer.get("b")["present"], producer.get("b")["symbols"]) == ("partial", 0, [])


def unit_refusals():
    """(name, change to the signed unit, kind): in the gate's order."""
    def envelope(value):
        def change(p, m, s):
            m["envelope"] = value
            p.sign_manifest(m)
        return change

    def resigned(**fields):
        def change(p, m, s):
            m.update(fields)
            p.sign_manifest(m)
        return change

    def drop_pq_key(p, m, s):
        del m["envelope"]["pubkey_ml_dsa_65"]
        p.sign_manifest(m)

    def symbols(fn):
        return lambda p, m, s: fn(s)

    return [
        ("envelope array", envelope([1, 2]), "fountain_admit_hybrid_verify"),
        ("envelope without key", envelope({"x": 1}), "fountain_admit_hybrid_verify"),
        ("ed25519 key a number", envelope({"pubkey_ed25519": 5}), "fountain_admit_hybrid_verify"),
        ("version 2", resigned(manifest_version=2), "fountain_admit_unsupported_version"),
        ("no pqc signature", lambda p, m, s: m.update(signature_ml_dsa_65=""), "fountain_admit_hybrid_required"),
        ("pqc key dropped", drop_pq_key, "fountain_admit_hybrid_verify"),
        ("field changed after signing", lambda p, m, s: m.update(symbol_size=9), "fountain_admit_hybrid_verify"),
        ("four hashes for five", resigned(n_source=3, k_repair=2, symbol_hashes=["0" * 64] * 4),
         "fountain_admit_symbol_hashes_len"),
        ("sum does not wrap", resigned(n_source=4294967295, k_repair=1, symbol_hashes=[]),
         "fountain_admit_symbol_hashes_len"),
        ("repeated id", symbols(lambda s: s.__setitem__(1, dict(s[0]))), "fountain_admit_duplicate_symbol_id"),
        ("id out of range", symbols(lambda s: s[0].update(symbol_id=6)), "fountain_admit_symbol_id_range"),
        ("other content id", symbols(lambda s: s[0].update(content_id="x")), "fountain_admit_symbol_content_id"),
        ("altered byte", symbols(lambda s: s[2]["symbol_bytes"].__setitem__(0, 255)), "fountain_admit_symbol_hash"),
        ("upper-case signed hash", lambda p, m, s: (m["symbol_hashes"].__setitem__(0, m["symbol_hashes"][0].upper()),
                                                    p.sign_manifest(m)), "fountain_admit_symbol_hash"),
    ]


@pytest.mark.parametrize("name, change, kind", unit_refusals(), ids=[c[0] for c in unit_refusals()])
def test_gate_refusals_write_nothing(producer, name, change, kind):
    held, held_symbols = producer.unit("c", seed=1)
    producer.put(held, held_symbols[:1])
    before = producer.counts()
    manifest, symbols = producer.unit("c", kind="k2", seed=1)
    change(producer, manifest, symbols)
    with pytest.raises(ValueError) as info:
        producer.put(manifest, symbols)
    assert str(info.value) == kind
    assert producer.counts() == before
    assert producer.get("c")["manifest"] == held


def test_pqc_key_id_is_not_signed(producer):
    manifest, symbols = producer.unit("c")
    manifest["pqc_key_id"] = "another"
    producer.put(manifest, symbols)
    assert producer.get("c")["manifest"]["pqc_key_id"] == "another"


BAD_JSON = [
    ("manifest_version 65536", lambda m, s: m.update(manifest_version=65536), "manifest_json", "u16"),
    ("n_source -1", lambda m, s: m.update(n_source=-1), "manifest_json", "u32"),
    ("symbol_size 1.5", lambda m, s: m.update(symbol_size=1.5), "manifest_json", "u32"),
    ("missing pqc_key_id", lambda m, s: m.pop("pqc_key_id"), "manifest_json", "missing field `pqc_key_id`"),
    ("symbol byte 256", lambda m, s: s[0]["symbol_bytes"].__setitem__(0, 256), "symbols_json", "u8"),
    ("symbol byte -1", lambda m, s: s[0]["symbol_bytes"].__setitem__(0, -1), "symbols_json", "u8"),
]


@pytest.mark.parametrize("name, change, arg, fragment", BAD_JSON, ids=[c[0] for c in BAD_JSON])
def test_reader_refusals(producer, name, change, arg, fragment):
    manifest, symbols = producer.unit("c")
    change(manifest, symbols)
    with pytest.raises(ValueError) as info:
        producer.put(manifest, symbols)
    assert str(info.value).startswith(f"decode {arg}: ") and fragment in str(info.value)
    assert producer.counts() == (0, 0, 0)


def test_reader_forms(producer):
    manifest, symbols = producer.unit("c")
    order = ["content_id", "corpus_kind", "manifest_version", "n_source", "k_repair", "symbol_size",
             "original_content_length", "min_viable_symbols", "symbol_hashes", "envelope", "signature",
             "signature_ml_dsa_65", "pqc_key_id"]
    as_array = [manifest[k] for k in order]
    for text, message in [("{}", "decode manifest_json: missing field `content_id`"),
                          (json.dumps(as_array[:12]), "decode manifest_json: invalid length 12, expected struct "
                                                      "FountainManifestV1 with 13 elements")]:
        with pytest.raises(ValueError) as info:
            producer.e.put_fountain_content(text, "[]")
        assert str(info.value).startswith(message)
    with pytest.raises(ValueError, match="^decode symbols_json: invalid type: map"):
        producer.e.put_fountain_content(json.dumps(manifest), "{}")
    extra = dict(manifest, note=[1, 2])
    symbol_arrays = [[s["content_id"], s["symbol_id"], s["retention_priority"], s["symbol_bytes"]] for s in symbols]
    producer.e.put_fountain_content(json.dumps(as_array), json.dumps(symbol_arrays))
    producer.e.put_fountain_content(json.dumps(extra), "[]")
    assert producer.get("c")["manifest"] == manifest and producer.get("c")["present"] == 6


def test_content_length_bound(producer):
    big, _ = producer.unit("big", original_content_length=2 ** 63)
    with pytest.raises(RuntimeError, match=r"^backend: original_content_length exceeds i64$"):
        producer.put(big, [])
    edge, _ = producer.unit("edge", original_content_length=2 ** 63 - 1)
    producer.put(edge, [])
    assert producer.get("edge")["manifest"]["original_content_length"] == 2 ** 63 - 1
    assert producer.counts() == (1, 0, 0)


def test_readmission_refreshes_symbols_only(producer):
    manifest, symbols = producer.unit("c", n=2, k=1, m=1)
    producer.put(manifest, symbols)
    at = producer.db.sql(f"SELECT admitted_at FROM {producer.db.table('content_manifest')}")
    if producer.db.kind == "sqlite":  # whole microseconds, as PostgreSQL keeps them
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00", at[0][0])
    again = copy.deepcopy(symbols[1:2])
    again[0]["retention_priority"] = 9
    producer.put(manifest, again)
    got = producer.get("c")
    assert [s["retention_priority"] for s in got["symbols"]] == [0, 9, 0]
    assert producer.db.sql(f"SELECT admitted_at FROM {producer.db.table('content_manifest')}") == at
    producer.e.evict_fountain_content_hard_delete("c", "k")
    producer.put(manifest, symbols)
    assert producer.get("c")["present"] == 3


def test_a_second_manifest_cannot_destroy_held_content(producer):
    held, symbols = producer.unit("c", kind="k", seed=1)
    producer.put(held, symbols)
    # Another corpus kind (or another signature) with another hash list for the same content id.
    other, other_symbols = producer.unit("c", kind="k2", seed=2)
    before = producer.counts()
    with pytest.raises(ValueError, match="^fountain_admit_symbol_hash$"):
        producer.put(other, other_symbols)
    longer, longer_symbols = producer.unit("c", kind="k3", n=5, k=2, seed=1)
    with pytest.raises(ValueError, match="^fountain_admit_symbol_id_range$"):
        producer.put(longer, longer_symbols[6:])
    assert producer.counts() == before
    assert producer.get("c")["state"] == "full" and producer.get("c")["present"] == 6
    # The same hash list under another corpus kind shares the held symbols.
    same, same_symbols = producer.unit("c", kind="k4", seed=1)
    producer.put(same, same_symbols[:2])
    assert producer.get("c", "k4")["present"] == 6
    # A second manifest offering no symbols is stored.
    producer.put(other, [])
    with pytest.raises(ValueError, match="^fountain_integrity$"):
        producer.get("c", "k2")
    assert producer.get("c")["present"] == 6


def inject_failure_at_symbol_3(db):
    if db.kind == "sqlite":
        db.sql("CREATE TRIGGER fail_at_3 BEFORE INSERT ON content_symbols WHEN NEW.symbol_id = 3 "
               "BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
    else:
        db.sql("CREATE FUNCTION quarnvorn.fail_at_3() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.symbol_id = 3 THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$")
        db.sql("CREATE TRIGGER fail_at_3 BEFORE INSERT ON quarnvorn.content_symbols FOR EACH ROW "
               "EXECUTE FUNCTION quarnvorn.fail_at_3()")


def test_failure_at_symbol_3_leaves_no_row(producer):
    producer.put(*producer.unit("warm", n=1, k=0, m=1))
    inject_failure_at_symbol_3(producer.db)
    manifest, symbols = producer.unit("c")
    with pytest.raises(RuntimeError) as info:
        producer.put(manifest, symbols)
    prefix = "backend: put_fountain_content: " if producer.db.kind == "sqlite" else "backend: insert content_symbols: "
    assert str(info.value).startswith(prefix) and "injected failure" in str(info.value)
    assert producer.counts() == (1, 1, 0)
    assert producer.get("c") is None


def test_envelope_numbers_keep_their_text_and_the_signature_verifies_from_a_read(producer):
    manifest, symbols = producer.unit("c")
    manifest["envelope"]["n"] = "@NEG0@"
    manifest["envelope"]["f"] = "@F@"
    body = producer.signing_bytes(manifest).replace(b'"@NEG0@"', b"-0").replace(b'"@F@"', b"1.50")
    manifest["signature"], manifest["signature_ml_dsa_65"] = producer.sign(body)
    text = json.dumps(manifest).replace('"@NEG0@"', "-0").replace('"@F@"', "1.50")
    producer.e.put_fountain_content(text, json.dumps(symbols))
    answer = producer.e.get_fountain_content("c", "k")
    assert '"f":1.50,"n":-0,' in answer
    read_back = answer[len('{"manifest":'):answer.rindex(',"min_viable_symbols":')]
    stored = producer.db.sql(f"SELECT envelope FROM {producer.db.table('content_manifest')}")[0][0]
    assert '"n":-0' in stored and '"f":1.50' in stored
    # The manifest as read is admitted again: its signature still covers its bytes.
    producer.e.put_fountain_content(read_back, "[]")
    with pytest.raises(ValueError, match="^fountain_admit_hybrid_verify$"):
        producer.e.put_fountain_content(read_back.replace('"n":-0', '"n":0'), "[]")


NUL_CASES = [
    ("put_fountain_content", "manifest_json"),
    ("put_fountain_content", "symbols_json"),
    ("get_fountain_content", "content_id"),
    ("evict_fountain_content_hard_delete", "corpus_kind"),
    ("list_held_fountain_content", "publisher_key_id"),
]


@pytest.mark.parametrize("method, arg", NUL_CASES)
def test_nul_is_refused_before_storage(producer, method, arg):
    manifest, symbols = producer.unit("c")
    if arg == "manifest_json":
        manifest["envelope"]["x\u0000"] = 1
        args = (json.dumps(manifest), json.dumps(symbols))
    elif arg == "symbols_json":
        symbols[0]["content_id"] = "c\u0000"
        args = (json.dumps(manifest), json.dumps(symbols))
    elif arg == "content_id":
        args = ("c\u0000", "k")
    elif arg == "corpus_kind":
        args = ("c", "k\u0000")
    else:
        args = ("p\u0000",)
    with pytest.raises(ValueError, match=f"^{arg} contains U\\+0000$"):
        getattr(producer.e, method)(*args)
    assert producer.counts() == (0, 0, 0)


def test_integrity_of_stored_symbols(producer):
    producer.put(*producer.unit("c"))
    t = producer.db.table("content_symbols")
    altered = "X'00'" if producer.db.kind == "sqlite" else "'\\x00'::bytea"
    producer.db.sql(f"UPDATE {t} SET symbol_bytes = {altered} WHERE symbol_id = 3")
    with pytest.raises(ValueError, match="^fountain_integrity$"):
        producer.get("c")
    producer.db.sql(f"DELETE FROM {t} WHERE symbol_id = 3")
    producer.db.sql(f"UPDATE {t} SET symbol_id = 6 WHERE symbol_id = 5")
    with pytest.raises(ValueError, match="^fountain_integrity$"):
        producer.get("c")


STORED = [
    ("content_manifest", "n_source = -1", "backend: n_source out of u32 range"),
    ("content_manifest", "n_source = 4294967296", "backend: n_source out of u32 range"),
    ("content_manifest", "manifest_version = 65536", "backend: manifest_version out of u16 range"),
    ("content_manifest", "original_content_length = -1", "backend: original_content_length out of u64 range"),
    ("content_manifest", "min_viable_symbols = 4294967296", "backend: min_viable_symbols out of u32 range"),
    ("content_symbols", "symbol_id = 4294967296", "backend: symbol_id out of u32 range"),
    ("content_symbols", "retention_priority = 256", "backend: retention_priority out of u8 range"),
    ("content_symbols", "retention_priority = -1", "backend: retention_priority out of u8 range"),
]


@pytest.mark.parametrize("table, change, message", STORED)
def test_stored_values_out_of_range_fail_the_read_alike(producer, table, change, message):
    producer.put(*producer.unit("c", pqc_key_id="pub"))
    producer.db.sql(f"UPDATE {producer.db.table(table)} SET {change} WHERE content_id = 'c'"
                    + (" AND symbol_id = 0" if table == "content_symbols" else ""))
    with pytest.raises(RuntimeError) as info:
        producer.get("c")
    assert str(info.value) == message
    if table == "content_manifest":
        with pytest.raises(RuntimeError) as info:
            producer.e.evict_fountain_content_hard_delete("c", "k")
        assert str(info.value) == message
        if "manifest_version" not in change:  # the listing does not read the version
            with pytest.raises(RuntimeError) as info:
                producer.e.list_held_fountain_content("pub")
            assert str(info.value) == message.replace("backend: ", "backend: list_held_fountain_content: ")
        assert producer.count("content_symbols") == 6


def test_stored_hash_list_shape(producer):
    producer.put(*producer.unit("c"))
    t = producer.db.table("content_manifest")
    for value, message in [("'{\"a\":1}'", "backend: symbol_hashes not a JSON array"),
                           ("'[1]'", "backend: symbol_hashes element not a string")]:
        producer.db.sql(f"UPDATE {t} SET symbol_hashes = {value}")
        with pytest.raises(RuntimeError) as info:
            producer.get("c")
        assert str(info.value) == message


def test_list_held(producer):
    assert producer.e.list_held_fountain_content("pub") == "[]"
    producer.put(*producer.unit("b", pqc_key_id="pub", m=3))
    manifest, symbols = producer.unit("a", pqc_key_id="pub", m=3)
    producer.put(manifest, symbols[:2])
    producer.put(*producer.unit("z", pqc_key_id="other"))
    t = producer.db.table("content_manifest")
    producer.db.sql(f"UPDATE {t} SET admitted_at = "
                    + ("'2026-01-01T00:00:00.5+00:00'" if producer.db.kind == "sqlite"
                       else "'2026-01-01T00:00:00.5+00:00'::timestamptz"))
    items = json.loads(producer.e.list_held_fountain_content("pub"))
    assert [i["content_id"] for i in items] == ["a", "b"]
    assert list(items[0]) == ["content_id", "corpus_kind", "pqc_key_id", "original_content_length", "n_source",
                              "k_repair", "min_viable_symbols", "symbol_size", "held_symbols", "recoverable",
                              "admitted_at"]
    assert [(i["held_symbols"], i["recoverable"]) for i in items] == [(2, False), (6, True)]
    # SQLite answers the stored text; PostgreSQL's timestamp is written with 0, 3 or 6 fraction digits.
    expected = "2026-01-01T00:00:00.5+00:00" if producer.db.kind == "sqlite" else "2026-01-01T00:00:00.500+00:00"
    assert items[0]["admitted_at"] == expected


@pytest.mark.parametrize("tier, keep", [("full", 15), ("t2", 10), ("t3", 8), ("t4", 6), ("t5", 0)])
def test_keep_counts(producer, tier, keep):
    manifest, symbols = producer.unit("c", n=10, k=5, m=6, size=2, priorities=list(range(14, -1, -1)))
    producer.put(manifest, symbols)
    assert producer.e.evict_fountain_content_to_tier("c", "k", tier) == 15 - keep
    kept = [int(r[0]) for r in producer.db.sql(
        f"SELECT retention_priority FROM {producer.db.table('content_symbols')} ORDER BY retention_priority")]
    assert kept == list(range(keep))
    assert producer.e.evict_fountain_content_to_tier("c", "k", tier) == 0
    assert producer.e.evict_fountain_content_to_tier("c", "k", "full") == 0
    assert producer.get("c")["manifest"] == manifest


def test_equal_priorities_drop_the_highest_ids_and_hard_delete_keeps_the_manifest(producer):
    manifest, symbols = producer.unit("c", n=10, k=5, m=6, size=2)
    producer.put(manifest, symbols)
    assert producer.e.evict_fountain_content_to_tier("c", "other-kind", "t5") == 0
    assert producer.e.evict_fountain_content_to_tier("c", "k", "t2") == 5
    assert [s["symbol_id"] for s in producer.get("c")["symbols"]] == list(range(10))
    assert producer.e.evict_fountain_content_hard_delete("c", "k") == 10
    assert producer.e.evict_fountain_content_hard_delete("c", "k") == 0
    got = producer.get("c")
    assert (got["state"], got["present"], "symbols" in got) == ("envelope_only", 0, False)


@pytest.mark.parametrize("word", ["T2", "floor", "", "t6", "full "])
def test_unknown_tier(producer, word):
    with pytest.raises(ValueError) as info:
        producer.e.evict_fountain_content_to_tier("c", "k", word)
    assert str(info.value) == f"unknown fountain tier {json.dumps(word)} \u2014 one of full|t2|t3|t4|t5"


def test_closed_engine_comes_first(producer):
    producer.e.close()
    with pytest.raises(q.EngineClosed):
        producer.e.evict_fountain_content_to_tier("c", "k", "T2")


def inject_failure_at_symbol(db, symbol_id):
    t = db.table("content_symbols")
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER fail_at BEFORE INSERT ON {t} WHEN NEW.symbol_id = {symbol_id} "
               "BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
    else:
        db.sql("CREATE FUNCTION quarnvorn.fail_at() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
               f"IF NEW.symbol_id = {symbol_id} THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $f$; "
               f"CREATE TRIGGER fail_at BEFORE INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION quarnvorn.fail_at()")


@pytest.mark.parametrize("symbol_id", [0, 62, 63, 64, 149])
def test_many_symbols_fail_anywhere_and_leave_no_row(producer, symbol_id):
    # Far more symbols than one batch of statements: a failure at any of them, early or late, is
    # reported as the symbol's own insert and leaves nothing of the content behind.
    producer.put(*producer.unit("warm", n=1, k=0, m=1))
    inject_failure_at_symbol(producer.db, symbol_id)
    manifest, symbols = producer.unit("c", n=100, k=50, m=60, size=3)
    with pytest.raises(RuntimeError) as info:
        producer.put(manifest, symbols)
    prefix = "backend: put_fountain_content: " if producer.db.kind == "sqlite" else "backend: insert content_symbols: "
    assert str(info.value).startswith(prefix) and "injected failure" in str(info.value)
    assert producer.counts() == (1, 1, 0)
    assert producer.get("c") is None


def test_many_symbols_read_back_whole(producer):
    manifest, symbols = producer.unit("c", n=100, k=50, m=60, size=3, priorities=[i % 5 for i in range(150)])
    producer.put(manifest, symbols)
    read = producer.get("c")
    assert (read["state"], read["present"]) == ("full", 150)
    assert read["symbols"] == symbols
    assert producer.counts() == (1, 150, 0)
