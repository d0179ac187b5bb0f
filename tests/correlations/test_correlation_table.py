"""The correlations table as the migrations leave it on both backends: its indexes, constraints and
the 64-bit metric value."""
import subprocess

import pytest

INSERT = ("INSERT INTO {t} (correlation_id, service_type, handler_name, action_type, status, correlation_type, "
          "retention_policy, metric_value) VALUES ('c1', 's', 'h', 'a', $1, $2, $3, {v})")


def test_indexes_serve_the_lookups_and_the_listing_order(db):
    db.engine()
    assert db.indexes("service_correlations") == {
        "service_correlations_service_recency", "service_correlations_type_time", "service_correlations_trace_id",
        "service_correlations_parent_span", "service_correlations_metric_time", "service_correlations_listing_order",
        "service_correlations_service_listing_order", "service_correlations_metric_listing_order"}


@pytest.mark.parametrize("status,kind,policy,ok", [
    ("pending", "service_interaction", "raw", True),
    ("cancelled", "log", "retained_indefinitely", True),
    ("Pending", "metric", "raw", False),
    ("active", "span", "raw", False),
    ("active", "trace", "kept", False),
])
def test_checks_admit_the_three_vocabularies(db, status, kind, policy, ok):
    db.engine()
    stmt = INSERT.format(t=db.table("service_correlations"), v="NULL")
    if ok:
        db.sql(stmt, status, kind, policy)
        row = db.sql(f"SELECT agent_occurrence_id FROM {db.table('service_correlations')}")
        assert row == [("default",)]
    else:
        with pytest.raises(subprocess.CalledProcessError):
            db.sql(stmt, status, kind, policy)


@pytest.mark.parametrize("value", ["0.1", "3.5e38", "-1.7976931348623157e308"])
def test_metric_value_keeps_a_64_bit_float(db, value):
    db.engine()
    db.sql(INSERT.format(t=db.table("service_correlations"), v=value), "pending", "metric", "raw")
    (got,) = db.sql(f"SELECT metric_value FROM {db.table('service_correlations')}")[0]
    assert float(got) == float(value)
