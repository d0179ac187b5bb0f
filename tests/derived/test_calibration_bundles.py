"""Calibration bundles: hybrid-verified write-once admission with one current bundle, and the two
reads, on both backends alike."""
import json
import os
import threading

import pytest


def bundle_table(db):
    return ("quarnvorn_derived_calibration_bundles" if db.kind == "sqlite"
            else "quarnvorn_derived.calibration_bundles")


class Bundles:
    def __init__(self, producer):
        self.producer = producer
        self.engine = producer.engine

    def bundle(self, version, current=True, canonical=None, **fields):
        canonical = os.urandom(64) if canonical is None else canonical
        ed, pq = self.producer.sign(canonical)
        b = {
            "rizuror_calibration_version": version, "projection_version": "proj-1",
            "calibrated_at": "2026-03-01T00:00:00Z", "calibration_corpus_sha256": "ab" * 32,
            "calibration_corpus_n": 1000, "sample_size_gate": 50, "manifold_threshold_global": 0.35,
            "projection_metadata": {"dims": 8}, "cohort_centroids": [[0.5, 0.25]], "is_current": current,
            "canonical_bytes": list(canonical), "ed25519_sig": ed, "ml_dsa_65_sig": pq,
            "signing_key_id": self.producer.key_id, "inserted_at": "2026-03-01T00:00:01Z",
        }
        b.update(fields)
        return b

    def put(self, b):
        return self.engine.put_calibration_bundle(b if isinstance(b, str) else json.dumps(b))

    def current(self):
        text = self.engine.get_current_calibration_bundle()
        return None if text is None else json.loads(text)

    def version(self, v):
        text = self.engine.get_calibration_bundle_by_version(v)
        return None if text is None else json.loads(text)

    def current_versions(self, db):
        return [int(r[0]) for r in db.sql(f"SELECT rizuror_calibration_version FROM {bundle_table(db)} "
                                          f"WHERE is_current = {'1' if db.kind == 'sqlite' else 'TRUE'}")]


@pytest.fixture
def bundles(producer):
    return Bundles(producer)


def test_put_then_read_gives_the_record_in_its_written_form(bundles):
    assert bundles.current() is None and bundles.version(1) is None
    b = bundles.bundle(1, calibrated_at="2026-03-01 02:00:00.5+02:00", inserted_at="2026-03-01T00:00:00.000250Z")
    text = json.dumps(b).replace('{"dims": 8}', '{"z": 1.50, "a": 1E3, "dims": 8}')
    assert bundles.put(text + "\n ") is None
    written = bundles.engine.get_current_calibration_bundle()
    assert '"manifold_threshold_global":0.35,' in written
    assert '"projection_metadata":{"a":1E3,"dims":8,"z":1.50},' in written
    got = json.loads(written)
    assert list(got) == list(b)
    assert got["calibrated_at"] == "2026-03-01T00:00:00.500Z"
    assert got["inserted_at"] == "2026-03-01T00:00:00.000250Z"
    assert len(got["ed25519_sig"]) == 64 and len(got["ml_dsa_65_sig"]) == 3309
    for field in ("rizuror_calibration_version", "projection_version", "calibration_corpus_sha256",
                  "calibration_corpus_n", "sample_size_gate", "cohort_centroids", "is_current", "canonical_bytes",
                  "ed25519_sig", "ml_dsa_65_sig", "signing_key_id"):
        assert got[field] == b[field], field
    assert bundles.engine.get_calibration_bundle_by_version(version=1) == written


def test_the_threshold_is_kept_in_single_precision(bundles):
    for version, (given, written) in enumerate([(2, "2.0"), (1e-7, "1e-7"), (0.3, "0.3"), (3e38, "3e+38"),
                                                (1.5e-45, "1e-45")], start=1):
        bundles.put(bundles.bundle(version, current=False, manifold_threshold_global=given))
        text = bundles.engine.get_calibration_bundle_by_version(version)
        assert f'"manifold_threshold_global":{written},' in text, given


# Each step: (version, is_current, same bytes as the version's first put?, outcome); then the current
# version after the step.
FLAG_CASES = {
    "newer current moves the flag": [((1, True, None, None), 1), ((2, True, None, None), 2)],
    "not current leaves the flag": [((1, True, None, None), 1), ((2, False, None, None), 1)],
    "first current when none is": [((1, False, None, None), None), ((2, True, None, None), 2)],
    # An identical re-put of the current bundle keeps it current.
    "identical re-put of the current": [((1, True, None, None), 1), ((1, True, True, None), 1)],
    "identical re-put of an old one": [((1, True, None, None), 1), ((2, True, None, None), 2),
                                       ((1, True, True, None), 2), ((1, False, True, None), 2)],
    "conflicting re-put": [((1, True, None, None), 1), ((2, False, None, None), 1),
                           ((2, True, False, "derived_conflict"), 1)],
}


@pytest.mark.parametrize("case", list(FLAG_CASES))
def test_at_most_one_bundle_is_current_and_re_puts_move_no_flag(bundles, fresh_db, case):
    firsts = {}
    for (version, current, same, outcome), now_current in FLAG_CASES[case]:
        if same is None:
            b = bundles.bundle(version, current=current)
            firsts[version] = b
        else:
            canonical = bytes(firsts[version]["canonical_bytes"]) if same else os.urandom(64)
            b = bundles.bundle(version, current=current, canonical=canonical)
        if outcome is None:
            assert bundles.put(b) is None
        else:
            with pytest.raises(ValueError, match=f"^{outcome}$"):
                bundles.put(b)
        assert bundles.current_versions(fresh_db) == ([] if now_current is None else [now_current])
        cur = bundles.current()
        assert (cur and cur["rizuror_calibration_version"]) == now_current
    for version, first in firsts.items():
        got = bundles.version(version)
        assert got["canonical_bytes"] == first["canonical_bytes"]  # the first put's row stands
        assert got["is_current"] == (version == now_current)


def _bad(bundles):
    b = bundles.bundle(1)
    decode = "CalibrationBundle JSON decode: "
    nested = json.loads("[" * 126 + "]" * 126)
    return {
        "missing inserted_at": ({k: v for k, v in b.items() if k != "inserted_at"}, ValueError,
                                decode + "missing field `inserted_at`"),
        "null metadata": (dict(b, projection_metadata=None), ValueError, decode + "invalid type: null"),
        "null centroids": (dict(b, cohort_centroids=None), ValueError, decode + "invalid type: null"),
        "null time": (dict(b, calibrated_at=None), ValueError, decode + "invalid type: null"),
        "base64 bytes": (dict(b, ed25519_sig="AAAA"), ValueError, decode + "invalid type"),
        "trailing": (json.dumps(b) + " x", ValueError, decode + "trailing characters"),
        "array of 14": (list(b.values())[:14], ValueError, decode + "invalid length 14"),
        "version 2^31": (dict(b, rizuror_calibration_version=2 ** 31), ValueError, decode + "invalid value"),
        "threshold 1e-50": (dict(b, manifold_threshold_global=1e-50), ValueError, decode + "invalid value"),
        "threshold 1e50": (dict(b, manifold_threshold_global=1e50), ValueError, decode + "invalid value"),
        "nesting 128": (dict(b, projection_metadata=[nested]), ValueError, decode + "recursion limit exceeded"),
        "unknown key": (dict(b, signing_key_id="nobody"), ValueError, "verify_unknown_key"),
        "63-byte signature": (dict(b, ed25519_sig=b["ed25519_sig"][:63]), ValueError, "verify_hybrid_invalid_length"),
        "bad signature": (dict(b, canonical_bytes=b["canonical_bytes"][:-1]), ValueError, "verify_hybrid_crypto"),
        "U+0000": (dict(b, projection_version="a\u0000"), ValueError, "derived_invalid_argument"),
        "U+0000 in json": (dict(b, cohort_centroids={"\u0000": 1}), ValueError, "derived_invalid_argument"),
        "threshold 0": (dict(b, manifold_threshold_global=0), RuntimeError, "derived_backend"),
        "corpus_n 0": (dict(b, calibration_corpus_n=0), RuntimeError, "derived_backend"),
        "gate -1": (dict(b, sample_size_gate=-1), RuntimeError, "derived_backend"),
        "empty canonical_bytes": (bundles.bundle(1, canonical=b""), RuntimeError, "derived_backend"),
    }


def test_a_refused_put_raises_its_kind_and_writes_nothing(bundles, fresh_db):
    for case, (given, exc, message) in _bad(bundles).items():
        with pytest.raises(exc) as info:
            bundles.put(given if isinstance(given, str) else json.dumps(given))
        assert str(info.value).startswith(message), (case, str(info.value))
        assert int(fresh_db.sql(f"SELECT COUNT(*) FROM {bundle_table(fresh_db)}")[0][0]) == 0, case


def test_the_array_form_and_the_deepest_allowed_nesting_read(bundles):
    b = bundles.bundle(3, projection_metadata=json.loads("[" * 126 + "]" * 126))
    assert bundles.put(json.dumps(list(b.values()))) is None
    assert bundles.version(3) == b


def test_the_version_argument_is_checked_before_any_storage_work(bundles):
    e = bundles.engine
    bundles.put(bundles.bundle(5))
    for v in (0, -1, 6, -2 ** 31, 2 ** 31 - 1):
        assert e.get_calibration_bundle_by_version(v) is None
    with pytest.raises(OverflowError):
        e.get_calibration_bundle_by_version(2 ** 31)
    with pytest.raises(TypeError):
        e.get_calibration_bundle_by_version("5")
    with pytest.raises(TypeError):
        e.get_current_calibration_bundle(5)
    with pytest.raises(TypeError):
        e.put_calibration_bundle(None)


def test_two_threads_putting_current_bundles_leave_exactly_one_current(bundles, fresh_db):
    made = [bundles.bundle(v) for v in range(1, 9)]
    errors = []

    def put(b):
        try:
            bundles.put(b)
        except Exception as exc:  # noqa: BLE001 - every outcome is collected and checked below
            errors.append(exc)

    threads = [threading.Thread(target=put, args=(b,)) for b in made]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    current = bundles.current_versions(fresh_db)
    assert len(current) == 1
    assert bundles.current()["rizuror_calibration_version"] == current[0]
    assert all(bundles.version(v) is not None for v in range(1, 9))


def test_concurrent_identical_puts_of_one_version_store_one_row(bundles, fresh_db):
    b = bundles.bundle(4)
    errors = []

    def put():
        try:
            bundles.put(b)
        except Exception as exc:  # noqa: BLE001 - every outcome is collected and checked below
            errors.append(exc)

    threads = [threading.Thread(target=put) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert int(fresh_db.sql(f"SELECT COUNT(*) FROM {bundle_table(fresh_db)}")[0][0]) == 1
    assert bundles.current_versions(fresh_db) == [4]


@pytest.mark.parametrize("damage", ["time", "json", "second current"] + ["wide integer"])
def test_a_stored_row_that_does_not_decode_fails_the_read(bundles, fresh_db, damage):
    bundles.put(bundles.bundle(1, current=True))
    bundles.put(bundles.bundle(2, current=False))
    table = bundle_table(fresh_db)
    sqlite = fresh_db.kind == "sqlite"
    if damage == "second current":
        fresh_db.sql("DROP INDEX " + ("" if sqlite else "quarnvorn_derived.") + "calibration_bundles_one_current")
        fresh_db.sql(f"UPDATE {table} SET is_current = {'1' if sqlite else 'TRUE'}")
        reads = [bundles.current]
    elif damage == "wide integer":
        if not sqlite:
            pytest.skip("a PostgreSQL INTEGER column holds no wider value")
        fresh_db.sql(f"UPDATE {table} SET calibration_corpus_n = {2 ** 32 + 1}")
        reads = [bundles.current, lambda: bundles.version(2)]
    elif sqlite:
        change = "calibrated_at = 'not a time'" if damage == "time" else "projection_metadata = '[1,'"
        fresh_db.sql(f"UPDATE {table} SET {change}")
        reads = [bundles.current, lambda: bundles.version(2)]
    else:
        column = "calibrated_at" if damage == "time" else "projection_metadata"
        fresh_db.sql(f"ALTER TABLE {table} ALTER COLUMN {column} DROP NOT NULL")
        fresh_db.sql(f"UPDATE {table} SET {column} = NULL")
        reads = [bundles.current, lambda: bundles.version(2)]
    for read in reads:
        with pytest.raises(RuntimeError, match="^derived_backend$"):
            read()
