"""Stored trace rows written beside the engine, so a test states exactly the corpus it reads: event
rows with their agent, key, task, time, scope and payload, and LLM-call rows whose parent is named
by (trace, agent, event type). One INSERT per kind and flush."""
import json

import quarn_dizoziz as q


def lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


def ts(t):
    """'10:00:01' -> the stored text form of 2026-03-01T10:00:01Z."""
    return f"2026-03-01T{t}+00:00"


class Corpus:
    def __init__(self, db):
        self.db = db
        self.events = []
        self.calls = []

    def event(self, trace, agent="a1", event_type="THOUGHT_START", at="10:00:00", task=None, key="k1", name=None,
              payload=None, scope="federation", target=None, domain=None, template=None, region=None, thought="th",
              attempt=0):
        self.events.append((trace, thought, task, event_type, attempt, ts(at), name, agent, "detailed",
                            json.dumps(payload or {}), "sig", key, "2.7.9", template, domain, region, scope, target))
        return self

    def call(self, trace, parent_agent="a1", parent_type="THOUGHT_START", at="10:00:00", attempt=0, model="m1",
             prompt=10, completion=5, cost=0.5, status="ok", parent=True, thought="th"):
        self.calls.append((trace, thought, (parent_agent,) if parent else None, parent_type, attempt, ts(at), model,
                           prompt, completion, cost, status))
        return self

    def flush(self):
        t = self.db.table
        if self.events:
            rows = ",".join("(" + ",".join(lit(v) for v in e) + ")" for e in self.events)
            self.db.sql(f"INSERT INTO {t('trace_events')} (trace_id, thought_id, task_id, event_type, attempt_index, "
                        "ts, agent_name, agent_id_hash, trace_level, payload, signature, signing_key_id, "
                        "schema_version, agent_template, deployment_domain, deployment_region, cohort_scope, "
                        f"cohort_target_id) VALUES {rows}")
        tasks = sorted({e[2] for e in self.events if e[2] is not None})
        if tasks:
            self.list_tasks_again(tasks)
        if self.calls:
            rows = []
            for (trace, thought, agent, ptype, attempt, at, model, prompt, completion, cost, status) in self.calls:
                who = None if agent is None else ("agent_id_hash IS NULL" if agent[0] is None
                                                  else f"agent_id_hash = {lit(agent[0])}")
                parent = "NULL" if who is None else (
                    f"(SELECT MIN(event_id) FROM {t('trace_events')} WHERE trace_id = {lit(trace)} AND {who} AND "
                    f"event_type = {lit(ptype)})")
                rows.append(f"({lit(trace)}, {lit(thought)}, {parent}, {lit(ptype)}, 0, {attempt}, {lit(at)}, 1.5, "
                            f"'h', 's', {lit(model)}, {lit(prompt)}, {lit(completion)}, {lit(cost)}, {lit(status)})")
            self.db.sql(f"INSERT INTO {t('trace_llm_calls')} (trace_id, thought_id, parent_event_id, "
                        "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
                        "service_name, model, prompt_tokens, completion_tokens, cost_usd, status) VALUES "
                        + ",".join(rows))
        self.events, self.calls = [], []
        return self


    def list_tasks_again(self, tasks):
        """The per-task listing rows of `tasks` made again from their stored events, as ingest keeps
        them for the events it writes (rows written beside the engine have none of their own)."""
        ids = ",".join(lit(task) for task in tasks)
        if self.db.kind == "sqlite":
            self.db.sql(f"DELETE FROM task_summary_rows WHERE task_id IN ({ids})")
            self.db.sql("INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, "
                        "cohort_scope, cohort_target_id, started_at, completed_at) SELECT task_id, agent_id_hash, "
                        "agent_name, deployment_domain, cohort_scope, cohort_target_id, MIN(ts), MAX(ts) FROM "
                        "trace_events WHERE task_id "
                        f"IN ({ids}) GROUP BY task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
                        "cohort_target_id")
        else:
            self.db.sql(f"SELECT quarnvorn.task_summary_rows_remake(ARRAY[{ids}])")
        return self


def engine(db):
    return q.Engine(db.dsn, "corpus-tests")


def raises(excinfo_type, message, fn, *args):
    """Calls fn(*args) and checks the exception's class and text: exact, or a prefix when the expected
    text ends in ': ' or '*' (the '*' not part of it)."""
    try:
        fn(*args)
    except excinfo_type as e:
        text = str(e)
        if message.endswith("*"):
            assert text.startswith(message[:-1]), text
        elif message.endswith(": "):
            assert text.startswith(message), text
        else:
            assert text == message, text
        return
    raise AssertionError(f"{fn.__name__}{args!r} did not raise {excinfo_type.__name__}")
