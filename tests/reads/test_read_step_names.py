"""A trace read whose statement cannot be prepared names that step: on SQLite its prepare step, on
PostgreSQL the statement. The scoped reads log the text (the caller sees the kind token only); the
event page raises it."""
import pytest
import quarn_dizoziz as q

from step_failure import reopened_with_table_renamed

# (read, table renamed, SQLite step, PostgreSQL step, the logged event, or None where the exception
# carries the text).
CASES = [
    (lambda e: e.count_traces("{}"), "trace_summary_rows", "count_traces prepare", "count_traces", "read error"),
    (lambda e: e.get_trace_summary("t"), "trace_events", "get_trace_summary prepare", "get_trace_summary",
     "read error"),
    (lambda e: e.get_trace_detail("t"), "trace_events", "get_trace_detail summary prepare", "get_trace_summary",
     "read error"),
    (lambda e: e.fetch_trace_events_page(0, 10), "trace_events", "prepare", "fetch_trace_events_page", None),
]


@pytest.mark.parametrize("call, table, sqlite_step, pg_step, event", CASES)
def test_a_read_of_a_table_renamed_before_the_open_names_its_prepare(fresh_db, engine_log_records, call, table,
                                                                     sqlite_step, pg_step, event):
    e = reopened_with_table_renamed(fresh_db, fresh_db.table(table), lambda: q.Engine(fresh_db.dsn, "k"))
    with pytest.raises(RuntimeError) as err:
        call(e)
    logged = [r.fields["error"] for r in engine_log_records if r.event_message == event] if event else [str(err.value)]
    step = sqlite_step if fresh_db.kind == "sqlite" else pg_step
    assert len(logged) == 1 and logged[0].startswith(f"backend: {step}: "), logged
    e.close()
