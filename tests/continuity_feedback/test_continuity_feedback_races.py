"""Racing writers of one new id: exactly one is told "stored", every other "already_claimed" with the
winner's row, on both backends (on PostgreSQL from other processes too)."""
import json

import pytest

from record_store_db import race

T0 = "2026-01-02T03:04:05Z"


def shutdown(i):
    return {"id": "s", "agent_id": "a", "shutdown_timestamp": T0, "is_terminal": False, "shutdown_reason": "r",
            "initiated_by": f"writer {i}", "final_thoughts": "", "preservation_node_id": "n1",
            "preservation_scope": "IDENTITY", "reactivation_count": i}


def feedback(i):
    return {"feedback_id": "f", "created_at": T0, "feedback_type": f"writer {i}", "target_thought_id": "th1"}


@pytest.mark.parametrize("method,make,member", [
    ("continuity_record", shutdown, "record"),
    ("feedback_record", feedback, "feedback"),
])
def test_one_writer_stores(db, method, make, member):
    db.task_and_thought()
    db.graph_node("n1", "IDENTITY")
    answers = race(db, method, [json.dumps(make(i)) for i in range(8)])
    outcomes = sorted(a["outcome"] for a in answers)
    assert outcomes == ["already_claimed"] * 7 + ["stored"]
    winner = next(a[member] for a in answers if a["outcome"] == "stored")
    assert all(a[member] == winner for a in answers)
