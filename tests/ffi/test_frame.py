"""The binding frame, seen through the probe module whose methods use the same frame."""
import threading

import pytest

import _quarn_frame_probe as probe_mod


@pytest.fixture
def p():
    return probe_mod.Probe()


BINDING_CASES = [
    # (method, args, kwargs, message)
    ("three", (1, 2), {}, "Probe.three() missing 1 required positional argument: 'c'"),
    ("three", (1,), {}, "Probe.three() missing 2 required positional arguments: 'b' and 'c'"),
    ("three", (), {}, "Probe.three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("three", (1, 2, 3, 4), {}, "Probe.three() takes 3 positional arguments but 4 were given"),
    ("defaults", (1, 2, 3, 4), {}, "Probe.defaults() takes from 1 to 3 positional arguments but 4 were given"),
    ("echo_opt", ("a", "b"), {}, "Probe.echo_opt() takes from 0 to 1 positional arguments but 2 were given"),
    ("echo_str", ("a", "b"), {}, "Probe.echo_str() takes 1 positional arguments but 2 were given"),
    ("three", (1, 2, 3), {"zz": 1}, "Probe.three() got an unexpected keyword argument 'zz'"),
    ("three", (1, 2), {"a": 1}, "Probe.three() got multiple values for argument 'a'"),
    ("defaults", (), {"b": 1}, "Probe.defaults() missing 1 required positional argument: 'a'"),
]


@pytest.mark.parametrize("method,args,kwargs,message", BINDING_CASES)
def test_binding_errors(p, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(p, method)(*args, **kwargs)
    assert str(info.value) == message


def test_one_given_argument_says_was():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        probe_mod.Probe(1)


def test_binding_by_keyword_and_defaults(p):
    assert p.defaults(1) == [1, 2, "x"]
    assert p.defaults(c="z", a=5) == [5, 2, "z"]
    assert p.defaults(1, 3, c="q") == [1, 3, "q"]
    assert p.three(c=3, b=2, a=1) == 6


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class StrSub(str):
    pass


CONVERSION_CASES = [
    # (method, value, exception, message fragment or None)
    ("echo_str", 1, TypeError, "'int' object is not an instance of 'str'"),
    ("echo_str", None, TypeError, "'None' is not an instance of 'str'"),
    ("echo_str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("echo_str", "\ud800", UnicodeEncodeError, None),
    ("echo_bytes", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("echo_bytes", memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ("echo_bytes", "x", TypeError, "'str' object is not an instance of 'bytes'"),
    ("echo_bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("echo_bool", 0, TypeError, "'int' object is not an instance of 'bool'"),
    ("echo_bool", "yes", TypeError, "'str' object is not an instance of 'bool'"),
    ("echo_bool", None, TypeError, "'None' is not an instance of 'bool'"),
    ("echo_i64", 2**63, OverflowError, None),
    ("echo_i64", 1.5, TypeError, None),
    ("echo_i64", "1", TypeError, None),
    ("echo_i64", None, TypeError, None),
    ("echo_u32", -1, OverflowError, None),
    ("echo_u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("echo_i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("echo_float", "1.0", TypeError, None),
    ("echo_list", "abc", TypeError, "a str is not accepted where a list of str is expected"),
    ("echo_list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("echo_list", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("echo_list", {"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("method,value,exc,fragment", CONVERSION_CASES)
def test_conversion_refusals_carry_the_parameter_note(p, method, value, exc, fragment):
    with pytest.raises(exc) as info:
        getattr(p, method)(value)
    if fragment is not None:
        assert fragment in str(info.value)
    param = {"echo_str": "text", "echo_bytes": "data", "echo_bool": "flag", "echo_float": "x",
             "echo_list": "items"}.get(method, "n")
    assert info.value.__notes__ == [f"while processing '{param}'"]


ACCEPT_CASES = [
    ("echo_str", "h\u00e9\U0001f600", "h\u00e9\U0001f600"),
    ("echo_str", StrSub("sub"), "sub"),
    ("echo_str", "a\x00b", "a\x00b"),
    ("echo_bytes", b"\x00\xff", b"\x00\xff"),
    ("echo_bool", True, True),
    ("echo_bool", False, False),
    ("echo_i64", -(2**63), -(2**63)),
    ("echo_i64", Index(7), 7),
    ("echo_i64", True, 1),
    ("echo_u32", 2**32 - 1, 2**32 - 1),
    ("echo_float", 1, 1.0),
    ("echo_float", 2.5, 2.5),
    ("echo_list", ("a", "b"), ["a", "b"]),
    ("echo_list", [], []),
    ("echo_opt", None, None),
    ("echo_opt", "v", "v"),
]


@pytest.mark.parametrize("method,value,expected", ACCEPT_CASES)
def test_conversions_accepted(p, method, value, expected):
    assert getattr(p, method)(value) == expected


def test_first_failing_argument_is_reported(p):
    with pytest.raises(TypeError) as info:
        p.defaults("x", c=1)
    assert info.value.__notes__ == ["while processing 'a'"]


def test_result_conversions(p):
    assert p.record() == {"n": -3, "u": 2**64 - 1, "f": 0.5, "s": "h\u00e9", "b": b"\x00\x01", "none": None,
                          "flag": True, "list": [1, {}]}
    assert list(p.record()) == ["n", "u", "f", "s", "b", "none", "flag", "list"]


ERROR_CASES = [
    ("value", ValueError, ("bad value",)),
    ("pair", RuntimeError, ("a", "b")),
]


@pytest.mark.parametrize("kind,exc,args", ERROR_CASES)
def test_body_errors_are_mapped(p, kind, exc, args):
    with pytest.raises(exc) as info:
        p.fail(kind)
    assert info.value.args == args
    assert p.fail("none") is None


def test_guarded_panic_becomes_vorn_query_error(p):
    with pytest.raises(probe_mod.VornQueryError) as info:
        p.panic()
    assert str(info.value).endswith(": boom inside")
    with pytest.raises(probe_mod.VornQueryError, match="opaque panic payload"):
        p.panic_opaque()


def test_unguarded_panic_is_the_base_exception_panic(p):
    with pytest.raises(BaseException) as info:
        p.panic_unguarded()
    assert type(info.value) is probe_mod.PanicException
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "boom outside"


def test_argument_errors_win_over_the_usability_guard(p):
    p.set_closed(True)
    with pytest.raises(TypeError):
        p.three(1, 2, 3, 4)
    with pytest.raises(probe_mod.EngineClosed, match="probe closed"):
        p.three(1, 2, 3)
    with pytest.raises(probe_mod.EngineClosed):
        p.guarded_local()
    p.set_closed(False)
    assert p.guarded_local() == 1


def test_calling_back_into_a_released_call_is_refused(p):
    seen = {}

    def callback():
        try:
            p.noop()
        except probe_mod.VornQueryError as e:
            seen["error"] = str(e)
            raise

    p.set_callback(callback)
    with pytest.raises(RuntimeError, match="callback raised VornQueryError"):
        p.run_callback()
    assert "from inside an engine call" in seen["error"]
    # The thread is usable again afterwards.
    p.noop()


def test_callback_that_does_not_reenter_runs_with_the_lock(p):
    p.set_callback(lambda: 42)
    assert p.run_callback() == "ok"


def test_interpreter_lock_is_released_while_a_body_runs(p):
    # Two bodies that wait for each other (raise_flag for wait_flag to start, wait_flag for the
    # flag) meet only if neither holds the interpreter lock; otherwise the wait runs out.
    raiser = threading.Thread(target=p.raise_flag, args=(120_000,))
    raiser.start()
    assert p.wait_flag(120_000) is True
    raiser.join()


def test_parallel_calls_from_threads(p):
    errors = []

    def work():
        try:
            for i in range(2000):
                assert p.echo_i64(i) == i
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
