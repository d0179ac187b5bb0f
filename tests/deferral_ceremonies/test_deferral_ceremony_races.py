"""Racing writers of one new id: exactly one is told "stored", every other "already_claimed" with the
winner's row, on both backends (on PostgreSQL from other processes too)."""
import json

import pytest

from record_store_db import race

T0 = "2026-01-02T03:04:05Z"


def deferral(i):
    return {"message_id": "m", "task_id": "t1", "thought_id": "th1", "created_at": T0, "package": {"writer": i}}


def ceremony(i):
    return {"ceremony_id": "c", "timestamp": T0, "creator_agent_id": "a", "creator_human_id": "h",
            "wise_authority_id": "w", "new_agent_id": "n", "new_agent_name": f"writer {i}", "new_agent_purpose": "p",
            "creation_justification": "j", "ethical_considerations": "e", "ceremony_status": "pending"}


@pytest.mark.parametrize("method,make,member", [
    ("deferral_record", deferral, "report"),
    ("ceremony_record", ceremony, "ceremony"),
])
def test_one_writer_stores(db, method, make, member):
    db.task_and_thought()
    answers = race(db, method, [json.dumps(make(i)) for i in range(8)])
    outcomes = sorted(a["outcome"] for a in answers)
    assert outcomes == ["already_claimed"] * 7 + ["stored"]
    winner = next(a[member] for a in answers if a["outcome"] == "stored")
    assert all(a[member] == winner for a in answers)
