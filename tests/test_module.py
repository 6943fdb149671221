"""The module object of zel_sdk.native: running mode, clock, the swap of the
aggregation dictionaries, module objects that are fresh or never executed,
and the three types the module creates."""

import sys
import time

import pytest

import zel_sdk.native as native

FUNCTION_DOCS = [
    # name, doc string, number of positional arguments it takes
    ("set_zel_running_mode", "Set zel running mode", 1),
    ("get_zel_running_mode", "Get zel running mode", 0),
    ("get_time", "Get time", 0),
    ("get_and_swap_aggregations", "Get and swap aggregations", 0),
    ("get_function_id", "Get the function id of the code", 1),
    ("check_linked_code", "Check if the code is linked", 1),
    ("mark_linked_code", "Mark the code as linked", 1),
    ("get_flow_id", "Get the current flow id", 0),
    ("set_flow_id", "Set the current flow id", 1),
    ("reset_after_fork", "Reset after fork", 0),
]
FUNCTION_NAMES = [name for name, _, _ in FUNCTION_DOCS]
TYPE_DOCS = [
    ("Monitor", "Monitor"),
    ("Aggregation", "Aggregation object"),
    ("SketchData", "SketchData object"),
]
TYPE_NAMES = [name for name, _ in TYPE_DOCS]


@pytest.fixture
def restore_mode():
    before = native.get_zel_running_mode()
    yield
    native.set_zel_running_mode(before)


def measured_call(module, function_id):
    with module.Monitor(function_id):
        pass


# -- module object ---------------------------------------------------------


def test_module_identity():
    assert native.__name__ == "zel_sdk.native"
    assert native.__doc__ == "Native python functions for microbenchmarks."


@pytest.mark.parametrize("name, doc, arity", FUNCTION_DOCS)
def test_module_functions(name, doc, arity):
    function = getattr(native, name)
    assert function.__name__ == name
    assert function.__doc__ == doc
    assert function.__self__ is native
    with pytest.raises(TypeError):
        function(*range(arity + 1))
    with pytest.raises(TypeError):
        function(*range(arity), keyword=1)


def test_executed_module_starts_enabled_and_empty(fresh_module):
    assert fresh_module.get_zel_running_mode() == 1
    first = fresh_module.get_and_swap_aggregations()
    second = fresh_module.get_and_swap_aggregations()
    assert type(first) is dict and type(second) is dict
    assert first == {} and second == {}
    assert first is not second


def test_second_module_object_is_independent(fresh_module, restore_mode):
    other = fresh_module
    assert other is not native
    assert other.__doc__ == native.__doc__
    for name in FUNCTION_NAMES:
        assert getattr(other, name).__self__ is other

    native.set_zel_running_mode(1)
    other.set_zel_running_mode(2)
    assert native.get_zel_running_mode() == 1
    other.set_zel_running_mode(0)
    assert native.get_zel_running_mode() == 1

    # Two swaps on each module leave both as they were.
    own = [native.get_and_swap_aggregations() for _ in range(2)]
    theirs = [other.get_and_swap_aggregations() for _ in range(2)]
    assert all(d is not e for d in own for e in theirs)

    for name in TYPE_NAMES:
        their_type = getattr(other, name)
        assert their_type is not getattr(native, name)
        assert their_type.__new__(their_type)._module is other


def test_module_never_executed(bare_module):
    assert bare_module.get_zel_running_mode() == 0
    with pytest.raises(RuntimeError, match=r"^Module state is not initialized$"):
        bare_module.get_and_swap_aggregations()
    for name in TYPE_NAMES:
        assert not hasattr(bare_module, name)


def test_module_never_executed_is_collected(run_python):
    # A reference cycle makes the collector clear the module before it is
    # freed, so its state hooks run on the empty state more than once.
    result = run_python(
        "import gc, importlib.util, weakref\n"
        "spec = importlib.util.find_spec('zel_sdk.native')\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "module.cycle = module\n"
        "ref = weakref.ref(module)\n"
        "del module\n"
        "gc.collect()\n"
        "print(ref() is None)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


# -- running mode ----------------------------------------------------------


@pytest.mark.parametrize("mode, expected", [(0, 0), (1, 1), (2, 2), (True, 1), (False, 0)])
def test_set_running_mode(restore_mode, mode, expected):
    assert native.set_zel_running_mode(mode) is None
    got = native.get_zel_running_mode()
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3,), ValueError, "Invalid ZelRunningMode value"),
        ((-1,), ValueError, "Invalid ZelRunningMode value"),
        ((-(2**31),), ValueError, "Invalid ZelRunningMode value"),
        ((2**40,), TypeError, "Expected integer"),
        ((-(2**40),), TypeError, "Expected integer"),
        (("1",), TypeError, "Expected integer"),
        ((1.0,), TypeError, "Expected integer"),
        ((None,), TypeError, "Expected integer"),
        ((), TypeError, "Expected integer"),
        ((1, 2), TypeError, "Expected integer"),
    ],
)
def test_set_running_mode_rejects(restore_mode, args, error, message):
    native.set_zel_running_mode(2)
    with pytest.raises(error) as info:
        native.set_zel_running_mode(*args)
    assert str(info.value) == message
    assert native.get_zel_running_mode() == 2


# -- clock -----------------------------------------------------------------


def test_get_time_is_the_monotonic_clock_in_nanoseconds():
    low = time.monotonic_ns()
    now = native.get_time()
    high = time.monotonic_ns()
    assert type(now) is int
    assert low <= now <= high

    samples = [native.get_time() for _ in range(10000)]
    assert all(a <= b for a, b in zip(samples, samples[1:]))


# -- swap ------------------------------------------------------------------


def test_swap_alternates_between_two_dictionaries(fresh_module):
    swap = fresh_module.get_and_swap_aggregations
    first, second, third = swap(), swap(), swap()
    assert first is third
    assert first is not second
    assert first == {} and second == {}


def test_dictionary_handed_out_comes_back_with_its_entries(fresh_module):
    module = fresh_module
    swap = module.get_and_swap_aggregations
    kept = object()
    handed_out = swap()
    handed_out["kept"] = kept
    other = swap()
    assert other == {}
    # `handed_out` is active again: the measurement lands in it.
    measured_call(module, "comes-back")
    assert swap() is handed_out
    assert handed_out["kept"] is kept
    new = [value for key, value in handed_out.items() if key != "kept"]
    assert len(new) == 1
    assert type(new[0]) is module.Aggregation
    assert new[0].function_id == "comes-back"
    assert new[0].total_calls == 1
    assert swap() is other
    assert other == {}


def test_swap_hands_out_new_references(fresh_module):
    swap = fresh_module.get_and_swap_aggregations
    first, second = swap(), swap()
    before = sys.getrefcount(first), sys.getrefcount(second)
    for _ in range(1000):
        swap()
    assert (sys.getrefcount(first), sys.getrefcount(second)) == before


# -- types -----------------------------------------------------------------


@pytest.mark.parametrize("name, doc", TYPE_DOCS)
def test_type_description(name, doc):
    cls = getattr(native, name)
    assert cls.__name__ == name
    assert cls.__module__ == "zel_sdk.native"
    assert cls.__doc__ == doc
    assert cls.__basicsize__ > object.__basicsize__
    assert cls.__itemsize__ == 0


@pytest.mark.parametrize("name", TYPE_NAMES)
def test_type_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(native, name),), {})


@pytest.mark.parametrize("name", TYPE_NAMES)
def test_module_attribute_on_the_type_is_a_descriptor(name):
    cls = getattr(native, name)
    descriptor = cls._module
    assert descriptor is cls.__dict__["_module"]
    assert descriptor is not native
    assert descriptor.__doc__ == "Module"
    assert descriptor.__get__(cls.__new__(cls), cls) is native


@pytest.mark.parametrize(
    "make",
    [
        lambda: native.Monitor("module-attribute"),
        lambda: native.Monitor.__new__(native.Monitor),
        lambda: native.Aggregation(),
        lambda: native.SketchData(2.0),
        lambda: native.SketchData.__new__(native.SketchData),
    ],
    ids=["Monitor", "Monitor.__new__", "Aggregation", "SketchData", "SketchData.__new__"],
)
def test_instance_module_attribute(make):
    instance = make()
    assert instance._module is native
    before = sys.getrefcount(native)
    for _ in range(1000):
        instance._module
    assert sys.getrefcount(native) == before
    with pytest.raises(AttributeError):
        instance._module = None
    with pytest.raises(AttributeError):
        del instance._module
    assert instance._module is native


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, "two", None), {}), ((), {"function_id": "x", "total_calls": 3})],
    ids=["no-arguments", "positional", "keywords"],
)
def test_aggregation_from_python_is_zero_filled(args, kwargs):
    aggregation = native.Aggregation(*args, **kwargs)
    assert (aggregation.total_time, aggregation.total_calls) == (0, 0)
    assert type(aggregation.total_time) is int and type(aggregation.total_calls) is int
    assert aggregation.total_squared_time == 0.0
    assert type(aggregation.total_squared_time) is float
    assert aggregation.sketch_data is None
    for name in ("function_id", "exceptions", "callers", "caller_function_id", "flow_id", "code_obj"):
        with pytest.raises(AttributeError):
            getattr(aggregation, name)
