"""The credits and expertise ledgers on both backends: point reads, upserts against stored
contributions, the update records' reading rules, and every refusal leaving the ledgers as they were."""
import datetime as dt
import json

import pytest
import quarn_dizoziz as q

from test_contributions import envelope, put, uid


def credits(i=1, **over):
    u = {"contributor_id": "alice", "domain": "medicine", "language": "en", "subject": "dosage", "new_balance": 10,
         "source_contribution": uid(i)}
    u.update(over)
    return u


def expertise(i=1, **over):
    u = {"contributor_id": "alice", "domain": "medicine", "language": "en", "new_expertise": 0.5,
         "new_active_tier": True, "source_contribution": uid(i)}
    u.update(over)
    return u


def text(u):
    return u if isinstance(u, str) else json.dumps(u)


def at(s):
    return dt.datetime.fromisoformat(s.replace("Z", "+00:00"))


@pytest.fixture
def e(db, signer):
    eng = db.engine()
    for i in (1, 2):
        put(eng, envelope(signer, i))
    yield eng
    eng.close()


def rows(db):
    return db.count("credits_ledger") + db.count("expertise_ledger")


def test_credits_insert_then_replace(e):
    assert e.quarnnode_get_credits_ledger("alice", "medicine", "en", "dosage") is None
    e.quarnnode_update_credits_ledger(text(credits(source_contribution="{" + uid(1).upper() + "}")))
    first = e.quarnnode_get_credits_ledger("alice", "medicine", "en", "dosage")
    row = json.loads(first)
    assert list(row) == ["contributor_id", "domain", "language", "subject", "balance", "last_update_contribution",
                         "last_updated_at", "created_at"]
    assert '"balance":10.0,' in first
    assert row["last_update_contribution"] == uid(1)
    assert row["created_at"] == row["last_updated_at"] and row["created_at"].endswith("Z")
    assert abs(at(row["created_at"]) - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(minutes=5)
    # The same key read twice answers the same text.
    assert e.quarnnode_get_credits_ledger(contributor_id="alice", domain="medicine", language="en",
                                          subject="dosage") == first
    # A second update replaces the balance and the contribution and keeps created_at.
    e.quarnnode_update_credits_ledger(update_json=text(credits(2, new_balance=5)))
    second = json.loads(e.quarnnode_get_credits_ledger("alice", "medicine", "en", "dosage"))
    assert (second["balance"], second["last_update_contribution"]) == (5.0, uid(2))
    assert second["created_at"] == row["created_at"] and at(second["last_updated_at"]) >= at(row["created_at"])
    # Other subjects and keys that differ in case or spaces are other rows; expertise is untouched.
    for balance, subject in [(-3, "other"), (0.25, "Dosage"), (7, " dosage"), (0, "")]:
        e.quarnnode_update_credits_ledger(text(credits(1, subject=subject, new_balance=balance)))
        assert json.loads(e.quarnnode_get_credits_ledger("alice", "medicine", "en", subject))["balance"] == balance
    assert json.loads(e.quarnnode_get_credits_ledger("alice", "medicine", "en", "dosage"))["balance"] == 5.0
    assert e.quarnnode_get_credits_ledger("alice", "medicine", "EN", "dosage") is None
    assert e.quarnnode_get_expertise_ledger("alice", "medicine", "en") is None
    # The array form in field order is read like the object; unknown keys are skipped.
    e.quarnnode_update_credits_ledger(json.dumps(["bob", "", "", "", -1.5, "urn:uuid:" + uid(2)]))
    e.quarnnode_update_credits_ledger(text(dict(credits(), contributor_id="carol", extra={"x": [1, None]})))
    assert json.loads(e.quarnnode_get_credits_ledger("bob", "", "", ""))["balance"] == -1.5
    assert e.quarnnode_get_credits_ledger("carol", "medicine", "en", "dosage") is not None


def test_expertise_values_and_flag(e):
    assert e.quarnnode_get_expertise_ledger("alice", "medicine", "en") is None
    # Negative zero passes the range rule and is stored as zero on both backends.
    for value, active, shown in [(0, False, "0.0"), (1, True, "1.0"), (0.25, True, "0.25"), (-0.0, False, "0.0")]:
        e.quarnnode_update_expertise_ledger(text(expertise(new_expertise=value, new_active_tier=active)))
        got = e.quarnnode_get_expertise_ledger("alice", "medicine", "en")
        row = json.loads(got)
        assert list(row) == ["contributor_id", "domain", "language", "expertise", "is_active", "last_updated_at",
                             "last_update_contribution", "created_at"]
        assert f'"expertise":{shown},"is_active":{json.dumps(active)},' in got
    e.quarnnode_update_expertise_ledger(text(expertise(2, new_expertise=1.0)))
    row = json.loads(e.quarnnode_get_expertise_ledger("alice", "medicine", "en"))
    assert (row["expertise"], row["is_active"], row["last_update_contribution"]) == (1.0, True, uid(2))
    assert e.quarnnode_get_credits_ledger("alice", "medicine", "en", "") is None
    # The routable listing reads what was written.
    assert json.loads(e.quarnnode_routable_contributors("medicine", "en"))[0]["contributor_id"] == "alice"


EXPERTISE_RANGE = "^invalid argument: new_expertise must be in \\[0, 1\\] \\(got {}\\)$"
REFUSALS = {
    "expertise_1.5": ("expertise", expertise(new_expertise=1.5), q.Permanent, EXPERTISE_RANGE.format("1\\.5")),
    "expertise_2": ("expertise", expertise(new_expertise=2.0), q.Permanent, EXPERTISE_RANGE.format("2")),
    "expertise_negative": ("expertise", expertise(new_expertise=-0.5), q.Permanent, EXPERTISE_RANGE.format("-0\\.5")),
    "expertise_just_above": ("expertise", expertise(new_expertise=1.0000001), q.Permanent,
                             EXPERTISE_RANGE.format("1\\.0000001")),
    "range_before_id": ("expertise", expertise(new_expertise=3, source_contribution="x"), q.Permanent,
                        EXPERTISE_RANGE.format("3")),
    "credits_bad_id": ("credits", credits(source_contribution=""), q.Permanent,
                       "^invalid argument: id parse: invalid length: found 0 \\(id=\\) \u2014 expected UUID$"),
    "expertise_bad_id": ("expertise", expertise(source_contribution="g" * 32), q.Permanent,
                         "^invalid argument: id parse: invalid character: found `g` at 0 \\(id=g+\\) "),
    "credits_unknown_contribution": ("credits", credits(99), q.Conflict, "^conflict: update_credits_ledger"),
    "expertise_unknown_contribution": ("expertise", expertise(99), q.Conflict, "^conflict: update_expertise_ledger"),
    "nil_contribution": ("credits", credits(source_contribution="0" * 32), q.Conflict, "^conflict: "),
    "credits_nul": ("credits", credits(contributor_id="a\0b"), q.Permanent,
                    "^invalid argument: contributor_id contains U\\+0000"),
    "expertise_nul": ("expertise", expertise(language="\0"), q.Permanent, "^invalid argument: language contains U\\+0000"),
    "balance_1e400": ("credits", '{"contributor_id":"a","domain":"d","language":"l","subject":"s","new_balance":1e400,'
                      f'"source_contribution":"{uid(1)}"}}', ValueError, "^CreditsUpdate decode: number out of range"),
    "expertise_1e400": ("expertise", json.dumps(expertise()).replace("0.5", "-1e400"), ValueError,
                        "^ExpertiseUpdate decode: number out of range"),
    "tier_number": ("expertise", expertise(new_active_tier=1), ValueError, "^ExpertiseUpdate decode: invalid type"),
    "tier_text": ("expertise", expertise(new_active_tier="true"), ValueError, "^ExpertiseUpdate decode: invalid type"),
    "source_null": ("credits", credits(source_contribution=None), ValueError, "^CreditsUpdate decode: invalid type"),
    "missing": ("credits", {m: v for m, v in credits().items() if m != "subject"}, ValueError,
                "^CreditsUpdate decode: missing field `subject` at line 1 column"),
    "twice": ("expertise", json.dumps(expertise())[:-1] + ',"domain":"x"}', ValueError,
              "^ExpertiseUpdate decode: duplicate field `domain`"),
    "five": ("credits", json.dumps(list(credits().values())[:5]), ValueError,
             "^CreditsUpdate decode: invalid length 5, expected struct CreditsUpdate with 6 elements"),
    "seven": ("expertise", json.dumps(list(expertise().values()) + [1]), ValueError, "^ExpertiseUpdate decode: "),
    "trailing": ("credits", json.dumps(credits()) + " {}", ValueError, "^CreditsUpdate decode: trailing characters"),
    "string": ("credits", '"x"', ValueError, "^CreditsUpdate decode: invalid type: string \"x\", expected struct"),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refused_updates_change_nothing(e, db, case):
    ledger, update, error, message = REFUSALS[case]
    method = e.quarnnode_update_credits_ledger if ledger == "credits" else e.quarnnode_update_expertise_ledger
    # A row already there stays as it was.
    e.quarnnode_update_credits_ledger(text(credits(contributor_id="pre")))
    before = rows(db)
    with pytest.raises(error, match=message):
        method(text(update))
    assert rows(db) == before


def test_argument_checks(e):
    with pytest.raises(q.Permanent, match="^invalid argument: subject contains U\\+0000"):
        e.quarnnode_get_credits_ledger("alice", "medicine", "en", "d\0")
    with pytest.raises(q.Permanent, match="^invalid argument: domain contains U\\+0000"):
        e.quarnnode_get_expertise_ledger("alice", "m\0", "en")
    with pytest.raises(TypeError) as err:
        e.quarnnode_update_credits_ledger({"a": 1})
    assert "update_json" in "".join(getattr(err.value, "__notes__", [])) + str(err.value)
    with pytest.raises(TypeError) as err:
        e.quarnnode_get_expertise_ledger("alice", "medicine", 5)
    assert "language" in "".join(getattr(err.value, "__notes__", [])) + str(err.value)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.quarnnode_update_expertise_ledger("not json")


def test_stored_forms_read_back(e, db):
    c, x = db.table("credits_ledger"), db.table("expertise_ledger")
    if db.sqlite:
        db.script(f"INSERT INTO {c} (contributor_id, domain, language, subject, balance, last_updated_at, created_at) "
                  "VALUES ('d', 'm', 'en', 's', 4, '2026-03-01 10:15:30.250', '2026-03-01T12:15:30+02:00')")
        db.script(f"INSERT INTO {x} (contributor_id, domain, language, expertise, is_active, last_updated_at, "
                  "created_at) VALUES ('d', 'm', 'en', 1, 7, '2026-03-01 10:15:30', 'soon')")
    else:
        db.script(f"INSERT INTO {c} (contributor_id, domain, language, subject, balance, last_updated_at, created_at) "
                  "VALUES ('d', 'm', 'en', 's', 4, '2026-03-01 10:15:30.250+00', '2026-03-01T12:15:30+02:00')")
        db.script(f"INSERT INTO {x} (contributor_id, domain, language, expertise, is_active, last_updated_at) "
                  "VALUES ('d', 'm', 'en', 1, TRUE, '2026-03-01 10:15:30+00')")
    row = json.loads(e.quarnnode_get_credits_ledger("d", "m", "en", "s"))
    assert row == {"contributor_id": "d", "domain": "m", "language": "en", "subject": "s", "balance": 4.0,
                   "last_update_contribution": None, "last_updated_at": "2026-03-01T10:15:30.250Z",
                   "created_at": "2026-03-01T10:15:30Z"}
    if db.sqlite:
        # is_active: any non-zero value is true; an unreadable stored time fails the read.
        with pytest.raises(q.Transient, match="^backend: datetime parse: .* \\(raw=soon\\)$"):
            e.quarnnode_get_expertise_ledger("d", "m", "en")
    else:
        row = json.loads(e.quarnnode_get_expertise_ledger("d", "m", "en"))
        assert (row["is_active"], row["last_update_contribution"]) == (True, None)
