"""Aggregation tiers through the Engine methods, on both backends: composite admission with its
AGG-META-v1 check, the record reads, the single-stratum shed and the descent to the sources."""
import base64
import json

import pytest
from fountain_support import agg_meta_bytes, b64


def record(producer, agg_id):
    text = producer.e.get_aggregation(agg_id)
    return None if text is None else json.loads(text)


def test_admit_composite_then_read_it(producer):
    manifest, symbols, agg = producer.composite("agg", ["s1", "s2"], level=2, meta=b"\x00\xff\x10")
    assert producer.put_composite(manifest, symbols, agg, at=-5) is None
    text = producer.e.get_aggregation("agg")
    assert text == ('{"aggregate_content_id":"agg","source_corpus_kind":"src","aggregation_level":2,"fan_in":2,'
                    f'"member_commitment":"{agg["member_commitment"]}","aggregation_meta":"AP8Q",'
                    '"aggregated_at_unix_ms":-5}')
    assert producer.get("agg", "aggregate:src")["state"] == "full"
    assert producer.e.get_aggregation("AGG") is None and producer.e.get_aggregation("") is None


@pytest.mark.parametrize("meta, text", [(b"", ""), (b"a", "YQ=="), (b"ab", "YWI="), (b"abc", "YWJj")])
def test_aggregation_meta_round_trip(producer, meta, text):
    producer.put_composite(*producer.composite("agg", ["s"], meta=meta))
    assert record(producer, "agg")["aggregation_meta"] == text


def test_upper_case_commitment_is_kept(producer):
    manifest, symbols, agg = producer.composite("agg", ["s"])
    agg["member_commitment"] = agg["member_commitment"].upper()
    producer.put_composite(manifest, symbols, agg)
    assert record(producer, "agg")["member_commitment"] == agg["member_commitment"]


def test_readmission_keeps_the_first_record(producer):
    manifest, symbols, agg = producer.composite("agg", ["s"], level=1, meta=b"first")
    producer.put_composite(manifest, symbols, agg, at=100)
    _, _, other = producer.composite("agg", ["s", "t"], level=3, meta=b"second")
    symbols[0]["retention_priority"] = 7
    producer.put_composite(manifest, symbols, other, at=200)
    got = record(producer, "agg")
    assert (got["aggregation_level"], got["aggregated_at_unix_ms"], base64.b64decode(got["aggregation_meta"])) == (
        1, 100, b"first")
    assert producer.get("agg", "aggregate:src")["symbols"][0]["retention_priority"] == 7


def meta_refusals():
    def resign(p, v):
        v["sig_ed25519_b64"], v["sig_ml_dsa_65_b64"] = p.sign(agg_meta_bytes(v))

    def commitment(text):
        def change(p, m, s, a):
            a["member_commitment"] = text
            a["verification"]["member_commitment_hex"] = text
        return change

    def tamper_tier(p, m, s, a):
        a["verification"]["tier"] += 1

    def ed_only_ml_sig(p, m, s, a):
        v = a["verification"]
        classical = p.e.local_sign(agg_meta_bytes(v))
        v["sig_ml_dsa_65_b64"] = b64(p.e.local_pqc_sign(agg_meta_bytes(v)))
        v["sig_ed25519_b64"] = b64(classical)

    def other_content_id(p, m, s, a):
        a["verification"]["content_id"] = "elsewhere"
        resign(p, a["verification"])

    return [
        ("commitment differs", lambda p, m, s, a: a.update(member_commitment="0" * 64),
         "aggregation_meta_member_commitment"),
        ("62 digits", commitment("ab" * 31), "aggregation_meta_invalid"),
        ("a g in the commitment", commitment("g" + "a" * 63), "aggregation_meta_invalid"),
        ("no pqc signature", lambda p, m, s, a: a["verification"].update(sig_ml_dsa_65_b64=""),
         "aggregation_meta_hybrid_required"),
        ("bad classical base64", lambda p, m, s, a: a["verification"].update(sig_ed25519_b64="abc"),
         "aggregation_meta_invalid"),
        ("tier changed after signing", tamper_tier, "aggregation_meta_hybrid_required"),
        ("pqc signature without the classical one", ed_only_ml_sig, "aggregation_meta_hybrid_required"),
        ("manifest gate first", lambda p, m, s, a: m.update(signature_ml_dsa_65=""), "fountain_admit_hybrid_required"),
        (None, other_content_id, None),
    ]


@pytest.mark.parametrize("name, change, kind", meta_refusals(), ids=[c[0] or "accepted" for c in meta_refusals()])
def test_meta_check(producer, name, change, kind):
    producer.put_composite(*producer.composite("held", ["x"]))
    before = producer.counts()
    manifest, symbols, agg = producer.composite("agg", ["a", "b"])
    change(producer, manifest, symbols, agg)
    if kind is None:
        producer.put_composite(manifest, symbols, agg)
        assert record(producer, "agg")["fan_in"] == 2
        return
    with pytest.raises(ValueError) as info:
        producer.put_composite(manifest, symbols, agg)
    assert str(info.value) == kind
    assert producer.counts() == before


@pytest.mark.parametrize("field, message", [
    ("aggregation_level", "aggregation_level exceeds i64"), ("fan_in", "fan_in exceeds i64")])
def test_i64_bounds(producer, field, message):
    manifest, symbols, agg = producer.composite("agg", ["s"])
    agg[field] = 2 ** 63
    with pytest.raises(RuntimeError, match=f"^backend: {message}$"):
        producer.put_composite(manifest, symbols, agg)
    agg[field] = 2 ** 63 - 1
    producer.put_composite(manifest, symbols, agg)
    assert record(producer, "agg")[field] == 2 ** 63 - 1


def test_length_bound_comes_before_the_level(producer):
    manifest, symbols, agg = producer.composite("agg", ["s"], original_content_length=2 ** 63)
    agg["aggregation_level"] = 2 ** 63
    with pytest.raises(RuntimeError, match="^backend: original_content_length exceeds i64$"):
        producer.put_composite(manifest, symbols, agg)
    assert producer.counts() == (0, 0, 0)


@pytest.mark.parametrize("change, fragment", [
    (lambda a: a.update(aggregation_meta="YWJ"), "Invalid"),
    (lambda a: a.pop("verification"), "missing field `verification`"),
    (lambda a: a.update(verification=None), "invalid type: null"),
    (lambda a: a.update(aggregation_level=-1), "u64"),
])
def test_agg_json_reader(producer, change, fragment):
    manifest, symbols, agg = producer.composite("agg", ["s"])
    change(agg)
    with pytest.raises(ValueError) as info:
        producer.put_composite(manifest, symbols, agg)
    assert str(info.value).startswith("decode agg_json: ") and fragment in str(info.value)


def test_list_aggregations_at_level(producer):
    for agg_id, at in [("c", 300), ("b", 100), ("a", 100), ("d", 200)]:
        producer.put_composite(*producer.composite(agg_id, ["s"], level=4), at=at)
    producer.put_composite(*producer.composite("other", ["s"], level=5), at=1)
    listed = lambda level, limit: [r["aggregate_content_id"] for r in json.loads(  # noqa: E731
        producer.e.list_aggregations_at_level(level, limit))]
    assert listed(4, 10) == ["a", "b", "d", "c"]
    assert listed(4, 2) == ["a", "b"]
    assert producer.e.list_aggregations_at_level(4, 0) == "[]"
    assert producer.e.list_aggregations_at_level(4, -1) == "[]"
    assert producer.e.list_aggregations_at_level(9, 10) == "[]"


@pytest.mark.parametrize("change, message", [
    ("aggregation_level = -1", "backend: aggregation_level out of u64 range"),
    ("fan_in = -1", "backend: fan_in out of u64 range"),
    ("aggregation_level = -1, fan_in = -1", "backend: aggregation_level out of u64 range"),
])
def test_stored_negative_level_or_fan_in(producer, change, message):
    producer.put_composite(*producer.composite("agg", ["s"], level=1))
    producer.db.sql(f"UPDATE {producer.db.table('content_aggregation')} SET {change}")
    level = -1 if "aggregation_level" in change else 1
    for call in (lambda: producer.e.get_aggregation("agg"), lambda: producer.e.list_aggregations_at_level(level, 5),
                 lambda: producer.e.evict_aggregated_tier("agg", 1),
                 lambda: producer.e.descend_aggregated_sources("agg", '[["s","src"]]', "withdrawn", False)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert producer.count("content_symbols") == 6


def test_evict_aggregated_tier_sheds_one_stratum(producer):
    producer.put_composite(*producer.composite("L1", ["s"], level=1))
    producer.put_composite(*producer.composite("L2", ["s"], level=2))
    assert producer.e.evict_aggregated_tier("L1", 0) == 0
    assert producer.e.evict_aggregated_tier("L1", 2) == 0
    assert producer.e.evict_aggregated_tier("nothing", 1) == 0
    assert producer.e.evict_aggregated_tier("L1", 1) == 6
    assert producer.e.evict_aggregated_tier("L1", 1) == 0
    assert record(producer, "L1")["aggregation_level"] == 1
    assert producer.get("L1", "aggregate:src")["state"] == "envelope_only"
    assert producer.get("L2", "aggregate:src")["present"] == 6


def test_evict_aggregated_tier_needs_the_composite_corpus_kind(producer):
    manifest, symbols, agg = producer.composite("agg", ["s"], level=1)
    manifest["corpus_kind"] = "src"
    producer.sign_manifest(manifest)
    producer.put_composite(manifest, symbols, agg)
    assert producer.e.evict_aggregated_tier("agg", 1) == 0
    assert producer.count("content_symbols") == 6


@pytest.mark.parametrize("tier", [-1, 2 ** 32])
def test_evict_aggregated_tier_argument_range(producer, tier):
    with pytest.raises(OverflowError):
        producer.e.evict_aggregated_tier("agg", tier)


# ---- descent ------------------------------------------------------------------------------------

def sources_setup(producer, ids=("s1", "s2", "s3"), **composite):
    for i, cid in enumerate(dict.fromkeys(ids)):
        producer.put(*producer.unit(cid, kind="src", n=10, k=5, m=6, size=2, seed=i + 2))
    producer.put_composite(*producer.composite("agg", list(ids), **composite))


def descend(producer, sources, consent="active", pressure=False, tier=None, agg_id="agg"):
    return producer.e.descend_aggregated_sources(agg_id, json.dumps(sources), consent, pressure, tier)


@pytest.mark.parametrize("consent, pressure, tier, deleted", [
    ("withdrawn", False, None, 45),
    ("withdrawn", True, "t2", 45),
    ("active", False, "t5", 0),
    ("unknown", False, "t2", 0),
    ("active", True, "t2", 15),
    ("unknown", True, "t4", 27),
    ("active", True, "full", 0),
    ("active", True, None, 0),
])
def test_descent_verdicts(producer, consent, pressure, tier, deleted):
    sources_setup(producer)
    pairs = [["s3", "src"], ["s1", "src"], ["s2", "src"]]
    assert descend(producer, pairs, consent, pressure, tier) == deleted
    assert producer.count("content_symbols", "content_id = 'agg'") == 6
    assert producer.count("content_manifest") == 4
    assert descend(producer, pairs, consent, pressure, tier) == 0


def test_descent_gate(producer):
    sources_setup(producer)
    for wrong in ([["s1", "src"], ["s2", "src"]], [["s1", "src"], ["s2", "src"], ["s3", "src"], ["s4", "src"]],
                  [["s1", "src"], ["s1", "src"], ["s2", "src"], ["s3", "src"]], []):
        with pytest.raises(ValueError, match="^aggregation_meta_member_commitment$"):
            descend(producer, wrong, "withdrawn")
    assert producer.count("content_symbols") == 51
    with pytest.raises(RuntimeError, match="^backend: descend: no aggregation record for missing$"):
        descend(producer, [], "withdrawn", agg_id="missing")
    # Corpus kinds play no part in the gate; a pair without a manifest deletes nothing.
    assert descend(producer, [["s2", "x"], ["s1", "src"], ["s3", "src"]], "withdrawn") == 30


def test_descent_repeated_source_counts_once(producer):
    sources_setup(producer, ids=("s1", "s1", "s2"))
    assert descend(producer, [["s1", "src"], ["s2", "src"], ["s1", "src"]], "withdrawn") == 30


@pytest.mark.parametrize("consent, pressure, tier, first, rest", [
    ("withdrawn", False, None, 15, 30),
    ("active", True, "t2", 5, 10),
])
def test_descent_stops_at_an_unreadable_manifest(producer, consent, pressure, tier, first, rest):
    # The sources are evicted one after the other in id order: a stored manifest that cannot be read
    # ends the descent there, the sources before it stay evicted, and calling again completes it.
    sources_setup(producer)
    pairs = [["s3", "src"], ["s2", "src"], ["s1", "src"]]
    t = producer.db.table("content_manifest")
    producer.db.sql(f"UPDATE {t} SET n_source = -1 WHERE content_id = 's2'")
    with pytest.raises(RuntimeError, match="^backend: n_source out of u32 range$"):
        descend(producer, pairs, consent, pressure, tier)
    assert [producer.count("content_symbols", f"content_id = '{c}'") for c in ("s1", "s2", "s3")] == [15 - first, 15, 15]
    producer.db.sql(f"UPDATE {t} SET n_source = 10 WHERE content_id = 's2'")
    assert descend(producer, pairs, consent, pressure, tier) == rest
    assert descend(producer, pairs, consent, pressure, tier) == 0
    assert producer.count("content_symbols", "content_id = 'agg'") == 6


def test_descent_empty_list_and_stored_commitments(producer):
    producer.put_composite(*producer.composite("agg", []))
    assert descend(producer, [], "withdrawn") == 0
    t = producer.db.table("content_aggregation")
    producer.db.sql(f"UPDATE {t} SET member_commitment = UPPER(member_commitment)")
    assert descend(producer, [], "withdrawn") == 0
    for bad in ["ab" * 31, "g" * 64]:
        producer.db.sql(f"UPDATE {t} SET member_commitment = '{bad}'")
        with pytest.raises(ValueError, match="^aggregation_meta_invalid$"):
            descend(producer, [], "withdrawn")


@pytest.mark.parametrize("sources, consent, tier, message", [
    ("{}", "active", None, "decode sources_json: "),
    ('[["a","b","c"]]', "active", None, "decode sources_json: "),
    ('[["a",1]]', "active", None, "decode sources_json: "),
    ("[]", "Active", None, 'unknown consent "Active" \u2014 one of active|withdrawn|unknown'),
    ("[]", "active", "floor", 'unknown target_tier "floor" \u2014 one of full|t2|t3|t4|t5 or null (floor)'),
    ('[["a\\u0000","k"]]', "active", None, "sources_json contains U+0000"),
])
def test_descent_argument_refusals(producer, sources, consent, tier, message):
    sources_setup(producer)
    with pytest.raises(ValueError) as info:
        producer.e.descend_aggregated_sources("agg", sources, consent, True, tier)
    assert str(info.value).startswith(message)
    assert producer.count("content_symbols") == 51


def many_sources_setup(producer, count):
    # Sources written straight into the tables (4 symbols each, n 4, k 0, m 2): ids "m000".. in
    # eviction order; every tenth from "m100" to "m190" has symbols but no manifest.
    sqlite = producer.db.kind == "sqlite"
    seq = f"WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {count - 1}) "
    cid = "printf('m%03d', i)" if sqlite else "'m' || lpad(i::text, 3, '0')"
    blob = "X'00'" if sqlite else "'\\x00'::bytea"
    admitted = ", admitted_at" if sqlite else ""
    admitted_value = ", '2026-01-01T00:00:00+00:00'" if sqlite else ""
    producer.db.sql(
        f"{seq}INSERT INTO {producer.db.table('content_manifest')} (content_id, corpus_kind, manifest_version, "
        "n_source, k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, "
        f"signature, signature_ml_dsa_65, pqc_key_id{admitted}) SELECT {cid}, 'src', 1, 4, 0, 1, 4, 2, '[]', '{{}}', "
        f"'s', 'p', 'd'{admitted_value} FROM seq WHERE i < 100 OR i >= 200 OR i % 10 <> 0")
    producer.db.sql(
        f"{seq}, sym(s) AS (SELECT 0 UNION ALL SELECT s + 1 FROM sym WHERE s < 3) "
        f"INSERT INTO {producer.db.table('content_symbols')} (content_id, symbol_id, retention_priority, "
        f"symbol_bytes) SELECT {cid}, s, s, {blob} FROM seq, sym")
    ids = [f"m{i:03d}" for i in range(count)]
    producer.put_composite(*producer.composite("agg", ids))
    return ids


@pytest.mark.parametrize("consent, pressure, tier, per_source", [
    ("withdrawn", False, None, 4),
    ("active", True, "t4", 2),
])
def test_descent_over_many_sources(producer, consent, pressure, tier, per_source):
    # Far more sources than one statement's worth: the manifests may be read ahead of the deletes,
    # yet each source is decided by its own manifest, in id order, and the run still stops at the
    # first unreadable one with every source before it evicted.
    ids = many_sources_setup(producer, 300)
    pairs = [[cid, "src"] for cid in reversed(ids)]
    t = producer.db.table("content_manifest")
    producer.db.sql(f"UPDATE {t} SET min_viable_symbols = -1 WHERE content_id = 'm250'")
    with pytest.raises(RuntimeError, match="^backend: min_viable_symbols out of u32 range$"):
        descend(producer, pairs, consent, pressure, tier)

    def held(where):
        return producer.count("content_symbols", f"content_id <> 'agg' AND {where}")
    without_manifest = "content_id IN ('m100','m110','m120','m130','m140','m150','m160','m170','m180','m190')"
    assert held("content_id < 'm250'") == 250 * 4 - 240 * per_source
    assert held(without_manifest) == 40
    assert held("content_id >= 'm250'") == 50 * 4
    producer.db.sql(f"UPDATE {t} SET min_viable_symbols = 2 WHERE content_id = 'm250'")
    assert descend(producer, pairs, consent, pressure, tier) == 50 * per_source
    assert descend(producer, pairs, consent, pressure, tier) == 0
    assert held("1=1") == 300 * 4 - 290 * per_source
    assert held(without_manifest) == 40


def refuse_deletes_of(producer, content_id):
    t = producer.db.table("content_symbols")
    if producer.db.kind == "sqlite":
        producer.db.sql(f"CREATE TRIGGER refuse_delete BEFORE DELETE ON {t} WHEN old.content_id = '{content_id}' "
                        "BEGIN SELECT RAISE(ABORT, 'delete refused'); END")
    else:
        producer.db.sql("CREATE FUNCTION quarnvorn.refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
                        f"IF OLD.content_id = '{content_id}' THEN RAISE EXCEPTION 'delete refused'; END IF; "
                        f"RETURN OLD; END $f$; CREATE TRIGGER refuse_delete BEFORE DELETE ON {t} FOR EACH ROW "
                        "EXECUTE FUNCTION quarnvorn.refuse_delete()")


def allow_deletes(producer):
    t = producer.db.table("content_symbols")
    producer.db.sql("DROP TRIGGER refuse_delete" if producer.db.kind == "sqlite" else f"DROP TRIGGER refuse_delete ON {t}")


@pytest.mark.parametrize("consent, pressure, tier, first, rest", [
    ("withdrawn", False, None, 15, 30),
    ("active", True, "t2", 5, 10),
])
def test_descent_stops_at_a_failing_delete(producer, consent, pressure, tier, first, rest):
    # A delete that fails ends the descent at its source like an unreadable manifest: the sources
    # before it stay evicted, the failing one and those after it keep their symbols.
    sources_setup(producer)
    pairs = [["s3", "src"], ["s2", "src"], ["s1", "src"]]
    refuse_deletes_of(producer, "s2")
    with pytest.raises(RuntimeError, match="delete refused"):
        descend(producer, pairs, consent, pressure, tier)
    assert [producer.count("content_symbols", f"content_id = '{c}'") for c in ("s1", "s2", "s3")] == [15 - first, 15, 15]
    allow_deletes(producer)
    assert descend(producer, pairs, consent, pressure, tier) == rest
    assert descend(producer, pairs, consent, pressure, tier) == 0


@pytest.mark.parametrize("consent, pressure, tier, deleted", [
    ("withdrawn", False, None, 30),
    ("active", True, "t2", 10),
    ("unknown", True, "t4", 18),
])
def test_descent_repeated_source_is_evicted_once(producer, consent, pressure, tier, deleted):
    sources_setup(producer, ids=("s1", "s1", "s2"))
    pairs = [["s1", "src"], ["s2", "src"], ["s1", "src"]]
    assert descend(producer, pairs, consent, pressure, tier) == deleted
    assert descend(producer, pairs, consent, pressure, tier) == 0
    assert producer.count("content_symbols", "content_id = 'agg'") == 6
