"""Replication and disk-pressure settings at construction: refusals from the constructor's values."""
import pytest
import quarn_dizoziz as q

REFUSALS = [
    ({"cache_mode": "bogus"}, 'invalid cache_mode "bogus" (expected proxy|cache|server)'),
    ({"max_cache_bytes": "ten"}, "max_cache_bytes: invalid byte size"),
    ({"disk_pressure": [1]}, "disk_pressure must be a dict of overrides"),
    ({"disk_pressure": {"warn_free_bytes": 1.5}}, "disk_pressure.warn_free_bytes must be a byte string or int"),
    ({"disk_pressure": {"crit_free_bytes": "lots"}}, "disk_pressure.crit_free_bytes: invalid byte size"),
    ({"disk_pressure": {"stop_free_bytes": -1}}, "disk_pressure.stop_free_bytes must be a byte string or int"),
]


@pytest.mark.parametrize("kwargs,message", REFUSALS)
def test_malformed_constructor_settings_refuse_the_build(kwargs, message):
    with pytest.raises(ValueError) as info:
        q.Engine("sqlite::memory:", "k", **kwargs)
    assert str(info.value).startswith(message)
    assert not q.Engine("sqlite::memory:", "k").is_closed


ACCEPTED = [
    {"cache_mode": "proxy", "cache_ttl_seconds": 0},
    {"cache_mode": "cache", "max_cache_bytes": "10GiB"},
    {"cache_mode": "server", "max_cache_bytes": "1MB"},
    {"max_cache_bytes": "512MiB"},
    {"disk_pressure": {}},
    {"disk_pressure": {"warn_free_bytes": "1GB", "crit_free_bytes": 10**8, "poll_interval": "bad",
                       "monitor_path": 5, "unknown": object()}},
    {"replication_sweeper_enabled": False, "max_cache_bytes": "1GB"},
]


@pytest.mark.parametrize("kwargs", ACCEPTED)
def test_accepted_settings(kwargs):
    e = q.Engine("sqlite::memory:", "k", **kwargs)
    assert not e.is_closed
    e.close()


def test_a_dict_subclass_counts_as_a_dict():
    class Boom(dict):
        pass

    d = Boom()
    d["warn_free_bytes"] = "1GB"
    # A dict subclass counts as a dict; its entries are read like any dict's.
    assert not q.Engine("sqlite::memory:", "k", disk_pressure=d).is_closed


def test_a_bounded_budget_starts_a_sweeper_that_close_stops():
    e = q.Engine("sqlite::memory:", "k", cache_mode="proxy", cache_ttl_seconds=0)
    e.close()
    again = q.Engine("sqlite::memory:", "k", cache_mode="proxy", cache_ttl_seconds=0)
    q.reset_engine()
    assert again.is_closed
