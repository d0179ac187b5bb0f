"""A consensus-substrate listing whose statement fails names its step: on SQLite the step of the
statement ("<listing> prepare", or "<listing> collect" for stepping to and reading its rows), on
PostgreSQL the listing's statement."""
import pytest
import quarn_dizoziz as q

from step_failure import rename

SHA = "ab" * 32
ANNOUNCEMENT = "00000000-0000-4000-8000-000000000001"

CALLS = {
    "contributions": lambda e: e.quarnnode_list_contributions("{}", None, 10),
    "votes": lambda e: e.quarnnode_list_votes("{}", None, 10),
    "routable": lambda e: e.quarnnode_routable_contributors("d", "l"),
    "takedowns": lambda e: e.quarnnode_list_takedowns_for_json(SHA),
    "grants": lambda e: e.quarnnode_list_key_grants_for_json("r"),
    "grants by content": lambda e: e.quarnnode_list_key_grants_for_content_json(SHA, "r"),
    "grants by epoch": lambda e: e.quarnnode_list_key_grants_for_stream_epoch_json("st", 1),
    "delivery": lambda e: e.quarnnode_list_delivery_attestations(ANNOUNCEMENT),
}

# (call, table dropped, warm: the call ran once before the table went, SQLite step, PostgreSQL step).
# Statements kept by the connection are prepared again inside the first step of a warm call, which
# then fails as its row step; the contribution listing, the routable contributors, the key-grant and
# the delivery listings prepare theirs afresh for every call, so they fail where they are prepared,
# warm or not.
CASES = [
    ("contributions", "contributions", False, "list_contributions prepare", "list_contributions"),
    ("contributions", "contributions", True, "list_contributions prepare", "list_contributions"),
    ("votes", "votes", False, "list_votes prepare", "list_votes"),
    ("votes", "votes", True, "list_votes collect", "list_votes"),
    ("routable", "expertise_ledger", False, "routable_contributors prepare", "routable_contributors"),
    ("routable", "expertise_ledger", True, "routable_contributors prepare", "routable_contributors"),
    ("takedowns", "contributions", False, "list_takedowns_for prepare", "list_takedowns_for"),
    ("takedowns", "contributions", True, "list_takedowns_for collect", "list_takedowns_for"),
    ("grants", "contributions", True, "list_key_grants_for prepare", "list_key_grants_for"),
    ("grants by content", "contributions", True, "list_key_grants_for_content prepare",
     "list_key_grants_for_content"),
    ("grants by epoch", "contributions", True, "list_key_grants_for_stream_epoch prepare",
     "list_key_grants_for_stream_epoch"),
    ("delivery", "federation_delivery_attestations", False, "list_delivery_attestations prepare",
     "list_delivery_attestations"),
    ("delivery", "federation_delivery_attestations", True, "list_delivery_attestations prepare",
     "list_delivery_attestations"),
]


@pytest.mark.parametrize("call, table, warm, sqlite_step, pg_step", CASES)
def test_a_failed_listing_names_its_step(db, call, table, warm, sqlite_step, pg_step):
    e = db.engine()
    if warm:
        CALLS[call](e)
    db.script(f"DROP TABLE {db.table(table)}" + ("" if db.sqlite else " CASCADE"))
    # A statement on another table makes the engine's connection read the changed schema.
    e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        CALLS[call](e)
    step = sqlite_step if db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)


# The listings prepared afresh: one run once and called again after another connection renamed its
# table under the open engine fails where it is prepared, with no other statement in between.
AFRESH = [(call, table, sqlite_step, pg_step) for call, table, warm, sqlite_step, pg_step in CASES
          if warm and sqlite_step.endswith(" prepare")]


@pytest.mark.parametrize("call, table, sqlite_step, pg_step", AFRESH)
def test_a_listing_that_ran_before_its_table_was_renamed_fails_at_its_prepare(db, call, table, sqlite_step,
                                                                             pg_step):
    e = db.engine()
    CALLS[call](e)
    rename(db, db.table(table))
    with pytest.raises(q.Transient) as err:
        CALLS[call](e)
    step = sqlite_step if db.sqlite else pg_step
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)
