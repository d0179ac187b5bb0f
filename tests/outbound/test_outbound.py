"""The durable outbound queue through the Engine methods, each behaviour on both backends."""
import hashlib
import re
from datetime import timedelta

import pytest
import quarn_dizoziz as q

from outbound_support import DEST, OTHER, PAST, SENDER, iso, now_utc, utc

KEYS = ["queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version", "envelope_bytes",
        "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after", "last_attempt_at",
        "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason", "attempt_count",
        "max_attempts", "ttl_seconds", "last_error_class", "last_error_detail", "last_transport", "requires_ack",
        "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by"]
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00$")
FUTURE = "2999-01-01T00:00:00+00:00"


def rows(queue):
    return queue.e.list_outbound(limit=1000)


# ---- enqueue and the row dictionary ------------------------------------------------------------------


def test_enqueue_answers_an_id_that_finds_a_pending_row(queue):
    qid = queue.enqueue(b"hello", initial_next_attempt_after_rfc3339="2025-03-01T12:00:00.250+02:00")
    if queue.db.sqlite:
        assert re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", qid)
    else:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", qid)
    row = queue.status(qid)
    assert list(row) == KEYS
    assert row["status"] == "pending" and row["attempt_count"] == 0
    assert row["body_sha256"] == hashlib.sha256(b"hello").digest()
    assert row["envelope_bytes"] == b"envelope:hello"
    # The same instant in UTC, its fraction kept.
    assert row["next_attempt_after"] == "2025-03-01T10:00:00.250+00:00"
    assert TIME.match(row["enqueued_at"])
    assert row["requires_ack"] is False
    nones = [k for k in KEYS if row[k] is None]
    assert len(nones) == 13
    assert queue.e.list_outbound() == [row]


def test_enqueue_ids_never_repeat(queue):
    ids = {queue.enqueue(b"x%d" % i) for i in range(200)}
    assert len(ids) == 200


@pytest.mark.parametrize("kw, stored", [
    (dict(body_size_bytes=8388608), ("body_size_bytes", 8388608)),
    (dict(envelope_bytes=b"", body_size_bytes=99), ("envelope_bytes", b"")),
    (dict(requires_ack=False, ack_timeout_seconds=-5), ("ack_timeout_seconds", -5)),
    (dict(requires_ack=True, ack_timeout_seconds=1), ("requires_ack", True)),
    (dict(ttl_seconds=2**63 - 1), ("ttl_seconds", 2**63 - 1)),
    (dict(message_type="", edge_schema_version=""), ("message_type", "")),
])
def test_enqueue_accepts_boundaries(queue, kw, stored):
    qid = queue.enqueue(**kw)
    key, value = stored
    assert queue.status(qid)[key] == value


@pytest.mark.parametrize("kw, exc, message", [
    (dict(body_sha256=b"x" * 31), ValueError, "body_sha256 must be 32 bytes, got 31"),
    (dict(body_sha256=b"x" * 33, max_attempts=0), ValueError, "body_sha256 must be 32 bytes, got 33"),
    (dict(body_sha256=b"", initial_next_attempt_after_rfc3339="nope"), ValueError, "body_sha256 must be 32 bytes, got 0"),
    (dict(initial_next_attempt_after_rfc3339="2025-03-01"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: premature end of input"),
    (dict(initial_next_attempt_after_rfc3339="2025-03-01T10:00:00"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: premature end of input"),
    (dict(max_attempts=0), ValueError, "outbound_invalid_argument"),
    (dict(ttl_seconds=0), ValueError, "outbound_invalid_argument"),
    (dict(ttl_seconds=-1), ValueError, "outbound_invalid_argument"),
    (dict(body_size_bytes=0), ValueError, "outbound_invalid_argument"),
    (dict(body_size_bytes=8388609), ValueError, "outbound_invalid_argument"),
    (dict(requires_ack=True), ValueError, "outbound_invalid_argument"),
    (dict(requires_ack=True, ack_timeout_seconds=0), ValueError, "outbound_invalid_argument"),
    (dict(sender_key_id="peer\x00sender"), ValueError, "outbound_invalid_argument"),
    (dict(message_type="m\x00"), ValueError, "outbound_invalid_argument"),
    # Key ids over the key-text limit (512 bytes) are refused before the key lookup, on both backends,
    # by the binding, as for every method's key ids.
    (dict(sender_key_id="s" * 3000), ValueError, "sender_key_id is longer than 512 bytes (got 3000)"),
    (dict(destination_key_id="d" * 513), ValueError, "destination_key_id is longer than 512 bytes (got 513)"),
    (dict(sender_key_id="unregistered"), RuntimeError, "outbound_backend"),
    (dict(destination_key_id="unregistered"), RuntimeError, "outbound_backend"),
    (dict(envelope_bytes=bytearray(b"x")), TypeError, None),
    (dict(body_sha256=memoryview(b"x" * 32)), TypeError, None),
    (dict(requires_ack=1), TypeError, None),
    (dict(body_size_bytes=2**31), OverflowError, None),
    (dict(ack_timeout_seconds="5"), TypeError, None),
    (dict(sender_key_id=None), TypeError, None),
])
def test_enqueue_refusals_write_nothing(queue, kw, exc, message):
    with pytest.raises(exc) as info:
        queue.enqueue(**kw)
    if message is not None:
        assert str(info.value) == message
    assert rows(queue) == []


# ---- claim ------------------------------------------------------------------------------------------------


def test_claim_takes_due_pending_rows_in_due_order(queue):
    late = queue.enqueue(b"late", initial_next_attempt_after_rfc3339="2021-01-01T00:00:00Z")
    early = queue.enqueue(b"early", initial_next_attempt_after_rfc3339="2020-06-01T00:00:00Z")
    future = queue.enqueue(b"future", initial_next_attempt_after_rfc3339=iso(now_utc() + timedelta(hours=1)))
    assert queue.e.claim_pending_outbound(0, 60, "w") == []
    claimed = queue.e.claim_pending_outbound(batch_size=10, claim_duration_seconds=86400, claimed_by="")
    assert [r["queue_id"] for r in claimed] == [early, late] or set(r["queue_id"] for r in claimed) == {early, late}
    if queue.db.sqlite:
        assert [r["queue_id"] for r in claimed] == [early, late]
    for r in claimed:
        assert list(r) == KEYS
        assert r["status"] == "sending" and r["attempt_count"] == 1 and r["claimed_by"] == ""
        assert utc(r["claimed_until"]) - utc(r["last_attempt_at"]) == timedelta(days=1)
        assert queue.status(r["queue_id"]) == r
    assert queue.e.claim_pending_outbound(10, 60, "w") == []
    assert queue.status(future)["status"] == "pending"


def test_claim_never_takes_rows_in_other_states(queue):
    sent = queue.enqueue(b"a")
    queue.e.claim_pending_outbound(10, 3600, "w")
    done = queue.enqueue(b"b")
    queue.e.claim_pending_outbound(10, 3600, "w")
    queue.e.mark_transport_delivered(done, "tcp")
    gone = queue.enqueue(b"c")
    queue.e.cancel_outbound(gone)
    assert queue.e.claim_pending_outbound(10, 3600, "w") == []
    assert [queue.status(i)["status"] for i in (sent, done, gone)] == ["sending", "delivered", "abandoned"]


@pytest.mark.parametrize("batch_size, duration, claimed_by, exc, message", [
    (-1, 60, "w", ValueError, "outbound_invalid_argument"),
    # A lease whose end leaves the years 1..9999 (or the clock's arithmetic) is the caller's number.
    (1, 10**12, "w", ValueError, "outbound_invalid_argument"),
    (10, 10_000_000_000_000, "w", ValueError, "outbound_invalid_argument"),
    (10, -10_000_000_000_000, "w", ValueError, "outbound_invalid_argument"),
    (1, 2**63 - 1, "w", ValueError, "outbound_invalid_argument"),
    (1, -2**63, "w", ValueError, "outbound_invalid_argument"),
    (10, 60, "w\x00x", ValueError, "outbound_invalid_argument"),
    (None, 60, "w", TypeError, None),
    (2**63, 60, "w", OverflowError, None),
])
def test_claim_refusals_change_nothing(queue, batch_size, duration, claimed_by, exc, message):
    qid = queue.enqueue()
    with pytest.raises(exc) as info:
        queue.e.claim_pending_outbound(batch_size, duration, claimed_by)
    if message:
        assert str(info.value) == message
    row = queue.status(qid)
    assert row["status"] == "pending" and row["attempt_count"] == 0


def test_claim_rolls_back_when_a_claimed_row_does_not_decode(queue):
    good = queue.enqueue(b"good")
    bad = queue.enqueue(b"bad")
    if queue.db.sqlite:
        # A stored time that does not read fails the row; it never reads as "now".
        queue.db.update(bad, transport_delivered_at="'not a time'")
    else:
        queue.db.script("ALTER TABLE quarnvorn.edge_outbound_queue DROP CONSTRAINT abandoned_reason_must_be_known;")
        queue.db.update(bad, abandoned_reason="'bogus'")
    with pytest.raises(RuntimeError, match="^outbound_backend$"):
        queue.e.claim_pending_outbound(10, 3600, "w")
    with pytest.raises(RuntimeError, match="^outbound_backend$"):
        queue.status(bad)
    row = queue.status(good)
    assert row["status"] == "pending" and row["attempt_count"] == 0 and row["claimed_by"] is None


def test_unknown_stored_status_fails_the_read(queue):
    qid = queue.enqueue()
    if queue.db.sqlite:
        queue.db.script("PRAGMA ignore_check_constraints = ON; "
                        f"UPDATE edge_outbound_queue SET status = 'Pending' WHERE queue_id = '{qid}';")
    else:
        queue.db.script("ALTER TABLE quarnvorn.edge_outbound_queue DROP CONSTRAINT status_must_be_known;")
        queue.db.update(qid, status="'Pending'")
    for call in (lambda: queue.status(qid), lambda: queue.e.list_outbound()):
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            call()


# ---- transport outcomes -------------------------------------------------------------------------------------


@pytest.mark.parametrize("requires_ack, status", [(False, "delivered"), (True, "awaiting_ack")])
def test_transport_delivered(queue, requires_ack, status):
    qid = queue.enqueue(requires_ack=requires_ack, ack_timeout_seconds=60 if requires_ack else None)
    queue.e.claim_pending_outbound(1, 3600, "w")
    assert queue.e.mark_transport_delivered(queue_id=qid, transport="") is None
    row = queue.status(qid)
    assert row["status"] == status and row["last_transport"] == ""
    assert row["claimed_until"] is None and row["claimed_by"] is None
    assert row["transport_delivered_at"] is not None
    assert row["delivered_at"] == (None if requires_ack else row["transport_delivered_at"])
    for report in (lambda: queue.e.mark_transport_delivered(qid, "tcp"),
                   lambda: queue.e.mark_transport_failed(qid, "c", "d", "tcp", PAST)):
        with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
            report()


@pytest.mark.parametrize("queue_id", ["", "nope", "00000000-0000-4000-8000-000000000000", "x\x00"])
def test_reports_on_unknown_ids_are_invalid_transitions(queue, queue_id):
    message = "outbound_invalid_argument" if "\x00" in queue_id else "outbound_invalid_transition"
    for report in (lambda: queue.e.mark_transport_delivered(queue_id, "tcp"),
                   lambda: queue.e.mark_transport_failed(queue_id, "c", "d", "tcp", PAST),
                   lambda: queue.e.mark_ack_received(queue_id, b"ack"),
                   lambda: queue.e.replay_abandoned(queue_id)):
        with pytest.raises(ValueError) as info:
            report()
        assert str(info.value) == message


def test_failed_attempts_retry_then_abandon_on_max_attempts(queue):
    qid = queue.enqueue(max_attempts=3)
    outcomes = []
    for n in range(3):
        assert [r["queue_id"] for r in queue.e.claim_pending_outbound(5, 3600, "w")] == [qid]
        outcomes.append(queue.e.mark_transport_failed(qid, "timeout", f"try {n}", "tcp", "2020-01-01T02:00:00+02:00"))
    assert outcomes == [{"outcome": "retrying", "attempt": 1}, {"outcome": "retrying", "attempt": 2},
                        {"outcome": "abandoned", "attempt": None}]
    assert list(outcomes[0]) == ["outcome", "attempt"]
    row = queue.status(qid)
    assert row["status"] == "abandoned" and row["abandoned_reason"] == "max_attempts"
    assert row["last_error_detail"] == "try 2" and row["claimed_by"] is None
    assert row["next_attempt_after"] == "2020-01-01T00:00:00+00:00"


@pytest.mark.parametrize("max_attempts, age_hours, reason", [
    (5, 2, "ttl_expired"),
    (1, 2, "ttl_expired"),     # both hold: age wins
    (1, 0, "max_attempts"),
])
def test_failure_abandons_by_age_or_attempts(queue, max_attempts, age_hours, reason):
    qid = queue.enqueue(max_attempts=max_attempts, ttl_seconds=3600)
    queue.e.claim_pending_outbound(1, 3600, "w")
    if age_hours:
        queue.db.update(qid, enqueued_at=f"'{iso(now_utc() - timedelta(hours=age_hours))}'")
    assert queue.e.mark_transport_failed(qid, "c", "d", "t", PAST) == {"outcome": "abandoned", "attempt": None}
    assert queue.status(qid)["abandoned_reason"] == reason


def test_failure_keeps_a_huge_ttl_alive_and_retries_due_at_once(queue):
    qid = queue.enqueue(ttl_seconds=2**63 - 1)
    queue.db.update(qid, enqueued_at="'2000-01-01T00:00:00+00:00'")
    queue.e.claim_pending_outbound(1, 3600, "w")
    assert queue.e.mark_transport_failed(qid, "c", "d", "t", PAST) == {"outcome": "retrying", "attempt": 1}
    assert queue.e.sweep_ttl_expired() == 0
    assert queue.e.claim_pending_outbound(1, 3600, "w")[0]["attempt_count"] == 2
    queue.e.mark_transport_delivered(qid, "t")
    assert queue.status(qid)["last_error_class"] == "c"


def test_failure_report_refuses_an_unreadable_time(queue):
    qid = queue.enqueue()
    queue.e.claim_pending_outbound(1, 3600, "w")
    with pytest.raises(ValueError, match="^next_attempt_after_rfc3339 parse: "):
        queue.e.mark_transport_failed(qid, "c", "d", "t", "yesterday")
    assert queue.status(qid)["status"] == "sending"


# ---- acknowledgements ---------------------------------------------------------------------------------------


def test_ack_match_and_receipt(queue):
    qid = queue.to_awaiting_ack(b"m1")
    digest = hashlib.sha256(b"m1").digest()
    row = queue.e.match_ack_to_outbound(digest)
    assert row == queue.status(qid) and row["status"] == "awaiting_ack"
    assert queue.e.match_ack_to_outbound(hashlib.sha256(b"other").digest()) is None
    assert queue.e.mark_ack_received(qid, b"") is None
    done = queue.status(qid)
    assert done["status"] == "delivered" and done["ack_envelope_bytes"] == b""
    assert done["ack_received_at"] == done["delivered_at"]
    assert queue.e.match_ack_to_outbound(in_reply_to_sha256=digest) is None
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        queue.e.mark_ack_received(qid, b"second")
    assert queue.status(qid)["ack_envelope_bytes"] == b""


def test_ack_for_a_row_still_sending_is_refused(queue):
    qid = queue.enqueue(b"s", requires_ack=True, ack_timeout_seconds=60)
    queue.e.claim_pending_outbound(1, 3600, "w")
    assert queue.e.match_ack_to_outbound(hashlib.sha256(b"s").digest()) is None
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        queue.e.mark_ack_received(qid, b"ack")


@pytest.mark.parametrize("arg, exc, message", [
    (b"x" * 31, ValueError, "in_reply_to_sha256 must be 32 bytes, got 31"),
    (b"", ValueError, "in_reply_to_sha256 must be 32 bytes, got 0"),
    (bytearray(32), TypeError, None),
    ("x" * 32, TypeError, None),
])
def test_ack_match_refusals(queue, arg, exc, message):
    with pytest.raises(exc) as info:
        queue.e.match_ack_to_outbound(arg)
    if message:
        assert str(info.value) == message


def test_ack_of_one_body_sent_to_two_peers_finishes_only_its_own_row(queue):
    to_dest = queue.to_awaiting_ack(b"shared")
    to_other = queue.to_awaiting_ack(b"shared", destination_key_id=OTHER)
    digest = hashlib.sha256(b"shared").digest()
    # Without the destination: the earliest transport delivery, deterministically.
    assert queue.e.match_ack_to_outbound(digest)["queue_id"] == to_dest
    # With it: that peer's row only.
    assert queue.e.match_ack_to_outbound(digest, destination_key_id=OTHER)["queue_id"] == to_other
    assert queue.e.match_ack_to_outbound(digest, destination_key_id=SENDER) is None
    queue.e.mark_ack_received(to_other, b"ack from other")
    assert queue.status(to_dest)["status"] == "awaiting_ack"
    assert queue.e.match_ack_to_outbound(digest, DEST)["queue_id"] == to_dest
    with pytest.raises(ValueError, match="^outbound_invalid_argument$"):
        queue.e.match_ack_to_outbound(digest, destination_key_id="a\x00")


# ---- sweeps --------------------------------------------------------------------------------------------------


def test_sweeps_of_an_empty_queue_answer_zero(queue):
    for sweep in (queue.e.sweep_ttl_expired, queue.e.sweep_ack_timeouts, queue.e.sweep_expired_claims):
        assert sweep() == 0 and sweep() == 0
    with pytest.raises(TypeError):
        queue.e.sweep_ttl_expired(1)


def test_ttl_sweep_abandons_every_unfinished_state(queue):
    old = iso(now_utc() - timedelta(hours=2))
    awaiting = queue.to_awaiting_ack(b"a", ttl_seconds=3600)
    sending = queue.enqueue(b"s", ttl_seconds=3600)
    queue.e.claim_pending_outbound(10, 3600, "w")
    pending = queue.enqueue(b"p", ttl_seconds=3600)
    delivered = queue.enqueue(b"d", ttl_seconds=3600, initial_next_attempt_after_rfc3339=FUTURE)
    queue.e.mark_replay_resolved(delivered)
    young = queue.enqueue(b"y", ttl_seconds=3 * 3600)
    for qid in (awaiting, sending, pending, delivered, young):
        queue.db.update(qid, enqueued_at=f"'{old}'")
    assert queue.e.sweep_ttl_expired() == 3
    for qid in (awaiting, sending, pending):
        row = queue.status(qid)
        assert (row["status"], row["abandoned_reason"], row["claimed_by"]) == ("abandoned", "ttl_expired", None)
    assert queue.status(delivered)["status"] == "delivered"
    assert queue.status(young)["status"] == "pending"
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        queue.e.mark_transport_delivered(sending, "t")
    assert queue.e.sweep_ttl_expired() == 0


def test_ack_timeout_sweep_retries_or_abandons(queue):
    long_ago = f"'{iso(now_utc() - timedelta(hours=2))}'"
    retried = [queue.to_awaiting_ack(b"r1", ack_timeout_seconds=60),
               queue.to_awaiting_ack(b"r2", ack_timeout_seconds=60)]
    out_of_attempts = queue.to_awaiting_ack(b"o", ack_timeout_seconds=60, max_attempts=1)
    aged = queue.to_awaiting_ack(b"g", ack_timeout_seconds=60, max_attempts=1, ttl_seconds=3600)
    waiting = queue.to_awaiting_ack(b"w", ack_timeout_seconds=3 * 3600)
    huge = queue.to_awaiting_ack(b"h", ack_timeout_seconds=2**63 - 1)
    for qid in retried + [out_of_attempts, aged, waiting, huge]:
        queue.db.update(qid, transport_delivered_at=long_ago)
    queue.db.update(aged, enqueued_at=long_ago)
    before = now_utc()
    assert queue.e.sweep_ack_timeouts() == 4
    after = now_utc()
    for qid in retried:
        row = queue.status(qid)
        assert row["status"] == "pending" and row["attempt_count"] == 1
        assert before + timedelta(seconds=60) <= utc(row["next_attempt_after"]) <= after + timedelta(seconds=60)
        assert (row["last_error_class"], row["last_error_detail"]) == (
            "ack_timeout", "no ACK before ack_timeout_seconds expired")
        assert row["transport_delivered_at"] is not None
    assert queue.status(out_of_attempts)["abandoned_reason"] == "max_attempts"
    assert queue.status(aged)["abandoned_reason"] == "ttl_expired"
    assert queue.status(waiting)["status"] == "awaiting_ack"
    assert queue.status(huge)["status"] == "awaiting_ack"
    assert queue.e.sweep_ack_timeouts() == 0


def test_expired_claims_go_back_to_pending_and_keep_their_attempt(queue):
    lapsed = queue.enqueue(b"l")
    queue.e.claim_pending_outbound(1, -1, "gone")
    held = queue.enqueue(b"h")
    queue.e.claim_pending_outbound(1, 3600, "alive")
    assert queue.e.sweep_expired_claims() == 1
    row = queue.status(lapsed)
    assert (row["status"], row["attempt_count"], row["claimed_by"], row["claimed_until"]) == ("pending", 1, None, None)
    assert queue.status(held)["status"] == "sending"
    assert queue.e.claim_pending_outbound(5, 3600, "w")[0]["attempt_count"] == 2


def test_a_lapsed_claim_still_accepts_a_report_until_swept(queue):
    qid = queue.enqueue()
    queue.e.claim_pending_outbound(1, -1, "w")
    queue.e.mark_transport_delivered(qid, "t")
    other = queue.enqueue(b"o")
    queue.e.claim_pending_outbound(1, -1, "w")
    queue.e.sweep_expired_claims()
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        queue.e.mark_transport_delivered(other, "t")


# ---- status and listing ----------------------------------------------------------------------------------------


def test_status_of_unknown_ids_is_none(queue):
    qid = queue.enqueue()
    for unknown in ("", "nope", "00000000-0000-4000-8000-000000000000", qid + "0"):
        assert queue.status(unknown) is None
    # PostgreSQL reads the id as a UUID; SQLite compares the text exactly.
    assert (queue.status(qid.upper()) is None) == queue.db.sqlite or qid.upper() == qid
    with pytest.raises(TypeError):
        queue.status(None)


def test_listing_filters_order_and_limit(queue):
    a = queue.enqueue(b"a", message_type="t1")
    b = queue.enqueue(b"b", message_type="t2", destination_key_id=OTHER)
    c = queue.enqueue(b"c", message_type="t1", sender_key_id=OTHER)
    queue.e.cancel_outbound(c)
    assert [r["queue_id"] for r in queue.e.list_outbound()] == [a, b, c]
    assert queue.e.list_outbound(0) == []
    assert [r["queue_id"] for r in queue.e.list_outbound(2)] == [a, b]
    assert [r["queue_id"] for r in queue.e.list_outbound(status="abandoned")] == [c]
    assert [r["queue_id"] for r in queue.e.list_outbound(destination_key_id=OTHER)] == [b]
    assert [r["queue_id"] for r in queue.e.list_outbound(sender_key_id=OTHER, message_type="t1")] == [c]
    assert queue.e.list_outbound(message_type="t2", status="pending", sender_key_id=OTHER) == []
    assert queue.e.list_outbound(destination_key_id="") == []
    bound = queue.status(b)["enqueued_at"]
    assert [r["queue_id"] for r in queue.e.list_outbound(enqueued_after_rfc3339=bound)][0] == b
    east = iso(utc(bound).astimezone(__import__("datetime").timezone(timedelta(hours=2))))
    assert queue.e.list_outbound(enqueued_after_rfc3339=east) == queue.e.list_outbound(enqueued_after_rfc3339=bound)


def test_listing_breaks_enqueue_ties_by_id(queue):
    ids = [queue.enqueue(b"t%d" % i) for i in range(5)]
    for qid in ids:
        queue.db.update(qid, enqueued_at="'2024-01-01T00:00:00+00:00'")
    assert [r["queue_id"] for r in queue.e.list_outbound()] == sorted(ids)


@pytest.mark.parametrize("kw, exc, message", [
    (dict(limit=-1), ValueError, "outbound_invalid_argument"),
    (dict(limit=None), TypeError, None),
    (dict(status="Pending"), ValueError, "unknown status: Pending"),
    (dict(status=""), ValueError, "unknown status: "),
    (dict(status="Pending", enqueued_after_rfc3339="x"), ValueError, "unknown status: Pending"),
    (dict(enqueued_after_rfc3339="2025-13-01T00:00:00Z"), ValueError, "enqueued_after_rfc3339 parse: "),
    (dict(message_type="a\x00b"), ValueError, "outbound_invalid_argument"),
])
def test_listing_refusals(queue, kw, exc, message):
    queue.enqueue()
    with pytest.raises(exc) as info:
        queue.e.list_outbound(**kw)
    if message:
        assert str(info.value).startswith(message)


# ---- cancel, replay, resolution ---------------------------------------------------------------------------------


def test_cancel_is_idempotent_and_leaves_finished_rows(queue):
    qid = queue.enqueue()
    queue.e.claim_pending_outbound(1, 3600, "w")
    assert queue.e.cancel_outbound(qid) is None
    first = queue.status(qid)
    assert (first["status"], first["abandoned_reason"], first["claimed_by"]) == ("abandoned", "operator_cancel", None)
    assert first["attempt_count"] == 1
    queue.e.cancel_outbound(queue_id=qid)
    assert queue.status(qid) == first
    for unknown in ("", "nope", "00000000-0000-4000-8000-000000000000"):
        assert queue.e.cancel_outbound(unknown) is None
        assert queue.e.mark_replay_resolved(unknown) is None
    done = queue.enqueue(b"d", initial_next_attempt_after_rfc3339=FUTURE)
    queue.e.mark_replay_resolved(done)
    queue.e.cancel_outbound(done)
    assert queue.status(done)["status"] == "delivered"
    with pytest.raises(TypeError):
        queue.e.cancel_outbound(5)


def test_replay_resets_the_budget_and_keeps_the_age(queue):
    qid = queue.enqueue(max_attempts=1, ttl_seconds=3600)
    queue.e.claim_pending_outbound(1, 3600, "w")
    queue.e.mark_transport_failed(qid, "c", "d", "t", PAST)
    assert queue.status(qid)["abandoned_reason"] == "max_attempts"
    before = now_utc()
    assert queue.e.replay_abandoned(qid) is None
    row = queue.status(qid)
    assert (row["status"], row["attempt_count"], row["abandoned_at"], row["abandoned_reason"]) == ("pending", 0, None, None)
    assert (row["last_error_class"], row["last_error_detail"], row["last_transport"]) == (None, None, "t")
    assert utc(row["next_attempt_after"]) >= before - timedelta(milliseconds=1)
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        queue.e.replay_abandoned(qid)
    assert queue.e.claim_pending_outbound(1, 3600, "w")[0]["attempt_count"] == 1
    queue.db.update(qid, enqueued_at=f"'{iso(now_utc() - timedelta(hours=2))}'")
    queue.e.cancel_outbound(qid)
    queue.e.replay_abandoned(qid)
    assert queue.e.sweep_ttl_expired() == 1


@pytest.mark.parametrize("state", ["pending", "sending", "awaiting_ack", "abandoned"])
def test_replay_resolution(queue, state):
    if state == "awaiting_ack":
        qid = queue.to_awaiting_ack()
    else:
        qid = queue.enqueue()
        if state == "sending":
            queue.e.claim_pending_outbound(1, 3600, "w")
        if state == "abandoned":
            queue.e.cancel_outbound(qid)
    assert queue.e.mark_replay_resolved(qid) is None
    row = queue.status(qid)
    if state == "abandoned":
        assert row["status"] == "abandoned" and row["delivered_at"] is None
    else:
        assert row["status"] == "delivered" and row["delivered_at"] is not None
        assert (row["ack_envelope_bytes"], row["ack_received_at"], row["claimed_by"]) == (None, None, None)


def test_closed_engine_refuses_every_method(queue):
    queue.e.close()
    calls = [lambda: queue.enqueue(body_sha256=b"x" * 31), lambda: queue.e.match_ack_to_outbound(b"x" * 31),
             lambda: queue.e.sweep_ttl_expired(), lambda: queue.e.list_outbound(status="bad"),
             lambda: queue.e.cancel_outbound("x"), lambda: queue.e.claim_pending_outbound(1, 1, "w")]
    for call in calls:
        with pytest.raises(q.EngineClosed):
            call()
