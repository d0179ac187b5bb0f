"""The texts of a trace that the trace tables index (its ids, each component's agent, the cohort
target, the deployment domain the factor rollups key on, a language-model call's model) hold at most
512 bytes of UTF-8, the limit of every key text the stores index. A longer one refuses the batch as a
whole with the batch rules, before any verification or write, alike on both backends: PostgreSQL
could not index it, and its insert would have failed as a backend error."""
import base64
import os

import pytest
from ingest_support import PROFILE, Signer, batch, default_components, query


@pytest.fixture
def signer(backend_dsn, tmp_path):
    s = Signer(backend_dsn, tmp_path)
    yield s
    s.engine.close()


def random_text(size):
    """`size` bytes of ASCII that no compression shortens, so that an index would hold all of them."""
    return base64.b64encode(os.urandom(size))[:size].decode()


def with_component(key, text, event_type=None):
    """The default components with `key` set to `text` on each one (or on those of `event_type`, in
    their data)."""
    components = default_components()
    for c in components:
        if event_type is None:
            c[key] = text
        elif c["event_type"] == event_type:
            c["data"][key] = text
    return components


# (the trace's members with the long text, the name of the refused text)
TRACES = [
    (lambda t: {"trace_id": t}, "trace_id"),
    (lambda t: {"thought_id": t}, "thought_id"),
    (lambda t: {"task_id": t}, "task_id"),
    (lambda t: {"agent_id_hash": t}, "agent_id_hash"),
    (lambda t: {"cohort_scope": "family", "cohort_target_id": t}, "cohort_target_id"),
    (lambda t: {"deployment_profile": dict(PROFILE, deployment_domain=t)}, "deployment_profile.deployment_domain"),
    (lambda t: {"components": with_component("agent_id_hash", t)}, "components.agent_id_hash"),
    (lambda t: {"components": with_component("model", t, "LLM_CALL")}, "data.model"),
]
TRACE_IDS = ["trace_id", "thought_id", "task_id", "agent_id_hash", "cohort_target_id", "deployment_domain",
             "component_agent_id_hash", "model"]


def stored_events(dsn, *trace_ids):
    ids = ", ".join(f"'{t}'" for t in trace_ids)
    return int(query(dsn, f"SELECT COUNT(*) FROM trace_events WHERE trace_id IN ({ids})")[0][0])


@pytest.mark.parametrize("members, name", TRACES, ids=TRACE_IDS)
@pytest.mark.parametrize("text, size", [(random_text(3000), 3000), (random_text(513), 513),
                                        ("\u00e9" * 257, 514)], ids=["3000", "513", "two_byte_letters"])
def test_a_text_past_the_limit_refuses_the_batch_before_any_work(signer, members, name, text, size):
    good = signer.trace()
    bad = signer.trace(**members(text))
    with pytest.raises(ValueError) as err:
        signer.engine.receive_and_dizoziz(batch([good, bad]))
    assert err.value.args == ("schema_malformed_json", f"{name} is longer than 512 bytes (got {size})")
    assert stored_events(signer.dsn, good["trace_id"], bad["trace_id"]) == 0


def test_texts_of_512_bytes_are_stored_alike_on_both_backends(signer):
    texts = {k: random_text(512) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "domain", "model")}
    texts["model"] = texts["model"][:510] + "\u00e9"
    assert {len(t.encode()) for t in texts.values()} == {512}
    t = signer.trace(trace_id=texts["trace_id"], thought_id=texts["thought_id"], task_id=texts["task_id"],
                     agent_id_hash=texts["agent_id_hash"],
                     deployment_profile=dict(PROFILE, deployment_domain=texts["domain"]),
                     components=with_component("model", texts["model"], "LLM_CALL"))
    out = signer.engine.receive_and_dizoziz(batch([t]))
    assert (out["trace_events_inserted"], out["trace_llm_calls_inserted"]) == (3, 1)
    rows = query(signer.dsn, "SELECT DISTINCT thought_id, task_id, agent_id_hash, deployment_domain FROM trace_events "
                             f"WHERE trace_id = '{texts['trace_id']}'")
    assert rows == [[texts["thought_id"], texts["task_id"], texts["agent_id_hash"], texts["domain"]]]
    assert query(signer.dsn, f"SELECT model FROM trace_llm_calls WHERE trace_id = '{texts['trace_id']}'") == [
        [texts["model"]]]
