"""Calls at the top of a task, or of a thread that runs a copy of a task's
context, are filed under the monitored coroutine that started it, as the
calls it makes directly are; everywhere else the callers stay as they were."""

import asyncio
import collections
import contextvars
import gc
import sys
import threading
import types
import weakref

import httpx
import pytest

import zel_sdk
from zel_sdk import native

from helpers import assert_no_leak, drain, unique_str
from test_middleware import TIMEOUT, asgi_server


def filed_under(measured, function_id):
    """Calls of ``function_id`` per caller function id (None: filed under code)."""
    calls = collections.Counter()
    for key, aggregation in measured.items():
        if key[0] == function_id:
            calls[key[1]] += aggregation.total_calls
    return dict(calls)


@pytest.fixture
def fns():
    """Fresh monitored functions (no marks left by other tests): ``leaf`` and
    ``work`` (async and sync callees), ``plain`` (an unmonitored coroutine
    that calls both) and the monitored coroutine ``parent``'s id."""
    ids = {name: unique_str(name) for name in ("leaf", "work", "parent", "mid")}

    async def leaf():
        await asyncio.sleep(0)
        return "leaf"

    def work():
        return "work"

    ns = types.SimpleNamespace(
        leaf=zel_sdk.monitored(function_id=ids["leaf"])(leaf),
        work=zel_sdk.monitored(function_id=ids["work"])(work),
        ids=ids,
    )

    async def plain():
        ns.work()
        return await ns.leaf()

    ns.plain = plain
    drain()
    yield ns
    drain()


def run_parent(fns, body, function_id=None):
    """Runs ``body(fns)`` as the monitored coroutine ``parent`` under asyncio.run."""

    async def parent():
        return await body(fns)

    monitored_parent = zel_sdk.monitored(function_id=function_id or fns.ids["parent"])(parent)
    return asyncio.run(monitored_parent())


async def via_await(f):
    await f.leaf()
    await f.plain()


async def via_gather(f):
    await asyncio.gather(f.leaf(), f.plain())


async def via_create_task(f):
    await asyncio.create_task(f.leaf())
    await asyncio.create_task(f.plain())


async def via_ensure_future(f):
    await asyncio.ensure_future(f.leaf())
    await asyncio.ensure_future(f.plain())


async def via_wait(f):
    await asyncio.wait([asyncio.ensure_future(f.leaf()), asyncio.ensure_future(f.plain())])


async def via_task_group(f):
    async with asyncio.TaskGroup() as group:
        group.create_task(f.leaf())
        group.create_task(f.plain())


async def via_to_thread(f):
    await asyncio.to_thread(f.work)
    await asyncio.get_running_loop().run_in_executor(None, contextvars.copy_context().run, f.work)


async def via_call_soon(f):
    done = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(lambda: done.set_result(f.work()))
    await done


SPAWNS = [
    pytest.param(via_await, {"leaf": 2, "work": 1}, id="await"),
    pytest.param(via_gather, {"leaf": 2, "work": 1}, id="gather"),
    pytest.param(via_create_task, {"leaf": 2, "work": 1}, id="create_task"),
    pytest.param(via_ensure_future, {"leaf": 2, "work": 1}, id="ensure_future"),
    pytest.param(via_wait, {"leaf": 2, "work": 1}, id="wait"),
    pytest.param(
        via_task_group,
        {"leaf": 2, "work": 1},
        id="TaskGroup",
        marks=pytest.mark.skipif(sys.version_info < (3, 11), reason="TaskGroup is new in 3.11"),
    ),
    pytest.param(
        via_to_thread,
        {"work": 2},
        id="to_thread",
        marks=pytest.mark.skipif(sys.version_info < (3, 9), reason="to_thread is new in 3.9"),
    ),
    pytest.param(via_call_soon, {"work": 1}, id="call_soon"),
]


@pytest.mark.parametrize("spawn, expected", SPAWNS)
def test_calls_at_the_top_of_a_task_are_filed_under_the_coroutine_that_started_it(fns, spawn, expected):
    run_parent(fns, spawn)
    measured = drain()
    parent = fns.ids["parent"]
    for name, calls in expected.items():
        assert filed_under(measured, fns.ids[name]) == {parent: calls}, name


def level_zero_slot(var):
    """Where the first level of a context's mapping files ``var``."""
    h = hash(var)
    return ((h & 0xFFFFFFFF) ^ ((h >> 32) & 0xFFFFFFFF)) & 0x1F


def vars_for(layout):
    """Variables that, set in a context besides the package's, give its
    mapping the layout named: none; one filed in the same first-level slot
    (the two share a node below the root); or so many that the root becomes
    another kind of node."""
    if layout == "alone":
        return []
    if layout == "crowded":
        return [contextvars.ContextVar(unique_str("v")) for _ in range(64)]
    slot = level_zero_slot(task_caller_var())
    while True:
        var = contextvars.ContextVar(unique_str("v"))
        if level_zero_slot(var) == slot:
            return [var]


@pytest.mark.parametrize("child_sets", [False, True], ids=["child-reads", "child-sets"])
@pytest.mark.parametrize("layout", ["alone", "same-slot", "crowded"])
def test_a_task_keeps_the_caller_it_was_made_under_while_its_maker_moves_on(fns, layout, child_sets):
    """The task runs ``work`` while ``parent`` is inside the monitored ``db``:
    it is still filed under ``parent``, and ``db``'s direct calls under
    ``db``. The task may set a variable of its own before (its copy of the
    context then shares parts of the mapping with the parent's)."""
    db_id = unique_str("db")
    parent_vars = vars_for(layout)
    child_var = contextvars.ContextVar(unique_str("child"))

    async def child(started, release):
        if child_sets:
            child_var.set(1)
        started.set()
        await release.wait()
        fns.work()

    async def body(f):
        for var in parent_vars:
            var.set(0)
        started, release = asyncio.Event(), asyncio.Event()
        task = asyncio.create_task(child(started, release))
        await started.wait()

        async def db():
            f.work()
            release.set()
            await asyncio.sleep(0.01)
            f.work()

        await zel_sdk.monitored(function_id=db_id)(db)()
        await task

    run_parent(fns, body)
    measured = drain()
    assert filed_under(measured, fns.ids["work"]) == {fns.ids["parent"]: 1, db_id: 2}


async def returns():
    await asyncio.sleep(0)


async def raises():
    await asyncio.sleep(0)
    raise KeyError("raised")


async def cancelled():
    await asyncio.sleep(10)


@pytest.mark.parametrize("ending", [returns, raises, cancelled], ids=lambda f: f.__name__)
def test_a_coroutine_that_ended_no_longer_names_itself(fns, ending):
    """``mid`` ends (awaited in the parent's task, then as a task of its own)
    before the parent starts a task: that task is filed under the parent."""
    mid = zel_sdk.monitored(function_id=fns.ids["mid"])(ending)

    async def body(f):
        try:
            await asyncio.wait_for(mid(), 0.05)
        except (KeyError, asyncio.TimeoutError):
            pass
        task = asyncio.ensure_future(mid())
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await asyncio.create_task(f.plain())
        f.work()

    run_parent(fns, body)
    measured = drain()
    parent = fns.ids["parent"]
    assert filed_under(measured, fns.ids["work"]) == {parent: 2}
    assert filed_under(measured, fns.ids["leaf"]) == {parent: 1}


def test_nested_coroutines_name_the_innermost_until_it_ends(fns):
    mid_id = fns.ids["mid"]

    async def mid(f):
        await asyncio.gather(f.plain(), f.plain())
        await asyncio.to_thread(f.work) if sys.version_info >= (3, 9) else f.work()

    monitored_mid = zel_sdk.monitored(function_id=mid_id)(mid)

    async def body(f):
        await monitored_mid(f)
        await asyncio.create_task(f.plain())

    run_parent(fns, body)
    measured = drain()
    assert filed_under(measured, fns.ids["work"]) == {mid_id: 3, fns.ids["parent"]: 1}
    assert filed_under(measured, fns.ids["leaf"]) == {mid_id: 2, fns.ids["parent"]: 1}


def test_a_coroutine_made_by_a_monitored_function_is_filed_under_it_wherever_it_runs(fns):
    scheduler_id = unique_str("schedule")

    def schedule():
        return asyncio.get_running_loop().create_task(fns.leaf())

    monitored_schedule = zel_sdk.monitored(function_id=scheduler_id)(schedule)

    async def main():
        await monitored_schedule()

    asyncio.run(main())
    assert filed_under(drain(), fns.ids["leaf"]) == {scheduler_id: 1}


def test_calls_outside_any_monitored_coroutine_keep_their_code_callers(fns):
    run_parent(fns, via_gather)
    # Stepped by hand in this thread's own context.
    coro = zel_sdk.monitored(function_id=fns.ids["parent"])(fns.plain)()
    with pytest.raises(StopIteration):
        while True:
            coro.send(None)
    drain()

    # After the coroutines ended, in this thread and in a new one.
    fns.work()
    thread = threading.Thread(target=fns.work)
    thread.start()
    thread.join()
    # An event loop whose top coroutine is not monitored.
    asyncio.run(fns.plain())
    measured = drain()
    assert filed_under(measured, fns.ids["work"]) == {None: 3}
    assert filed_under(measured, fns.ids["leaf"]) == {None: 1}


def test_threads_with_their_own_loops_keep_their_own_callers(fns):
    parents = [unique_str("parent") for _ in range(4)]
    errors = []

    def run(function_id):
        try:
            for _ in range(20):
                run_parent(fns, via_gather, function_id)
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(function_id,)) for function_id in parents]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    measured = drain()
    assert filed_under(measured, fns.ids["work"]) == {function_id: 20 for function_id in parents}
    assert filed_under(measured, fns.ids["leaf"]) == {function_id: 40 for function_id in parents}


def task_caller_var():
    async def find():
        return [var for var in contextvars.copy_context() if var.name == "zel_sdk.task_caller"]

    found = run_parent_plain(find)
    assert len(found) == 1
    return found[0]


def run_parent_plain(coroutine_function):
    async def parent():
        return await coroutine_function()

    return asyncio.run(zel_sdk.monitored(function_id=unique_str("finder"))(parent)())


class Hostile:
    def __eq__(self, other):
        raise AssertionError("compared")

    __hash__ = object.__hash__


@pytest.mark.parametrize("value", [None, "not a cell", Hostile()], ids=["None", "str", "hostile"])
def test_a_foreign_value_in_the_variable_is_ignored(fns, value):
    var = task_caller_var()
    drain()

    def in_context():
        var.set(value)
        fns.work()
        run_parent(fns, via_gather)

    contextvars.copy_context().run(in_context)
    measured = drain()
    assert filed_under(measured, fns.ids["work"]) == {None: 1, fns.ids["parent"]: 1}
    assert filed_under(measured, fns.ids["leaf"]) == {fns.ids["parent"]: 2}


def test_the_cell_names_the_running_coroutine(fns):
    var = task_caller_var()

    async def body(f):
        return var.get(None)

    cell = run_parent(fns, body)
    assert type(cell) is native.TaskCaller
    # Held here, the cell was not changed under its holder when the
    # coroutine ended: it still says what it said when it was read.
    assert cell.function_id == fns.ids["parent"]
    assert repr(cell) == "<TaskCaller %r>" % fns.ids["parent"]
    with pytest.raises(TypeError):
        native.TaskCaller()


def test_a_cell_no_other_context_sees_is_changed_in_place(fns):
    """The cheap path holds on this interpreter: a nested monitored coroutine
    renames the cell its task already has instead of setting a new one (which
    would be made while the old one is still held, at another address)."""
    var = task_caller_var()
    inner_id = unique_str("inner")

    async def inner():
        return id(var.get()), var.get().function_id

    monitored_inner = zel_sdk.monitored(function_id=inner_id)(inner)

    async def body(f):
        outer = id(var.get())
        seen_inside, named_inside = await monitored_inner()
        return outer, seen_inside, named_inside, var.get().function_id

    outer, seen_inside, named_inside, named_after = run_parent(fns, body)
    assert (seen_inside, named_inside, named_after) == (outer, inner_id, fns.ids["parent"])


def test_switched_off_tasks_file_under_the_event_loop(fns):
    was = native._task_callers(False)
    try:
        run_parent(fns, via_create_task)
    finally:
        assert native._task_callers(was) is False
    measured = drain()
    # The coroutine made by parent still names it; the task's plain code does not.
    assert filed_under(measured, fns.ids["leaf"]) == {fns.ids["parent"]: 1, None: 1}
    assert filed_under(measured, fns.ids["work"]) == {None: 1}


def test_starting_and_ending_coroutines_leaks_nothing(fns):
    parent_id = fns.ids["parent"]

    async def parent():
        fns.work()
        await fns.leaf()

    monitored_parent = zel_sdk.monitored(function_id=parent_id)(parent)

    def one_run():
        # Stepped by hand, in a context of its own and in a shared one, so no
        # event loop takes part in the count.
        for context in (contextvars.copy_context(), None):
            coro = monitored_parent()
            step = context.run if context is not None else (lambda f, *a: f(*a))
            try:
                while True:
                    step(coro.send, None)
            except StopIteration:
                pass

    assert_no_leak(one_run, parent_id, fns.ids["work"], fns.ids["leaf"], iterations=300)
    drain()


@pytest.fixture
def starlette_app(fns):
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    endpoint_id = unique_str("endpoint")

    async def endpoint(request):
        await fns.leaf()
        await asyncio.gather(fns.leaf(), fns.plain())
        await asyncio.create_task(fns.plain())
        return PlainTextResponse("ok")

    app = Starlette(routes=[Route("/", zel_sdk.monitored(function_id=endpoint_id)(endpoint))])
    return app, endpoint_id


REQUESTS = 30


def test_fan_out_under_uvicorn_is_filed_under_the_endpoint(fns, starlette_app):
    app, endpoint_id = starlette_app
    with asgi_server(app) as base_url:

        async def main():
            async with httpx.AsyncClient(base_url=base_url, timeout=TIMEOUT, trust_env=False) as client:
                responses = await asyncio.gather(*(client.get("/") for _ in range(REQUESTS)))
            assert [response.status_code for response in responses] == [200] * REQUESTS

        asyncio.run(main())
    measured = drain()
    assert filed_under(measured, fns.ids["leaf"]) == {endpoint_id: 4 * REQUESTS}
    assert filed_under(measured, fns.ids["work"]) == {endpoint_id: 2 * REQUESTS}
    assert filed_under(measured, endpoint_id) == {None: REQUESTS}


@types.coroutine
def suspend_once():
    yield


def in_new_thread(function):
    """``function()`` in a new thread (which starts with no context)."""
    thread = threading.Thread(target=function)
    thread.start()
    thread.join()


def measured_parent(way, function_id):
    """A coroutine function measured by the decorator or (3.12 and later)
    by its code object, and what undoes the latter."""

    async def parent():
        await suspend_once()

    if way == "decorator":
        return zel_sdk.monitored(function_id=function_id)(parent), lambda: None
    from zel_sdk._codemonitor import MONITOR, unavailable

    if unavailable() is not None:
        pytest.skip(unavailable())
    assert MONITOR.measure(parent.__code__, function_id), MONITOR.reason
    return parent, lambda: MONITOR.release(parent.__code__)


@pytest.mark.parametrize("way", ["decorator", "code object"])
@pytest.mark.parametrize("where", ["a new thread", "another context", "another thread"])
def test_a_coroutine_driven_by_hand_no_longer_names_itself_once_ended(fns, where, way):
    """Started where the thread had no context yet, or ended in another
    context or thread: once it has ended, calls where it started are filed
    under their own callers again."""
    parent_id = fns.ids["parent"]
    monitored_parent, undo = measured_parent(way, parent_id)

    def finish(coroutine):
        with pytest.raises(StopIteration):
            coroutine.send(None)

    def drive():
        coroutine = monitored_parent()
        if where == "a new thread":
            coroutine.send(None)
            finish(coroutine)
            fns.work()
        elif where == "another context":
            started_in = contextvars.copy_context()
            started_in.run(coroutine.send, None)
            contextvars.copy_context().run(finish, coroutine)
            started_in.run(fns.work)
        else:
            contextvars.ContextVar("made").set(1)  # a context of its own
            coroutine.send(None)
            in_new_thread(lambda: finish(coroutine))
            fns.work()

    try:
        in_new_thread(drive)
    finally:
        undo()
    measured = drain()
    assert filed_under(measured, parent_id) == {None: 1}
    assert filed_under(measured, fns.ids["work"]) == {None: 1}


@pytest.mark.parametrize("way", ["decorator", "code object"])
def test_a_coroutine_its_start_context_holds_is_collected_and_filed(fns, way):
    """A coroutine abandoned where the context it started in holds it (a
    variable's value that refers to it): the two are collected together, and
    the coroutine is filed as closed."""
    parent_id = fns.ids["parent"]
    monitored_parent, undo = measured_parent(way, parent_id)
    held = contextvars.ContextVar("held")

    class Holder:
        pass

    try:
        holder = Holder()
        holder.coroutine = monitored_parent()
        context = contextvars.copy_context()
        context.run(held.set, holder)
        context.run(holder.coroutine.send, None)
        alive = weakref.ref(holder)
        del holder, context
        gc.collect()
        assert alive() is None
    finally:
        undo()
    (record,) = [agg for key, agg in drain().items() if key[0] == parent_id]
    assert (record.total_calls, dict(record.exceptions)) == (1, {"GeneratorExit": 1})
