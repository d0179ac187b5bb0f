"""Organizations, memberships and partner records through the Engine, on both backends: the readers'
texts, admission (skew, payment prefixes, signed fields, signatures, authority chains, quorum,
revision), the histories, the paged listings and the overlapping-admission race."""
import datetime as dt
import json
import re
import threading

import pytest
import quarn_dizoziz as q

from organization_support import (Classical, Hybrid, iso, membership, now, open_engine, organization, partner,
                                  signed_partner, unique)


@pytest.fixture
def eng(backend_dsn, tmp_path):
    e = open_engine(backend_dsn, tmp_path)
    yield e
    e.close()


@pytest.fixture
def own_eng(fresh_db, tmp_path):
    """An engine on a database of its own, for listings across all rows."""
    e = open_engine(fresh_db.dsn, tmp_path)
    yield e
    e.close()


@pytest.fixture
def root(eng):
    return Hybrid(eng, unique("root"))


def put_org(eng, record, directory, roots):
    return eng.put_organization(json.dumps({"organization": record}), json.dumps(directory), json.dumps(roots))


def put_member(eng, record, directory, roots):
    return eng.put_org_membership(json.dumps({"org_membership": record}), json.dumps(directory), json.dumps(roots))


def refused(kind):
    exc = RuntimeError if kind == "federation_backend" else ValueError
    return pytest.raises(exc, match=f"^{kind}$")


# ---- readers ---------------------------------------------------------------------------------------

ORG = {"attestation_id": "a", "org_id": "o", "name": "n", "org_type": "t", "status": "s",
       "asserted_at": "2025-03-01T10:00:00Z", "attesting_key_id": "k", "signed_envelope": {},
       "ed25519_signature_base64": "x"}


def org_text(**change):
    r = {k: v for k, v in ORG.items() if k not in change or change[k] is not ...}
    r.update({k: v for k, v in change.items() if v is not ...})
    return json.dumps({"organization": r})


ORG_ARRAY = ["a", "o", "n", "t", None, None, "s", "2025-03-01T10:00:00Z", None, "k", {}, "x"]

SIGNED_ORG_CASES = {
    "empty_object": ("{}", "missing field `organization`"),
    "empty_array": ("[]", "invalid length 0, expected struct SignedOrganization with 1 element"),
    "not_object": ("5", "invalid type: integer `5`, expected struct SignedOrganization"),
    "trailing": (org_text() + " x", "trailing characters"),
    "two_missing": (org_text(org_id=..., status=...), "missing field `org_id`"),
    "duplicate": (org_text()[:-2] + ',"name":"n"}}', "duplicate field `name`"),
    "null_hash": (org_text(dizoziz_row_hash=None), "invalid type: null, expected a string"),
    "missing_envelope": (org_text(signed_envelope=...), "missing field `signed_envelope`"),
    "eleven_values": (json.dumps([ORG_ARRAY[:11]]), "invalid length 11, expected struct Organization with 15 elements"),
    "five_values": (json.dumps([ORG_ARRAY[:5]]), "invalid length 6, expected struct Organization with 15 elements"),
    "sixteen_values": (json.dumps([ORG_ARRAY + [None, None, "", 1]]), "trailing characters"),
    "no_offset": (org_text(asserted_at="2025-03-01T10:00:00"), "premature end of input"),
    "feb_30": (org_text(asserted_at="2025-02-30T10:00:00Z"), "no possible date and time matching input"),
    "hour_24": (org_text(asserted_at="2025-03-01T24:00:00Z"), "input is out of range"),
    "five_digit_year": (org_text(asserted_at="12025-03-01T10:00:00Z"), "input contains invalid characters"),
    "after_offset": (org_text(asserted_at="2025-03-01T10:00:00Z x"), "trailing input"),
    "offset_24h": (org_text(asserted_at="2025-03-01T10:00:00+24:00"), "input is out of range"),
    "past_9999": (org_text(asserted_at="+10000-01-01T00:00:00Z"), "input is out of range"),
    "time_not_string": (org_text(asserted_at=5), "invalid type: integer `5`, expected an RFC 3339 formatted date"),
    "deep": (org_text(signed_envelope=json.loads("[" * 126 + "]" * 126)), "recursion limit exceeded"),
}


@pytest.mark.parametrize("case", SIGNED_ORG_CASES)
def test_signed_organization_reader_texts(eng, case):
    text, reason = SIGNED_ORG_CASES[case]
    with pytest.raises(ValueError, match="^" + re.escape("SignedOrganization JSON decode: " + reason)):
        eng.put_organization(text, "[]", "[]")


ARGUMENT_CASES = {
    "membership_empty": ("put_org_membership", ["{}", "[]", "[]"],
                         "SignedOrgMembership JSON decode: missing field `org_membership`"),
    "directory_object": ("put_organization", [org_text(), "{}", "[]"],
                         "key_directory JSON decode: invalid type: map, expected a sequence"),
    "directory_role": ("put_organization",
                       [org_text(), '[{"member_id":"m","ed25519_public_key_base64":"k","role":"steward"}]', "[]"],
                       "key_directory JSON decode: unknown variant `steward`, expected `founder` or `member`"),
    "directory_short": ("put_organization", [org_text(), '[["m"]]', "[]"],
                        "key_directory JSON decode: invalid length 1, expected struct ThresholdMember with 4 elements"),
    "directory_trailing": ("put_organization", [org_text(), "[] x", "[]"], "key_directory JSON decode: trailing"),
    "roots_number": ("put_organization", [org_text(), "[]", "[1]"],
                     "root_stewards JSON decode: invalid type: integer `1`, expected a string"),
    "partner_no_threshold": ("put_partner_record", ['{"partner_record":[],"steward_signatures":[]}', "[]"],
                             "SignedPartnerRecord JSON decode: invalid length 0, expected struct PartnerRecord"),
    "roster_object": ("put_partner_record", ['{"partner_record":1}', "{}"],
                      "SignedPartnerRecord JSON decode: invalid type: integer `1`, expected struct PartnerRecord"),
}


@pytest.mark.parametrize("case", ARGUMENT_CASES)
def test_argument_reader_texts(eng, case):
    method, args, text = ARGUMENT_CASES[case]
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        getattr(eng, method)(*args)


PARTNER_FIELD_CASES = {
    "supervisor_number": ({"requires_supervisor": 1}, "invalid type: integer `1`, expected a boolean"),
    "limit_too_big": ({"deployment_limit": 4294967296}, "invalid value: integer `4294967296`, expected u32"),
    "limit_negative": ({"deployment_limit": -1}, "invalid value: integer `-1`, expected u32"),
    "limit_float": ({"deployment_limit": 5.0}, "invalid type: floating point `5.0`, expected u32"),
    "status_null": ({"status": None}, "invalid type: null, expected a string"),
}


@pytest.mark.parametrize("case", PARTNER_FIELD_CASES)
def test_partner_record_reader_texts(eng, case):
    change, reason = PARTNER_FIELD_CASES[case]
    text = json.dumps({"partner_record": partner("l", **change), "steward_signatures": [], "threshold": 1})
    with pytest.raises(ValueError, match="^" + re.escape("SignedPartnerRecord JSON decode: " + reason)):
        eng.put_partner_record(text, "[]")
    # A negative threshold and a missing one are refused by name.
    body = json.loads(text)
    body["partner_record"].update({k: partner("l")[k] for k in change})
    for threshold, reason in [(-1, "invalid value: integer `-1`, expected u64"), (..., "missing field `threshold`")]:
        if threshold is ...:
            body.pop("threshold")
        else:
            body["threshold"] = threshold
        with pytest.raises(ValueError, match="^" + re.escape("SignedPartnerRecord JSON decode: " + reason)):
            eng.put_partner_record(json.dumps(body), "[]")


def test_closed_engine_before_arguments(backend_dsn, tmp_path):
    e = open_engine(backend_dsn, tmp_path)
    e.close()
    with pytest.raises(q.EngineClosed):
        e.put_organization("{", "{", "{")
    with pytest.raises(q.EngineClosed):
        e.list_organizations_since("nonsense", 1)
    with pytest.raises(TypeError):
        e.list_partner_records_for(5)


# ---- organization admission ----------------------------------------------------------------------

LENIENT_TIMES = {
    "2025-03-01 10:00:00+02:00": "2025-03-01T08:00:00Z",
    "2025-3-1T10:0:0Z": "2025-03-01T10:00:00Z",
    "2025-03-01t10:00:00.5utc": "2025-03-01T10:00:00.500Z",
    "2025-03-01T10:00:00+0530": "2025-03-01T04:30:00Z",
    " 2025 - 03 - 01T10 : 00 : 00.1234567 Z ": "2025-03-01T10:00:00.123456Z",
    "+02025-03-01T10:00:00\u221201:00": "2025-03-01T11:00:00Z",
}


def test_root_steward_admits_and_lists_in_writer_form(eng, root):
    org_id = unique("o")
    directory = [root.entry()]
    for i, (given, written) in enumerate(LENIENT_TIMES.items()):
        r = organization(org_id, root, attestation_id=f"{org_id}-{i}", valid_until=given, dizoziz_row_hash="bogus",
                         org_type="a sentence with spaces")
        assert put_org(eng, r, directory, [root.id]) is None
    listed = json.loads(eng.list_organizations_for(org_id))
    assert [r["attestation_id"] for r in listed] == [f"{org_id}-{i}" for i in range(len(LENIENT_TIMES))]
    assert [r["valid_until"] for r in listed] == list(LENIENT_TIMES.values())
    first = listed[0]
    assert list(first) == ["attestation_id", "org_id", "name", "org_type", "status", "asserted_at", "valid_until",
                           "attesting_key_id", "signed_envelope", "ed25519_signature_base64",
                           "mldsa65_signature_base64", "dizoziz_row_hash"]
    assert re.fullmatch("[0-9a-f]{64}", first["dizoziz_row_hash"])
    assert first["org_type"] == "a sentence with spaces"
    text = eng.list_organizations_for(org_id)
    assert " " not in text.replace("a sentence with spaces", "") and text == eng.list_organizations_for(org_id)
    assert eng.list_organizations_for(org_id.upper()) == "[]" and eng.list_organizations_for("") == "[]"
    # The same attestation_id again, even with other content, leaves the first row.
    again = organization(org_id, root, attestation_id=f"{org_id}-0", name="Other")
    assert put_org(eng, again, directory, [root.id]) is None
    assert json.loads(eng.list_organizations_for(org_id))[0]["name"] == "Acme"


def test_histories_keep_bytes_and_bytewise_order(eng, root):
    org_id = unique("o")
    directory = [root.entry()]
    for suffix in ["a", "B", "_"]:
        record = with_envelope(organization(org_id, root, attestation_id=f"{org_id}-{suffix}"), root, amount=1.5,
                               b=1, a=None)
        # The signature covers the canonical number 1.5; the envelope keeps the text 1.50 as written.
        text = json.dumps({"organization": record}).replace('"amount": 1.5', '"amount": 1.50')
        assert eng.put_organization(text, json.dumps(directory), json.dumps([root.id])) is None
    text = eng.list_organizations_for(org_id)
    assert [r["attestation_id"] for r in json.loads(text)] == [f"{org_id}-B", f"{org_id}-_", f"{org_id}-a"]
    assert text.count('"signed_envelope":{"a":null,"amount":1.50,"asserted_at":') == 3


def with_envelope(record, signer, **members):
    """The record with members added to its envelope, signed again."""
    envelope = dict(record["signed_envelope"], **members)
    return organization(record["org_id"], signer, asserted_at=record["asserted_at"], signed_envelope=envelope,
                        attestation_id=record["attestation_id"])


def test_organization_refusals(eng, root):
    org_id = unique("o")
    directory = [root.entry()]
    stranger = Hybrid(eng, unique("stranger"))
    cases = {
        "skew": (organization(org_id, root, asserted_at=iso(now() + dt.timedelta(minutes=10))),
                 directory, "federation_clock_skew_violation"),
        "payment_member_name": (with_envelope(organization(org_id, root), root, billing={"ch_1": "x"}), directory,
                                "federation_payment_processor_identifier"),
        "payment_value": (with_envelope(organization(org_id, root), root, customer="cus_9"), directory,
                          "federation_payment_processor_identifier"),
        "not_in_directory": (organization(org_id, root), [], "federation_signature_invalid"),
        "no_authority": (organization(org_id, stranger), directory + [stranger.entry()],
                         "federation_operational_authority"),
        "bad_signature": (dict(organization(org_id, root), ed25519_signature_base64="AAAA"), directory,
                          "federation_signature_invalid"),
        "pq_half_without_key": (organization(org_id, root), [dict(root.entry(), mldsa65_public_key_base64=None)],
                                "federation_signature_invalid"),
        "field_differs": (dict(organization(org_id, root), name="Forged"), directory, "federation_signature_invalid"),
        "time_differs": (dict(organization(org_id, root), asserted_at="2020-01-01T00:00:00Z"), directory,
                         "federation_signature_invalid"),
        "nul": (dict(organization(org_id, root), status="a\u0000b"), directory, "federation_invalid_argument"),
    }
    for name, (record, keys, kind) in cases.items():
        with refused(kind):
            put_org(eng, record, keys, [root.id])
    assert eng.list_organizations_for(org_id) == "[]"
    # 290 seconds ahead passes; so do the bare prefix, a record without its ML-DSA-65 half and a year long past.
    edge = with_envelope(organization(org_id, root, asserted_at=iso(now() + dt.timedelta(seconds=290))), root,
                         tag="cus_", amount=12)
    assert put_org(eng, edge, directory, [root.id]) is None
    assert put_org(eng, organization(org_id, root, pq=False), directory, [root.id]) is None
    assert put_org(eng, organization(org_id, root, asserted_at="1999-01-01T00:00:00Z"), directory, [root.id]) is None
    assert len(json.loads(eng.list_organizations_for(org_id))) == 3


# ---- memberships and authority chains ------------------------------------------------------------


def admits(eng, actor, org_id, directory, roots):
    try:
        put_org(eng, organization(org_id, actor), directory, roots)
        return True
    except ValueError as e:
        assert str(e) == "federation_operational_authority"
        return False


def test_grant_chains(eng, root):
    org_id = unique("o")
    user = Classical(unique("user"))
    k1 = Hybrid(eng, unique("k1"))
    directory = [root.entry(), user.entry(), k1.entry()]
    roots = [root.id]
    assert not admits(eng, user, org_id, directory, roots)  # NoQualifyingGrant
    # A grant by the root steward without its ML-DSA-65 half is admitted but anchors nothing.
    assert put_member(eng, membership(org_id, user.id, root, pq=False), directory, roots) is None
    assert not admits(eng, user, org_id, directory, roots)
    # The hybrid grant makes the user an org admin.
    grant = membership(org_id, user.id, root)
    put_member(eng, grant, directory, roots)
    assert admits(eng, user, org_id, directory, roots)
    # Another organization is judged on its own grants.
    assert not admits(eng, user, unique("other"), directory, roots)
    # A later deactivation about the same user replaces the grant; replaying the grant restores nothing.
    put_member(eng, membership(org_id, user.id, root, status="deactivated"), directory, roots)
    assert not admits(eng, user, org_id, directory, roots)
    put_member(eng, dict(grant, attestation_id="zzz-" + unique("replay")), directory, roots)
    assert not admits(eng, user, org_id, directory, roots)
    # A two-link chain: k1 granted by the root steward, a second user granted by k1.
    second = Classical(unique("second"))
    directory.append(second.entry())
    put_member(eng, membership(org_id, k1.id, root), directory, roots)
    put_member(eng, membership(org_id, second.id, k1), directory, roots)
    assert admits(eng, second, org_id, directory, roots)
    # Without the root steward in the key directory the chain no longer anchors.
    assert not admits(eng, second, org_id, [e for e in directory if e["member_id"] != root.id] + [], roots)


def test_membership_in_force_comes_from_the_envelope(eng, root):
    org_id = unique("o")
    user = Classical(unique("user"))
    directory = [root.entry(), user.entry()]
    past = iso(now() - dt.timedelta(days=1))
    future = iso(now() + dt.timedelta(days=1))
    cases = {
        "in_force": ({}, {}, "active", True),
        "valid_until_ahead": ({"valid_until": future}, {"valid_until": future}, "active", True),
        "valid_until_passed": ({"valid_until": past}, {"valid_until": past}, "active", False),
        "withdrawn": ({"withdrawn_at": past}, {"withdrawn_at": past}, "active", False),
        "status_case": ({}, {}, "Active", False),
        "not_org_admin": ({"role": "key_manager"}, {"role": "key_manager"}, "active", False),
    }
    for name, (envelope, fields, status, expected) in cases.items():
        org = f"{org_id}-{name}"
        put_member(eng, membership(org, user.id, root, status=status, envelope=envelope, **fields), directory,
                   [root.id])
        assert admits(eng, user, org, directory, [root.id]) is expected, name
    # The row's own columns must say what the signed envelope says.
    forged = membership(org_id, user.id, root)
    forged["role"] = "viewer"
    with refused("federation_signature_invalid"):
        put_member(eng, forged, directory, [root.id])
    # A membership cannot authorize itself.
    selfie = Hybrid(eng, unique("self"))
    with refused("federation_operational_authority"):
        put_member(eng, membership(org_id, selfie.id, selfie), directory + [selfie.entry()], [root.id])


# ---- partner records -----------------------------------------------------------------------------


def test_partner_record_admission_and_listings(own_eng):
    eng = own_eng
    founder = Hybrid(eng, unique("f"))
    roster = json.dumps([founder.entry("founder"), Classical("m").entry("member")])
    lic = unique("lic")
    r1 = partner(lic, revision=3, dizoziz_row_hash="bogus")
    assert eng.put_partner_record(signed_partner(r1, [founder]), roster) is None
    listed = json.loads(eng.list_partner_records_for(lic))
    assert len(listed) == 1 and listed[0]["revision"] == 3 and len(listed[0]["dizoziz_row_hash"]) == 64
    assert "steward_signatures" not in listed[0] and "withdrawn_at" not in listed[0]
    # The stored record again, and a lower or equal revision, are rollbacks; a higher one is stored.
    for record, kind in [(r1, "federation_partner_record_rollback"),
                         (partner(lic, revision=3), "federation_partner_record_rollback"),
                         (partner(lic, revision=2), "federation_partner_record_rollback")]:
        with refused(kind):
            eng.put_partner_record(signed_partner(record, [founder]), roster)
    r2 = partner(lic, revision=4)
    assert eng.put_partner_record(signed_partner(r2, [founder]), roster) is None
    # The signed listing carries the signatures and threshold, in this member order.
    signed = json.loads(eng.list_signed_partner_records_since(None, 100))
    mine = [s for s in signed if s["partner_record"]["license_id"] == lic]
    assert [list(s) for s in mine] == [["partner_record", "steward_signatures", "threshold"]] * 2
    assert mine[0]["threshold"] == 1 and mine[0]["steward_signatures"][0]["member_id"] == founder.id
    assert list(mine[0]["steward_signatures"][0]) == ["member_id", "ed25519_signature_base64",
                                                      "mldsa65_signature_base64"]


def test_partner_record_refusals(eng):
    founder = Hybrid(eng, unique("f"))
    roster = [founder.entry("founder")]
    lic = unique("lic")
    cases = {
        "unsorted": (partner(lic, envelope={"capabilities_granted": ["b", "a"]}), [founder], 1, True, roster,
                     "federation_set_semantics_unsorted"),
        "threshold_zero": (partner(lic), [founder], 0, True, roster, "federation_operational_authority"),
        "threshold_above_founders": (partner(lic), [founder], 2, True, roster, "federation_operational_authority"),
        "classical_half_only": (partner(lic), [founder], 1, False, roster, "federation_operational_authority"),
        "member_role": (partner(lic), [founder], 1, True, [founder.entry("member")],
                        "federation_operational_authority"),
        "revision_differs": (dict(partner(lic, revision=1), revision=18446744073709551615), [founder], 1, True, roster,
                             "federation_signature_invalid"),
        "skew": (partner(lic, asserted_at=iso(now() + dt.timedelta(minutes=6))), [founder], 1, True, roster,
                 "federation_clock_skew_violation"),
        "payment_key": (partner(lic, envelope={"x": {"ch_1": 1}}), [founder], 1, True, roster,
                        "federation_payment_processor_identifier"),
        "nul": (partner(lic, envelope={"n": "\u0000"}), [founder], 1, True, roster, "federation_invalid_argument"),
    }
    for name, (record, signers, threshold, pq, keys, kind) in cases.items():
        with refused(kind):
            eng.put_partner_record(signed_partner(record, signers, threshold, pq), json.dumps(keys))
    assert eng.list_partner_records_for(lic) == "[]"
    # Unsorted arrays nested below the top level, and arrays holding a non-string, are passed over.
    ok = partner(lic, revision=0, envelope={"geographic_restrictions": ["b", 1, "a"], "n": {"capabilities_denied": ["z", "a"]}})
    assert eng.put_partner_record(signed_partner(ok, [founder]), json.dumps(roster)) is None


QUORUM = ("operational-data authority not established: partner_record quorum: Integrity check error: "
          "partner_record steward quorum not met: ")


@pytest.mark.parametrize("envelope, threshold, pq, logged", [
    ({"capabilities_granted": ["b", "a"]}, 1, True,
     "partner_record set-semantics array not sorted: Integrity check error: set-semantics array "
     "`capabilities_granted` is not lexicographically sorted (\u00a70.9.2.1 rule 1) \u2014 multi-signer JCS bytes "
     "would diverge"),
    (None, 0, True, QUORUM + "threshold of 0 is never accepted"),
    (None, 2, True, QUORUM + "threshold 2 exceeds the trusted-member-set size 1"),
    (None, 1, False, QUORUM + "insufficient distinct valid signatures: 0 < threshold 1"),
])
def test_partner_record_refusals_log_the_library_text(eng, engine_log_records, envelope, threshold, pq, logged):
    founder = Hybrid(eng, unique("f"))
    record = partner(unique("lic"), **({"envelope": envelope} if envelope else {}))
    with pytest.raises(ValueError):
        eng.put_partner_record(signed_partner(record, [founder], threshold, pq),
                               json.dumps([founder.entry("founder")]))
    assert [r.fields["error"] for r in engine_log_records if r.event_message == "federation error"] == [logged]


def test_overlapping_admissions_of_one_licence(eng):
    founder = Hybrid(eng, unique("f"))
    roster = json.dumps([founder.entry("founder")])
    lic = unique("lic")
    texts = [signed_partner(partner(lic, revision=7), [founder]) for _ in range(2)]
    outcomes = []
    barrier = threading.Barrier(2)

    def admit(text):
        barrier.wait()
        try:
            eng.put_partner_record(text, roster)
            outcomes.append("stored")
        except ValueError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=admit, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["federation_partner_record_rollback", "stored"]
    assert len(json.loads(eng.list_partner_records_for(lic))) == 1


# ---- paged listings --------------------------------------------------------------------------------


def test_since_pages_never_end_inside_a_run(own_eng):
    eng = own_eng
    root = Hybrid(eng, unique("root"))
    org_id = unique("o")
    directory = [root.entry()]
    times = ["2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z", "2024-01-01T00:00:01Z", "2024-01-01T00:00:01Z",
             "2024-01-01T00:00:02.5Z"]
    ids = [f"{org_id}-{c}" for c in "aedcb"]
    for aid, at in zip(ids, times):
        put_org(eng, organization(org_id, root, asserted_at=at, attestation_id=aid), directory, [root.id])
    for member_root, user in [(root, unique("u1")), (root, unique("u2"))]:
        put_member(eng, membership(org_id, user, member_root, asserted_at="2024-01-01T00:00:01Z"), directory,
                   [root.id])

    def page(since, limit, method="list_organizations_since"):
        return [r["attestation_id"] for r in json.loads(getattr(eng, method)(since, limit))]

    assert page(None, 100) == page("", 100) == [ids[0], ids[3], ids[2], ids[1], ids[4]]
    # limit 2 ends inside the run at 00:00:01: the page goes on to the run's end.
    assert page(None, 2) == [ids[0], ids[3], ids[2], ids[1]]
    assert page("2024-01-01T00:00:01Z", 1) == [ids[4]]
    assert page("2024-01-01T00:00:00Z", 0) == []
    for since in ["2024-01-01T01:00:00+01:00", "2024-01-01t00:00:00z", "2024-01-01 00:00:00Z",
                  "2024-01-01T00:00:00.0000001Z"]:
        assert page(since, 100) == [ids[3], ids[2], ids[1], ids[4]], since
    assert page("2024-01-01T00:00:02.500001Z", 100) == []
    assert len(page(None, 1, "list_org_memberships_since")) == 2
    # The cursor taken from a listed record's own text moves past it.
    last = json.loads(eng.list_organizations_since(None, 1))[-1]["asserted_at"]
    assert page(last, 1) == [ids[3], ids[2], ids[1]]


# Rows in every stored form the membership page copies or must decode: optional columns absent and
# present, envelopes in the writer's form, with white space, keys out of order, escapes and number
# literals, and times in another stored form. (attestation id, asserted_at offset seconds, envelope,
# valid_until, mldsa65 signature, withdrawn_at)
MEMBERSHIP_ROW_FORMS = [
    ("m1", 1, '{"n":1}', None, None, None),
    ("m2", 2, '{ "b" : [1, 2.50, 1e3, -0], "a" : "\\u00e9\\n" }', 5, "pq", 7),
    ("m3", 3, '{"a":{"y":null,"x":true},"z":"\\u0041"}', None, "pq", None),
    ("m4", 3, '[]', 9, None, 9),
    ("m5", 4, '"text"', None, None, None),
    # An empty signature is a present member, not an absent one.
    ("m6", 5, '{}', None, "", None),
]


def insert_membership_rows(db, org_id, forms, other_time_form=False):
    table = db.table("federation_org_memberships")
    base = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

    def at(seconds):
        if seconds is None:
            return None
        t = base + dt.timedelta(seconds=seconds, microseconds=250)
        if db.kind == "postgres":
            return t.isoformat()
        # The store writes "+00:00"; a row written by another hand may carry "Z".
        return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + ("Z" if other_time_form else "+00:00")

    for aid, seconds, envelope, valid, pq, withdrawn in forms:
        values = [f"{org_id}-{aid}", "u", org_id, "viewer", "active", at(seconds), at(valid), "k", envelope, "sig",
                  pq, at(withdrawn), "h"]
        literals = ", ".join("NULL" if v is None else "'" + v.replace("'", "''") + "'" for v in values)
        db.sql(f"INSERT INTO {table} (attestation_id, user_id, org_id, role, status, asserted_at, valid_until, "
               f"attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
               f"withdrawn_at, dizoziz_row_hash) VALUES ({literals})")


@pytest.mark.parametrize("other_time_form", [False, True])
def test_membership_page_text_equals_the_decoded_records(fresh_db, own_eng, other_time_form):
    """The since page writes its JSON straight from the rows; the history decodes records first and
    writes them. Both give the same bytes for every stored form, and a page extended to the end of
    its run holds the same rows."""
    if other_time_form and fresh_db.kind == "postgres":
        pytest.skip("PostgreSQL stores instants, not texts")
    org_id = unique("o")
    insert_membership_rows(fresh_db, org_id, MEMBERSHIP_ROW_FORMS, other_time_form)
    history = own_eng.list_org_memberships_for(org_id)
    assert len(json.loads(history)) == len(MEMBERSHIP_ROW_FORMS)
    assert own_eng.list_org_memberships_since(None, 100) == history
    # Three rows end inside the run of m3 and m4: the page goes on to m4.
    if other_time_form:
        return  # the run's statement compares stored texts: only the store's own form forms a run
    objects = json.loads(history)
    assert json.loads(own_eng.list_org_memberships_since(None, 3)) == objects[:4]
    assert json.loads(own_eng.list_org_memberships_since("2024-01-01T00:00:03.00025Z", 100)) == objects[4:]
    # Every cut, byte for byte: the first `limit` rows and the rest of the last one's run, whether the
    # row after the cut shares its time (m3 | m4), is later, or there is none.
    items = array_items(history)
    for limit, rows in [(1, 1), (2, 2), (3, 4), (4, 4), (5, 5), (6, 6), (7, 6)]:
        assert own_eng.list_org_memberships_since(None, limit) == "[" + ",".join(items[:rows]) + "]", limit


def array_items(text):
    """The texts of a JSON array's items, as they stand in `text`."""
    decoder, items, at = json.JSONDecoder(), [], 1
    while text[at] != "]":
        _, end = decoder.raw_decode(text, at)
        items.append(text[at:end])
        at = end + (text[end] == ",")
    return items


# Stored time texts: the page copies the ones in the form the store writes and reads the others as
# the decoder does (fraction digits written again, offsets, leap seconds).
@pytest.mark.parametrize("stored", ["2024-01-01T00:00:01.120000+00:00", "2024-01-01T00:00:01.000+00:00",
                                    "2024-01-01T00:00:01.123456789+00:00", "2024-01-01T02:00:01+02:00",
                                    "2024-01-01T00:00:01-00:00",
                                    "2016-12-31T23:59:60+00:00", "2024-01-01 00:00:01", "2024-01-01T00:00:01.5Z"])
def test_membership_page_writes_each_stored_time_as_the_decoder_reads_it(fresh_db, own_eng, stored):
    if fresh_db.kind == "postgres":
        pytest.skip("PostgreSQL stores instants, not texts")
    org_id = unique("o")
    insert_membership_rows(fresh_db, org_id, MEMBERSHIP_ROW_FORMS[:2])
    fresh_db.sql(f"UPDATE {fresh_db.table('federation_org_memberships')} SET valid_until = $1, withdrawn_at = $1 "
                 "WHERE org_id = $2", stored, org_id)
    history = own_eng.list_org_memberships_for(org_id)
    assert own_eng.list_org_memberships_since(None, 100) == history


@pytest.mark.parametrize("column,value", [("signed_envelope", '{"a":'), ("asserted_at", "not a time")])
def test_membership_page_refuses_a_row_as_the_decoder_does(fresh_db, own_eng, column, value):
    if column == "asserted_at" and fresh_db.kind == "postgres":
        pytest.skip("a timestamptz column holds no unreadable text")
    if column == "signed_envelope" and fresh_db.kind == "postgres":
        pytest.skip("a json column refuses a text that does not parse")
    org_id = unique("o")
    insert_membership_rows(fresh_db, org_id, MEMBERSHIP_ROW_FORMS[:1])
    fresh_db.sql(f"UPDATE {fresh_db.table('federation_org_memberships')} SET {column} = $1 WHERE org_id = $2",
                 value, org_id)
    with pytest.raises(RuntimeError) as history:
        own_eng.list_org_memberships_for(org_id)
    with pytest.raises(RuntimeError) as page:
        own_eng.list_org_memberships_since(None, 100)
    assert str(page.value) == str(history.value)

SINCE_ERRORS = {
    "2024-01-01": "premature end of input",
    "2024-01-01T00:00:0": "premature end of input",
    "2024-01-01T00:00:00": "premature end of input",
    "2024-02-30T00:00:00Z": "input is out of range",
    "2024-01-01T24:00:00Z": "input is out of range",
    "2024-01-01X00:00:00Z": "input contains invalid characters",
    "2024-01-01T00:00:00Z ": "trailing input",
    "9999-12-31T23:00:00-02:00": "input is out of range",
}


@pytest.mark.parametrize("method", ["list_organizations_since", "list_org_memberships_since",
                                    "list_partner_records_since", "list_signed_partner_records_since"])
def test_since_argument_errors(eng, method):
    call = getattr(eng, method)
    for text, reason in SINCE_ERRORS.items():
        with pytest.raises(ValueError, match="^" + re.escape(f"since_rfc3339 parse: {reason}") + "$"):
            call(text, 1)
    for limit, exc in [(-1, OverflowError), (2 ** 32, OverflowError), ("1", TypeError), (1.5, TypeError)]:
        with pytest.raises(exc):
            call(None, limit)
    assert call(since_rfc3339="9999-01-01T00:00:00Z", limit=4294967295) == "[]"
    assert call("2024-01-01T00:00:60Z", 0) == "[]"
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        eng.list_organizations_for("a\u0000b")
