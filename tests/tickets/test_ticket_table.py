"""The tickets table as the migrations leave it on both backends: its indexes and constraints."""
import subprocess

import pytest

INSERT = ("INSERT INTO {t} (ticket_id, sop, ticket_type, status, priority, email, submitted_at, last_updated) "
          "VALUES ($1, 's', 'k', $2, $3, 'e', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')")


def test_indexes_serve_the_listing_orders(db):
    db.engine()
    assert db.indexes("tickets") == {
        "tickets_sop_status_recency", "tickets_email_recency", "tickets_due_deadline", "tickets_correlation",
        "tickets_listing_order", "tickets_sop_status_listing_order"}


@pytest.mark.parametrize("status,priority,ok", [
    ("pending", 5, True), ("in_progress", 1, True), ("failed", 10, True),
    ("Pending", 5, False), ("in-progress", 5, False), ("pending", 0, False), ("pending", 11, False),
])
def test_checks_admit_the_vocabulary_and_range(db, status, priority, ok):
    db.engine()
    stmt = INSERT.format(t=db.table("tickets"))
    if ok:
        db.sql(stmt, "t1", status, priority)
        row = db.sql(f"SELECT metadata, agent_occurrence_id, automated FROM {db.table('tickets')}")
        assert row[0][0] == "{}" and row[0][1] == "__shared__" and row[0][2] in ("0", "f")
    else:
        with pytest.raises(subprocess.CalledProcessError):
            db.sql(stmt, "t1", status, priority)
        assert db.sql(f"SELECT count(*) FROM {db.table('tickets')}") == [("0",)]
