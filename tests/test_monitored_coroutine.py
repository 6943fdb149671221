"""Monitored async functions: the native awaitable must step, end and be
measured exactly as the Python wrapper's coroutine (the reference, the
decorator's fallback) is."""

import asyncio
import functools
import gc
import inspect
import sys
import time
import types
import weakref

import pytest

import zel_sdk
from zel_sdk import _decorator, native

from helpers import Token, assert_no_leak, drain, single, unique_str


@types.coroutine
def pause(value):
    """Suspends the awaiting coroutine, handing `value` out; returns what is sent in."""
    return (yield value)


async def two_pauses():
    first = await pause(1)
    second = await pause(first + 1)
    return second * 10


async def catches():
    try:
        await pause("waiting")
    except KeyError:
        return "caught"
    return "not thrown"


async def swallows_exit():
    try:
        await pause("waiting")
    except GeneratorExit:
        return "swallowed"


async def pause_twice():
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return "done"


def native_wrapper(func, fid):
    wrapper = zel_sdk.monitored(function_id=fid)(func)
    assert type(wrapper) is native.MonitoredFunction
    return wrapper


def python_wrapper(func, fid):
    """The reference: the Python wrapper, as the decorator makes it."""
    return functools.wraps(func)(_decorator._async_wrapper(func, fid))


@pytest.fixture(params=[native_wrapper, python_wrapper], ids=["native", "python"])
def wrap(request):
    return lambda func: request.param(func, unique_str("coro"))


def outcome(action):
    """(what action returned or the name of what it raised, the records' (calls, exceptions))."""
    try:
        result = ("returned", action())
    except StopIteration as stop:
        result = ("stopped", stop.value)
    except BaseException as error:
        result = ("raised", type(error).__name__)
    records = sorted((agg.total_calls, sorted(agg.exceptions.items())) for agg in drain().values())
    return result, records


def send_all(c, *values):
    seen = [c.send(v) for v in values[:-1]]
    try:
        c.send(values[-1])
    except StopIteration as stop:
        return seen, stop.value
    return seen, "still running"


STEPS = {
    "sends": (two_pauses, lambda c: send_all(c, None, 5, 7)),
    "throw-raises": (two_pauses, lambda c: (c.send(None), c.throw(ValueError("x")))),
    "throw-caught": (catches, lambda c: (c.send(None), c.throw(KeyError("k")))),
    "throw-first": (two_pauses, lambda c: c.throw(ValueError("x"))),
    "close-suspended": (two_pauses, lambda c: (c.send(None), c.close())),
    "close-swallowed": (swallows_exit, lambda c: (c.send(None), c.close())),
    "close-unstarted": (two_pauses, lambda c: c.close()),
    "next": (two_pauses, lambda c: (next(c.__await__()), c.send(3), c.send(4))),
    "awaited-twice": (two_pauses, lambda c: (send_all(c, None, 1, 2), c.send(None))),
}


@pytest.mark.parametrize("name", sorted(STEPS))
def test_steps_and_records_match_the_python_wrapper(name):
    func, drive = STEPS[name]
    results = []
    for make in (native_wrapper, python_wrapper):
        wrapped = make(func, unique_str("steps"))
        results.append(outcome(lambda: drive(wrapped())))
    assert results[0] == results[1]


def test_a_coroutine_dropped_while_suspended_ends_with_generator_exit(wrap):
    c = wrap(two_pauses)()
    assert c.send(None) == 1
    del c
    gc.collect()
    _, agg = single(drain())
    assert agg.exceptions == {"GeneratorExit": 1}


def test_introspection_sees_a_coroutine_function(wrap):
    async def documented(a, b=2, *, c=3):
        """Doc."""
        return a + b + c

    wrapped = wrap(documented)
    assert inspect.iscoroutinefunction(wrapped)
    if sys.version_info < (3, 14):  # deprecated from 3.14 on
        assert asyncio.iscoroutinefunction(wrapped)
    assert inspect.signature(wrapped) == inspect.signature(documented)
    assert wrapped.__doc__ == "Doc." and wrapped.__name__ == "documented"
    assert asyncio.run(wrapped(1)) == 6

    async def add(self, x):
        return x + 1

    class Endpoint:
        method = wrap(add)

    assert inspect.iscoroutinefunction(Endpoint().method)
    assert asyncio.run(Endpoint().method(1)) == 2
    c = wrapped(1)
    assert inspect.isawaitable(c) and asyncio.iscoroutine(c)
    assert c.cr_frame is not None  # what the awaitable does not answer is the coroutine's
    c.close()


def test_the_clock_starts_at_the_first_step(wrap):
    c = wrap(two_pauses)()
    time.sleep(0.05)
    start = time.monotonic_ns()
    send_all(c, None, 1, 2)
    elapsed = time.monotonic_ns() - start
    _, agg = single(drain())
    assert 0 < agg.total_time <= elapsed


def test_time_suspended_counts_and_the_flow_is_the_first_steps(wrap):
    c = wrap(two_pauses)()
    native.set_flow_id("at-start")
    c.send(None)
    native.set_flow_id("later")
    time.sleep(0.03)
    send_all(c, 1, 2)
    native.set_flow_id(None)
    _, agg = single(drain())
    assert agg.flow_id == "at-start"
    assert agg.total_time >= 30_000_000


@pytest.mark.parametrize("off_at", ["call", "first-step", "end"])
def test_measuring_off_records_nothing(wrap, off_at):
    func = wrap(two_pauses)
    if off_at == "call":
        native.set_zel_running_mode(0)
    c = func()
    if off_at == "first-step":
        native.set_zel_running_mode(0)
    c.send(None)
    if off_at == "end":
        native.set_zel_running_mode(0)
    send_all(c, 1, 2)
    native.set_zel_running_mode(1)
    assert drain() == {}


def test_a_send_into_the_running_coroutine_is_refused_and_measures_once(wrap):
    holder = []

    async def reenters():
        try:
            holder[0].send(None)
        except (ValueError, RuntimeError) as error:
            return type(error).__name__
        return "not refused"

    c = wrap(reenters)()
    holder.append(c)
    _, refused = send_all(c, None)
    assert refused == "ValueError"
    _, agg = single(drain())
    assert agg.total_calls == 1 and agg.exceptions == {}


def test_tasks_measure_each_call_under_its_callers_and_flow(wrap):
    inner = wrap(pause_twice)

    async def main():
        async def one(i):
            native.set_flow_id("task-%d" % i)
            return await inner()

        return await asyncio.gather(*(one(i) for i in range(3)))

    assert asyncio.run(main()) == ["done"] * 3
    records = drain()
    assert sorted(agg.flow_id for agg in records.values()) == ["task-0", "task-1", "task-2"]
    assert all(agg.total_calls == 1 for agg in records.values())



def test_a_suspended_coroutine_in_a_cycle_is_collected(wrap):
    token = Token()

    async def holds(t):
        await pause(t)

    c = wrap(holds)(token)
    c.send(None)
    token.c = c  # coroutine -> its frame -> token -> coroutine
    ref = weakref.ref(token)
    del c, token
    gc.collect()
    assert ref() is None
    _, agg = single(drain())
    assert agg.exceptions == {"GeneratorExit": 1}


def test_no_reference_is_kept_or_lost(wrap):
    flow = Token()
    func = wrap(two_pauses)
    native.set_flow_id(flow)

    def action():
        send_all(func(), None, 1, 2)

    assert_no_leak(action, flow, func)
    native.set_flow_id(None)


def test_the_awaitable_is_made_by_monitored_functions_only():
    c = zel_sdk.monitored(function_id=unique_str("made"))(two_pauses)()
    assert type(c) is native.MonitoredCoroutine
    with pytest.raises(TypeError):
        native.MonitoredCoroutine()
    c.close()
