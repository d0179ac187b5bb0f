"""A task or thought read whose statement fails names its step: on SQLite the step of the statement
(its preparation, or stepping to a row), on PostgreSQL the operation's statement."""
import json

import pytest
import quarn_dizoziz as q

T0 = "2026-01-02T03:04:05Z"

CALLS = {
    "task_list": lambda e: e.task_list("{}", None, 10),
    "thought_list": lambda e: e.thought_list("{}", None, 10),
    "descendants": lambda e: e.thought_get_descendants("th1"),
}

# (call, table dropped, warm: the call ran once before the table went, SQLite step, PostgreSQL step).
# The task listing and the walk to the descendants prepare their statement afresh for every call, so
# even a warm call fails where it is prepared; the thought listing keeps its statement, so a warm one
# is prepared again inside its first step and fails as its row step.
CASES = [
    ("task_list", "tasks", False, "list_tasks prepare", "list_tasks"),
    ("task_list", "tasks", True, "list_tasks prepare", "list_tasks"),
    ("thought_list", "thoughts", False, "list_thoughts prepare", "list_thoughts"),
    ("thought_list", "thoughts", True, "list_thoughts row", "list_thoughts"),
    ("descendants", "thoughts", False, "get_descendants prepare", "get_descendants"),
    ("descendants", "thoughts", True, "get_descendants prepare", "get_descendants"),
]


@pytest.mark.parametrize("call, table, warm, sqlite_step, pg_step", CASES)
def test_a_failed_read_names_its_step(db, call, table, warm, sqlite_step, pg_step):
    e = db.engine()
    e.task_upsert(json.dumps({"task_id": "t1", "channel_id": "c", "description": "d", "status": "pending",
                              "created_at": T0, "updated_at": T0, "agent_occurrence_id": "occ"}))
    e.thought_upsert(json.dumps({"thought_id": "th1", "source_task_id": "t1", "status": "pending",
                                 "created_at": T0, "updated_at": T0, "content": "think",
                                 "agent_occurrence_id": "occ"}))
    if warm:
        CALLS[call](e)
    # The thoughts refer to their tasks: they go first.
    for gone in ["thoughts", table] if table == "tasks" else [table]:
        db.sql(f"DROP TABLE {db.table(gone)}" + (" CASCADE" if db.kind == "postgres" else ""))
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        CALLS[call](e)
    step = sqlite_step if db.kind == "sqlite" else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
