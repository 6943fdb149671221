"""Monitored generator functions: one generator is one call, timed over its
own steps; the objects handed out behave as generators do."""

import asyncio
import collections.abc
import contextlib
import functools
import gc
import inspect
import subprocess
import sys
import textwrap
import traceback
import types
import weakref
from time import perf_counter_ns

import pytest

from zel_sdk import RunningMode, collect, flow, monitored, set_mode

from helpers import assert_no_leak, in_threads, report_from_fork


def records(function_id):
    return [r for r in collect() if r.function_id == function_id]


def record(function_id):
    found = records(function_id)
    assert len(found) == 1, found
    return found[0]


def spin(n):
    for _ in range(n):
        pass


# -- what is measured ----------------------------------------------------------


def test_consumer_time_between_items_is_not_counted():
    # Time under each step (timed from outside) and time the generator spends
    # in its own code (timed from inside) bound the measured total: both
    # clocks are the monotonic one, so the intervals nest. The consumer spins
    # far longer between items than all the steps take together.
    own = []

    @monitored("g.timed")
    def timed():
        for _ in range(3):
            t0 = perf_counter_ns()
            spin(20_000)
            own.append(perf_counter_ns() - t0)
            yield

    steps, between = [], []
    it = timed()
    while True:
        t0 = perf_counter_ns()
        try:
            next(it)
        except StopIteration:
            steps.append(perf_counter_ns() - t0)
            break
        steps.append(perf_counter_ns() - t0)
        t0 = perf_counter_ns()
        spin(600_000)
        between.append(perf_counter_ns() - t0)
    assert sum(between) > sum(steps)
    measured = record("g.timed")
    assert measured.calls == 1
    assert sum(own) <= measured.total_ns <= sum(steps)


class Boom(Exception):
    pass


@monitored("g.ends")
def ends(log, fail_at=None):
    """Yields 0..4; raises Boom before item `fail_at`; a LookupError thrown in
    is answered with -1, anything else thrown in ends it."""
    try:
        for i in range(5):
            if i == fail_at:
                raise Boom(i)
            try:
                yield i
            except LookupError:
                yield -1
        return "done"
    finally:
        log.append("finally")


def _throw_then_drain(it):
    next(it)
    assert it.throw(KeyError("k")) == -1
    return list(it)


def _return_value(it):
    for _ in it:
        pass
    try:
        next(it)
    except StopIteration as stop:
        assert stop.value is None  # the value went to the first StopIteration
    return "ok"


ENDINGS = [
    # (name, drive(it) -> result, fail_at, exceptions counted, finally ran)
    ("exhausted", list, None, {}, True),
    ("closed early", lambda it: (next(it), next(it), it.close()), None, {}, True),
    ("closed before start", lambda it: it.close(), None, {}, False),
    ("break, then dropped", lambda it: next(x for x in it if x == 2), None, {}, True),
    ("raises at the 3rd item", lambda it: pytest.raises(Boom, list, it), 2, {"Boom": 1}, True),
    ("thrown into, uncaught", lambda it: (next(it), pytest.raises(TypeError, it.throw, TypeError)), None,
     {"TypeError": 1}, True),
    ("thrown into before start", lambda it: pytest.raises(TypeError, it.throw, TypeError("x")), None,
     {"TypeError": 1}, False),
    ("thrown into, caught", _throw_then_drain, None, {}, True),
    ("returns a value", _return_value, None, {}, True),
    ("sent into", lambda it: (next(it), it.send(("a", "tuple")), list(it)), None, {}, True),
    ("never started, collected", lambda it: None, None, {}, False),
    ("GeneratorExit thrown in", lambda it: (next(it), pytest.raises(GeneratorExit, it.throw, GeneratorExit)),
     None, {}, True),
]


@pytest.mark.parametrize("drive, fail_at, exceptions, ran_finally", [e[1:] for e in ENDINGS],
                         ids=[e[0] for e in ENDINGS])
def test_each_generator_is_one_call_whatever_ends_it(drive, fail_at, exceptions, ran_finally):
    log = []
    drive(ends(log, fail_at))
    gc.collect()
    measured = record("g.ends")
    assert (measured.calls, dict(measured.exceptions)) == (1, exceptions)
    assert log == (["finally"] if ran_finally else [])


def test_the_return_value_reaches_the_consumer():
    with pytest.raises(StopIteration) as stop:
        it = ends([])
        while True:
            next(it)
    assert stop.value.value == "done"


def test_a_generator_ignoring_close_goes_on():
    @monitored("g.stubborn")
    def stubborn():
        ignored = False
        while True:
            try:
                yield 1
            except GeneratorExit:
                if ignored:
                    raise
                ignored = True

    it = stubborn()
    next(it)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        it.close()
    assert records("g.stubborn") == []  # still running
    assert next(it) == 1
    del it  # collected: closed, and this time it obeys
    gc.collect()
    assert record("g.stubborn").calls == 1


def test_a_step_inside_the_same_generator_is_refused_as_by_a_generator():
    @monitored("g.self")
    def selfish(box):
        yield next(box[0])

    box = []
    it = selfish(box)
    box.append(it)
    with pytest.raises(ValueError, match="already executing"):
        next(it)
    measured = record("g.self")
    assert dict(measured.exceptions) == {"ValueError": 1}


def test_caller_and_flow_are_those_in_effect_where_it_was_made():
    @monitored("g.items")
    def items():
        yield 1
        yield 2

    @monitored("g.maker")
    def maker():
        with flow("made"):
            return items()

    it = maker()
    with flow("consumed"):
        assert list(it) == [1, 2]
    measured = record("g.items")
    assert (measured.caller, measured.flow_id) == ("g.maker", "made")


def test_yield_from_delegates_every_step():
    @monitored("g.inner")
    def inner():
        got = yield "first"
        try:
            yield got
        except KeyError:
            yield "caught"
        return "inner done"

    @monitored("g.outer")
    def outer():
        result = yield from inner()
        yield result

    it = outer()
    assert next(it) == "first"
    assert type(it.gi_yieldfrom).__name__ == "MonitoredGenerator"
    assert it.send("sent") == "sent"
    assert it.throw(KeyError) == "caught"
    assert next(it) == "inner done"
    assert list(it) == []
    found = {r.function_id: r for r in collect()}
    assert found["g.inner"].caller == "g.outer"  # made in outer's frame
    assert found["g.inner"].calls == found["g.outer"].calls == 1
    assert found["g.outer"].total_ns >= found["g.inner"].total_ns


def _squares(n):
    for i in range(n):
        got = yield i * i
        if got is not None:
            yield got


@pytest.mark.parametrize(
    "make, args, caller",
    [
        (lambda: monitored("g.outer")(monitored("g.inner")(_squares)), (3,), "g.outer"),
        (lambda: monitored("g.outer")(functools.partial(monitored("g.inner")(_squares), 3)), (), "g.outer"),
        (lambda: monitored("g.outer")(functools.partial(_squares, 3)), (), None),
    ],
    ids=["monitored again", "partial of a monitored one", "partial"],
)
def test_other_callables_that_make_generators_are_measured_as_generator_functions(make, args, caller):
    squares = make()
    assert inspect.isgeneratorfunction(squares)
    it = squares(*args)
    assert inspect.isgenerator(it)
    assert next(it) == 0 and it.send("sent") == "sent" and list(it) == [1, 4]
    found = {r.function_id: r for r in collect()}
    assert found["g.outer"].calls == 1
    if caller is not None:
        assert (found["g.inner"].calls, found["g.inner"].caller) == (1, caller)


def test_tracebacks_through_monitored_generators_are_those_of_generators():
    def failing():
        yield 1
        raise KeyError("x")

    def outer(make):
        yield from make()

    def frames(make):
        with pytest.raises(KeyError) as raised:
            list(outer(make))
        return [(f.name, f.lineno) for f in traceback.extract_tb(raised.value.__traceback__)]

    assert frames(monitored("g.failing")(failing)) == frames(failing)


def test_a_chain_deeper_than_the_c_stack_raises_recursion_error(run_python):
    # Each level resumes the next from C; with the recursion limit out of the
    # way, the C stack is what runs out: a RecursionError, never a crash.
    result = run_python(textwrap.dedent(
        """
        import sys
        import zel_sdk

        @zel_sdk.monitored("g.chain")
        def chain(n):
            if n:
                yield from chain(n - 1)
            else:
                yield n

        sys.setrecursionlimit(200_000)
        print(list(chain(900)))
        try:
            list(chain(150_000))
        except RecursionError as error:
            print("refused", "g.chain" in str(error))
        """
    ))
    assert (result.returncode, result.stdout) == (0, "[0]\nrefused True\n"), result.stderr


def test_calls_made_inside_the_generator_have_it_as_caller():
    @monitored("g.leaf")
    def leaf():
        return 1

    @monitored("g.body")
    def body():
        yield leaf()

    assert list(body()) == [1]
    assert record("g.leaf").caller == "g.body"


def test_made_while_measuring_is_off_it_is_the_generator_itself():
    @monitored("g.off")
    def off():
        yield 1

    set_mode(RunningMode.DISABLED)
    try:
        it = off()
    finally:
        set_mode(RunningMode.ENABLED)
    assert type(it) is types.GeneratorType
    assert list(it) == [1] and records("g.off") == []


# -- unfinished generators, references, cycles, fork, threads -----------------


@monitored("g.leaky")
def leaky(value):
    yield value
    yield value


@monitored("g.aleaky")
async def aleaky(value):
    yield value
    yield value


def _resume(awaitable):
    """Runs an awaitable that never suspends; its result."""
    with pytest.raises(StopIteration) as stop:
        awaitable.send(None)
    return stop.value.value


def test_no_reference_is_gained_or_lost():
    value = object()

    def action():
        it = leaky(value)
        next(it)  # dropped unfinished
        list(leaky(value))
        it = leaky(value)
        next(it)
        it.close()
        agen = aleaky(value)
        assert _resume(agen.__anext__()) is value
        assert _resume(agen.asend(None)) is value
        _resume(agen.aclose())
        agen = aleaky(value)
        assert _resume(agen.__anext__()) is value  # dropped unfinished
        agen.asend(None).close()  # a step abandoned before it began

    assert_no_leak(action, value, leaky, aleaky, iterations=300)
    found = collect()
    assert sum(r.calls for r in found if r.function_id == "g.leaky") == 3 * 310
    assert sum(r.calls for r in found if r.function_id == "g.aleaky") == 2 * 310


def test_a_generator_in_a_reference_cycle_is_filed_when_collected():
    # The generator's frame holds the list (its argument), which holds the
    # generator. (A frame object taken with sys._getframe() in the cycle
    # keeps it from being collected at all on 3.15, monitored or not.)
    @monitored("g.cycle")
    def cycle(holder):
        yield len(holder)
        yield 2

    holder = []
    it = cycle(holder)
    holder.append(it)
    next(it)
    alive = weakref.ref(it)
    del it, holder
    assert records("g.cycle") == []
    gc.collect()
    assert alive() is None
    measured = record("g.cycle")
    assert (measured.calls, measured.exceptions) == (1, ())


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
def test_a_generator_alive_at_fork_is_one_call_in_each_process():
    @monitored("g.forked")
    def forked():
        yield 1
        yield 2

    it = forked()
    next(it)

    def child():
        rest = list(it)
        return [rest, [(r.function_id, r.calls) for r in collect()]]

    assert report_from_fork(child) == [[2], [["g.forked", 1]]]
    assert records("g.forked") == []
    assert list(it) == [2]
    assert record("g.forked").calls == 1


def test_generators_in_threads():
    @monitored("g.threaded")
    def threaded(n):
        for i in range(n):
            yield i

    made_here = [threaded(50) for _ in range(4)]

    def consume(index):
        mine = sum(sum(threaded(50)) for _ in range(100))
        return mine + sum(made_here[index])

    assert in_threads(consume, [(i,) for i in range(4)]) == [101 * sum(range(50))] * 4
    assert sum(r.calls for r in records("g.threaded")) == 404


# -- asynchronous generators -----------------------------------------------------


@monitored("g.ticks")
async def ticks(n, own, fail_at=None):
    try:
        for i in range(n):
            t0 = perf_counter_ns()
            await asyncio.sleep(0)  # suspended inside the step: counted
            spin(20_000)
            own.append(perf_counter_ns() - t0)
            if i == fail_at:
                raise Boom(i)
            try:
                yield i
            except LookupError:
                yield -1
    finally:
        own.append(0)


def test_async_steps_are_timed_from_await_to_result_consumer_time_excluded():
    own, steps, between = [], [], []

    async def consume():
        agen = ticks(3, own)
        while True:
            t0 = perf_counter_ns()
            try:
                await agen.__anext__()
            except StopAsyncIteration:
                steps.append(perf_counter_ns() - t0)
                return
            steps.append(perf_counter_ns() - t0)
            t0 = perf_counter_ns()
            spin(600_000)
            between.append(perf_counter_ns() - t0)

    asyncio.run(consume())
    assert sum(between) > sum(steps)
    measured = record("g.ticks")
    assert measured.calls == 1 and measured.exceptions == ()
    assert sum(own) <= measured.total_ns <= sum(steps)


async def _drain(agen):
    return [x async for x in agen]


async def _athrow_caught(agen):
    await agen.__anext__()
    assert await agen.athrow(KeyError("k")) == -1
    return await _drain(agen)


async def _aclose_early(agen):
    await agen.__anext__()
    await agen.aclose()


async def _raises(kind, drive, agen):
    with pytest.raises(kind):
        await drive(agen)


async def _athrow_uncaught(agen):
    await agen.__anext__()
    await agen.athrow(TypeError)


ASYNC_ENDINGS = [
    # (name, drive(agen), fail_at, exceptions counted)
    ("exhausted", _drain, None, {}),
    ("athrow caught", _athrow_caught, None, {}),
    ("aclose early", _aclose_early, None, {}),
    ("raises at the 2nd item", lambda agen: _raises(Boom, _drain, agen), 1, {"Boom": 1}),
    ("athrow uncaught", lambda agen: _raises(TypeError, _athrow_uncaught, agen), None, {"TypeError": 1}),
]


@pytest.mark.parametrize("drive, fail_at, exceptions", [e[1:] for e in ASYNC_ENDINGS],
                         ids=[e[0] for e in ASYNC_ENDINGS])
def test_each_async_generator_is_one_call(drive, fail_at, exceptions):
    own = []

    async def main():
        await drive(ticks(3, own, fail_at))
        assert own[-1] == 0  # its finally ran, within the task

    asyncio.run(main())
    measured = record("g.ticks")
    assert (measured.calls, dict(measured.exceptions)) == (1, exceptions)


def test_an_async_generator_dropped_unfinished_is_one_call():
    async def main():
        agen = ticks(5, [])
        await agen.__anext__()

    asyncio.run(main())  # the loop's hooks close the generator itself
    gc.collect()
    assert record("g.ticks").calls == 1


def test_async_steps_of_a_cancelled_task():
    async def main():
        started = asyncio.Event()

        @monitored("g.waits")
        async def waits():
            started.set()
            await asyncio.sleep(3600)
            yield 1

        async def consume():
            async for _ in waits():
                pass

        task = asyncio.ensure_future(consume())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert dict(record("g.waits").exceptions) == {"CancelledError": 1}


# -- transparency -----------------------------------------------------------------


def test_plain_generators_pass_for_generators():
    @monitored("g.plain")
    def plain(a, b=2, *, c=3):
        """Doc."""
        state = inspect.getgeneratorstate(box[0])
        got = yield a + b + c
        yield state, got

    box = []
    assert inspect.isgeneratorfunction(plain) and not inspect.iscoroutinefunction(plain)
    assert not inspect.isasyncgenfunction(plain)
    assert str(inspect.signature(plain)) == "(a, b=2, *, c=3)"
    assert plain.__doc__ == "Doc." and plain.__name__ == "plain"
    it = plain(1)
    box.append(it)
    assert isinstance(it, types.GeneratorType) and inspect.isgenerator(it)
    assert isinstance(it, collections.abc.Generator) and iter(it) is it
    assert repr(it).startswith("<generator object") and it.__name__ == "plain"
    assert it.__qualname__.endswith("plain")
    assert inspect.getgeneratorstate(it) == inspect.GEN_CREATED
    assert it.gi_code.co_name == "plain" and it.gi_frame.f_code is it.gi_code
    assert next(it) == 6
    assert inspect.getgeneratorstate(it) == inspect.GEN_SUSPENDED
    assert inspect.getgeneratorlocals(it)["a"] == 1 and not it.gi_running
    assert it.send(("a", "tuple")) == (inspect.GEN_RUNNING, ("a", "tuple"))
    assert weakref.ref(it)() is it
    it.close()
    assert inspect.getgeneratorstate(it) == inspect.GEN_CLOSED and it.gi_frame is None
    with pytest.raises(TypeError):
        type(it)()


def test_async_generators_pass_for_async_generators():
    @monitored("g.aplain")
    async def aplain(a):
        got = yield a
        yield got

    assert inspect.isasyncgenfunction(aplain) and not inspect.isgeneratorfunction(aplain)

    async def main():
        agen = aplain(1)
        assert isinstance(agen, types.AsyncGeneratorType) and inspect.isasyncgen(agen)
        assert isinstance(agen, collections.abc.AsyncGenerator) and agen.__aiter__() is agen
        assert agen.ag_code.co_name == "aplain" and agen.ag_frame is not None and not agen.ag_running
        step = agen.__anext__()
        assert inspect.isawaitable(step)
        assert await step == 1
        assert await agen.asend(("a", "tuple")) == ("a", "tuple")
        await agen.aclose()
        assert agen.ag_frame is None

    asyncio.run(main())
    assert record("g.aplain").calls == 1


def test_context_managers_over_monitored_generators():
    @contextlib.contextmanager
    @monitored("g.cm")
    def managed(log):
        log.append("enter")
        try:
            yield "value"
        except KeyError:
            log.append("suppressed")
        finally:
            log.append("exit")

    log = []
    with managed(log) as value:
        assert value == "value"
    with managed(log):
        raise KeyError("k")
    error = ValueError("mine")
    with pytest.raises(ValueError) as raised:
        with managed(log):
            raise error
    assert raised.value is error
    assert log == ["enter", "exit", "enter", "suppressed", "exit", "enter", "exit"]
    assert dict(record("g.cm").exceptions) == {"ValueError": 1}

    @contextlib.asynccontextmanager
    @monitored("g.acm")
    async def amanaged():
        yield "avalue"

    async def main():
        async with amanaged() as value:
            assert value == "avalue"
        with pytest.raises(KeyError):
            async with amanaged():
                raise KeyError("k")

    asyncio.run(main())
    assert dict(record("g.acm").exceptions) == {"KeyError": 1}


def _legacy():
    """A new generator function each time (types.coroutine edits the code of
    the function it is given)."""

    def legacy():
        yield  # hands control to the event loop once
        return 7

    return legacy


AWAITED = [
    ("monitored over types.coroutine", lambda: monitored("g.legacy")(types.coroutine(_legacy()))),
    ("types.coroutine over monitored", lambda: types.coroutine(monitored("g.legacy")(_legacy()))),
]


@pytest.mark.parametrize("name, make", AWAITED, ids=["monitored outside", "monitored inside"])
def test_await_delegates_to_a_generator_based_coroutine(name, make):
    legacy = make()

    async def main():
        return await legacy()

    assert asyncio.run(main()) == 7
    assert record("g.legacy").calls == 1


def test_pytest_yield_fixtures_over_monitored_generators(tmp_path):
    (tmp_path / "test_fixture.py").write_text(textwrap.dedent(
        """
        import pytest
        import zel_sdk

        LOG = []

        @pytest.fixture
        @zel_sdk.monitored("g.fixture")
        def resource():
            LOG.append("setup")
            yield "resource"
            LOG.append("teardown")

        @pytest.fixture
        @zel_sdk.monitored("g.afixture")
        async def unused():  # async generator fixtures are still told apart
            yield 1

        def test_uses(resource):
            assert resource == "resource" and LOG == ["setup"]

        def test_after():
            assert LOG == ["setup", "teardown"]
            assert [(r.function_id, r.calls) for r in zel_sdk.collect()] == [("g.fixture", 1)]
        """
    ))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path / "test_fixture.py")],
        cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout
    assert "2 passed" in result.stdout
