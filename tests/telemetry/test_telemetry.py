"""Telemetry observations on both backends: recording one or a batch, the tenant listing with its
filters and keyset pages, and the period consolidation with its lock, with the same answers and
errors on each."""
import json
import threading

import pytest
import quarn_dizoziz as q

from step_failure import rename, reopened_with_table_renamed

T0 = "2024-05-01T06:00:00Z"
ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def obs(**over):
    base = {"metric_name": "cpu", "tenant_id": "t1", "value": 1.5, "observed_at": T0}
    base.update(over)
    return base


def listing(e, filt=None, cursor=None, limit=100):
    f = {"tenant_id": "t1"} if filt is None else filt
    return json.loads(e.telemetry_list_metrics(json.dumps(f), None if cursor is None else json.dumps(cursor), limit))


# ---- recording ---------------------------------------------------------------------------------

@pytest.mark.parametrize("given", [ID, ID.upper(), "{" + ID + "}", "urn:uuid:" + ID, ID.replace("-", "")])
def test_metric_id_spellings_store_one_key(db, given):
    e = db.engine()
    assert e.telemetry_record_metric(json.dumps(obs(metric_id=given, labels={"b": 1, "a": "x"}))) is None
    [item] = listing(e)["items"]
    assert item == {"metric_id": ID, "metric_name": "cpu", "tenant_id": "t1", "value": 1.5,
                    "labels": {"a": "x", "b": 1}, "observed_at": T0, "expires_at": "2024-05-02T06:00:00Z"}
    # Another spelling of the same UUID is the same key on both backends.
    with pytest.raises(q.Transient, match="^backend: record_metric: "):
        e.telemetry_record_metric(json.dumps(obs(metric_id=ID.upper())))
    assert len(listing(e)["items"]) == 1


def test_defaults_and_stored_forms(db):
    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs(observed_at="2024-05-01T08:00:00.1234567+02:00", value=3)))
    e.telemetry_record_metric(json.dumps([None, "mem", "t1", 2, [1, 2], T0, "2024-04-01T00:00:00Z"]))
    items = listing(e)["items"]
    by_name = {i["metric_name"]: i for i in items}
    cpu, mem = by_name["cpu"], by_name["mem"]
    assert cpu["observed_at"] == "2024-05-01T06:00:00.123456Z"
    assert cpu["expires_at"] == "2024-05-02T06:00:00.123456Z"
    assert cpu["labels"] is None and cpu["value"] == 3.0
    assert len(cpu["metric_id"]) == 36 and cpu["metric_id"][14] == "4"
    assert mem["labels"] == [1, 2] and mem["expires_at"] == "2024-04-01T00:00:00Z"
    raw = db.sql(f"SELECT labels, metric_id FROM {db.t('quarngraph', 'telemetry_metrics')} "
                 "WHERE metric_name = 'cpu'")
    assert raw[0][0] == "null" and raw[0][1] == cpu["metric_id"]


@pytest.mark.parametrize("over, message", [
    ({"tenant_id": ""}, "invalid argument: tenant_id required"),
    ({"tenant_id": "t" * 513}, "invalid argument: tenant_id is longer than 512 bytes (got 513)"),
    ({"metric_name": "m" * 3000}, "invalid argument: metric_name is longer than 512 bytes (got 3000)"),
    ({"tenant_id": "", "metric_name": ""}, "invalid argument: tenant_id required"),
    ({"metric_name": ""}, "invalid argument: metric_name required"),
    ({"metric_id": "not-a-uuid"}, "invalid argument: metric_id parse: invalid "),
    ({"metric_id": "URN:UUID:" + ID}, "invalid argument: metric_id parse: "),
    ({"tenant_id": "t\u0000x"}, "invalid argument: tenant_id contains U+0000"),
    ({"labels": {"k": "a\u0000"}}, "invalid argument: labels contains U+0000"),
])
def test_observation_refusals(db, over, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.telemetry_record_metric(json.dumps(obs(**over)))
    assert str(err.value).startswith(message)
    with pytest.raises(q.Permanent) as err:
        e.telemetry_record_metrics_batch(json.dumps([obs(metric_id=ID), obs(**over)]))
    assert str(err.value).startswith(message)
    assert listing(e)["items"] == []


@pytest.mark.parametrize("text, message", [
    ('{"metric_name": "cpu", "tenant_id": "t1", "value": "1", "observed_at": "' + T0 + '"}', "invalid type"),
    ('{"tenant_id": "t1", "value": 1, "observed_at": "' + T0 + '"}', "missing field `metric_name`"),
    ('{"metric_name": "a", "metric_name": "b"}', "duplicate field `metric_name`"),
    ('[null, "cpu", "t1", 1]', "invalid length 5, expected struct MetricObservation with 7 elements"),
    ('{"metric_name": "cpu", "tenant_id": "t1", "value": 1, "observed_at": "9999-12-31T23:59:59-01:00"}',
     "out of range"),
])
def test_observation_decode_refusals(db, text, message):
    e = db.engine()
    with pytest.raises(ValueError, match="^MetricObservation decode: .*" + message):
        e.telemetry_record_metric(text)
    with pytest.raises(ValueError, match="^Vec<MetricObservation> decode: .*" + message):
        e.telemetry_record_metrics_batch("[" + text + "]")


def test_labels_cap_from_the_environment(db, monkeypatch):
    e = db.engine()
    labels = {"k": "x" * 100}
    size = len(json.dumps(labels, separators=(",", ":")))
    cases = [("0", 0), ("+8192", 8192), ("x", 4096), ("-5", 4096), ("", 4096),
             ("99999999999999999999", 4096), (str(size), size), (str(size - 1), size - 1)]
    for setting, cap in cases:
        monkeypatch.setenv("QUARN_DIZOZIZ_TELEMETRY_MAX_LABELS_BYTES", setting)
        for one in (e.telemetry_record_metric, lambda t: e.telemetry_record_metrics_batch("[" + t + "]")):
            if size <= cap:
                one(json.dumps(obs(labels=labels)))
            else:
                with pytest.raises(q.Permanent, match=rf"^invalid argument: labels too large: {size} bytes "
                                                      rf"exceeds cap of {cap}$"):
                    one(json.dumps(obs(labels=labels)))
    monkeypatch.setenv("QUARN_DIZOZIZ_TELEMETRY_MAX_LABELS_BYTES", "0")
    with pytest.raises(q.Permanent, match="^invalid argument: labels too large: 4 bytes exceeds cap of 0$"):
        e.telemetry_record_metric(json.dumps(obs()))


def test_batch_is_all_or_nothing(db):
    e = db.engine()
    assert e.telemetry_record_metrics_batch(" [ ] ") == 0
    assert e.telemetry_record_metrics_batch(json.dumps([obs(), obs(value=2), obs(metric_name="mem")])) == 3
    with pytest.raises(q.Permanent, match="^invalid argument: tenant_id required$"):
        e.telemetry_record_metrics_batch(json.dumps([obs(), obs(), obs(tenant_id="")]))
    with pytest.raises(q.Transient, match="^backend: record_metrics_batch"):
        e.telemetry_record_metrics_batch(json.dumps([obs(metric_id=ID), obs(metric_id=ID.upper())]))
    # A batch whose first observation has a bad id and whose second has no tenant reports the first.
    with pytest.raises(q.Permanent, match="^invalid argument: metric_id parse: "):
        e.telemetry_record_metrics_batch(json.dumps([obs(metric_id="zz"), obs(tenant_id="")]))
    assert len(listing(e)["items"]) == 3
    for text in ("{}", "", "[1]"):
        with pytest.raises(ValueError, match="^Vec<MetricObservation> decode: "):
            e.telemetry_record_metrics_batch(text)



# A write to the metrics table renamed before the engine opened, or under the open engine after
# the same write ran once ("warm"), names the step that failed: on SQLite the batch's prepare (its
# insert is prepared afresh for every call; a single write names its statement alone), on
# PostgreSQL the statement.
@pytest.mark.parametrize("call, sqlite_step, pg_step", [
    (lambda e: e.telemetry_record_metrics_batch(json.dumps([obs(), obs(value=2)])), "record_metrics_batch prepare",
     "record_metrics_batch"),
    (lambda e: e.telemetry_record_metric(json.dumps(obs())), "record_metric", "record_metric"),
])
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_write_to_a_renamed_table_names_its_step(db, call, sqlite_step, pg_step, warm):
    table = db.t("quarngraph", "telemetry_metrics")
    if warm:
        e = db.engine()
        call(e)
        rename(db, table)
    else:
        e = reopened_with_table_renamed(db, table, db.engine)
    with pytest.raises(q.Transient) as err:
        call(e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
    e.close()


# ---- listing -----------------------------------------------------------------------------------

def test_pages_of_one_instant_in_descending_id_order(db):
    e = db.engine()
    ids = [f"00000000-0000-4000-8000-00000000000{i}" for i in range(5)]
    e.telemetry_record_metrics_batch(json.dumps([obs(metric_id=i) for i in ids]))
    seen, cursor, pages = [], None, []
    while True:
        page = listing(e, cursor=cursor, limit=2)
        pages.append(len(page["items"]))
        seen += [i["metric_id"] for i in page["items"]]
        if "next_cursor" not in page:
            break
        cursor = page["next_cursor"]
        assert cursor["version"] == "v1" and cursor["last_ts"] == T0
    assert pages == [2, 2, 1] and seen == sorted(ids, reverse=True)
    # Exactly `limit` rows left: a full page with a cursor, then an empty page without one.
    full = listing(e, limit=5)
    assert len(full["items"]) == 5
    assert listing(e, cursor=full["next_cursor"], limit=5) == {"items": []}


def test_filters(db):
    e = db.engine()
    rows = [obs(metric_id=f"00000000-0000-4000-8000-00000000000{i}", **o) for i, o in enumerate([
        {"observed_at": "2024-05-01T06:00:00Z", "labels": {"env": "prod", "n": 5.0, "a.b": 1}},
        {"observed_at": "2024-05-01T07:00:00Z", "labels": {"env": "dev", "n": 5, "flag": True}},
        {"observed_at": "2024-05-01T08:00:00Z", "labels": {"env": "prod", "a": {"b": 1}, "flag": 1}},
        {"observed_at": "2024-05-01T09:00:00Z", "metric_name": "mem", "labels": None},
        {"observed_at": "2024-05-01T10:00:00Z", "tenant_id": "t2", "labels": {"env": "prod"}},
    ])]
    e.telemetry_record_metrics_batch(json.dumps(rows))

    def ids(**filt):
        return [int(i["metric_id"][-1]) for i in listing(e, dict({"tenant_id": "t1"}, **filt))["items"]]

    assert ids() == [3, 2, 1, 0]
    assert ids(metric_name="mem") == [3]
    assert ids(observed_after="2024-05-01T07:00:00Z", observed_before="2024-05-01T09:00:00Z") == [2, 1]
    assert ids(labels_contains={"env": "prod"}) == [2, 0]
    assert ids(labels_contains={"n": 5}) == [1, 0]  # numbers by value
    assert ids(labels_contains={"flag": True}) == [1]  # a boolean never equals 1
    assert ids(labels_contains={"flag": 1}) == [2]
    assert ids(labels_contains={"a.b": 1}) == [0]  # the key is a key, not a path
    assert ids(labels_contains={"a": {"b": 1}}) == [2]
    assert ids(labels_contains={}) == [3, 2, 1, 0]
    assert ids(labels_contains={"env": "prod", "n": 5}) == [0]
    assert ids(labels_contains=None, unknown_member=1) == [3, 2, 1, 0]


WIDE = {f"w{n}": n for n in range(300)}  # as many labels as the default cap lets one row hold


@pytest.mark.parametrize("labels_contains,expect", [
    (WIDE, [1, 0]),
    ({**WIDE, "w5": "5"}, []),
    ({**WIDE, "env": "prod", "a": {"b": 1}, "flag": True, "none": None}, [1]),
    ({f"m{n}": n for n in range(20000)}, []),  # more members than one statement may bind
    ({**{f"m{n}": n for n in range(20000)}, **WIDE}, []),
])
def test_a_wide_labels_filter_is_one_condition(db, labels_contains, expect):
    e = db.engine()
    rows = [obs(metric_id=f"00000000-0000-4000-8000-00000000000{i}", **o) for i, o in enumerate([
        {"labels": {**WIDE, "env": "dev"}},
        {"labels": {**WIDE, "env": "prod", "a": {"b": 1}, "flag": True, "none": None}},
    ])]
    e.telemetry_record_metrics_batch(json.dumps(rows))
    page = listing(e, {"tenant_id": "t1", "labels_contains": labels_contains})
    assert [int(i["metric_id"][-1]) for i in page["items"]] == expect


@pytest.mark.parametrize("filt, cursor, limit, message", [
    ({"tenant_id": ""}, None, 0, "tenant_id is required (no cross-tenant reads)"),
    ({"tenant_id": "t1"}, None, 0, "limit must be in [1, 10000], got 0"),
    ({"tenant_id": "t1"}, None, -5, "limit must be in [1, 10000], got -5"),
    ({"tenant_id": "t1"}, None, 10001, "limit must be in [1, 10000], got 10001"),
    ({"tenant_id": "t1", "labels_contains": [1]}, None, 1, "labels_contains must be a JSON object"),
    ({"tenant_id": "t1", "labels_contains": "x"}, None, 1, "labels_contains must be a JSON object"),
    ({"tenant_id": "t1"}, {"version": "v2", "last_ts": T0, "last_id": ID}, 1, "MetricCursor version v2 unsupported"),
    ({"tenant_id": "t1"}, {"version": "v1", "last_ts": T0, "last_id": "x"}, 1, "last_id parse: "),
    ({"tenant_id": "t\u0000"}, None, 1, "tenant_id contains U+0000"),
])
def test_listing_refusals(db, filt, cursor, limit, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        listing(e, filt, cursor, limit)
    assert str(err.value).startswith("invalid argument: " + message)


def test_listing_decode_refusals(db):
    e = db.engine()
    with pytest.raises(ValueError, match="^MetricFilter decode: missing field `tenant_id`"):
        e.telemetry_list_metrics("{}", None, 1)
    with pytest.raises(ValueError, match="^MetricCursor decode: "):
        e.telemetry_list_metrics('{"tenant_id": "t1"}', "null", 1)
    with pytest.raises(TypeError):
        e.telemetry_list_metrics('{"tenant_id": "t1"}', None, None)
    assert listing(e, limit=1) == {"items": []} and listing(e, limit=10000) == {"items": []}


# ---- consolidation -----------------------------------------------------------------------------

def req(start="2024-05-01T06:00:00Z", end="2024-05-01T12:00:00Z", **over):
    base = {"tenant_id": "t1", "period_start": start, "period_end": end, "locked_by": "w1"}
    base.update(over)
    return base


def consolidate(e, **kw):
    return json.loads(e.telemetry_consolidate_period(json.dumps(req(**kw))))


def summary(e, metric, start="2024-05-01T06:00:00Z", level="basic", tenant="t1"):
    text = e.tsdb_get_summary(level, tenant, metric, start)
    return None if text is None else json.loads(text)


def outcome(consolidated, written, edges, deleted, ran=True, broke=False):
    return {"metrics_consolidated": consolidated, "summaries_written": written, "edges_created": edges,
            "raw_metrics_deleted": deleted, "ran": ran, "broke_stale_lock": broke}


def test_basic_rollup_and_its_chain(db):
    e = db.engine()
    e.telemetry_record_metrics_batch(json.dumps(
        [obs(value=v, labels={"core": v % 2}) for v in (1, 2, 3, 4, 5)]
        + [obs(metric_name="mem", value=v, observed_at="2024-05-01T11:59:59.999999Z") for v in (10, 20, 30)]
        + [obs(value=99, observed_at="2024-05-01T12:00:00Z")]))
    assert consolidate(e) == outcome(8, 2, 0, 8)
    cpu = summary(e, "cpu")
    assert cpu == {"metric_name": "cpu", "tenant_id": "t1", "period_start": "2024-05-01T06:00:00Z",
                   "period_end": "2024-05-01T12:00:00Z", "sum": 15.0, "min": 1.0, "max": 5.0, "avg": 3.0,
                   "count": 5, "unique_label_combinations": 2, "consolidation_level": "basic"}
    assert summary(e, "mem")["count"] == 3
    # The observation at period_end belongs to the next window, which links to this one.
    assert [i["value"] for i in listing(e)["items"]] == [99.0]
    assert consolidate(e, start="2024-05-01T12:00:00Z", end="2024-05-01T18:00:00Z") == outcome(1, 1, 1, 1)
    e.telemetry_record_metric(json.dumps(obs(metric_name="mem", observed_at="2024-05-02T00:00:00Z")))
    # A summary many windows back is found; another tenant's never is.
    e.telemetry_record_metric(json.dumps(obs(metric_name="mem", tenant_id="t2", observed_at="2024-05-02T00:00:00Z")))
    assert consolidate(e, start="2024-05-02T00:00:00Z", end="2024-05-02T06:00:00Z") == outcome(1, 1, 1, 1)
    assert consolidate(e, start="2024-05-02T00:00:00Z", end="2024-05-02T06:00:00Z", tenant_id="t2") == \
        outcome(1, 1, 0, 1)
    edges = db.sql(f"SELECT source_node_id, target_node_id, relationship FROM {db.t('quarngraph', 'edges')} "
                   "ORDER BY target_node_id")
    assert ("tsdb:basic:t1:mem:2024-05-01T06:00:00+00:00", "tsdb:basic:t1:mem:2024-05-02T00:00:00+00:00",
            "TEMPORAL_NEXT") in edges and len(edges) == 2
    assert db.sql(f"SELECT COUNT(*) FROM {db.t('quarngraph', 'consolidation_locks')}") == [("0",)]
    # An empty window runs, writes nothing and leaves no lock row.
    assert consolidate(e, start="2025-01-01T00:00:00Z", end="2025-01-01T06:00:00Z") == outcome(0, 0, 0, 0)


def test_late_rows_merge_into_the_stored_summary(db):
    e = db.engine()
    e.telemetry_record_metrics_batch(json.dumps([obs(value=v, labels={"k": v}) for v in (2, 4)]))
    assert consolidate(e) == outcome(2, 1, 0, 2)
    e.telemetry_record_metrics_batch(json.dumps([obs(value=v, observed_at="2024-05-01T07:00:00Z") for v in (9, 1)]))
    assert consolidate(e, end="2024-05-01T13:00:00Z") == outcome(2, 1, 0, 2)
    merged = summary(e, "cpu")
    assert (merged["sum"], merged["min"], merged["max"], merged["avg"], merged["count"]) == (16.0, 1.0, 9.0, 4.0, 4)
    assert merged["unique_label_combinations"] == 3 and merged["period_end"] == "2024-05-01T13:00:00Z"
    assert db.sql(f"SELECT version FROM {db.t('quarngraph', 'nodes')}") == [("2",)]
    # Nothing left to merge: the summary stays as it is.
    assert consolidate(e) == outcome(0, 0, 0, 0)
    assert summary(e, "cpu") == merged


def test_rows_recorded_during_a_run_are_summarised_or_kept(db):
    e = db.engine()
    e.telemetry_record_metrics_batch(json.dumps([obs(value=1) for _ in range(50)]))
    stop = threading.Event()
    written = [50]

    def writer():
        while not stop.is_set():
            e.telemetry_record_metrics_batch(json.dumps([obs(value=1) for _ in range(5)]))
            written[0] += 5

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(5):
            consolidate(e)
    finally:
        stop.set()
        t.join()
    kept = len(listing(e, limit=10000)["items"])
    assert summary(e, "cpu")["count"] + kept == written[0]


@pytest.mark.parametrize("body, message", [
    (req(end="2024-05-01T06:00:00Z"), "invalid argument: period_end must be > period_start"),
    (req(end="2024-05-01T05:00:00Z"), "invalid argument: period_end must be > period_start"),
    (req(end="2024-05-01T06:00:00.0000001Z"), "invalid argument: period_end must be > period_start"),
    (req(tenant_id="", locked_by="", end="2024-05-01T05:00:00Z"), "invalid argument: tenant_id required"),
    (req(locked_by=""), "invalid argument: locked_by required"),
    (req(locked_by="w\u0000"), "invalid argument: locked_by contains U+0000"),
    (req(tenant_id="t" * 3000), "invalid argument: tenant_id is longer than 512 bytes (got 3000)"),
])
def test_request_refusals(db, body, message):
    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs()))
    with pytest.raises(q.Permanent) as err:
        e.telemetry_consolidate_period(json.dumps(body))
    assert str(err.value) == message
    assert len(listing(e)["items"]) == 1


@pytest.mark.parametrize("text, message", [
    (json.dumps(req(level="Daily")), "unknown variant `Daily`"),
    (json.dumps(req(level=None)), "invalid type: null"),
    (json.dumps(["t1", T0, "2024-05-01T12:00:00Z"]), "invalid length 3, expected struct ConsolidationRequest"),
    (json.dumps(["t1", T0, "2024-05-01T12:00:00Z", "w", "basic", 1]), "trailing"),
    (json.dumps({k: v for k, v in req().items() if k != "locked_by"}), "missing field `locked_by`"),
    ('{"tenant_id": "a", "tenant_id": "b"}', "duplicate field `tenant_id`"),
    (json.dumps(req(end="9999-12-31T23:59:59-01:00")), "out of range"),
])
def test_request_decode_refusals(db, text, message):
    with pytest.raises(ValueError, match="^ConsolidationRequest decode: .*" + message):
        db.engine().telemetry_consolidate_period(text)


def test_request_as_array_reads_level_basic(db):
    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs()))
    text = e.telemetry_consolidate_period(json.dumps(["t1", T0, "2024-05-01T12:00:00Z", "w1"]))
    assert json.loads(text) == outcome(1, 1, 0, 1)
    assert text == '{"metrics_consolidated":1,"summaries_written":1,"edges_created":0,' \
                   '"raw_metrics_deleted":1,"ran":true,"broke_stale_lock":false}'


# The lock row's stamp in either form a writer may leave: the engine's, or the column's default
# that another writer gets by leaving locked_at out (a fresh row then is no stale one).
@pytest.mark.parametrize("age, taken, form", [(3599, False, "engine"), (3601, True, "engine"),
                                              (0, False, "default"), (3599, False, "default"),
                                              (3601, True, "default")])
def test_stale_lock_takeover(db, age, taken, form):
    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs()))
    locks = db.t("quarngraph", "consolidation_locks")
    start = "2024-05-01T06:00:00.000000Z" if db.kind == "sqlite" else T0
    db.sql(f"INSERT INTO {locks} (period_start, period_end, tenant_id, locked_by, locked_at) "
           f"VALUES ($1, $2, 't1', 'crashed', {db.ago(age, form)})", start, start.replace("06:", "07:", 1))
    # Another level and end, and the holder's own name, are the same key.
    got = consolidate(e, locked_by="crashed", level="daily", end="2024-05-02T06:00:00Z") if not taken else None
    if taken:
        assert consolidate(e) == outcome(1, 1, 0, 1, broke=True)
        assert db.sql(f"SELECT COUNT(*) FROM {locks}") == [("0",)]
    else:
        assert got == outcome(0, 0, 0, 0, ran=False)
        assert consolidate(e) == outcome(0, 0, 0, 0, ran=False)
        assert db.sql(f"SELECT locked_by FROM {locks}") == [("crashed",)]
        assert len(listing(e)["items"]) == 1


# Stamps that read as no instant: on SQLite any text the time reader refuses, on PostgreSQL the
# infinities (the only such timestamptz values). Such a lock is stale, or that window could never
# be consolidated again.
UNREADABLE_STAMPS = {
    "sqlite": ["'not a time'", "''", "'2024-05-01T06:00:00Z junk'", "'infinity'", "'-infinity'"],
    "postgres": ["'infinity'", "'-infinity'"],
}


def test_a_lock_whose_time_cannot_be_read_is_taken_over(db):
    e = db.engine()
    locks = db.t("quarngraph", "consolidation_locks")
    start = "2024-05-01T06:00:00.000000Z" if db.kind == "sqlite" else T0
    for stamp in UNREADABLE_STAMPS[db.kind]:
        e.telemetry_record_metric(json.dumps(obs()))
        db.sql(f"INSERT INTO {locks} (period_start, period_end, tenant_id, locked_by, locked_at) "
               f"VALUES ($1, $2, 't1', 'crashed', {stamp})", start, start.replace("06:", "07:", 1))
        assert consolidate(e) == outcome(1, 1, 0, 1, broke=True), stamp
        assert db.sql(f"SELECT COUNT(*) FROM {locks}") == [("0",)], stamp


def test_two_workers_on_one_key(db):
    e = db.engine()
    e.telemetry_record_metrics_batch(json.dumps([obs(value=v) for v in range(200)]))
    answers = []
    barrier = threading.Barrier(2)

    def worker(name):
        barrier.wait()
        answers.append(consolidate(e, locked_by=name))

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("w1", "w2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ran = [a for a in answers if a["ran"]]
    assert 1 <= len(ran) <= 2
    assert sum(a["metrics_consolidated"] for a in answers) == 200
    assert summary(e, "cpu")["count"] == 200


def test_daily_rollup_over_four_basic_summaries(db):
    e = db.engine()
    starts = ["00", "06", "12", "18"]
    for i, h in enumerate(starts):
        e.telemetry_record_metrics_batch(json.dumps(
            [obs(value=float(i + 1), observed_at=f"2024-05-01T{h}:30:00Z") for _ in range(i + 1)]))
        end = "2024-05-02T00:00:00Z" if h == "18" else f"2024-05-01T{int(h) + 6:02d}:00:00Z"
        consolidate(e, start=f"2024-05-01T{h}:00:00Z", end=end)
    # A basic summary that straddles the day's start is left out.
    e.telemetry_record_metric(json.dumps(obs(value=1000, observed_at="2024-04-30T23:00:00Z")))
    consolidate(e, start="2024-04-30T22:00:00Z", end="2024-05-01T01:00:00Z")
    day = dict(start="2024-05-01T00:00:00Z", end="2024-05-02T00:00:00Z", level="daily")
    assert consolidate(e, **day) == outcome(10, 1, 0, 0)
    daily = summary(e, "cpu", "2024-05-01T00:00:00Z", "daily")
    assert (daily["sum"], daily["min"], daily["max"], daily["count"]) == (30.0, 1.0, 4.0, 10)
    assert daily["avg"] == 3.0 and daily["unique_label_combinations"] == 4
    assert summary(e, "cpu", "2024-05-01T00:00:00Z", "basic")["count"] == 1  # the basic one is kept
    # Rerunning a daily window replaces it (version 2); with an earlier daily summary, a second edge.
    e.telemetry_record_metric(json.dumps(obs(observed_at="2024-05-02T01:00:00Z")))
    consolidate(e, start="2024-05-02T00:00:00Z", end="2024-05-02T06:00:00Z")
    nextday = dict(start="2024-05-02T00:00:00Z", end="2024-05-03T00:00:00Z", level="daily")
    assert consolidate(e, **nextday) == outcome(1, 1, 1, 0)
    assert consolidate(e, **nextday) == outcome(1, 1, 1, 0)
    nodes = db.t("quarngraph", "nodes")
    assert db.sql(f"SELECT version, consolidation_level FROM {nodes} "
                  "WHERE node_id = 'tsdb:daily:t1:cpu:2024-05-02T00:00:00+00:00'") == [("2", "daily")]


OVERFLOW = "internal: summary serialize: a sum is beyond the range of an 8-byte float"


def test_overflowing_sum_is_refused_and_nothing_is_lost(db):
    e = db.engine()
    e.telemetry_record_metrics_batch(json.dumps([obs(value=1.5e308), obs(value=1.5e308), obs(metric_name="ok")]))
    for _ in range(2):
        with pytest.raises(q.Permanent) as err:
            consolidate(e)
        assert str(err.value) == OVERFLOW
    assert len(listing(e)["items"]) == 3
    assert summary(e, "ok") is None
    assert db.sql(f"SELECT COUNT(*) FROM {db.t('quarngraph', 'consolidation_locks')}") == [("0",)]


def test_overflowing_daily_sum_is_refused_like_a_basic_one(db):
    e = db.engine()
    # Two basic summaries whose sums are finite, whose sum at the daily level is not.
    for h in ("00", "06"):
        e.telemetry_record_metric(json.dumps(obs(value=1.5e308, observed_at=f"2024-05-01T{h}:30:00Z")))
        assert consolidate(e, start=f"2024-05-01T{h}:00:00Z", end=f"2024-05-01T{int(h) + 6:02d}:00:00Z") \
            == outcome(1, 1, int(h == "06"), 1)
    day = dict(start="2024-05-01T00:00:00Z", end="2024-05-02T00:00:00Z", level="daily")
    for _ in range(2):
        with pytest.raises(q.Permanent) as err:
            consolidate(e, **day)
        assert str(err.value) == OVERFLOW
    assert summary(e, "cpu", "2024-05-01T00:00:00Z", "daily") is None
    assert db.sql(f"SELECT COUNT(*) FROM {db.t('quarngraph', 'consolidation_locks')}") == [("0",)]


def test_colon_pairs_never_share_a_summary(db):
    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs(tenant_id="a:b", metric_name="c", value=1)))
    e.telemetry_record_metric(json.dumps(obs(tenant_id="a", metric_name="b:c", value=2)))
    assert consolidate(e, tenant_id="a:b") == outcome(1, 1, 0, 1)
    with pytest.raises(q.Permanent, match="^invalid argument: summary node tsdb:basic:a:b:c:2024-05-01T06:00:00"):
        consolidate(e, tenant_id="a")
    assert summary(e, "c", tenant="a:b")["sum"] == 1.0
    assert summary(e, "b:c", tenant="a") is None
    assert [i["value"] for i in listing(e, {"tenant_id": "a"})["items"]] == [2.0]


def test_version_race_loser_writes_nothing(db):
    if db.kind == "sqlite":
        pytest.skip("a SQLite rollup holds the database's write lock from its node read to its write")
    import subprocess
    import time

    e = db.engine()
    e.telemetry_record_metric(json.dumps(obs()))
    node = "tsdb:basic:t1:cpu:2024-05-01T06:00:00+00:00"
    # Another writer creates the node in a transaction it keeps open until the rollup waits on it.
    other = subprocess.Popen(["psql", db.dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, text=True)
    other.stdin.write("BEGIN; INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, updated_by) "
                      f"VALUES ('{node}', 'ENVIRONMENT', 'tsdb_summary', '{{}}', 'other');\n")
    other.stdin.flush()

    def waiting(condition):
        for _ in range(600):
            if db.sql(f"SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND {condition}") \
                    != [("0",)]:
                return
            time.sleep(0.05)
        raise AssertionError("the other session never reached: " + condition)

    waiting("state = 'idle in transaction'")
    result = {}

    def run():
        try:
            result["out"] = consolidate(e)
        except Exception as err:  # noqa: BLE001 - the test inspects it
            result["err"] = err

    t = threading.Thread(target=run)
    t.start()
    waiting("wait_event_type = 'Lock'")
    other.stdin.write("COMMIT;\n")
    other.stdin.close()
    other.wait()
    t.join()
    assert isinstance(result.get("err"), q.Permanent), result
    assert str(result["err"]).startswith(f"lock contention: summary node {node} ")
    assert db.sql(f"SELECT version, updated_by FROM quarngraph.nodes WHERE node_id = '{node}'") == [("1", "other")]
    assert len(listing(e)["items"]) == 1
    assert db.sql("SELECT COUNT(*) FROM quarngraph.consolidation_locks") == [("0",)]
