"""The static verification-coordination methods: no engine needed, before construction, after
close() and in a forked child alike."""
import os

import pytest
import quarn_dizoziz as q

CONSTANTS = ('{"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],'
             '"revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300}')


def ballot(weight, at, digest):
    return f'{{"quorum_weight":{weight},"signed_timestamp":"{at}","canonical_bytes_hash":"{digest}"}}'


def exercise(owner):
    """Every static method once; returns what differs from the expected answers."""
    wrong = []
    if owner.verify_coord_constants_json() != CONSTANTS:
        wrong.append("constants")
    if owner.verify_coord_check_observed_region("apac") is not None:
        wrong.append("region")
    if owner.verify_coord_compare_for_merge(ballot(3, "2020-01-01T00:00:00Z", "f"),
                                           ballot(2, "2030-01-01T00:00:00Z", "0")) != -1:
        wrong.append("compare")
    return wrong


def test_constants_are_fixed():
    assert q.Engine.verify_coord_constants_json() == CONSTANTS
    assert q.Engine.verify_coord_constants_json() is not None and exercise(q.Engine) == []


@pytest.mark.parametrize("region", ["us", "eu", "apac"])
def test_regions_admitted(region):
    assert q.Engine.verify_coord_check_observed_region(region) is None
    assert q.Engine.verify_coord_check_observed_region(observed_region=region) is None


@pytest.mark.parametrize("region", ["US", "Eu", "APAC", " us", "eu ", "", "asia", "us\0"])
def test_regions_refused(region):
    with pytest.raises(ValueError) as info:
        q.Engine.verify_coord_check_observed_region(region)
    assert str(info.value) == "federation_region_rejected"


@pytest.mark.parametrize("a, b, expected", [
    (ballot(1, "2026-01-01T00:00:00Z", "a"), ballot(1, "2026-01-01T00:00:00Z", "a"), 0),
    (ballot(3, "2020-01-01T00:00:00Z", "ff"), ballot(2, "2030-01-01T00:00:00Z", "00"), -1),
    (ballot(1, "2026-01-01T00:00:00.000001Z", "b"), ballot(1, "2026-01-01T00:00:00Z", "a"), -1),
    (ballot(1, "2026-01-01T02:00:00+02:00", "a"), ballot(1, "2026-01-01T00:00:00Z", "a"), 0),
    # Under a microsecond apart the hash tier decides.
    (ballot(1, "2026-01-01T00:00:00.000000001Z", "b"), ballot(1, "2026-01-01T00:00:00Z", "a"), 1),
    (ballot(1, "2026-01-01T00:00:00Z", "ABC"), ballot(1, "2026-01-01T00:00:00Z", "abc"), -1),
    (ballot(1, "2026-01-01T00:00:00Z", "ab"), ballot(1, "2026-01-01T00:00:00Z", "abc"), -1),
    ('[0,"2026-01-01T00:00:00Z","not hex"]', ballot(200, "2026-01-01T00:00:00Z", "a"), 1),
    ('{"x":1,"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"a"}',
     '[1,"2026-01-01T00:00:00Z","a"]', 0),
])
def test_merge_order(a, b, expected):
    assert q.Engine.verify_coord_compare_for_merge(a, b) == expected
    assert q.Engine.verify_coord_compare_for_merge(a_json=b, b_json=a) == -expected


@pytest.mark.parametrize("bad", [
    ballot(256, "2026-01-01T00:00:00Z", "a"),
    ballot(-1, "2026-01-01T00:00:00Z", "a"),
    ballot(1, "not a time", "a"),
    '{"quorum_weight":1,"signed_timestamp":"2026-01-01T00:00:00Z"}',
    '[1,"2026-01-01T00:00:00Z"]',
    '[1,"2026-01-01T00:00:00Z","a"] x',
    "",
])
def test_ballot_refusals_name_the_argument(bad):
    good = ballot(1, "2026-01-01T00:00:00Z", "a")
    with pytest.raises(ValueError) as info:
        q.Engine.verify_coord_compare_for_merge(bad, bad)
    assert str(info.value).startswith("a_json decode: ")
    with pytest.raises(ValueError) as info:
        q.Engine.verify_coord_compare_for_merge(good, bad)
    assert str(info.value).startswith("b_json decode: ")


def test_short_array_names_the_ballot():
    with pytest.raises(ValueError) as info:
        q.Engine.verify_coord_compare_for_merge('[1,"2026-01-01T00:00:00Z"]', "[]")
    assert "expected struct WireBallot with 3 elements" in str(info.value)


def test_argument_errors():
    with pytest.raises(TypeError):
        q.Engine.verify_coord_check_observed_region(None)
    with pytest.raises(TypeError):
        q.Engine.verify_coord_compare_for_merge("{}")
    with pytest.raises(TypeError):
        q.Engine.verify_coord_constants_json(1)


def test_without_an_open_engine(backend_dsn):
    assert exercise(q.Engine) == []  # before any construction
    e = q.Engine(backend_dsn, "coord")
    assert exercise(e) == []
    e.close()
    assert exercise(e) == []
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if exercise(e) == [] and exercise(q.Engine) == [] else 2
        except BaseException:  # noqa: BLE001
            code = 3
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_forked_child_of_an_open_engine(backend_dsn):
    e = q.Engine(backend_dsn, "coord")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with pytest.raises(q.EngineUsedAcrossFork):
                e.lookup_public_key("x")
            code = 0 if exercise(e) == [] else 2
        except BaseException:  # noqa: BLE001
            code = 3
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert exercise(e) == []
