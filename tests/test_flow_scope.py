"""zel_sdk.flow: a flow id scoped to a block or a call, following the task."""

import asyncio
import collections
import concurrent.futures
import contextvars
import gc
import inspect
import os
import sys
import threading

import pytest

from helpers import report_from_fork
from zel_sdk import collect, flow, monitored, native


WORK_ID = "t.flow.work"


@monitored(WORK_ID)
def work():
    return native.get_flow_id()


def flows_of(function_id=WORK_ID):
    """Calls collected now of ``function_id``, counted by flow id."""
    calls = collections.Counter()
    for record in collect():
        if record.function_id == function_id:
            calls[record.flow_id] += record.calls
    return dict(calls)


class Token:
    """A hashable flow id that no other code holds."""


# -- entering and leaving -------------------------------------------------------
# Each way runs ``body`` in flow(flow_id) and returns what ``body`` returned
# and the flow id seen right after leaving, in the same task or thread.


def in_with(flow_id, body):
    with flow(flow_id) as entered:
        assert entered.flow_id is flow_id
        inside = body()
    return inside, native.get_flow_id()


def in_async_with(flow_id, body):
    async def main():
        async with flow(flow_id):
            await asyncio.sleep(0)
            inside = body()
        return inside, native.get_flow_id()

    return asyncio.run(main())


def in_decorated(flow_id, body):
    @flow(flow_id)
    def call():
        return body()

    return call(), native.get_flow_id()


def in_decorated_async(flow_id, body):
    @flow(flow_id)
    async def call():
        await asyncio.sleep(0)  # the part after an await runs in the flow too
        return body()

    async def main():
        return await call(), native.get_flow_id()

    return asyncio.run(main())


WAYS = [in_with, in_async_with, in_decorated, in_decorated_async]
WAY_IDS = ["with", "async with", "decorator", "async decorator"]


@pytest.fixture
def thread_flow():
    """This thread's own flow id (``set_flow_id``) during the test."""
    native.set_flow_id("thread")
    yield "thread"
    native.set_flow_id(None)


@pytest.mark.parametrize("outer", [None, "outer"], ids=["thread value", "nested"])
@pytest.mark.parametrize("way", WAYS, ids=WAY_IDS)
def test_calls_in_the_flow_are_filed_under_it_and_leaving_restores(thread_flow, way, outer):
    mine = Token()

    def run():
        inside, after = way(mine, work)
        assert inside is mine  # get_flow_id() gives the flow's id inside
        assert native.get_flow_id() == (outer or thread_flow)
        return after

    if outer is None:
        after = run()
    else:
        with flow(outer):
            after = run()
    assert after == (outer or thread_flow)
    assert native.get_flow_id() == thread_flow
    assert flows_of() == {mine: 1}


@pytest.mark.parametrize("way", WAYS, ids=WAY_IDS)
def test_exception_passes_and_the_flow_is_left(thread_flow, way):
    error = KeyError("in the flow")

    def fail():
        work()
        raise error

    with pytest.raises(KeyError) as raised:
        way("failing", fail)
    assert raised.value is error
    assert native.get_flow_id() == thread_flow
    assert flows_of() == {"failing": 1}


def test_flow_none_hides_the_thread_value(thread_flow):
    with flow(None):
        assert native.get_flow_id() is None
        work()
    assert native.get_flow_id() == thread_flow
    assert flows_of() == {None: 1}


class HashRaises:
    def __hash__(self):
        raise ValueError("no hash today")


class HashNotInt:
    def __hash__(self):
        return "not an int"


@pytest.mark.parametrize(
    "flow_id, cause",
    [([1], TypeError), ({"a": 1}, TypeError), ({1}, TypeError), ((1, [2]), TypeError),
     (HashRaises(), ValueError), (HashNotInt(), TypeError)],
    ids=["list", "dict", "set", "tuple with a list", "hash raises", "hash not an int"],
)
def test_unhashable_flow_id_is_refused_by_the_call_to_flow(thread_flow, flow_id, cause):
    with pytest.raises(TypeError, match="flow id must be hashable") as raised:
        flow(flow_id)
    assert type(raised.value.__cause__) is cause
    assert native.get_flow_id() == thread_flow


def test_one_flow_object_entered_by_many_tasks_at_once():
    shared = flow("shared")
    errors = []

    async def task(index):
        try:
            async with shared:
                for step in range(10):
                    work()
                    if step == index % 10:
                        with shared:  # re-entered inside itself
                            await asyncio.sleep(0)
                            work()
                    await asyncio.sleep(0)
            assert native.get_flow_id() is None
        except BaseException as exc:
            errors.append(exc)

    async def main():
        await asyncio.gather(*(task(i) for i in range(20)))

    asyncio.run(main())
    assert errors == []
    assert flows_of() == {"shared": 20 * 11}


def test_leaving_out_of_order_is_refused_and_changes_nothing():
    first, second = flow("first"), flow("second")
    with pytest.raises(RuntimeError, match="not the flow entered last"):
        first.__exit__(None, None, None)
    first.__enter__()
    second.__enter__()
    with pytest.raises(RuntimeError, match="not the flow entered last"):
        first.__exit__(None, None, None)
    assert native.get_flow_id() == "second"
    second.__exit__(None, None, None)
    assert native.get_flow_id() == "first"
    first.__exit__(None, None, None)
    assert native.get_flow_id() is None


def test_decorator_keeps_the_shape_of_the_function():
    class Shop:
        @flow("static")
        @staticmethod
        def static():
            return work()

        @flow("class")
        @classmethod
        def klass(cls):
            return cls, work()

    async def documented(a, b=2):
        """Add later."""
        return a + b

    wrapped = flow("async")(documented)
    assert wrapped.__wrapped__ is documented
    assert (wrapped.__name__, wrapped.__doc__) == ("documented", "Add later.")
    # Frameworks pick how to call a handler by this (before 3.14 some by
    # asyncio's, deprecated from 3.14 on).
    assert inspect.iscoroutinefunction(wrapped)
    if sys.version_info < (3, 14):
        assert asyncio.iscoroutinefunction(wrapped)
    assert asyncio.run(wrapped(1)) == 3
    assert Shop.static() == "static"
    assert Shop().klass() == (Shop, "class")


def generator():
    yield work()


async def async_generator():
    yield work()


@pytest.mark.parametrize("target", [42, generator, async_generator], ids=["not callable", "generator", "async generator"])
def test_decorator_refuses_what_it_cannot_run_in_the_flow(target):
    with pytest.raises(TypeError, match="flow\\(\\) (decorates a callable|cannot decorate generator)"):
        flow("x")(target)


def test_entering_and_leaving_keeps_no_reference():
    flow_id = Token()
    shared = flow(flow_id)
    decorated = shared(lambda: None)

    async def main():
        async with shared:
            await asyncio.sleep(0)

    for _ in range(10):
        with shared:
            pass
        decorated()
    asyncio.run(main())
    gc.collect()
    before = sys.getrefcount(flow_id)
    for _ in range(1000):
        with shared:
            with shared:
                pass
        decorated()
    for _ in range(10):
        asyncio.run(main())
    gc.collect()
    assert sys.getrefcount(flow_id) == before


# -- asyncio tasks and threads ----------------------------------------------------


async def calls_in_steps(count=100):
    for _ in range(count):
        work()
        await asyncio.sleep(0)  # the other task runs here


async def task_with(name):
    with flow(name):
        await calls_in_steps()


async def task_async_with(name):
    async with flow(name):
        await calls_in_steps()


def task_decorated(name):
    return flow(name)(calls_in_steps)()


def task_created_in_flow(name):
    # create_task copies the context it is called in, flow included.
    with flow(name):
        return asyncio.create_task(calls_in_steps())


@pytest.mark.parametrize(
    "start", [task_with, task_async_with, task_decorated, task_created_in_flow],
    ids=["with", "async with", "decorator", "created in the flow"],
)
def test_tasks_on_one_thread_each_have_their_own_flow(start):
    async def main():
        await asyncio.gather(asyncio.ensure_future(start("request-A")), asyncio.ensure_future(start("request-B")))
        return native.get_flow_id()

    assert asyncio.run(main()) is None
    assert flows_of() == {"request-A": 100, "request-B": 100}


def in_created_task(probe):
    async def probing():
        return probe()

    async def main():
        return await asyncio.create_task(probing())

    return asyncio.run(main())


def in_to_thread(probe):
    async def main():
        return await asyncio.to_thread(probe)

    return asyncio.run(main())


def in_run_in_executor(probe):
    async def main():
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return await asyncio.get_running_loop().run_in_executor(pool, probe)

    return asyncio.run(main())


def in_thread(target, *args):
    box = []
    thread = threading.Thread(target=lambda: box.append(target(*args)))
    thread.start()
    thread.join()
    return box[0]


def in_thread_with_copied_context(probe):
    # The copy is made here, in the caller's context, as the README shows.
    return in_thread(contextvars.copy_context().run, probe)


def in_plain_thread(probe):
    return in_thread(probe)


def in_pool_with_copied_context(probe):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(contextvars.copy_context().run, probe).result()


@pytest.mark.parametrize(
    "run, carried",
    [
        (in_created_task, True),
        pytest.param(
            in_to_thread, True,
            marks=pytest.mark.skipif(sys.version_info < (3, 9), reason="asyncio.to_thread is new in 3.9"),
        ),
        (in_run_in_executor, False),
        (in_plain_thread, False),
        (in_thread_with_copied_context, True),
        (in_pool_with_copied_context, True),
    ],
    ids=["create_task", "to_thread", "run_in_executor", "Thread", "Thread + copy_context", "pool + copy_context"],
)
def test_what_carries_the_flow(run, carried):
    with flow("parent"):
        seen = run(work)
        assert native.get_flow_id() == "parent"
    expected = "parent" if carried else None
    assert seen == expected
    assert flows_of() == {expected: 1}


def even_job_with(index):
    if index % 2 == 0:
        with flow("even"):
            return work()
    return work()


@flow("even")
def _even_work():
    return work()


def even_job_decorated(index):
    return _even_work() if index % 2 == 0 else work()


@pytest.mark.parametrize("job", [even_job_with, even_job_decorated], ids=["with", "decorator"])
def test_pool_jobs_do_not_inherit_the_flow_of_earlier_jobs(job):
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        seen = list(pool.map(job, range(400)))
        # The workers are left with no flow id.
        assert set(pool.map(lambda _: native.get_flow_id(), range(8))) == {None}
    assert seen == ["even" if i % 2 == 0 else None for i in range(400)]
    assert flows_of() == {"even": 200, None: 200}


# -- fork ---------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_child_forked_inside_a_flow_has_none_and_can_leave_it():
    def child():
        inherited = native.get_flow_id()
        filed_with = work()
        with flow("child"):
            in_child_flow = native.get_flow_id()
        return {"inherited": inherited, "filed": filed_with, "child": in_child_flow}

    outer = flow("parent")
    with outer:

        def child_view():
            view = child()
            # Leaving the parent's block in the child is quiet and leaves no flow.
            outer.__exit__(None, None, None)
            view["after leaving"] = native.get_flow_id()
            view["records"] = list(flows_of().items())
            return view

        report = report_from_fork(child_view)
        assert native.get_flow_id() == "parent"
    assert report == {"inherited": None, "filed": None, "child": "child", "after leaving": None,
                      "records": [[None, 1]]}
    assert native.get_flow_id() is None
