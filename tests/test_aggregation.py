"""The per-key statistics record ``Aggregation`` as the monitor fills it.

Its members read and written from Python are tested with the other records'
in test_module.py.
"""

import collections
import math
import random
import sys

import pytest

from zel_sdk import native

from helpers import (
    References,
    Token,
    active_dict,
    assert_no_leak,
    fresh_functions,
    reference_counts,
    unique_str,
)

Aggregation = native.Aggregation


def test_records_release_their_type():
    def churn():
        Aggregation()
        Aggregation.__new__(Aggregation).total_calls = 3

    assert_no_leak(churn, Aggregation)


def measured(function_id):
    with native.Monitor(function_id):
        pass


def measured_other(function_id):
    with native.Monitor(function_id):
        pass


swap = native.get_and_swap_aggregations


def only(aggregations, function_id):
    found = [a for a in aggregations.values() if a.function_id is function_id]
    assert len(found) == 1
    return found[0]


def sketch_counts(sketch):
    return {sketch.index_shift + p: c for p, c in enumerate(sketch.data) if c}


class TestThroughMonitor:
    def test_first_call_initialises_the_record(self):
        fid = object()
        measured(fid)
        agg = only(swap(), fid)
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

    def test_identity_fields_are_the_objects_measured(self):
        fid = ("an", "id")
        flow = object()
        native.set_flow_id(flow)
        measured(fid)
        agg = only(swap(), fid)
        assert agg.function_id is fid
        assert agg.flow_id is flow
        assert agg.code_obj is measured.__code__
        # No caller of this test is monitored: the four callers, this test first.
        assert agg.caller_function_id is None
        assert type(agg.callers) is tuple and len(agg.callers) == 4
        assert agg.callers[0] is sys._getframe().f_code

    def test_keys_have_their_own_dict_and_sketch(self):
        fa, fb = object(), object()
        measured(fa)
        measured_other(fb)
        aggregations = swap()
        a, b = only(aggregations, fa), only(aggregations, fb)
        assert a is not b
        assert a.exceptions is not b.exceptions
        assert a.sketch_data is not b.sketch_data
        assert a.sketch_data.data is not b.sketch_data.data
        a.exceptions["X"] = 1
        a.sketch_data.add(10.0)
        assert b.exceptions == {}
        assert sum(b.sketch_data.data) == 1

    def test_release_returns_the_references(self):
        fid = object()
        flow = object()
        native.set_flow_id(flow)
        with References(fid, flow, measured.__code__) as refs:
            measured(fid)
            aggregations = swap()
            agg = only(aggregations, fid)
            exceptions, sketch = agg.exceptions, agg.sketch_data
            data = sketch.data
            assert min(refs.gained()) > 0
            del agg
            aggregations.clear()
            del aggregations
            assert refs.gained() == [0, 0, 0]
        # The record's dict and sketch were its own: only this test holds them.
        assert reference_counts(exceptions, sketch) == [1, 1]
        del sketch
        assert reference_counts(data) == [1]

    def test_repeated_keys_do_not_leak(self):
        fid = object()
        native.set_flow_id(Token("flow"))

        def calls_then_collect():
            for _ in range(20):
                measured(fid)
            taken = swap()
            assert only(taken, fid).total_calls == 20
            taken.clear()

        assert_no_leak(calls_then_collect, fid, native.get_flow_id(), Aggregation, iterations=50)


# -- a record damaged from Python --------------------------------------------

RUNNER_SOURCE = """
def leaf(fid, exc):
    with Monitor(fid):
        if exc is not None:
            raise exc

def run(fid, exc=None):
    Monitor("runner")
    try:
        leaf(fid, exc)
    except ValueError:
        pass
"""


@pytest.fixture
def record_and_run():
    """One record left in the active dictionary, and a way to add calls to it."""
    fns = fresh_functions(RUNNER_SOURCE)
    fid = unique_str("fid")

    def run(exc=None):
        fns["run"](fid, exc)

    run()
    (agg,) = active_dict().values()
    return agg, run


MISSING = object()


def state(agg):
    """The sketch (object, data list, a copy of it, index_shift) and the
    exceptions (object, a copy) of ``agg``; MISSING where absent."""
    sketch = agg.sketch_data
    data = getattr(sketch, "data", MISSING)
    exceptions = getattr(agg, "exceptions", MISSING)
    return {
        "sketch": (sketch, data, list(data) if isinstance(data, list) else None,
                   getattr(sketch, "index_shift", None)),
        "exceptions": (exceptions, dict(exceptions) if isinstance(exceptions, dict) else None),
    }


def _target(agg, path):
    *owners, name = path.split(".")
    for owner in owners:
        agg = getattr(agg, owner)
    return agg, name


def setting(path, value):
    """The damage that sets ``agg.<path>`` to ``value``."""

    def damage(agg):
        setattr(*_target(agg, path), value)

    return damage


def deleting(path):
    """The damage that deletes ``agg.<path>``."""

    def damage(agg):
        delattr(*_target(agg, path))

    return damage


def _items_not_ints(agg):
    # Every bucket a duration can reach lies inside this run.
    agg.sketch_data.data = [None] * 300
    agg.sketch_data.index_shift = -20


def _other_sketch(agg):
    agg.sketch_data = native.SketchData(2.0)
    return agg.sketch_data


def _replaced_exceptions(agg):
    old = agg.exceptions
    agg.exceptions = {"ValueError": 5}
    return old


def count_of_value_error(value):
    """The damage that stores ``value`` as the count of ValueError."""

    def damage(agg):
        agg.exceptions["ValueError"] = value

    return damage


# What the record holds after the damage and one clean and one raising call.
def sketch_left_alone(agg, before, _):
    after = state(agg)["sketch"]
    assert after == before["sketch"]
    assert after[0] is before["sketch"][0] and after[1] is before["sketch"][1]
    assert agg.exceptions == {"ValueError": 1}


def exceptions_left_alone(agg, before, _):
    after = state(agg)["exceptions"]
    assert after == before["exceptions"] and after[0] is before["exceptions"][0]
    assert sum(agg.sketch_data.data) == 3


def other_sketch_counts(agg, before, other):
    assert agg.sketch_data is other
    assert sum(other.data) == 2
    assert agg.exceptions == {"ValueError": 1}


def replaced_exceptions_count(agg, before, old):
    assert agg.exceptions == {"ValueError": 6}
    assert old == {}


def counted_as(expected):
    def outcome(agg, before, _):
        assert agg.exceptions == {"ValueError": expected}

    return outcome


def an_int_count(agg, before, _):
    # What it counts on from: see test_unreadable_count_is_counted_on.
    assert type(agg.exceptions["ValueError"]) is int
    assert list(agg.exceptions) == ["ValueError"]

DAMAGES = [
    pytest.param(deleting("sketch_data.data"), sketch_left_alone, id="sketch-data-deleted"),
    pytest.param(setting("sketch_data.data", None), sketch_left_alone, id="sketch-data-None"),
    pytest.param(setting("sketch_data.data", "x"), sketch_left_alone, id="sketch-data-str"),
    pytest.param(setting("sketch_data.data", (1,)), sketch_left_alone, id="sketch-data-tuple"),
    pytest.param(_items_not_ints, sketch_left_alone, id="sketch-items-not-ints"),
    pytest.param(setting("sketch_data.index_shift", 2**63 - 1), sketch_left_alone, id="far-index-shift"),
    pytest.param(deleting("sketch_data"), sketch_left_alone, id="sketch-deleted"),
    pytest.param(setting("sketch_data", None), sketch_left_alone, id="sketch-None"),
    pytest.param(setting("sketch_data", 42), sketch_left_alone, id="sketch-int"),
    pytest.param(setting("sketch_data", []), sketch_left_alone, id="sketch-list"),
    pytest.param(setting("sketch_data", "x"), sketch_left_alone, id="sketch-str"),
    pytest.param(_other_sketch, other_sketch_counts, id="other-sketch"),
    pytest.param(_replaced_exceptions, replaced_exceptions_count, id="exceptions-replaced"),
    pytest.param(deleting("exceptions"), exceptions_left_alone, id="exceptions-deleted"),
    pytest.param(setting("exceptions", []), exceptions_left_alone, id="exceptions-list"),
    pytest.param(setting("exceptions", None), exceptions_left_alone, id="exceptions-None"),
    pytest.param(setting("exceptions", 42), exceptions_left_alone, id="exceptions-int"),
    pytest.param(setting("exceptions", "text"), exceptions_left_alone, id="exceptions-str"),
    pytest.param(count_of_value_error(sys.maxsize), counted_as(sys.maxsize), id="count-at-the-top"),
    pytest.param(count_of_value_error(True), counted_as(2), id="count-True"),
    pytest.param(count_of_value_error("many"), an_int_count, id="count-str"),
    pytest.param(count_of_value_error(None), an_int_count, id="count-None"),
    pytest.param(count_of_value_error([1]), an_int_count, id="count-list"),
    pytest.param(count_of_value_error(2**70), an_int_count, id="count-beyond-64-bits"),
]


@pytest.mark.parametrize("damage, outcome", DAMAGES)
def test_damaged_record_goes_on_counting(record_and_run, damage, outcome):
    agg, run = record_and_run
    damaged = damage(agg)
    before = state(agg)
    time_before = agg.total_time
    run()
    run(ValueError("x"))
    assert sys.exc_info() == (None, None, None)
    assert agg.total_calls == 3
    assert agg.total_time > time_before
    outcome(agg, before, damaged)


# The exit reads a count as a C long; one it cannot read becomes 0 today,
# so the call that raised goes uncounted (and a count beyond the range falls).
@pytest.mark.parametrize(
    "count, sound",
    [("many", {1}), (None, {1}), ([1], {1}), (2**70, {2**70, 2**70 + 1})],
    ids=["str", "None", "list", "beyond-64-bits"],
)
def test_unreadable_count_is_counted_on(record_and_run, count, sound):
    # Not an int: counting starts over with this call. Beyond the top: it
    # stays beyond, as a count at the top stays there.
    agg, run = record_and_run
    agg.exceptions["ValueError"] = count
    run(ValueError("x"))
    assert agg.exceptions["ValueError"] in sound


# -- the histogram kept in the record ----------------------------------------

LOG_WIDTH = math.log(1.2)


def bucket_of(ns):
    return math.floor(math.log(float(ns)) / LOG_WIDTH)


def filed_record():
    """A record the accounting filed for one real call, handed out."""
    fid = object()
    measured(fid)
    return only(swap(), fid)


# Durations that keep the counts in the record's window, move it, or send
# them to an array of the whole run; every bucket edge a table could get
# wrong, and the far ones the formula alone files.
EDGES = sorted(
    {max(1, round(1.2**k) + d) for k in range(0, 245) for d in (-1, 0, 1) if 1.2**k < 2**64}
    | {2**b + d for b in range(0, 64) for d in (-1, 0, 1) if 0 < 2**b + d < 2**64}
)
DURATIONS = [
    pytest.param([1000] * 50, id="one-bucket"),
    pytest.param([300, 330, 400, 450, 520, 600, 700], id="within-the-window"),
    pytest.param([300] * 5 + [200, 150, 130, 100], id="window-moves-down"),
    pytest.param([300] * 5 + [400, 500, 600, 700, 800], id="window-moves-up"),
    pytest.param([20_000] + [300] * 100, id="cold-first-call"),
    pytest.param([max(1, int(random.Random(5).lognormvariate(9, 4))) for _ in range(3000)], id="lognormal"),
    pytest.param(EDGES, id="every-edge"),
]


@pytest.mark.parametrize("durations", DURATIONS)
def test_the_record_files_every_duration_in_its_bucket(durations):
    agg = filed_record()
    first = agg.total_time
    for ns in durations:
        native._count_duration(agg, ns)
    expected = collections.Counter(bucket_of(ns) for ns in [first] + durations)
    ((_, calls, total, squared, _, shift, counts, nested_calls, *_),) = native.read_aggregations(
        {("k",): agg}
    )
    assert (calls, total, nested_calls) == (len(durations) + 1, (first + sum(durations)) % 2**64, 0)
    assert squared == pytest.approx(sum(float(ns) * ns for ns in [first] + durations), rel=1e-12)
    assert {shift + i: n for i, n in enumerate(counts) if n} == expected
    assert counts[0] and counts[-1]
    # The sketch made when Python first asks holds the same run, and takes
    # the calls counted from then on.
    sketch = agg.sketch_data
    assert (sketch.index_shift, sketch.data) == (shift, list(counts))
    assert agg.sketch_data is sketch
    native._count_duration(agg, 1000)
    expected[bucket_of(1000)] += 1
    assert sketch_counts(sketch) == expected
    (row,) = native.read_aggregations({("k",): agg})
    assert {row[5] + i: n for i, n in enumerate(row[6]) if n} == expected


def test_zero_durations_are_counted_but_not_bucketed():
    agg = filed_record()
    native._count_duration(agg, 0)
    (row,) = native.read_aggregations({("k",): agg})
    assert row[1] == 2 and sum(row[6]) == 1


def test_exceptions_are_counted_in_a_dict_made_when_needed():
    agg = filed_record()
    native._count_duration(agg, 10, "ValueError")
    native._count_duration(agg, 10, "ValueError")
    native._count_duration(agg, 10, "KeyError")
    assert agg.exceptions == {"ValueError": 2, "KeyError": 1}
    (row,) = native.read_aggregations({("k",): agg})
    assert row[4] == {"ValueError": 2, "KeyError": 1}


SAME_PLACE = """
def caller(leaf):
    leaf()
"""


def test_long_keys_equal_by_name_file_and_line_are_one_record():
    # A module run twice has code objects of its own each time, with the
    # same names, files and first lines: their calls share one key.
    first, second = fresh_functions(SAME_PLACE, "<twice>"), fresh_functions(SAME_PLACE, "<twice>")
    fid = unique_str("twice")

    def leaf():
        with native.Monitor(fid):
            pass

    def failing():
        with native.Monitor(fid):
            raise ValueError

    first["caller"](leaf)
    second["caller"](leaf)
    second["caller"](leaf)
    with pytest.raises(ValueError):
        first["caller"](failing)
    taken = native.take_aggregations()
    ((key, agg),) = [(k, a) for k, a in taken.items() if k[0] == fid]
    assert agg.total_calls == 4
    assert agg.exceptions == {"ValueError": 1}
    assert sum(agg.sketch_data.data) == 4
