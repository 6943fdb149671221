"""Measuring by code object (3.12 and later): the native callbacks of
``sys.monitoring`` events, driven by turning code objects on and off with
``CodeMonitor``, and the tool id they run under."""

import asyncio
import contextlib
import gc
import json
import os
import sys
import threading
import time
import types
import weakref

import pytest

from zel_sdk import RunningMode, collect, flow, native, set_mode
from zel_sdk._codemonitor import MONITOR, TOOL_NAME, CodeMonitor, unavailable

from helpers import Token, assert_no_leak, fresh_functions, in_threads

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=str(unavailable()))

SOURCE = """
import asyncio, time

def leaf(x=0, exc=None):
    if exc is not None:
        raise exc
    return x + 1

def top(n, exc=None):
    return sum(leaf(i, exc) for i in range(n)) if exc is None else [leaf(i, exc) for i in range(n)]

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def plain_middle(exc):
    return leaf(0, exc)

def outer_of_middle(exc):
    return plain_middle(exc)

def numbers(n, pause=0.0):
    for i in range(n):
        if pause:
            time.sleep(pause)
        yield leaf(i)

def delegating(n):
    return (yield from numbers(n))

async def child(pause=0.0):
    await asyncio.sleep(pause)
    return leaf(1)

async def parent(pause=0.0):
    return await child(pause)

async def spawner():
    return await asyncio.gather(asyncio.ensure_future(child()), asyncio.ensure_future(child()))

async def items(n, pause=0.0):
    for i in range(n):
        await asyncio.sleep(pause)
        yield i
"""

MEASURED = ["leaf", "top", "fib", "outer_of_middle", "numbers", "delegating", "child", "parent", "spawner", "items"]


@pytest.fixture
def fns():
    """The functions of SOURCE, compiled anew, measured by code under
    ``m.<name>`` (``plain_middle`` left out); released afterwards."""
    names = fresh_functions(SOURCE)
    measured = []
    for name in MEASURED:
        code = names[name].__code__
        assert MONITOR.measure(code, "m." + name), MONITOR.reason
        measured.append(code)
    under_way = native._code_calls_under_way()
    yield names
    for code in measured:
        MONITOR.release(code)
    assert native._code_calls_under_way() == under_way


def by_id():
    found = {}
    for r in collect():
        found.setdefault(r.function_id, []).append(r)
    return found


def calls(records):
    return {(r.function_id, r.caller if isinstance(r.caller, str) else "<code>"): r.calls for r in records}


# -- plain calls ------------------------------------------------------------------


def test_calls_callers_recursion_and_exceptions(fns):
    fns["top"](3)
    fns["fib"](5)
    with pytest.raises(KeyError):
        fns["top"](2, KeyError)
    found = [r for r in collect()]
    assert calls(found) == {
        ("m.top", "<code>"): 2,
        ("m.leaf", "m.top"): 4,  # the generator expression is no caller of its own
        ("m.fib", "<code>"): 1,
        ("m.fib", "m.fib"): 14,  # each recursive call, filed under the function itself
    }
    (top_record,) = [r for r in found if r.function_id == "m.top"]
    assert top_record.caller[0].name == "test_calls_callers_recursion_and_exceptions"
    errors = {r.function_id: dict(r.exceptions) for r in found if r.exceptions}
    assert errors == {"m.top": {"KeyError": 1}, "m.leaf": {"KeyError": 1}}
    assert native._code_calls_under_way() == 0


def test_an_exception_passes_frames_that_are_not_measured(fns):
    with pytest.raises(ValueError):
        fns["outer_of_middle"](ValueError)
    errors = {r.function_id: (r.caller if isinstance(r.caller, str) else r.caller[0].name, dict(r.exceptions))
              for r in collect()}
    assert errors == {
        "m.outer_of_middle": ("test_an_exception_passes_frames_that_are_not_measured", {"ValueError": 1}),
        "m.leaf": ("m.outer_of_middle", {"ValueError": 1}),  # within four frames of a marked caller
    }


def test_flow_ids_are_those_of_the_start(fns):
    with flow("batch"):
        fns["leaf"]()
    native.set_flow_id("thread")
    try:
        fns["leaf"]()
    finally:
        native.set_flow_id(None)
    assert sorted((r.flow_id, r.calls) for r in collect()) == [("batch", 1), ("thread", 1)]


@pytest.mark.parametrize("switch", ["before", "inside"])
def test_a_call_started_while_measuring_is_off_is_not_filed(fns, switch):
    leaf = fns["leaf"]
    if switch == "before":
        set_mode(RunningMode.DISABLED)
        leaf()
        set_mode(RunningMode.ENABLED)
    else:
        # Off in the middle of a call: it is not filed either.
        def off():
            set_mode(RunningMode.DISABLED)
            return 1

        names = fresh_functions("def work(off):\n    return off()\n")
        assert MONITOR.measure(names["work"].__code__, "m.work")
        try:
            names["work"](off)
        finally:
            set_mode(RunningMode.ENABLED)
            MONITOR.release(names["work"].__code__)
    assert collect() == []
    leaf()
    assert [r.calls for r in collect()] == [1]


# -- events that do not pair up ---------------------------------------------------


def test_measuring_turned_off_or_on_in_the_middle_of_a_call(lost):
    names = fresh_functions(
        """
        def stops(turn):
            turn()
            return 1

        def again(turn):
            return stops(turn)
        """
    )
    stops = names["stops"].__code__
    assert MONITOR.measure(stops, "m.stops")
    # Off inside its own call: that call's end is never told; the next
    # call of the frame finds it gone.
    names["stops"](lambda: MONITOR.release(stops))
    assert native._code_calls_under_way() == 1
    assert MONITOR.measure(stops, "m.stops")
    names["stops"](lambda: None)
    assert native._code_calls_under_way() == 0 and lost() == 1
    # On inside a call: that call is not filed, the next one is.
    MONITOR.release(stops)
    names["again"](lambda: MONITOR.measure(stops, "m.stops"))
    names["stops"](lambda: None)
    MONITOR.release(stops)
    assert [(r.function_id, r.calls) for r in collect()] == [("m.stops", 2)]
    assert native._code_calls_under_way() == 0


def test_calls_whose_end_was_never_told_do_not_pile_up(lost):
    names = fresh_functions(
        """
        def lose(turn):
            turn()

        def deep(n, turn):
            return lose(turn) if n == 0 else deep(n - 1, turn)
        """
    )
    code = names["lose"].__code__
    before = native._code_calls_under_way()
    # Every call of lose ends unseen, each one in a frame of another depth:
    # the stack drops them once it holds 64 calls.
    for depth in range(300):
        assert MONITOR.measure(code, "m.lose")
        names["deep"](depth, lambda: MONITOR.release(code))
        assert native._code_calls_under_way() - before <= 64
    assert lost() + native._code_calls_under_way() - before == 300
    assert lost() >= 300 - 64


def test_a_code_measured_again_under_another_id_files_its_calls_under_that_id():
    names = fresh_functions(
        """
        def work():
            return 1

        def calls(n):
            for _ in range(n):
                work()
        """
    )
    code = names["work"].__code__
    assert MONITOR.measure(code, "m.old")
    try:
        names["calls"](3)
        assert MONITOR.measure(code, "m.new")
        names["calls"](3)
    finally:
        MONITOR.release(code)
        MONITOR.release(code)
    assert sorted((r.function_id, r.calls) for r in collect()) == [("m.new", 3), ("m.old", 3)]


def test_a_finalizer_that_stops_measuring_the_code_whose_call_starts(lost):
    # A call whose end went unseen holds the only reference to its flow id;
    # the next call from the same frame drops it, and the flow id's
    # finalizer stops measuring that next call's code.
    names = fresh_functions(
        """
        def lose(turn):
            turn()

        def work():
            return 1
        """
    )
    lose, work = names["lose"].__code__, names["work"].__code__

    stopped = []

    class StopsMeasuring:
        def __del__(self):
            native._code_unmeasure(work)
            stopped.append(True)

    assert MONITOR.measure(lose, "m.lose") and MONITOR.measure(work, "m.work")
    before = native._code_calls_under_way()
    try:
        native.set_flow_id(StopsMeasuring())
        try:
            names["lose"](lambda: MONITOR.release(lose))
        finally:
            native.set_flow_id(None)
        assert not stopped  # lose's call, its end unseen, holds the flow id
        assert names["work"]() == 1  # from the frame lose's call ran from
        assert stopped
    finally:
        MONITOR.release(work)
    assert native._code_calls_under_way() <= before
    assert [r.function_id for r in collect()] == []


def test_the_tool_id_taken_away_in_the_middle_of_a_call(fns):
    monitor = CodeMonitor()
    names = fresh_functions("def work(take):\n    take()\n    return 1\n")
    code = names["work"].__code__
    assert monitor.measure(code, "m.work")
    tool = monitor.tool

    def take():
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.set_local_events(tool, code, 0)
        sys.monitoring.free_tool_id(tool)
        sys.monitoring.use_tool_id(tool, "someone else")

    try:
        names["work"](take)
        assert not monitor.measure(fns["leaf"].__code__, "m.leaf")
        assert "taken from zel_sdk" in monitor.reason
        assert native._code_measured_id(code) is None
    finally:
        sys.monitoring.free_tool_id(tool)
    fns["leaf"]()  # the package's own monitor still measures
    assert [(r.function_id, r.calls) for r in collect()] == [("m.leaf", 1)]


def test_a_trace_function_alongside_keeps_both_exact(fns):
    seen = []

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code is fns["leaf"].__code__:
            seen.append(event)
        return None

    sys.settrace(tracer)
    try:
        fns["top"](5)
    finally:
        sys.settrace(None)
    assert len(seen) == 5
    assert calls(collect()) == {("m.top", "<code>"): 1, ("m.leaf", "m.top"): 5}


# -- calls under way in the thread: nested or outermost, whatever events go unseen ----

NESTING = """
import os, types

def rec(n, hook=None):
    if n == 0:
        if hook is not None:
            hook()
        return 0
    return rec(n - 1, hook)

def deeper(n, hook=None):
    return rec(2, hook) if n == 0 else deeper(n - 1, hook)

def lose(hook):
    hook()

def deep(n, hook):
    return lose(hook) if n == 0 else deep(n - 1, hook)

def walk(n, hook=None):
    if n == 0 and hook is not None:
        hook()
    yield n
    if n:
        yield from walk(n - 1, hook)

@types.coroutine
def pause():
    yield

async def climb(n, hook=None):
    if n == 0:
        if hook is not None:
            hook()
        await pause()
    else:
        await climb(n - 1, hook)
"""

@pytest.fixture
def fid():
    """The id of one test's code objects: one object for every measure of
    them, so that a count left raised under it is one their next calls see
    (counts go by the id's identity: each test has its own)."""
    return "".join(["m.", "nesting"])


def nesting_of(function_id):
    found = [r for r in collect() if r.function_id == function_id]
    return sum(r.calls for r in found), sum(r.nested_calls for r in found)


def _off_and_on(names, code, fid):
    # Off and on again inside the recursion: the calls under way stay
    # counted, so a call under them is nested; their ends are told.
    def hook():
        MONITOR.release(code)
        assert MONITOR.measure(code, fid)
        names["rec"](1)

    names["rec"](2, hook)
    return 5, 4


def _off(names, code, fid):
    # Off inside the recursion: three calls whose ends are never told.
    names["rec"](2, lambda: MONITOR.release(code))
    assert MONITOR.measure(code, fid)
    return 0, 0


def _tool_id_taken(names, code, fid):
    monitor = CodeMonitor()
    MONITOR.release(code)
    assert monitor.measure(code, fid)
    tool = monitor.tool

    def take():
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.set_local_events(tool, code, 0)
        sys.monitoring.free_tool_id(tool)

    names["rec"](2, take)
    assert not monitor.measure(code, fid)  # finds the tool id gone, forgets its codes
    assert MONITOR.measure(code, fid)
    return 0, 0


def _lost_at_every_depth(names, code, fid):
    lose = names["lose"].__code__
    for depth in range(70):  # past the depth at which the stack drops them
        assert MONITOR.measure(lose, fid)
        names["deep"](depth, lambda: MONITOR.release(lose))
    return 0, 0


@pytest.mark.parametrize("disrupt", [_off_and_on, _off, _tool_id_taken, _lost_at_every_depth],
                         ids=lambda f: f.__name__.strip("_"))
def test_plain_calls_whose_events_go_unseen_leave_no_count_behind(disrupt, lost, fid):
    names = fresh_functions(NESTING)
    code = names["rec"].__code__

    def body():  # on a thread of its own: a stack of calls that starts empty
        assert MONITOR.measure(code, fid)
        try:
            calls, nested = disrupt(names, code, fid)
            # From another depth: outermost, and its calls below it nested.
            names["deeper"](3)
            names["rec"](1)
            assert native._code_calls_under_way() == 0
            return calls + 5, nested + 3
        finally:
            MONITOR.release(code)

    (expected,) = in_threads(body, [()])
    assert nesting_of(fid) == expected
    assert lost() == {"off_and_on": 0, "off": 3, "tool_id_taken": 3, "lost_at_every_depth": 70}[
        disrupt.__name__.strip("_")]


def _drive_walk(old):
    assert next(old) == 2 and next(old) == 1 and next(old) == 0  # the hook ran: all three suspended
    return lambda: list(old)


def _drive_climb(old):
    old.send(None)
    def finish():
        with pytest.raises(StopIteration):
            old.send(None)
    return finish


@pytest.mark.parametrize("name, drive", [("walk", _drive_walk), ("climb", _drive_climb)])
def test_a_run_whose_code_stops_being_measured_in_its_step_leaves_no_count_behind(name, drive, fid):
    # Off in the step of the innermost of three nested runs: none of their
    # suspensions is told. Measured again, a new run from elsewhere starts
    # outermost while they are still suspended; their own steps go on
    # counted once they resume.
    names = fresh_functions(NESTING)
    code = names[name].__code__
    assert MONITOR.measure(code, fid)
    try:
        old = names[name](2, lambda: MONITOR.release(code))
        finish = drive(old)
        assert MONITOR.measure(code, fid)
        fresh = names[name](1)
        if name == "walk":
            assert list(fresh) == [1, 0]
        else:
            for _ in range(2):
                with contextlib.suppress(StopIteration):
                    fresh.send(None)
        finish()
        del old, fresh
        gc.collect()
    finally:
        MONITOR.release(code)
    assert nesting_of(fid) == (3 + 2, 2 + 1)
    assert native._code_runs_under_way() == 0


def test_threads_that_end_with_calls_whose_ends_were_not_told_leave_no_count_to_the_next(fid):
    names = fresh_functions(NESTING)
    code = names["rec"].__code__

    def stale():
        assert MONITOR.measure(code, fid)
        names["rec"](2, lambda: MONITOR.release(code))

    def probe():
        names["deeper"](2)

    in_threads(stale, [()] * 4)
    assert MONITOR.measure(code, fid)
    try:
        in_threads(probe, [()] * 4)  # threads that may get the ended threads' tables
    finally:
        MONITOR.release(code)
    assert nesting_of(fid) == (4 * 3, 4 * 2)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_calls_under_way_at_fork_stay_counted_in_the_child(where, fid):
    names = fresh_functions(NESTING)
    code = names["rec"].__code__
    read_end, write_end = os.pipe()
    pids = []

    def fork():
        pid = os.fork()
        if pid == 0:
            try:
                names["rec"](1)  # under the three calls under way: nested
            except BaseException:
                os._exit(1)
        else:
            pids.append(pid)

    def forking():
        names["rec"](2, fork)
        if not pids:  # the child, once the calls under way ended
            try:
                names["rec"](1)
                os.write(write_end, json.dumps(nesting_of(fid)).encode())
            finally:
                os._exit(0)

    assert MONITOR.measure(code, fid)
    try:
        if where == "main thread":
            forking()
        else:
            in_threads(forking, [()])
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            seen = json.loads(pipe.read())
        os.waitpid(pids[0], 0)
    finally:
        MONITOR.release(code)
    assert seen == [3 + 2 + 2, 2 + 2 + 1]
    assert nesting_of(fid) == (3, 2)


# -- generators ---------------------------------------------------------------------


def _drive(gen, how):
    if how == "exhausted":
        return list(gen)
    next(gen)
    if how == "closed":
        gen.close()
    elif how == "thrown":
        with pytest.raises(KeyError):
            gen.throw(KeyError)
    elif how == "collected":
        del gen
        gc.collect()


@pytest.mark.parametrize(
    "how, errors", [("exhausted", {}), ("closed", {}), ("thrown", {"KeyError": 1}), ("collected", {})]
)
def test_a_generator_is_one_call_however_it_ends(fns, how, errors):
    _drive(fns["numbers"](3), how)
    found = by_id()
    (record,) = found["m.numbers"]
    assert (record.calls, dict(record.exceptions)) == (1, errors)
    assert record.caller[0].name == "_drive"  # where it first ran
    assert native._code_runs_under_way() == 0


def test_a_generator_counts_its_own_steps_only(fns):
    gen = fns["numbers"](3, 0.01)
    started = time.perf_counter_ns()
    for _ in gen:
        time.sleep(0.05)  # the consumer's time, 150 ms in all
    elapsed = time.perf_counter_ns() - started
    (record,) = by_id()["m.numbers"]
    assert 30_000_000 <= record.total_ns <= elapsed - 150_000_000


def test_delegation_and_generators_never_started(fns):
    assert list(fns["delegating"](2)) == [1, 2]
    fns["numbers"](3)  # made, never started: no event, no call
    gc.collect()
    found = calls(collect())
    assert found == {("m.delegating", "<code>"): 1, ("m.numbers", "m.delegating"): 1, ("m.leaf", "m.numbers"): 2}


def test_a_generator_moved_to_another_thread(fns):
    gen = fns["numbers"](4)
    next(gen)
    assert in_threads(list, [(gen,)]) == [[2, 3, 4]]
    (record,) = by_id()["m.numbers"]
    assert record.calls == 1


# -- coroutines and asynchronous generators ---------------------------------------


def test_a_coroutine_counts_its_time_suspended(fns):
    asyncio.run(fns["parent"](0.05))
    found = by_id()
    assert found["m.child"][0].caller == "m.parent"
    assert found["m.child"][0].total_ns >= 50_000_000
    assert found["m.leaf"][0].caller == "m.child"


def test_tasks_a_measured_coroutine_starts_are_filed_under_it(fns):
    asyncio.run(fns["spawner"]())
    assert {(r.function_id, r.caller) for r in collect() if r.function_id == "m.child"} == {("m.child", "m.spawner")}


@pytest.mark.parametrize("end", ["cancelled", "closed", "collected"])
def test_a_coroutine_that_does_not_finish(fns, end):
    async def main():
        if end == "cancelled":
            task = asyncio.ensure_future(fns["child"](10))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return
        coro = fns["child"](10)
        step = coro.send(None)
        if end == "closed":
            coro.close()
        else:
            del coro
            gc.collect()
        del step

    asyncio.run(main())
    (record,) = by_id()["m.child"]
    expected = "CancelledError" if end == "cancelled" else "GeneratorExit"
    assert dict(record.exceptions) == {expected: 1}
    assert native._code_runs_under_way() == 0


def test_an_asynchronous_generator_counts_its_awaits_not_its_consumer(fns):
    async def main():
        async for _ in fns["items"](3, 0.02):
            await asyncio.sleep(0.05)  # the consumer's time, 150 ms in all

    started = time.perf_counter_ns()
    asyncio.run(main())
    elapsed = time.perf_counter_ns() - started
    (record,) = by_id()["m.items"]
    assert record.calls == 1
    assert 60_000_000 <= record.total_ns <= elapsed - 150_000_000


# -- what the package holds -----------------------------------------------------------


def test_threads_count_every_call(fns, lost):
    def work():
        for _ in range(2000):
            fns["leaf"]()

    in_threads(work, [()] * 8)
    assert sum(r.calls for r in collect()) == 16000
    assert lost() == 0


def test_a_thread_ending_with_a_call_whose_end_was_not_told(fns):
    # Its stack goes with it; the calls of other threads are their own.
    names = fresh_functions("def lose(turn):\n    turn()\n")
    code = names["lose"].__code__

    def work():
        assert MONITOR.measure(code, "m.lose")
        names["lose"](lambda: MONITOR.release(code))
        return native._code_calls_under_way()

    before = native._code_calls_under_way()
    assert in_threads(work, [()] * 4) == [1, 1, 1, 1]
    assert native._code_calls_under_way() == before
    fns["leaf"]()
    assert [(r.function_id, r.calls) for r in collect()] == [("m.leaf", 1)]


def test_nothing_is_leaked(fns):
    class Flow:
        pass

    tag = Flow()

    def action():
        with flow(tag):
            fns["leaf"]()
            with pytest.raises(KeyError):
                fns["leaf"](0, KeyError)
            list(fns["numbers"](2))
            asyncio.run(fns["parent"]())
        collect()

    assert_no_leak(action, tag, iterations=200)
    assert native._code_runs_under_way() == 0


def test_what_measured_code_remembers_goes_with_each_collection(fns):
    # A code object's last record (its key, with the flow id) is forgotten
    # when the records are taken.
    tag = Token("flow")
    alive = weakref.ref(tag)
    with flow(tag):
        fns["leaf"]()
    assert [r.flow_id for r in collect()] == [tag]
    del tag
    gc.collect()
    assert alive() is None


def test_a_code_object_that_was_measured_can_go():
    # inner's record holds outer's code as a caller, which holds inner's
    # code: once collected and no longer measured, nothing holds it.
    names = fresh_functions("def outer():\n    def inner():\n        pass\n    inner()\n")
    (code,) = [const for const in names["outer"].__code__.co_consts if isinstance(const, types.CodeType)]
    assert MONITOR.measure(code, "m.inner")
    names["outer"]()
    MONITOR.release(code)
    assert [(r.function_id, r.calls) for r in collect()] == [("m.inner", 1)]
    alive = weakref.ref(code)
    del code, names
    gc.collect()
    assert alive() is None


def test_a_weak_reference_callback_inside_the_accounting(fns):
    # Comparing a key element drops the last reference to a suspended
    # generator: its run is filed from inside the filing of another call.
    held = [fns["numbers"](3)]
    next(held[0])

    class Dropping:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            held.clear()
            return self is other

    first, second = Dropping(), Dropping()
    with flow(first):
        fns["leaf"]()
    with flow(second):
        fns["leaf"]()
    found = {(r.function_id, r.flow_id): r.calls for r in collect()}
    assert found == {("m.leaf", None): 1, ("m.leaf", first): 1, ("m.leaf", second): 1, ("m.numbers", None): 1}
    assert not held and native._code_runs_under_way() == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_call_under_way_at_fork_is_filed_in_both_processes():
    names = fresh_functions("import os\n\ndef forking():\n    return os.fork()\n")
    assert MONITOR.measure(names["forking"].__code__, "m.forking")
    read_end, write_end = os.pipe()
    try:
        pid = names["forking"]()
        if pid == 0:
            try:
                os.write(write_end, json.dumps([(r.function_id, r.calls) for r in collect()]).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            seen = json.loads(pipe.read())
        os.waitpid(pid, 0)
    finally:
        MONITOR.release(names["forking"].__code__)
    assert seen == [["m.forking", 1]]
    assert [(r.function_id, r.calls) for r in collect()] == [("m.forking", 1)]


def test_marks_come_and_go_with_measuring(fns):
    names = fresh_functions("def own():\n    with Monitor('own.id'):\n        pass\n\ndef bare():\n    pass\n")
    names["own"]()
    for name in ("own", "bare"):
        assert MONITOR.measure(names[name].__code__, "m." + name)
    assert native.get_function_id(names["own"].__code__) == "own.id"  # its own mark stays
    assert native.get_function_id(names["bare"].__code__) == "m.bare"
    for name in ("own", "bare"):
        MONITOR.release(names[name].__code__)
    assert native.get_function_id(names["bare"].__code__) is None
    assert native.get_function_id(names["own"].__code__) == "own.id"


def test_the_frames_probe():
    def inside(box):
        yield native._code_frames_probe(box[0])

    box = []
    gen = inside(box)
    box.append(gen)
    try:
        other = inside([None])
        assert native._code_frames_probe(other) is False  # not the running generator
    finally:
        assert next(gen) is True


# -- the tool id --------------------------------------------------------------------


@pytest.fixture
def code():
    return fresh_functions("def f():\n    pass\n")["f"].__code__


def test_the_tool_id_is_one_nobody_names_and_is_given_back(code):
    taken = []
    try:
        if sys.monitoring.get_tool(4) is None:
            sys.monitoring.use_tool_id(4, "another tool")
            taken.append(4)
        monitor = CodeMonitor()
        assert monitor.measure(code, "m.f")
        assert monitor.tool == 3 and sys.monitoring.get_tool(3) == TOOL_NAME
        assert monitor.tool not in (sys.monitoring.DEBUGGER_ID, sys.monitoring.COVERAGE_ID,
                                    sys.monitoring.PROFILER_ID, sys.monitoring.OPTIMIZER_ID)
        monitor.measure(code, "m.f")
        monitor.release(code)
        assert sys.monitoring.get_tool(3) == TOOL_NAME  # one holder left
        monitor.release(code)
        assert sys.monitoring.get_tool(3) is None and monitor.tool is None
        assert native._code_measured_id(code) is None
    finally:
        for tool in taken:
            sys.monitoring.free_tool_id(tool)


def test_no_tool_id_free(code):
    free = [tool for tool in (3, 4) if sys.monitoring.get_tool(tool) is None]
    for tool in free:
        sys.monitoring.use_tool_id(tool, "another tool")
    try:
        monitor = CodeMonitor()
        assert not monitor.measure(code, "m.f")
        assert monitor.reason == "every sys.monitoring tool id zel_sdk may take (4 and 3) is in use"
        assert native._code_measured_id(code) is None
    finally:
        for tool in free:
            sys.monitoring.free_tool_id(tool)
