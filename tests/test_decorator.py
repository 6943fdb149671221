"""The monitored decorator."""

import asyncio
import functools
import gc
import inspect
import io
import logging
import sys
import threading
import types
import warnings
import weakref

import pytest

from zel_sdk import collect, monitored, native

from helpers import assert_no_leak


def collected(*function_ids):
    """The records collected now, by function id, for the ids given."""
    return {r.function_id: r for r in collect() if r.function_id in function_ids}


def _make(function_id):
    @monitored(function_id)
    def work():
        return function_id

    return work


def test_each_wrapper_has_code_of_its_own():
    # Same name, same qualified name, same factory: only the id differs.
    first, second = _make("t.first"), _make("t.second")
    assert first.__code__ is not second.__code__
    assert first.__code__.co_name == second.__code__.co_name == "work"
    assert (first(), second()) == ("t.first", "t.second")

    assert native.get_function_id(first.__code__) == "t.first"
    assert native.get_function_id(second.__code__) == "t.second"
    assert set(collected("t.first", "t.second")) == {"t.first", "t.second"}


def _factory(function_id, inner):
    @monitored(function_id)
    def handler(x):
        return inner(x)

    return handler


def test_closures_of_one_factory_file_their_nested_calls_under_their_own_ids():
    @monitored("t.leaf")
    def leaf(x):
        return x

    first, second = _factory("t.first", leaf), _factory("t.second", leaf)
    # One code object in the factory; each decorated closure runs its own.
    assert first.__wrapped__.__code__ is second.__wrapped__.__code__
    assert first.__code__ is not second.__code__
    for handler in (first, second, second):
        handler(1)
    leaf_calls = {r.caller: r.calls for r in collect() if r.function_id == "t.leaf"}
    assert leaf_calls == {"t.first": 1, "t.second": 2}


def plain_module_function(x):
    return x * 2


picklable = monitored(plain_module_function)


def test_a_plain_function_gets_the_native_wrapper():
    assert isinstance(picklable, native.MonitoredFunction)
    # It answers for the function it wraps: inspect takes it for one.
    assert inspect.isfunction(picklable) and type(picklable) is not types.FunctionType
    assert picklable.__qualname__ == "plain_module_function"
    assert "plain_module_function" in repr(picklable)
    # Pickled by reference, like the function it replaces.
    globals()["plain_module_function"] = picklable
    try:
        import pickle

        assert pickle.loads(pickle.dumps(picklable)) is picklable
    finally:
        globals()["plain_module_function"] = picklable.__wrapped__


def test_a_call_from_c_with_no_python_frame_is_measured():
    @monitored("t.from-c")
    def started(done):
        done.release()

    import _thread

    done = threading.Lock()
    done.acquire()
    _thread.start_new_thread(started, (done,))  # the thread's first call comes from C
    done.acquire()
    for _ in range(100):
        records = collected("t.from-c")
        if records:
            break
        threading.Event().wait(0.01)
    (record,) = records.values()
    assert record.calls == 1 and record.caller == ()


def test_nested_call_is_filed_under_the_callers_id():
    @monitored("t.inner")
    def inner(x):
        return x + 1

    @monitored("t.outer")
    def outer(x):
        return inner(x) * 2

    assert outer(1) == 4
    records = collected("t.inner", "t.outer")
    assert records["t.inner"].caller == "t.outer"
    assert records["t.inner"].key == ("t.inner", "t.outer", None)
    # The outer call has no monitored caller: it is described by its callers.
    nearest = records["t.outer"].caller[0]
    here = sys._getframe().f_code
    assert (nearest.name, nearest.filename) == (here.co_name, here.co_filename)


def documented(a, b=2, *args, c, **kwargs):
    """Add things."""
    return a + b + c


async def async_documented(a, b=2, *args, c, **kwargs):
    """Add things later."""
    return a + b + c


documented.extra = async_documented.extra = "kept"


@pytest.mark.parametrize("func", [documented, async_documented], ids=["sync", "async"])
def test_wraps_metadata(func):
    wrapped = monitored(func)
    for name in ("__name__", "__qualname__", "__doc__", "__module__", "extra"):
        assert getattr(wrapped, name) == getattr(func, name), name
    assert wrapped.__wrapped__ is func
    assert inspect.signature(wrapped) == inspect.signature(func)
    assert inspect.iscoroutinefunction(wrapped) == inspect.iscoroutinefunction(func)
    assert wrapped.__code__.co_name == func.__name__


def test_arguments_results_and_exceptions_pass_through():
    @monitored("t.divide")
    def divide(a, b=1, *, exc=None):
        if exc is not None:
            raise exc
        return a // b

    assert divide(7, b=2) == 3
    error = KeyError("missing")
    with pytest.raises(KeyError) as raised:
        divide(1, exc=error)
    assert raised.value is error
    with pytest.raises(ZeroDivisionError):
        divide(1, 0)

    record = collected("t.divide")["t.divide"]
    assert record.calls == 3
    assert dict(record.exceptions) == {"KeyError": 1, "ZeroDivisionError": 1}


def test_wrapper_keeps_no_reference():
    payload = object()

    @monitored("t.echo")
    def echo(value):
        return value

    assert_no_leak(functools.partial(echo, payload), payload)
    assert echo(payload) is payload

    dead = weakref.ref(echo)
    del echo
    gc.collect()
    assert dead() is None


SLEEP = 0.01


def test_async_call_is_measured_whole():
    @monitored("t.inner")
    async def inner(fail):
        await asyncio.sleep(SLEEP)
        if fail:
            raise LookupError("late")
        return "done"

    @monitored("t.outer")
    async def outer():
        first = await inner(False)
        with pytest.raises(LookupError):
            await inner(True)
        return first

    assert asyncio.run(outer()) == "done"
    records = collected("t.inner", "t.outer")
    inner_record = records["t.inner"]
    assert inner_record.caller == "t.outer"
    assert inner_record.calls == 2
    assert dict(inner_record.exceptions) == {"LookupError": 1}
    # asyncio may run a timer a clock tick before its deadline: allow a margin
    # far smaller than the sleep that a first-step-only measure would miss.
    assert inner_record.total_ns >= 2 * SLEEP * 0.9e9
    assert records["t.outer"].total_ns >= inner_record.total_ns


class Unhashable(str):
    __hash__ = None


class HashRaises(str):
    def __hash__(self):
        raise RuntimeError("no hash today")


class Decorated:
    pass


@pytest.mark.parametrize(
    "decorate, message",
    [
        (lambda: monitored(42), "function id must be a str, not int"),
        (lambda: monitored(4.5, function_id="t.id"), "function id must be a str, not float"),
        (lambda: monitored(function_id=42), "function_id must be a str, not int"),
        (lambda: monitored("t.id")(None), "needs a callable"),
        (lambda: monitored("t.a", function_id="t.b"), "function id twice"),
        (lambda: monitored("t.a", function_id="t.a"), "function id twice"),
        (lambda: monitored(Decorated), "cannot decorate class Decorated"),
        (lambda: monitored("t.id")(Decorated), "cannot decorate class Decorated"),
        (lambda: monitored(Unhashable("t.id")), "hashable"),
        (lambda: monitored(function_id=HashRaises("t.id")), "RuntimeError: no hash today"),
        (lambda: monitored(HashRaises("t.id"))(plain), "hashable"),
    ],
    ids=[
        "int", "not-callable-with-id", "keyword-int", "none", "id-twice", "same-id-twice",
        "class", "class-with-id", "unhashable-str", "hash-raises", "hash-raises-positional",
    ],
)
def test_bad_arguments_are_refused(decorate, message):
    with pytest.raises(TypeError, match=message):
        decorate()
    assert isinstance(Decorated, type)  # never replaced


def plain():
    return "plain"


@pytest.mark.parametrize(
    "decorate, function_id",
    [
        (monitored, __name__ + ".plain"),
        (monitored(), __name__ + ".plain"),
        (monitored("t.custom"), "t.custom"),
        (monitored(function_id="t.custom"), "t.custom"),
    ],
    ids=["bare", "empty-call", "positional", "keyword"],
)
def test_function_id(decorate, function_id):
    wrapped = decorate(plain)
    assert wrapped() == "plain"
    assert function_id in collected(function_id)
    assert native.get_function_id(wrapped.__code__) == function_id


class Service:
    @monitored
    def handle(self):
        return self

    @staticmethod
    @monitored
    def static():
        return "static"

    @monitored
    @classmethod
    def build(cls):
        return cls


def test_methods_get_class_qualified_ids():
    service = Service()
    assert service.handle() is service
    assert service.static() == Service.static() == "static"
    assert service.build() is Service.build() is Service

    prefix = __name__ + ".Service."
    records = collected(prefix + "handle", prefix + "static", prefix + "build")
    calls = {fid[len(prefix) :]: record.calls for fid, record in records.items()}
    assert calls == {"handle": 1, "static": 2, "build": 2}


def _self_callers(records):
    return [r for r in records if r.caller == r.function_id]


def test_decorating_twice_counts_each_call_once():
    def work():
        return "done"

    once = monitored(work)
    assert monitored(once) is once
    assert monitored(function_id=once.function_id)(once) is once
    for _ in range(3):
        assert once() == "done"
    records = [r for r in collect() if r.function_id == once.function_id]
    assert [r.calls for r in records] == [3]
    assert not _self_callers(records)


def _passing(func):
    """Another decorator, made with functools.wraps."""
    @functools.wraps(func)
    def passing(*args, **kwargs):
        return func(*args, **kwargs)

    return passing


def test_decorating_through_another_decorator_counts_once():
    @monitored("t.layered")
    @_passing
    @monitored("t.layered")
    def work(x):
        return x * 2

    assert [work(i) for i in range(4)] == [0, 2, 4, 6]
    records = [r for r in collect() if r.function_id == "t.layered"]
    assert sum(r.calls for r in records) == 4
    assert not _self_callers(records)


def test_a_native_wrapper_is_known():
    wrapped = native.MonitoredFunction(plain, "t.native")
    assert monitored("t.native")(wrapped) is wrapped
    assert wrapped() == "plain"
    assert [r.calls for r in collect() if r.function_id == "t.native"] == [1]


def test_different_ids_nest():
    inner = monitored("t.inner")(plain)
    outer = monitored("t.outer")(inner)
    assert outer() == "plain"
    records = collected("t.inner", "t.outer")
    assert records["t.inner"].caller == "t.outer"
    assert records["t.inner"].calls == records["t.outer"].calls == 1


def _make_generator():
    yield 1


async def _coroutine():
    return 1


async def _async_generator():
    yield 1


class _Counter:
    def __iter__(self):
        return iter(range(3))


def _told(caplog, function_id):
    return [r.getMessage() for r in caplog.records if r.name == "zel_sdk" and repr(function_id) in r.getMessage()]


@pytest.mark.parametrize(
    "make, kind",
    [(_make_generator, "a generator"), (_coroutine, "a coroutine"), (_async_generator, "an async_generator")],
)
def test_results_that_run_later_are_told_once_on_the_logger_not_as_warnings(make, kind, caplog):
    def factory():
        return make()

    wrapped = monitored("t.lazy")(factory)
    caplog.set_level("DEBUG", logger="zel_sdk")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a program that turns warnings into errors
        results = [wrapped() for _ in range(3)]
        for result in results:
            getattr(result, "close", lambda: None)()  # a coroutine never awaited would warn
    told = _told(caplog, "t.lazy")
    assert len(told) == 1, told
    # At DEBUG: out of a program's logging at INFO.
    assert [r.levelno for r in caplog.records if r.name == "zel_sdk"] == [logging.DEBUG]
    assert "returned %s" % kind in told[0] and "factory" in told[0]
    assert collected("t.lazy")["t.lazy"].calls == 3


@pytest.mark.parametrize(
    "result",
    [None, 0, "text", [1, 2], {"a": 1}, range(3), io.StringIO("line\n"), b"bytes", iter([1, 2]),
     map(str, [1]), _Counter(), iter(_Counter())],
    ids=["none", "int", "str", "list", "dict", "range", "stream", "bytes", "iter", "map", "iterable", "iterator"],
)
def test_other_results_are_plain_calls(result, caplog):
    caplog.set_level("DEBUG", logger="zel_sdk")
    wrapped = monitored("t.eager")(lambda: result)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert wrapped() is result
    assert _told(caplog, "t.eager") == []
    assert collected("t.eager")["t.eager"].calls == 1


def test_generator_after_other_results_is_still_told(caplog):
    caplog.set_level("DEBUG", logger="zel_sdk")
    results = iter([[1], None, (x for x in "ab"), (x for x in "cd")])
    wrapped = monitored("t.mixed")(lambda: next(results))
    for _ in range(4):
        wrapped()
    told = _told(caplog, "t.mixed")
    assert len(told) == 1 and told[0].startswith("monitored function 't.mixed' (")
    assert "returned a generator" in told[0]


def test_told_once_across_threads(caplog):
    caplog.set_level("DEBUG", logger="zel_sdk")
    wrapped = monitored("t.threads")(lambda: (x for x in ()))
    start = threading.Barrier(8)

    def call():
        start.wait()
        for _ in range(200):
            wrapped()

    threads = [threading.Thread(target=call) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(_told(caplog, "t.threads")) == 1
    assert collected("t.threads")["t.threads"].calls == 1600


class _Calls:
    """A callable instance: the kind of callable that is no Python function."""

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, make):
        self.inner()
        return make()


@pytest.mark.parametrize(
    "callable_of", [_Calls, lambda inner: functools.partial(_Calls(inner))], ids=["instance", "partial"]
)
def test_other_callables_are_measured_as_functions_are(callable_of):
    @monitored("t.callee")
    def callee():
        pass

    wrapped = monitored("t.callable")(callable_of(callee))
    assert isinstance(wrapped, native.MonitoredFunction)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = [wrapped(lambda: iter([1])), wrapped(list), wrapped(lambda: iter([2]))]
    assert [list(r) for r in results] == [[1], [], [2]]
    # Iterators made by iter() are results like any other: nothing said, as for a function.
    assert not [w for w in caught if "t.callable" in str(w.message)]
    records = collected("t.callable", "t.callee")
    # Its calls are filed under its own id; its own caller is this frame.
    assert records["t.callee"].caller == "t.callable" and records["t.callee"].calls == 3
    assert records["t.callable"].calls == 3
    assert records["t.callable"].caller[0].name == sys._getframe().f_code.co_name


@pytest.mark.parametrize(
    "callable_of", [_Calls, lambda inner: functools.partial(_Calls(inner))], ids=["instance", "partial"]
)
def test_other_callables_returning_generators_are_told_once(callable_of, caplog):
    def lazy(item):
        yield item

    wrapped = monitored("t.callable-lazy")(callable_of(lambda: None))
    caplog.set_level("DEBUG", logger="zel_sdk")
    results = [wrapped(lambda: lazy(1)), wrapped(list), wrapped(lambda: lazy(2))]
    assert [list(r) for r in results] == [[1], [], [2]]
    # The one result check, the native wrapper's, as for a function.
    told = _told(caplog, "t.callable-lazy")
    assert len(told) == 1 and "returned a generator" in told[0]
