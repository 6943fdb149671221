"""One program measured both ways, with the include's wrapper (the decorator)
and by code object: the same records."""

import importlib
import sys
import textwrap

import pytest

from zel_sdk import collect, native
from zel_sdk._codemonitor import unavailable
from zel_sdk._cli.include import Includer, parse

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=str(unavailable()))

PROGRAM = '''
import asyncio
from zel_sdk import flow

def leaf(x):
    return x + 1

def fails(n):
    if n > 1:
        raise KeyError(n)
    return leaf(n)

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def numbers(n):
    for i in range(n):
        yield leaf(i)

def closes():
    g = numbers(5)
    next(g)
    g.close()

def throws():
    g = numbers(5)
    next(g)
    try:
        g.throw(ValueError)
    except ValueError:
        pass

def delegates():
    return (yield from numbers(2))

async def child(n):
    await asyncio.sleep(0)
    if n < 0:
        raise LookupError(n)
    return leaf(n)

async def tasks():
    return await asyncio.gather(child(1), asyncio.ensure_future(child(2)))

async def agen(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield leaf(i)

async def consume():
    return [x async for x in agen(3)]

async def cancelled():
    task = asyncio.ensure_future(child(3))
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass

async def main():
    await recursions()
    await tasks()
    await consume()
    await cancelled()
    try:
        await child(-1)
    except LookupError:
        pass

def many_keys(n):
    for i in range(n):
        with flow("f%d" % i):
            leaf(i)

# Reached again through other frames: each call under another of the same
# function is nested, however far down.

def through(n):
    # through a lambda (not measured) that the C sort calls back
    if n:
        sorted([n], key=lambda x: through(x - 1))
    return n

def visit(node):
    # the function itself the callback of a builtin
    return 1 + sum(map(visit, node))

def tree(n):
    yield n
    if n:
        yield from tree(n - 1)
        for x in tree(n - 1):
            yield x

def abandons(n):
    # a run of the same function collected unfinished in the middle of a step
    yield n
    if n:
        inner = abandons(n - 1)
        next(inner)
        del inner
        yield from abandons(n - 1)

def dive(n):
    if n == 0:
        raise ValueError(n)
    return dive(n - 1)

def dive_gen(n):
    yield n
    if n == 0:
        raise ValueError(n)
    yield from dive_gen(n - 1)

async def countdown(n):
    await asyncio.sleep(0)
    if n:
        await countdown(n - 1)
    return n

async def spawns(n):
    # a task of the same function is stepped by the loop, with this one
    # suspended: not under way in the thread
    await asyncio.sleep(0)
    if n:
        await asyncio.ensure_future(spawns(n - 1))

async def nested_items(n):
    yield n
    await asyncio.sleep(0)
    if n:
        async for x in nested_items(n - 1):
            yield x

async def recursions():
    await countdown(3)
    await spawns(2)
    return [x async for x in nested_items(3)]

def recursing():
    through(4)
    visit([[], [[]], [[], [[]]]])
    list(tree(3))
    list(abandons(3))
    for _ in range(2):  # the second dive is outermost again
        try:
            dive(3)
        except ValueError:
            pass
        try:
            list(dive_gen(3))
        except ValueError:
            pass

def run_all():
    leaf(1)
    fib(6)
    recursing()
    for n in range(4):
        try:
            fails(n)
        except KeyError:
            pass
    list(numbers(3))
    closes()
    throws()
    list(delegates())
    asyncio.run(main())
    with flow("batch"):
        leaf(2)
        list(numbers(2))
    many_keys(12)
'''


@pytest.fixture
def program(tmp_path, monkeypatch):
    (tmp_path / "twoway.py").write_text(PROGRAM)
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    meta_path = list(sys.meta_path)
    yield
    sys.meta_path[:] = meta_path
    sys.modules.pop("twoway", None)


def records_of(by_code):
    """The records of one run of the program, its module included anew."""
    sys.modules.pop("twoway", None)
    includer = Includer([parse("twoway")], pytest.fail, by_code=by_code)
    includer.install()
    lost = native.get_lost_calls()
    try:
        module = importlib.import_module("twoway")
        native.set_key_limit(44)
        module.run_all()
        module.leaf(5)  # from here: a long key
        found = collect()
    finally:
        native.set_key_limit(0)
        includer.undo()
    assert native.get_lost_calls() == lost
    return sorted(
        ((r.function_id, r.caller, r.flow_id, r.calls, r.exceptions, r.nested_calls) for r in found),
        key=repr,
    )


def test_the_same_records_both_ways(program):
    wrapped = records_of(by_code=False)
    by_code = records_of(by_code=True)
    # The top of a task (here asyncio.run's) first runs under the event loop:
    # by code its callers are the loop's frames, with the wrapper where it
    # was made. Everything else is filed alike.
    top = [r for r in wrapped if r[0] == "twoway.main"]
    assert top == [("twoway.main", "twoway.run_all", None, 1, (), 0)]
    (top_by_code,) = [r for r in by_code if r[0] == "twoway.main"]
    assert top_by_code[1][0].filename.endswith("events.py")
    rest = [r for r in wrapped if r[0] != "twoway.main"]
    assert rest == [r for r in by_code if r[0] != "twoway.main"]
    assert {r[0] for r in rest} >= {
        "twoway.leaf", "twoway.fails", "twoway.fib", "twoway.numbers", "twoway.closes", "twoway.throws",
        "twoway.delegates", "twoway.child", "twoway.tasks", "twoway.agen", "twoway.consume", "twoway.cancelled",
        "twoway.many_keys", "twoway.run_all",
    }
    # What the comparison rests on: recursion, exceptions by name, flows,
    # the key limit's overflow records, the long key of a call from here.
    assert ("twoway.fib", "twoway.fib", None, 24, (), 24) in rest
    assert any(r[0] == "twoway.fails" and r[4] == (("KeyError", 2),) for r in rest)
    assert any(r[0] == "twoway.child" and ("CancelledError", 1) in r[4] for r in rest)
    assert any(r[0] == "twoway.leaf" and r[2] == "batch" for r in rest)
    assert any(r[2] is native.OVERFLOW for r in rest)
    assert any(r[0] == "twoway.leaf" and not isinstance(r[1], str) for r in rest)
    # Nested: every call but the outermost ones, whatever lies between.
    nested = {}
    for r in rest:
        calls, inner = nested.get(r[0], (0, 0))
        nested[r[0]] = (calls + r[3], inner + r[5])
    assert {name: nested["twoway." + name] for name in (
        "fib", "through", "visit", "tree", "abandons", "dive", "dive_gen", "countdown", "spawns", "nested_items",
    )} == {
        "fib": (25, 24),
        "through": (5, 4),
        "visit": (8, 7),
        "tree": (15, 14),
        "abandons": (7, 6),
        "dive": (8, 6),
        "dive_gen": (8, 6),
        "countdown": (4, 3),
        "spawns": (3, 0),
        "nested_items": (4, 3),
    }
    assert nested["twoway.leaf"][1] == 0  # called under other functions only
