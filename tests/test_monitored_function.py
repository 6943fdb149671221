"""MonitoredFunction: a native callable that measures each call it forwards.

The reference for what it files is a Monitor entered in a frame of the
wrapped function's own: the same calls through both must give the same
records, field by field, but for the durations.
"""

import functools
import gc
import pickle
import sys
import weakref

import pytest

from zel_sdk import native

from helpers import EqualFlow, assert_no_leak, drain, fresh_functions, single, unique_str

MonitoredFunction = native.MonitoredFunction

SOURCE = """
def body(x, scale=1, *, fail=None):
    if fail is not None:
        raise fail
    return x * scale

def through_monitor(fid):
    # What a wrapper frame with a Monitor in it files: the reference.
    def wrapper(*args, **kwargs):
        with Monitor(fid):
            return body(*args, **kwargs)
    return wrapper

def calls(target, flow_ids):
    # The same calls, made from one line of one caller.
    for flow in flow_ids:
        native.set_flow_id(flow)
        for args, kwargs in CASES:
            try:
                target(*args, **kwargs)
            except ValueError:
                pass
    native.set_flow_id(None)

def marked_calls(target, flow_ids):
    Monitor("marked-caller")
    calls(target, flow_ids)
"""

CASES = [((2,), {}), ((3,), {"scale": 4}), ((1,), {"fail": ValueError("x")}), ((5,), {})]


@pytest.fixture
def ns():
    return fresh_functions(SOURCE, CASES=CASES)


def records(measured):
    """The records of one collection keyed without the function id, each
    field an aggregation has, durations reduced to what must agree."""
    out = {}
    for key, agg in measured.items():
        sketch_total = sum(agg.sketch_data.data)
        out[key[1:]] = {
            "function_id": agg.function_id,
            "callers": agg.callers,
            "caller_function_id": agg.caller_function_id,
            "flow_id": agg.flow_id,
            "total_calls": agg.total_calls,
            "exceptions": agg.exceptions,
            # Zero durations are counted but kept out of the sketch.
            "in_sketch_or_zero": sketch_total <= agg.total_calls,
            "time_positive": agg.total_time > 0,
            "squares_consistent": agg.total_squared_time >= agg.total_time**2 / agg.total_calls,
            "code_name": agg.code_obj.co_name,
        }
    return out


@pytest.mark.parametrize("caller", ["calls", "marked_calls"], ids=["long-key", "short-key"])
@pytest.mark.parametrize("flows", [[None], ["a", "b"], [EqualFlow("e")]], ids=["no-flow", "two-flows", "user-flow"])
def test_same_records_as_a_monitor_in_the_wrapped_frame(ns, caller, flows):
    fid = unique_str("fid")
    ns[caller](ns["through_monitor"](fid), flows)
    reference = records(drain())
    ns[caller](MonitoredFunction(ns["body"], fid), flows)
    native_records = records(drain())
    for record in reference.values():
        record["code_name"] = "body"  # the reference's frame is its wrapper's
    assert native_records == reference
    assert len(reference) == len(flows)


def test_nested_calls_are_filed_under_the_wrapping_id():
    ns = fresh_functions(
        """
        def inner(x):
            return x + 1

        def outer(x):
            return wrapped_inner(x) * 2
        """
    )
    ns["wrapped_inner"] = MonitoredFunction(ns["inner"], "inner")
    wrapped_outer = MonitoredFunction(ns["outer"], "outer")
    assert wrapped_outer(1) == 4
    measured = drain()
    assert {key[:2] for key in measured if len(key) == 3} == {("inner", "outer")}
    # The code that ran is the wrapper's private copy; the function's own
    # code, which another wrapper may share, stays unmarked.
    assert native.get_function_id(wrapped_outer.__code__) == "outer"
    assert native.get_function_id(ns["outer"].__code__) is None


class Switch:
    """A function that switches the running mode while it runs."""

    def __init__(self, mode):
        self.mode = mode

    def __call__(self):
        native.set_zel_running_mode(self.mode)


@pytest.mark.parametrize("start, during, filed", [(1, 1, 1), (0, 1, 0), (1, 0, 0), (2, 2, 1)])
def test_running_mode_read_before_the_call_and_at_its_end(start, during, filed):
    wrapped = MonitoredFunction(Switch(during), "switch")
    native.set_zel_running_mode(start)
    wrapped()
    native.set_zel_running_mode(1)
    assert sum(agg.total_calls for agg in drain().values()) == filed


def test_exception_passes_through_unchanged_and_is_counted():
    error = KeyError("k")

    def fail():
        raise error

    wrapped = MonitoredFunction(fail, "fail")
    with pytest.raises(KeyError) as caught:
        wrapped()
    assert caught.value is error
    assert caught.value.__traceback__.tb_next is not None  # the function's own frame
    _, agg = single(drain())
    assert agg.exceptions == {"KeyError": 1}
    assert sys.exc_info() == (None, None, None)


def test_function_that_returns_null_without_an_error_is_reported_as_usual():
    # A well-behaved callable is all the wrapper ever sees; an error set by
    # the accounting never leaks into the result.
    wrapped = MonitoredFunction(len, "len")
    assert wrapped([1, 2]) == 2
    with pytest.raises(TypeError):
        wrapped(3)
    measured = drain()
    assert sum(a.total_calls for a in measured.values()) == 2


def test_binds_as_a_method_like_a_function():
    class Shop:
        def price(self, amount):
            return (self, amount)

        price = MonitoredFunction(price, "price")
        static = staticmethod(MonitoredFunction(lambda amount: amount, "static"))
        klass = classmethod(MonitoredFunction(lambda cls, amount: (cls, amount), "klass"))

    shop = Shop()
    assert shop.price(3) == (shop, 3)
    assert Shop.price(shop, 4) == (shop, 4)
    assert Shop.__dict__["price"].__get__(None, Shop) is Shop.__dict__["price"]
    bound = shop.price
    assert bound.__self__ is shop and bound(5) == (shop, 5)
    assert shop.static(6) == 6 and Shop.static(7) == 7
    assert shop.klass(8) == (Shop, 8) and Shop.klass(9) == (Shop, 9)
    filed = {key[0]: agg.total_calls for key, agg in drain().items()}
    assert filed == {"price": 3, "static": 2, "klass": 2}


METHOD_CALLS = """
class Shop:
    def price(self, amount):
        return amount

def buy(shop, n):
    for i in range(n):
        shop.price(i)
"""


@pytest.mark.skipif(sys.version_info < (3, 11), reason="no specializing interpreter before 3.11")
def test_a_monitored_method_call_is_specialized_as_a_functions_is():
    # The interpreter caches a method it finds on a class (and calls it with
    # no bound method made) only when its descriptor's type is immutable.
    import dis

    for monitored in (False, True):
        ns = fresh_functions(METHOD_CALLS)
        if monitored:
            ns["Shop"].price = MonitoredFunction(ns["Shop"].__dict__["price"], unique_str("price"))
        ns["buy"](ns["Shop"](), 100)
        loads = [i.opname for i in dis.get_instructions(ns["buy"], adaptive=True) if i.argval == "price"]
        # 3.11 names the instruction that has not specialized LOAD_METHOD_ADAPTIVE.
        specialized = loads[0].startswith(("LOAD_METHOD_", "LOAD_ATTR_METHOD_")) and not loads[0].endswith("_ADAPTIVE")
        assert len(loads) == 1 and specialized, (monitored, loads)
    drain()


def module_level(x):
    return x


MODULE_LEVEL = functools.update_wrapper(MonitoredFunction(module_level, "module_level"), module_level)


def test_metadata_and_pickling_by_reference():
    wrapped = MODULE_LEVEL
    assert wrapped.__name__ == "module_level" and wrapped.__wrapped__ is module_level
    assert wrapped.__module__ == __name__ and wrapped.function_id == "module_level"
    assert "module_level" in repr(wrapped)
    wrapped.extra = 1
    assert wrapped.__dict__["extra"] == 1
    # Pickled by name, as functions are: the module attribute must be it.
    globals()["module_level"] = wrapped
    try:
        assert pickle.loads(pickle.dumps(wrapped)) is wrapped
    finally:
        globals()["module_level"] = wrapped.__wrapped__


def test_refuses_what_it_cannot_wrap():
    with pytest.raises(TypeError, match="needs a callable"):
        MonitoredFunction(42, "x")
    with pytest.raises(TypeError, match="takes a callable, a function id"):
        MonitoredFunction(len)
    with pytest.raises(TypeError, match="takes a callable, a function id"):
        MonitoredFunction(len, "x", function_id="y")
    with pytest.raises(TypeError, match="takes a callable, a function id"):
        MonitoredFunction(len, "x", None, None)
    with pytest.raises(TypeError, match="result check must be callable"):
        MonitoredFunction(len, "x", 3)
    with pytest.raises(AttributeError):
        MODULE_LEVEL.function_id = "other"


def test_result_check_sees_each_new_type_of_result_once():
    seen = []
    results = iter([1, 2, "a", "b", 3, None, None, None])
    wrapped = MonitoredFunction(lambda: next(results), "check", seen.append)
    got = [wrapped() for _ in range(7)]
    assert got == [1, 2, "a", "b", 3, None, None]
    assert seen == [1, "a", 3, None]
    native.set_zel_running_mode(0)  # checked whether measured or not
    assert wrapped() is None and MonitoredFunction(lambda: 5, "off", seen.append)() == 5
    assert seen[-1] == 5


def test_what_the_result_check_raises_replaces_the_result():
    result = object()

    def refuse(value):
        raise RuntimeWarning("checked")

    wrapped = MonitoredFunction(lambda: result, "refused", refuse)
    with pytest.raises(RuntimeWarning):
        wrapped()
    assert wrapped() is result  # this type was checked already
    assert_no_leak(wrapped, result)


def test_calls_keep_no_reference():
    wrapped = MonitoredFunction(lambda a, b=None: b, "refs")
    argument, keyword, flow = object(), object(), object()
    native.set_flow_id(flow)
    try:
        assert_no_leak(lambda: wrapped(argument, b=keyword), argument, keyword, wrapped)
        error = ValueError()

        def fail():
            raise error

        failing = MonitoredFunction(fail, "refs-fail")

        def call():
            try:
                failing()
            except ValueError:
                pass

        assert_no_leak(call, error, failing)
    finally:
        native.set_flow_id(None)
    drain()
    drain()
    assert_no_leak(lambda: drain(), flow)


def test_cycle_through_the_wrapped_function_is_collected():
    namespace = {}
    exec("def f():\n    return g\n", namespace)
    namespace["g"] = MonitoredFunction(namespace["f"], "cycle")
    dead = weakref.ref(namespace["g"])
    namespace["g"]()
    drain()
    del namespace
    gc.collect()
    assert dead() is None
