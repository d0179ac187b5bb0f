"""The ticket store on both backends: upsert, lookup, assignment, status updates and the keyset
listing, with the same answers and errors on each."""
import json
import threading

import pytest
import quarn_dizoziz as q

from step_failure import rename

T0 = "2026-01-02T03:04:05Z"
REQUIRED = {"ticket_id": "t1", "sop": "sop-a", "ticket_type": "review", "email": "a@example.org",
            "submitted_at": T0, "last_updated": T0, "created_at": T0}


def ticket(**over):
    base = dict(REQUIRED)
    base.update(over)
    return base


def upsert(e, **over):
    assert e.ticket_upsert(json.dumps(ticket(**over))) is None


def get(e, ticket_id="t1"):
    text = e.ticket_get(ticket_id)
    return None if text is None else json.loads(text)


def count(db):
    return int(db.sql(f"SELECT count(*) FROM {db.table('tickets')}")[0][0])


# ---- upsert and get -------------------------------------------------------------------------------

def test_required_fields_only_read_with_defaults_and_write_twelve_members(db):
    e = db.engine()
    upsert(e)
    text = e.ticket_get("t1")
    assert list(json.loads(text)) == ["ticket_id", "sop", "ticket_type", "status", "priority", "email",
                                      "submitted_at", "last_updated", "metadata", "automated",
                                      "agent_occurrence_id", "created_at"]
    assert text == ('{"ticket_id":"t1","sop":"sop-a","ticket_type":"review","status":"pending","priority":5,'
                    '"email":"a@example.org","submitted_at":"2026-01-02T03:04:05Z","last_updated":"2026-01-02T03:04:05Z",'
                    '"metadata":{},"automated":false,"agent_occurrence_id":"__shared__","created_at":"2026-01-02T03:04:05Z"}')
    assert e.ticket_get("nope") is None


def test_values_come_back_exactly_times_cut_to_microseconds(db):
    e = db.engine()
    meta = '{"b":1.50,"a":[123456789012345678901234567890,1e5,-0]}'
    text = json.dumps(ticket(deadline="2026-01-02 12:00:00+02:00", completed_at=None, notes="",
                             submitted_at="2026-01-02T03:04:05.123456789Z", last_updated="2026-01-02T03:04:05.120Z",
                             user_identifier="u", automated=True, correlation_id="c", priority=10))
    text = text[:-1] + ',"metadata":' + meta + '}'
    e.ticket_upsert(text)
    raw = e.ticket_get("t1")
    assert '"metadata":{"a":[123456789012345678901234567890,1e5,0],"b":1.50}' in raw
    t = json.loads(raw)
    assert (t["submitted_at"], t["last_updated"], t["deadline"]) == \
        ("2026-01-02T03:04:05.123456Z", "2026-01-02T03:04:05.120Z", "2026-01-02T10:00:00Z")
    assert (t["notes"], t["user_identifier"], t["automated"], t["correlation_id"], t["priority"]) == \
        ("", "u", True, "c", 10)
    assert "completed_at" not in t


def test_overwrite_keeps_submission_and_creation_times(db):
    e = db.engine()
    upsert(e, deadline=T0, notes="n", metadata={"k": 1})
    upsert(e, sop="sop-b", status="blocked", submitted_at="2030-01-01T00:00:00Z", created_at="2030-01-01T00:00:00Z",
           last_updated="2027-01-01T00:00:00Z")
    t = get(e)
    assert (t["sop"], t["status"], t["submitted_at"], t["created_at"], t["last_updated"]) == \
        ("sop-b", "blocked", T0, T0, "2027-01-01T00:00:00Z")
    assert "deadline" not in t and "notes" not in t and t["metadata"] == {}
    assert count(db) == 1


@pytest.mark.parametrize("over,message", [
    ({"ticket_id": ""}, "ticket_id required"),
    ({"sop": "", "email": ""}, "sop required"),
    ({"ticket_type": ""}, "ticket_type required"),
    ({"email": ""}, "email required"),
    ({"agent_occurrence_id": ""}, "agent_occurrence_id required"),
    ({"priority": 0}, "priority must be in [1, 10], got 0"),
    ({"priority": 11}, "priority must be in [1, 10], got 11"),
    ({"priority": -3}, "priority must be in [1, 10], got -3"),
    ({"notes": "a\u0000b"}, "ticket contains U+0000"),
    ({"metadata": {"k": ["x\u0000"]}}, "ticket contains U+0000"),
    ({"ticket_id": "k" * 513}, "ticket_id is longer than 512 bytes (got 513)"),
])
def test_upsert_refusals_write_nothing(db, over, message):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        upsert(e, **over)
    assert str(err.value) == "invalid argument: " + message
    assert count(db) == 0


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "missing field `ticket_id` at line 1 column 2"),
    (json.dumps({k: v for k, v in REQUIRED.items() if k != "created_at"}), "missing field `created_at`"),
    (json.dumps(ticket())[:-1] + ',"notes":null,"notes":"x"}', "duplicate field `notes`"),
    ('["t1","sop","kind","pending",5]', "invalid length 5, expected struct Ticket with 17 elements"),
    ('["t1","sop","kind"]', "invalid length 5, expected struct Ticket with 17 elements"),
    ('["t1","sop","kind","pending",5,"e@x"]', "invalid length 7, expected struct Ticket with 17 elements"),
    (json.dumps(ticket(status="Pending")), "unknown variant `Pending`, expected one of `pending`, `assigned`, "
     "`in_progress`, `blocked`, `deferred`, `completed`, `cancelled`, `failed`"),
    (json.dumps(ticket(status="in-progress")), "unknown variant `in-progress`"),
    (json.dumps(ticket(priority=2 ** 31)), "invalid value"),
    (json.dumps(ticket(submitted_at="9999-12-31T23:30:00-01:00")), "input is out of range"),
    (json.dumps(ticket(submitted_at="0000-01-01T00:30:00+01:00")), "input is out of range"),
    (json.dumps(ticket()) + " {}", "trailing characters at line 1 column"),
    (json.dumps(ticket())[:-1] + ',"metadata":' + nested(127) + "}", "recursion limit exceeded"),
])
def test_ticket_json_refusals(db, text, message):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.ticket_upsert(text)
    assert str(err.value).startswith("Ticket decode: ")
    assert message in str(err.value)
    assert count(db) == 0


def test_metadata_nesting_limit(db):
    e = db.engine()
    ok = json.dumps(ticket())[:-1] + ',"metadata":' + nested(126) + "}"
    e.ticket_upsert(ok + " \n")
    assert get(e)["metadata"] == json.loads(nested(126))


def test_get_refuses_an_empty_id(db):
    e = db.engine()
    with pytest.raises(q.Permanent) as err:
        e.ticket_get("")
    assert str(err.value) == "invalid argument: ticket_id required"
    with pytest.raises(TypeError):
        e.ticket_get(42)


def test_a_stored_word_outside_the_vocabulary_fails_the_read(db):
    e = db.engine()
    upsert(e)
    db.sql_past_checks("tickets", "tickets_status_check", f"UPDATE {db.table('tickets')} SET status = 'Pending'")
    with pytest.raises(q.Transient) as err:
        e.ticket_get("t1")
    assert str(err.value) == "backend: unknown status: Pending"
    with pytest.raises(q.Transient):
        e.ticket_list("{}", None, 10)


# ---- assign ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("stored,user,status,result,expect_user,expect_status", [
    (None, "bob", None, True, "bob", "assigned"),
    ("amy", "bob", None, True, "bob", "assigned"),
    ("amy", "bob", "assigned", True, "bob", "assigned"),
    ("amy", "Amy", "in_progress", True, "Amy", "in_progress"),
    ("amy", "amy", "failed", True, "amy", "blocked"),  # same assignee: nothing changes
])
def test_assign(db, stored, user, status, result, expect_user, expect_status):
    e = db.engine()
    extra = {"user_identifier": stored} if stored else {}
    upsert(e, status="blocked", **extra)
    args = (user,) if status is None else (user, status)
    assert e.ticket_assign("t1", *args) is result
    t = get(e)
    assert (t["user_identifier"], t["status"]) == (expect_user, expect_status)
    assert (t["last_updated"] == T0) == (stored == user)


def test_assign_of_a_missing_ticket_and_bad_arguments(db):
    e = db.engine()
    assert e.ticket_assign("nope", "bob") is False
    assert e.ticket_assign(ticket_id="nope", user_identifier="bob", new_status=None) is False
    for text in ("", "Assigned", " assigned", "in-progress"):
        with pytest.raises(ValueError) as err:
            e.ticket_assign("", "bob", text)
        assert str(err.value) == "unknown TicketStatus: " + text
    for args, message in ((("", ""), "ticket_id required"), (("t1", ""), "user_identifier required"),
                          (("t\u0000", "u"), "ticket_id contains U+0000")):
        with pytest.raises(q.Permanent) as err:
            e.ticket_assign(*args)
        assert str(err.value) == "invalid argument: " + message
    with pytest.raises(TypeError):
        e.ticket_assign("t1", "bob", 3)


def test_concurrent_assignments_of_one_user_write_once(db):
    e = db.engine()
    upsert(e)
    t = db.table("tickets")
    db.sql("CREATE TABLE assign_writes (n INTEGER)")
    if db.kind == "sqlite":
        db.sql(f"CREATE TRIGGER count_writes AFTER UPDATE ON {t} BEGIN INSERT INTO assign_writes VALUES (1); END")
    else:
        db.sql("CREATE FUNCTION count_writes() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN INSERT INTO assign_writes VALUES (1); RETURN NEW; END $$")
        db.sql(f"CREATE TRIGGER count_writes AFTER UPDATE ON {t} FOR EACH ROW EXECUTE FUNCTION count_writes()")
    results = []
    start = threading.Barrier(8)

    def assign():
        start.wait()
        results.append(e.ticket_assign("t1", "bob"))

    threads = [threading.Thread(target=assign) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [True] * 8
    assert db.sql("SELECT count(*) FROM assign_writes") == [("1",)]
    assert get(e)["user_identifier"] == "bob"


# ---- status update --------------------------------------------------------------------------------

@pytest.mark.parametrize("completed_at,notes,expect_completed,expect_notes", [
    (None, None, "2026-01-01T00:00:00Z", "old"),
    ("2024-05-01t12:00:00+02:00", None, "2024-05-01T10:00:00Z", "old"),
    (None, "", "2026-01-01T00:00:00Z", ""),
    ("2024-05-01 12:00:00.123456789123Z", "new", "2024-05-01T12:00:00.123456Z", "new"),
])
def test_update_status(db, completed_at, notes, expect_completed, expect_notes):
    e = db.engine()
    upsert(e, status="completed", completed_at="2026-01-01T00:00:00Z", notes="old")
    assert e.ticket_update_status("t1", "pending", completed_at, notes) is True
    t = get(e)
    assert (t["status"], t["completed_at"], t["notes"]) == ("pending", expect_completed, expect_notes)
    assert t["last_updated"] > T0
    assert e.ticket_update_status("nope", "failed") is False


@pytest.mark.parametrize("text,reason", [
    ("2024-05-01T12:00:00", "premature end of input"),
    ("", "premature end of input"),
    ("2024-05-01T12:00:00Zx", "trailing input"),
    ("2024-13-01T00:00:00Z", "input is out of range"),
    ("2024-05-01T12:00:00+0200", "input contains invalid characters"),
    ("9999-12-31T23:30:00-01:00", "input is out of range"),
    ("0000-01-01T00:30:00+01:00", "input is out of range"),
])
def test_update_status_refuses_unreadable_completion_times(db, text, reason):
    e = db.engine()
    upsert(e)
    with pytest.raises(ValueError) as err:
        e.ticket_update_status("t1", "completed", text)
    assert str(err.value) == "completed_at_iso parse: " + reason
    assert get(e)["status"] == "pending"


def test_update_status_argument_order_of_checks(db):
    e = db.engine()
    with pytest.raises(ValueError) as err:
        e.ticket_update_status("", "Completed", "bad")
    assert str(err.value) == "unknown TicketStatus: Completed"
    with pytest.raises(q.Permanent) as err:
        e.ticket_update_status("", "completed")
    assert str(err.value) == "invalid argument: ticket_id required"
    e.close()
    with pytest.raises(q.EngineClosed):
        e.ticket_update_status("t1", "nope")


# ---- listing --------------------------------------------------------------------------------------

def walk(e, filter_json, limit):
    ids, cursor = [], None
    while True:
        page = json.loads(e.ticket_list(filter_json, cursor, limit))
        ids += [t["ticket_id"] for t in page["items"]]
        if "next_cursor" not in page:
            return ids
        assert len(page["items"]) == limit
        cursor = json.dumps(page["next_cursor"])


def test_listing_pages_newest_first_through_ties(db):
    e = db.engine()
    times = ["2026-01-01T00:00:03Z", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z"]
    for i, tid in enumerate(["b", "a", "c", "e", "d", "B"]):
        upsert(e, ticket_id=tid, last_updated=times[i % 3], sop="s1" if i % 2 else "s2",
               status="in_progress" if i < 3 else "pending", automated=i == 0)
    everything = ["e", "b", "c", "B", "d", "a"]
    assert walk(e, "{}", 100) == everything
    for limit in (1, 2, 3, 6):
        assert walk(e, "[]", limit) == everything
    assert walk(e, json.dumps({"sop": "s1", "status": "pending"}), 1) == ["e", "B"]
    assert walk(e, '["s2", null, "in_progress"]', 1) == ["b", "c"]
    assert walk(e, '{"automated": false, "Status": "x"}', 2) == ["e", "c", "B", "d", "a"]
    assert walk(e, json.dumps({"last_updated_after": "2026-01-01T02:00:02+02:00"}), 2) == ["e", "b", "c", "B"]
    assert walk(e, json.dumps({"last_updated_before": "2026-01-01 00:00:01 UTC"}), 2) == ["d", "a"]
    # A page that ends at the last ticket still carries a cursor; the next page is empty.
    page = json.loads(e.ticket_list("{}", None, 6))
    assert len(page["items"]) == 6 and page["next_cursor"]["version"] == "v1"
    assert e.ticket_list("{}", json.dumps(page["next_cursor"]), 6) == '{"items":[]}'


# Each filter alone, then with another: only the tickets that match every given field are listed,
# so one agent occurrence never sees another's tickets.
@pytest.mark.parametrize("filt, expected", [
    ({"agent_occurrence_id": "occ-a"}, ["a2", "a1"]),
    ({"agent_occurrence_id": "occ-b"}, ["b1"]),
    ({"agent_occurrence_id": "occ-c"}, []),
    ({"email": "x@example.org"}, ["b1", "a1"]),
    ({"ticket_type": "appeal"}, ["a2", "b1"]),
    ({"agent_occurrence_id": "occ-a", "email": "x@example.org"}, ["a1"]),
    ({"agent_occurrence_id": "occ-a", "ticket_type": "appeal"}, ["a2"]),
    ({"email": "x@example.org", "ticket_type": "review"}, ["a1"]),
    ({"agent_occurrence_id": "occ-b", "email": "y@example.org"}, []),
])
def test_listing_filters_by_occurrence_email_and_type(db, filt, expected):
    e = db.engine()
    rows = [("a1", "occ-a", "x@example.org", "review", "2026-01-01T00:00:01Z"),
            ("a2", "occ-a", "y@example.org", "appeal", "2026-01-01T00:00:04Z"),
            ("b1", "occ-b", "x@example.org", "appeal", "2026-01-01T00:00:03Z"),
            ("s1", "__shared__", "y@example.org", "review", "2026-01-01T00:00:02Z")]
    for tid, occurrence, email, kind, at in rows:
        upsert(e, ticket_id=tid, agent_occurrence_id=occurrence, email=email, ticket_type=kind, last_updated=at)
    assert walk(e, json.dumps(filt), 1) == expected
    page = json.loads(e.ticket_list(json.dumps(filt), None, 100))
    for t in page["items"]:
        assert all(t[k] == v for k, v in filt.items()), t


# The listing is prepared afresh for every call: one that ran before its table was renamed under the
# open engine ("warm") fails where it is prepared, as one whose table was dropped before its first run.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_listing_failure_names_its_step(db, warm):
    e = db.engine()
    upsert(e)
    if warm:
        e.ticket_list("{}", None, 10)
        rename(db, db.table("tickets"))
    else:
        db.sql(f"DROP TABLE {db.table('tickets')}" + (" CASCADE" if db.kind == "postgres" else ""))
        # A statement on another table makes the engine's SQLite connection read the changed schema.
        e.incident_correlate("t1", "k")
    with pytest.raises(q.Transient) as err:
        e.ticket_list("{}", None, 10)
    step = "list_tickets prepare" if db.kind == "sqlite" else "list_tickets"
    assert str(err.value).startswith(f"backend: {step}: "), str(err.value)


def test_deadline_filter_compares_instants(db):
    e = db.engine()
    upsert(e, ticket_id="due", deadline="2024-01-01T00:00:00Z")
    upsert(e, ticket_id="late", deadline="2024-01-01T00:00:00.000001Z")
    upsert(e, ticket_id="none")
    for bound in ("2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z", "2024-01-01 00:00:00 UTC"):
        assert walk(e, json.dumps({"deadline_before": bound}), 5) == ["due"]


@pytest.mark.parametrize("filter_json,cursor_json,limit,exc,message", [
    ("{}", None, 0, q.Permanent, "invalid argument: limit must be in [1, 10000], got 0"),
    ("{}", None, -5, q.Permanent, "invalid argument: limit must be in [1, 10000], got -5"),
    ("{}", None, 10001, q.Permanent, "invalid argument: limit must be in [1, 10000], got 10001"),
    ("{}", '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"x"}', 5, q.Permanent,
     "invalid argument: TicketCursor version v2 unsupported"),
    ("{}", '["V1","2026-01-01T00:00:00Z","x"]', 5, q.Permanent,
     "invalid argument: TicketCursor version V1 unsupported"),
    ("null", None, 0, ValueError, "TicketFilter decode: invalid type: null, expected struct TicketFilter at line 1"),
    ("", None, 5, ValueError, "TicketFilter decode: EOF while parsing a value at line 1 column 0"),
    ('{"sop":null,"sop":"x"}', None, 5, ValueError, "TicketFilter decode: duplicate field `sop`"),
    ('{"automated":"true"}', None, 5, ValueError, "TicketFilter decode: invalid type: string \"true\", "
     "expected a boolean"),
    ('{"status":"Pending"}', None, 5, ValueError, "TicketFilter decode: unknown variant `Pending`"),
    ('{"deadline_before":"2024-01-01"}', None, 5, ValueError, "TicketFilter decode: premature end of input"),
    ("[null,null,null,null,null,null,null,null,null,null]", None, 5, ValueError,
     "TicketFilter decode: trailing characters"),
    ('{"sop":"a\\u0000"}', None, 5, q.Permanent, "invalid argument: ticket listing argument contains U+0000"),
    ("{}", "null", 5, ValueError, "TicketCursor decode: invalid type: null, expected struct TicketCursor"),
    ("{}", "{}", 5, ValueError, "TicketCursor decode: missing field `version`"),
    ("{}", '{"version":"v1","last_id":"x"}', 5, ValueError, "TicketCursor decode: missing field `last_ts`"),
    ("{}", '["v1","2026-01-01T00:00:00Z"]', 5, ValueError,
     "TicketCursor decode: invalid length 2, expected struct TicketCursor with 3 elements"),
])
def test_listing_refusals(db, filter_json, cursor_json, limit, exc, message):
    e = db.engine()
    with pytest.raises(exc) as err:
        e.ticket_list(filter_json, cursor_json, limit)
    assert str(err.value).startswith(message)


def test_listing_argument_conversion(db):
    e = db.engine()
    with pytest.raises(OverflowError):
        e.ticket_list("{}", None, 2 ** 63)
    with pytest.raises(TypeError):
        e.ticket_list("{}", 5)


def test_rows_with_the_column_defaults_decode(db):
    e = db.engine()
    db.sql(f"INSERT INTO {db.table('tickets')} (ticket_id, sop, ticket_type, status, email, submitted_at, "
           f"last_updated) VALUES ('raw', 's', 'k', 'pending', 'e', $1, $1)",
           "2024-05-01 10:00:00" if db.kind == "sqlite" else "2024-05-01 10:00:00+00")
    t = get(e, "raw")
    assert (t["submitted_at"], t["priority"], t["metadata"], t["automated"], t["agent_occurrence_id"]) == \
        ("2024-05-01T10:00:00Z", 5, {}, False, "__shared__")
    assert t["created_at"].endswith("Z") and t["created_at"] > "2026"
    db.sql(f"UPDATE {db.table('tickets')} SET metadata = $1", '{"a":1.50}' if db.kind == "sqlite" else "[1.50]")
    assert json.loads(e.ticket_list("{}", None, 5))["items"][0]["metadata"] in ({"a": 1.5}, [1.5])
    assert "1.50" in e.ticket_get("raw")
