"""Monitor's __enter__ and __exit__: descriptors that hand the monitor itself
to `with` (no bound method per look-up), and every other way of calling
them, which must enter and exit exactly as plain methods did; and the memory
of freed monitors, which the next ones reuse."""

import contextlib
import gc
import sys
import weakref

import pytest

from zel_sdk import native

from helpers import Token, assert_no_leak, drain, single, unique_str

Monitor = native.Monitor


def with_statement(m, fail):
    with m:
        if fail:
            raise ValueError("x")


def explicit_calls(m, fail):
    assert m.__enter__() is None
    args = (ValueError, ValueError("x"), None) if fail else (None, None, None)
    assert m.__exit__(*args) is None


def stored_attributes(m, fail):
    # Both looked up before either is called, as `with` does.
    enter, leave = m.__enter__, m.__exit__
    assert enter() is None
    args = (ValueError, ValueError("x"), None) if fail else (None, None, None)
    assert leave(*args) is None


def stored_exit_looked_up_first(m, fail):
    leave, enter = m.__exit__, m.__enter__
    enter()
    if fail:
        leave(ValueError, ValueError("x"), None)
    else:
        leave()  # no arguments: a clean exit


def through_the_type(m, fail):
    assert Monitor.__enter__(m) is None
    args = (ValueError, ValueError("x"), None) if fail else (None, None, None)
    assert Monitor.__exit__(m, *args) is None


def exit_stack(m, fail):
    with contextlib.ExitStack() as stack:
        stack.enter_context(m)
        if fail:
            raise ValueError("x")


WAYS = [with_statement, explicit_calls, stored_attributes, stored_exit_looked_up_first,
        through_the_type, exit_stack]


@pytest.fixture(params=[False, True], ids=["descriptors", "bound-methods"])
def bound(request):
    native._monitor_bound_methods(request.param)
    yield request.param
    native._monitor_bound_methods(False)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("fail", [False, True], ids=["clean", "raises"])
def test_every_way_of_entering_and_exiting_measures_one_call(bound, way, fail):
    fid = unique_str("methods")
    m = Monitor(fid)
    try:
        way(m, fail)
    except ValueError:
        assert fail
    key, agg = single(drain())
    assert key[0] is fid
    assert agg.total_calls == 1
    assert agg.exceptions == ({"ValueError": 1} if fail else {})


@pytest.mark.parametrize("way", WAYS)
def test_a_monitor_made_by_new_alone_does_nothing(way):
    way(Monitor.__new__(Monitor), False)
    assert drain() == {}


def test_with_binds_none_and_takes_no_reference():
    m = Monitor(unique_str("refs"))

    def action():
        with m as bound:
            assert bound is None

    assert_no_leak(action, m)


@pytest.mark.parametrize(
    "call",
    [
        lambda: Monitor.__enter__(42),
        lambda: Monitor.__exit__(),
        lambda: Monitor.__enter__(Monitor("x"), 1),
        lambda: Monitor("x").__exit__(None, None, None, spare=1),
        lambda: Monitor.__dict__["__enter__"].__get__(42, int),
        lambda: type(Monitor.__dict__["__enter__"])(),
    ],
    ids=["enter-not-a-monitor", "exit-no-monitor", "enter-argument", "keyword", "get-other", "new"],
)
def test_misuse_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_the_descriptors_describe_themselves():
    assert Monitor.__enter__.__name__ == "__enter__"
    assert Monitor.__exit__.__name__ == "__exit__"
    assert Monitor.__enter__.__doc__ == "Enter the context manager."
    assert Monitor.__exit__.__doc__ == "Exit the context manager."



# -- the memory of freed monitors, kept for the next ones ---------------------


def fill_the_free_list():
    for _ in range(40):
        with Monitor(unique_str("filler")):
            pass
    drain()


def test_a_monitor_made_from_kept_memory_starts_fresh():
    fill_the_free_list()
    fid = unique_str("reused")
    m = Monitor(fid)
    assert gc.is_tracked(m)
    assert m.__exit__(None, None, None) is None  # never entered: nothing to account
    assert drain() == {}
    with m:
        pass
    key, agg = single(drain())
    assert key[0] is fid and agg.total_calls == 1


def test_a_cycle_through_a_reused_monitor_is_collected():
    fill_the_free_list()
    token = Token()
    ref = weakref.ref(token)

    def holds(t):
        m = Monitor(unique_str("cycle"))
        m.__enter__()
        return sys._getframe()  # frame -> m -> frame, and frame -> t

    frame = holds(token)
    del token, frame
    gc.collect()
    assert ref() is None


def test_kept_memory_keeps_no_reference():
    fid = unique_str("refs")

    def action():
        with Monitor(fid):
            pass

    assert_no_leak(action, fid, Monitor)
