"""The module object of zel_sdk.native: running mode, clock, the swap of the
aggregation dictionaries, module objects that are fresh or never executed,
and the three types the module creates."""

import time
import warnings

import pytest

import zel_sdk.native as native

from helpers import References, Token, assert_no_leak, measured_call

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


def test_second_module_object_is_independent(fresh_module):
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
def test_set_running_mode(mode, expected):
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
def test_set_running_mode_rejects(args, error, message):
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
    assert_no_leak(swap, first, second)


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
    assert_no_leak(lambda: instance._module, native)
    with pytest.raises(AttributeError):
        instance._module = None
    with pytest.raises(AttributeError):
        del instance._module
    assert instance._module is native


# -- members of the records -------------------------------------------------

# A negative count for an unsigned member is refused like any value out of range.
NEGATIVE_UNSIGNED = OverflowError
UNSIGNED_BAD = ((2**64, OverflowError), ("1", TypeError), (None, TypeError), (-1, NEGATIVE_UNSIGNED))
SIGNED_BAD = (("x", TypeError), (2**63, OverflowError), (-(2**63) - 1, OverflowError))

# Every member of the records: type, member, kind, what an instance made by
# __new__ reads (an exception class: reading raises it), and writes refused
# with the error each raises.
MEMBERS = [
    ("Aggregation", "function_id", "object", AttributeError, ()),
    ("Aggregation", "total_time", "unsigned", 0, UNSIGNED_BAD),
    ("Aggregation", "total_calls", "unsigned", 0, UNSIGNED_BAD),
    ("Aggregation", "total_squared_time", "double", 0.0, (("x", TypeError), (None, TypeError))),
    ("Aggregation", "exceptions", "object", AttributeError, ()),
    ("Aggregation", "callers", "object", AttributeError, ()),
    ("Aggregation", "caller_function_id", "object", AttributeError, ()),
    ("Aggregation", "flow_id", "object", AttributeError, ()),
    ("Aggregation", "code_obj", "object", AttributeError, ()),
    ("Aggregation", "sketch_data", "object", None, ()),
    ("SketchData", "bin_width", "double", 0.0, (("x", TypeError), (None, TypeError))),
    ("SketchData", "index_shift", "signed", 0, SIGNED_BAD),
    ("SketchData", "data", "object", AttributeError, ()),
]
MEMBER_IDS = ["%s.%s" % (type_name, member) for type_name, member, _, _, _ in MEMBERS]
OBJECT_MEMBERS = [row for row in MEMBERS if row[2] == "object"]
OBJECT_MEMBER_IDS = ["%s.%s" % (row[0], row[1]) for row in OBJECT_MEMBERS]

# Values each kind stores, and what reading them back gives.
STORED = {
    "unsigned": [(0, 0), (1, 1), (2**64 - 1, 2**64 - 1), (True, 1)],
    "signed": [(2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (-1, -1)],
    "double": [(2.5e19, 2.5e19), (3, 3.0), (2**70, float(2**70)), (-0.5, -0.5)],
}


def read(instance, member):
    """What reading the member gives, or the class of the error it raises."""
    try:
        return getattr(instance, member)
    except AttributeError:
        return AttributeError


@pytest.mark.parametrize("type_name, member, kind, empty, bad", MEMBERS, ids=MEMBER_IDS)
def test_member_of_a_new_instance(type_name, member, kind, empty, bad):
    cls = getattr(native, type_name)
    value = read(cls.__new__(cls), member)
    assert value == empty
    assert type(value) is type(empty) or value is empty


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, "two", None), {}), ((), {"function_id": "x", "total_calls": 3})],
    ids=["no-arguments", "positional", "keywords"],
)
def test_aggregation_from_python_ignores_arguments(args, kwargs):
    aggregation = native.Aggregation(*args, **kwargs)
    for type_name, member, _, empty, _ in MEMBERS:
        if type_name == "Aggregation":
            value = read(aggregation, member)
            assert (value, type(value)) == (empty, type(empty)) or value is empty, member


@pytest.mark.parametrize("type_name, member, kind, empty, bad", MEMBERS, ids=MEMBER_IDS)
def test_member_writes(type_name, member, kind, empty, bad):
    cls = getattr(native, type_name)
    instance = cls.__new__(cls)
    if kind == "object":
        stored = [(value, value) for value in (object(), None, [1])]
    else:
        stored = STORED[kind]
    for value, expected in stored:
        setattr(instance, member, value)
        got = getattr(instance, member)
        assert got == expected and type(got) is type(expected)
        if kind == "object":
            assert got is value
    for value, error in bad:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(error):
                setattr(instance, member, value)
    if kind == "object":
        delattr(instance, member)
        assert read(instance, member) == empty
    else:
        with pytest.raises(TypeError):
            delattr(instance, member)


# A refused write leaves the value as it was (CPython's own member
# descriptors for numbers store their error value, -1, before refusing).
REFUSED_WRITES = [
    pytest.param(type_name, member, bad, id="%s.%s" % (type_name, member))
    for type_name, member, _, _, bad in MEMBERS
    if bad
]


@pytest.mark.parametrize("type_name, member, bad", REFUSED_WRITES)
def test_refused_member_write_keeps_the_value(type_name, member, bad):
    instance = getattr(native, type_name).__new__(getattr(native, type_name))
    setattr(instance, member, 5)
    kept = []
    for value, error in bad:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(error):
                setattr(instance, member, value)
        kept.append(getattr(instance, member))
    assert kept == [5] * len(bad)


@pytest.mark.parametrize("type_name, member, kind, empty, bad", OBJECT_MEMBERS, ids=OBJECT_MEMBER_IDS)
def test_object_member_references(type_name, member, kind, empty, bad):
    cls = getattr(native, type_name)
    value, other = Token("value"), Token("other")
    with References(value, other) as refs:
        instance = cls.__new__(cls)
        setattr(instance, member, value)
        assert refs.gained() == [1, 0]
        setattr(instance, member, other)
        assert refs.gained() == [0, 1]
        delattr(instance, member)
        assert refs.gained() == [0, 0]
        setattr(instance, member, value)
        del instance
        assert refs.gained() == [0, 0]
