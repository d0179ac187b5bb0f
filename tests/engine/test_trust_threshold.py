"""set_trust_threshold from Python: accepted numbers, refused arguments, and the usability guard.
The stored value and its clamp are checked in C++ (tests/engine/test_trust_threshold.cpp)."""
import math

import pytest
import quarn_dizoziz as q


class AsFloat:
    def __float__(self):
        return 0.25


class AsIndex:
    def __index__(self):
        return 1


@pytest.mark.parametrize("value", [0.5, 1.5, -0.25, -1.0, math.inf, -math.inf, 1, True, -0.0, AsFloat(), AsIndex()])
def test_accepted_values(value):
    e = q.Engine("sqlite::memory:", "k")
    assert e.set_trust_threshold(value) is None
    assert e.set_trust_threshold(threshold=value) is None


@pytest.mark.parametrize("value", ["0.5", None, b"1", object()])
def test_unconvertible_values(value):
    e = q.Engine("sqlite::memory:", "k")
    with pytest.raises(TypeError) as info:
        e.set_trust_threshold(value)
    assert info.value.__notes__ == ["while processing 'threshold'"]


def test_nan_is_refused():
    e = q.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as info:
        e.set_trust_threshold(math.nan)
    assert "threshold" in str(info.value)


def test_missing_argument_and_closed_engine():
    e = q.Engine("sqlite::memory:", "k")
    with pytest.raises(TypeError):
        e.set_trust_threshold()
    e.close()
    with pytest.raises(q.EngineClosed):
        e.set_trust_threshold(0.5)
