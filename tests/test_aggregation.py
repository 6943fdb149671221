"""Tests of the per-key statistics record ``Aggregation``."""

import collections
import gc
import math
import sys
import warnings

import pytest

from zel_sdk import native

Aggregation = native.Aggregation

OBJECT_MEMBERS = [
    "function_id",
    "exceptions",
    "callers",
    "caller_function_id",
    "flow_id",
    "code_obj",
]
ALL_OBJECT_MEMBERS = OBJECT_MEMBERS + ["sketch_data"]


class TestFromPython:
    def test_zero_filled(self):
        agg = Aggregation()
        assert type(agg.total_time) is int and agg.total_time == 0
        assert type(agg.total_calls) is int and agg.total_calls == 0
        assert type(agg.total_squared_time) is float and agg.total_squared_time == 0.0
        assert agg.sketch_data is None
        assert agg._module is native

    @pytest.mark.parametrize("name", OBJECT_MEMBERS)
    def test_empty_object_members_raise(self, name):
        with pytest.raises(AttributeError):
            getattr(Aggregation(), name)

    @pytest.mark.parametrize("name", ["total_time", "total_calls"])
    def test_unsigned_64_bit_counters(self, name):
        agg = Aggregation()
        setattr(agg, name, 2**64 - 1)
        assert getattr(agg, name) == 2**64 - 1
        for value, error in ((2**64, OverflowError), ("1", TypeError), (None, TypeError)):
            with pytest.raises(error):
                setattr(agg, name, value)
        # A negative count is refused (older interpreters raise, newer ones warn).
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises((OverflowError, TypeError, RuntimeWarning)):
                setattr(agg, name, -1)
        with pytest.raises(TypeError):
            delattr(agg, name)

    def test_squared_time_is_a_double(self):
        agg = Aggregation()
        agg.total_squared_time = 2.5e19
        assert agg.total_squared_time == 2.5e19
        agg.total_squared_time = 3
        assert type(agg.total_squared_time) is float and agg.total_squared_time == 3.0
        agg.total_squared_time = 2**70
        assert agg.total_squared_time == float(2**70)
        with pytest.raises(TypeError):
            agg.total_squared_time = "x"
        with pytest.raises(TypeError):
            del agg.total_squared_time

    @pytest.mark.parametrize("name", ALL_OBJECT_MEMBERS)
    def test_object_members_writable_and_deletable(self, name):
        agg = Aggregation()
        value = object()
        base = sys.getrefcount(value)
        setattr(agg, name, value)
        assert getattr(agg, name) is value
        assert sys.getrefcount(value) == base + 1
        other = [1]
        setattr(agg, name, other)
        assert getattr(agg, name) is other
        assert sys.getrefcount(value) == base
        delattr(agg, name)
        if name == "sketch_data":
            assert agg.sketch_data is None
        else:
            with pytest.raises(AttributeError):
                getattr(agg, name)
        assert sys.getrefcount(other) == 2

    def test_release_drops_every_member(self):
        value = object()
        base = sys.getrefcount(value)
        agg = Aggregation()
        for name in ALL_OBJECT_MEMBERS:
            setattr(agg, name, value)
        assert sys.getrefcount(value) == base + len(ALL_OBJECT_MEMBERS)
        del agg
        assert sys.getrefcount(value) == base

    def test_records_release_their_type(self):
        def churn():
            for _ in range(1000):
                Aggregation()
                Aggregation.__new__(Aggregation).total_calls = 3

        churn()
        gc.collect()
        before = sys.getrefcount(Aggregation)
        churn()
        gc.collect()
        assert sys.getrefcount(Aggregation) == before


def measured(function_id):
    with native.Monitor(function_id):
        pass


def measured_other(function_id):
    with native.Monitor(function_id):
        pass


@pytest.fixture
def collect():
    """Start from two empty aggregation dictionaries; return a collector.

    The collector swaps the dictionaries and returns the one that was active.
    """
    mode = native.get_zel_running_mode()
    flow = native.get_flow_id()
    native.set_zel_running_mode(1)
    native.set_flow_id(None)
    native.get_and_swap_aggregations().clear()
    native.get_and_swap_aggregations().clear()
    yield native.get_and_swap_aggregations
    native.set_flow_id(flow)
    native.set_zel_running_mode(mode)
    native.get_and_swap_aggregations().clear()
    native.get_and_swap_aggregations().clear()


def only(aggregations, function_id):
    found = [a for a in aggregations.values() if a.function_id is function_id]
    assert len(found) == 1
    return found[0]


def sketch_counts(sketch):
    return {sketch.index_shift + p: c for p, c in enumerate(sketch.data) if c}


def _delete_data(agg, sketch):
    del sketch.data


def _item_not_an_int(agg, sketch):
    # Every bucket a duration can reach lies inside this run.
    sketch.data = [None] * 300
    sketch.index_shift = -20


def _delete_sketch(agg, sketch):
    del agg.sketch_data


DAMAGES = {
    "delete data": _delete_data,
    "data not a list": lambda agg, sketch: setattr(sketch, "data", "x"),
    "far index_shift": lambda agg, sketch: setattr(sketch, "index_shift", 2**63 - 1),
    "item not an int": _item_not_an_int,
    "replace sketch": lambda agg, sketch: setattr(agg, "sketch_data", "x"),
    "delete sketch": _delete_sketch,
}


def sketch_state(agg, sketch):
    data = getattr(sketch, "data", None)
    copy = list(data) if isinstance(data, list) else None
    return agg.sketch_data, data, copy, sketch.index_shift


class TestThroughMonitor:
    def test_first_call_initialises_the_record(self, collect):
        fid = object()
        measured(fid)
        agg = only(collect(), fid)
        assert type(agg) is Aggregation
        assert agg.total_calls == 1
        assert agg.total_time > 0
        assert agg.total_squared_time == float(agg.total_time) ** 2
        assert type(agg.exceptions) is dict and agg.exceptions == {}

        sketch = agg.sketch_data
        assert type(sketch) is native.SketchData
        assert sketch._module is native
        assert sketch.bin_width == 1.2
        assert type(sketch.data) is list
        index = math.floor(math.log(float(agg.total_time)) / math.log(1.2))
        assert sketch_counts(sketch) == {index: 1}
        assert sketch.index_shift == index and sketch.data == [1]
        # The sketch set up without __init__ counts like any other.
        sketch.add(1000)
        expected = collections.Counter({index: 1})
        expected[37] += 1
        assert sketch_counts(sketch) == expected

    def test_identity_fields_are_the_objects_measured(self, collect):
        fid = ("an", "id")
        flow = object()
        native.set_flow_id(flow)
        measured(fid)
        agg = only(collect(), fid)
        assert agg.function_id is fid
        assert agg.flow_id is flow
        assert agg.code_obj is measured.__code__
        if agg.caller_function_id is None:
            assert type(agg.callers) is tuple and len(agg.callers) == 4
            assert agg.callers[0] is sys._getframe().f_code
        else:
            assert agg.callers == ()

    def test_keys_have_their_own_dict_and_sketch(self, collect):
        fa, fb = object(), object()
        measured(fa)
        measured_other(fb)
        aggregations = collect()
        a, b = only(aggregations, fa), only(aggregations, fb)
        assert a is not b
        assert a.exceptions is not b.exceptions
        assert a.sketch_data is not b.sketch_data
        assert a.sketch_data.data is not b.sketch_data.data
        a.exceptions["X"] = 1
        a.sketch_data.add(10.0)
        assert b.exceptions == {}
        assert sum(b.sketch_data.data) == 1

    def test_release_returns_the_references(self, collect):
        fid = object()
        flow = object()
        code = measured.__code__
        native.set_flow_id(flow)

        def refs():
            gc.collect()
            return sys.getrefcount(fid), sys.getrefcount(flow), sys.getrefcount(code)

        before = refs()
        measured(fid)
        aggregations = collect()
        agg = only(aggregations, fid)
        exceptions, sketch = agg.exceptions, agg.sketch_data
        data = sketch.data
        assert all(now > then for now, then in zip(refs(), before))
        del agg
        aggregations.clear()
        del aggregations
        assert refs() == before
        # The record's dict and sketch were its own: only this test holds them.
        assert sys.getrefcount(exceptions) == 2
        assert sys.getrefcount(sketch) == 2
        del sketch
        assert sys.getrefcount(data) == 2

    def test_repeated_keys_do_not_leak(self, collect):
        fid = object()
        flow = object()
        native.set_flow_id(flow)
        for _ in range(50):
            measured(fid)
        collect().clear()
        gc.collect()
        before = sys.getrefcount(fid), sys.getrefcount(flow), sys.getrefcount(Aggregation)
        for _ in range(200):
            measured(fid)
        aggregations = collect()
        assert only(aggregations, fid).total_calls == 200
        aggregations.clear()
        del aggregations
        gc.collect()
        after = sys.getrefcount(fid), sys.getrefcount(flow), sys.getrefcount(Aggregation)
        assert after == before

    @pytest.mark.parametrize("damage", list(DAMAGES), ids=list(DAMAGES))
    def test_damaged_sketch_is_skipped(self, collect, damage):
        fid = object()
        measured(fid)
        agg = only(collect(), fid)
        collect()  # the dictionary holding agg is active again
        sketch = agg.sketch_data
        DAMAGES[damage](agg, sketch)
        before = sketch_state(agg, sketch)

        measured(fid)
        assert only(collect(), fid) is agg
        assert agg.total_calls == 2
        assert sketch_state(agg, sketch) == before
